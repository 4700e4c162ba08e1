#include "command/cmdthread.h"
#include "command/logcategory.h"

#include "device/severinit.h"

#include <QDebug>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace {

// Closes sock once its pending reply is written, then deletes owner (the socket's parent). A
// client that never reads the reply is dropped after graceMs.
void closeAfterReply(QTcpSocket *sock, QObject *owner, int graceMs)
{
    sock->disconnectFromHost();
    if (sock->state() == QAbstractSocket::UnconnectedState) {
        owner->deleteLater();
        return;
    }
    QObject::connect(sock, &QAbstractSocket::disconnected, owner, &QObject::deleteLater);
    QTimer::singleShot(graceMs, owner, [owner] { owner->deleteLater(); });
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Listeners

CommandPort::CommandPort(quint16 port, QHostAddress address, QObject *parent)
    : QObject(parent), m_port(port), m_address(std::move(address))
{
}

CommandPort::~CommandPort() = default;

bool CommandPort::init(Severinit *sinit)
{
    m_sv = sinit;
    if (!m_server) {
        m_server = new QTcpServer(this);
        connect(m_server, &QTcpServer::newConnection, this, &CommandPort::newcom);
    }
    return m_server->isListening() || m_server->listen(m_address, m_port);
}

quint16 CommandPort::serverPort() const
{
    return m_server && m_server->isListening() ? m_server->serverPort() : 0;
}

QString CommandPort::errorString() const
{
    return m_server ? m_server->errorString() : QString();
}

void CommandPort::newcom()
{
    while (m_server->hasPendingConnections()) {
        QTcpSocket *sock = m_server->nextPendingConnection();
        startHandler(m_sv, sock, m_limits);
    }
}

cmdthread::cmdthread(quint16 port, QObject *parent)
    : CommandPort(port, QHostAddress(QHostAddress::AnyIPv4), parent)
{
    setObjectName(QStringLiteral("cmdthread"));
}

void cmdthread::startHandler(Severinit *sv, QTcpSocket *sock, const Limits &limits)
{
    auto *handler = new didocmd(limits, this);
    handler->d(sv, sock);
}

cmdthread6::cmdthread6(quint16 port, QObject *parent)
    : CommandPort(port, QHostAddress(QHostAddress::Any), parent)
{
    setObjectName(QStringLiteral("cmdthread6"));
}

void cmdthread6::startHandler(Severinit *sv, QTcpSocket *sock, const Limits &limits)
{
    auto *handler = new didocmd6(limits, this);
    handler->d(sv, sock);
}

// ---------------------------------------------------------------------------------------------
// Connections

CommandConnection::CommandConnection(const CommandPort::Limits &limits, QObject *parent)
    : QObject(parent), m_limits(limits)
{
    m_idle.setSingleShot(true);
    connect(&m_idle, &QTimer::timeout, this, &CommandConnection::idle);
}

void CommandConnection::d(Severinit *sv, QTcpSocket *sock)
{
    m_sv = sv;
    m_sock = sock;
    sock->setParent(this);
    // Qt reads ahead of rd() into its own buffer; one byte over the bound is enough to see it
    // passed, and keeps a client that streams from making the socket hold more.
    sock->setReadBufferSize(qint64(m_limits.maxRequestBytes) + 1);
    connect(sock, &QTcpSocket::readyRead, this, &CommandConnection::rd);
    // Covers every silent case (an unacceptable header, a body that never completes): the
    // connection stays open until the client goes or the idle bound, then the handler goes too.
    connect(sock, &QAbstractSocket::disconnected, this, &CommandConnection::peerGone);
    if (m_limits.idleMs > 0)
        m_idle.start(m_limits.idleMs);
}

void CommandConnection::peerGone()
{
    // Deleting now would free this handler under its own request when the close is seen in a
    // nested event loop of that request; it goes once the request has returned.
    if (m_inRequest) {
        m_peerGone = true;
        return;
    }
    deleteLater();
}

void CommandConnection::idle()
{
    if (m_inRequest || !m_sock)
        return;
    qCWarning(lcCommand) << objectName() << "no whole request within" << m_limits.idleMs / 1000
                         << "s, connection closed";
    m_sock->disconnect(this);
    m_sock->abort();
    deleteLater();
}

void CommandConnection::closeTooLarge()
{
    m_idle.stop();
    qCWarning(lcCommand) << objectName() << "request over maxCommandSize (" << m_limits.maxRequestBytes
                         << "bytes), connection closed";
    if (m_sock) {
        m_sock->disconnect(this);
        m_sock->abort();
    }
    deleteLater();
}

void CommandConnection::stopReading()
{
    if (m_sock)
        disconnect(m_sock, &QTcpSocket::readyRead, this, &CommandConnection::rd);
}

QByteArray CommandConnection::answer(const QByteArray &request, const QByteArray &suffix)
{
    m_idle.stop();
    m_inRequest = true;
    QByteArray reply = m_sv ? m_sv->Diamonds_jsondidocom(request) : QByteArray();
    m_inRequest = false;
    if (m_peerGone || !m_sock || m_sock->state() != QAbstractSocket::ConnectedState) {
        qCDebug(lcCommand) << objectName() << "client left during its request, reply dropped";
        deleteLater();
        return QByteArray();
    }
    reply.append(suffix);
    m_sock->write(reply);
    m_sock->flush();
    emit finsh();
    closeAfterReply(m_sock, this, m_limits.closeGraceMs);
    return reply;
}

didocmd::didocmd(const CommandPort::Limits &limits, QObject *parent) : CommandConnection(limits, parent)
{
    setObjectName(QStringLiteral("didocmd"));
}

void didocmd::rd()
{
    // One command per connection: the first read is the whole request.
    stopReading();
    const QByteArray data = m_sock->readAll();
    if (data.size() > m_limits.maxRequestBytes) {
        closeTooLarge();
        return;
    }
    const QByteArray reply = answer(data, QByteArrayLiteral("\r\n"));
    if (!reply.isEmpty())
        qCDebug(lcCommand) << "didocmd PS1 finshed:" << reply;
}

didocmd6::didocmd6(const CommandPort::Limits &limits, QObject *parent)
    : CommandConnection(limits, parent), m_reader(limits.maxRequestBytes)
{
    setObjectName(QStringLiteral("didocmd6"));
}

void didocmd6::rd()
{
    const QByteArray data = m_sock->readAll();
    qCDebug(lcCommand) << "didocmd6 rd";
    if (m_discarding) {
        // No answer comes for a refused header; what the client keeps sending is dropped, and
        // counted against the same bound as a request.
        m_discarded += data.size();
        if (m_discarded > m_limits.maxRequestBytes)
            closeTooLarge();
        return;
    }
    const bool connected = m_sock->state() == QAbstractSocket::ConnectedState;
    switch (m_reader.feed(data, connected)) {
    case cmd::FramedRequestReader::NeedMore:
        return;
    case cmd::FramedRequestReader::Ignored:
        m_discarding = true;
        m_discarded = data.size();
        return;
    case cmd::FramedRequestReader::TooLarge:
        closeTooLarge();
        return;
    case cmd::FramedRequestReader::Failed:
        stopReading();
        m_sock->abort();
        deleteLater();
        return;
    case cmd::FramedRequestReader::Ready:
        break;
    }
    stopReading();
    if (!answer(m_reader.body(), QByteArray()).isEmpty())
        qCDebug(lcCommand) << "didocmd finshed";
}
