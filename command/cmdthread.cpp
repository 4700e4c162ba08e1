#include "command/cmdthread.h"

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

}  // namespace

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
        startHandler(m_sv, sock, m_closeGraceMs);
    }
}

cmdthread::cmdthread(quint16 port, QObject *parent)
    : CommandPort(port, QHostAddress(QHostAddress::AnyIPv4), parent)
{
    setObjectName(QStringLiteral("cmdthread"));
}

void cmdthread::startHandler(Severinit *sv, QTcpSocket *sock, int closeGraceMs)
{
    auto *handler = new didocmd(closeGraceMs, this);
    handler->d(sv, sock);
}

cmdthread6::cmdthread6(quint16 port, QObject *parent)
    : CommandPort(port, QHostAddress(QHostAddress::Any), parent)
{
    setObjectName(QStringLiteral("cmdthread6"));
}

void cmdthread6::startHandler(Severinit *sv, QTcpSocket *sock, int closeGraceMs)
{
    auto *handler = new didocmd6(closeGraceMs, this);
    handler->d(sv, sock);
}

// ---------------------------------------------------------------------------------------------
// Connections

CommandConnection::CommandConnection(int closeGraceMs, QObject *parent)
    : QObject(parent), m_closeGraceMs(closeGraceMs)
{
}

void CommandConnection::d(Severinit *sv, QTcpSocket *sock)
{
    m_sv = sv;
    m_sock = sock;
    sock->setParent(this);
    connect(sock, &QTcpSocket::readyRead, this, &CommandConnection::rd);
    // Covers every silent case (nothing sent, an unacceptable header, a body that never
    // completes): the connection stays open until the client goes, then the handler goes with it.
    connect(sock, &QAbstractSocket::disconnected, this, &QObject::deleteLater);
}

void CommandConnection::stopReading()
{
    disconnect(m_sock, &QTcpSocket::readyRead, this, &CommandConnection::rd);
}

QByteArray CommandConnection::answer(const QByteArray &request, const QByteArray &suffix)
{
    QByteArray reply = m_sv ? m_sv->Diamonds_jsondidocom(request) : QByteArray();
    reply.append(suffix);
    m_sock->write(reply);
    m_sock->flush();
    emit finsh();
    closeAfterReply(m_sock, this, m_closeGraceMs);
    return reply;
}

void didocmd::rd()
{
    // One command per connection: the first read is the whole request.
    stopReading();
    const QByteArray data = m_sock->readAll();
    const QByteArray reply = answer(data, QByteArrayLiteral("\r\n"));
    qDebug() << "didocmd PS1 finshed:" << reply;
}

void didocmd6::rd()
{
    const QByteArray data = m_sock->readAll();
    qDebug() << "didocmd6 rd";
    const bool connected = m_sock->state() == QAbstractSocket::ConnectedState;
    switch (m_reader.feed(data, connected)) {
    case cmd::FramedRequestReader::NeedMore:
        return;
    case cmd::FramedRequestReader::Ignored:
        stopReading();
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
    answer(m_reader.body(), QByteArray());
    qDebug() << "didocmd finshed";
}
