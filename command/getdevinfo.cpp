/*
 * Asks a command port for its listing and reports the outcome once through `over`. doit() drops
 * any earlier socket, resets the reply reader, marks the request active and starts the reply
 * timer. connected() writes the framed request, and rd() feeds incoming bytes to the reader. The
 * timer, disconnect(), er() and a finished reply all end in finish(). finish() clears m_active
 * first, so only the first of them emits and later ones return at once.
 */
#include "command/getdevinfo.h"
#include "command/logcategory.h"

#include <QDebug>
#include <QTcpSocket>

namespace {
const QByteArray kList = QByteArrayLiteral("{\"cmd\":\"LIST\"}");
const QByteArray kOver = QByteArrayLiteral("over");
} // namespace

Getdevinfo::Getdevinfo(QObject *parent) : QObject(parent)
{
    m_timeout.setSingleShot(true);
    connect(&m_timeout, &QTimer::timeout, this, [this] {
        qCWarning(lcCommand) << "Getdevinfo: no reply in time";
        finish(kOver);
    });
}

Getdevinfo::~Getdevinfo() = default;

void Getdevinfo::doit(QString ip, int port)
{
    dropSocket();
    m_reader = cmd::FramedRequestReader(kMaxReplyBytes);
    m_active = true;
    // m_active is already set, so an out-of-range port still emits "over" once, before any socket
    // exists.
    if (port < 1 || port > 65535) {
        finish(kOver);
        return;
    }
    m_sock = new QTcpSocket(this);
    QObject::connect(m_sock, &QTcpSocket::connected, this, &Getdevinfo::connected);
    QObject::connect(m_sock, &QTcpSocket::readyRead, this, &Getdevinfo::rd);
    QObject::connect(m_sock, &QTcpSocket::disconnected, this, [this] { disconnect(); });
    QObject::connect(m_sock, &QAbstractSocket::errorOccurred, this, &Getdevinfo::er);
    m_timeout.start(m_timeoutMs);
    m_sock->connectToHost(ip, quint16(port));
}

void Getdevinfo::connected()
{
    if (!m_sock)
        return;
    // The frame is the body length in decimal, a newline, then the body: "14\n" followed by the
    // 14-byte LIST request.
    m_sock->write(QByteArray::number(kList.size()) + '\n' + kList);
    m_sock->flush();
}

void Getdevinfo::rd()
{
    if (!m_sock || !m_active)
        return;
    const QByteArray read = m_sock->readAll();
    if (read.isEmpty())
        return;
    switch (m_reader.feed(read, true)) {
    case cmd::FramedRequestReader::NeedMore:
        return;
    case cmd::FramedRequestReader::Ready:
        // Only the announced number of bytes is delivered; anything past it in the body is left
        // out.
        finish(m_reader.body().left(int(m_reader.announced())));
        return;
    case cmd::FramedRequestReader::Ignored:
    case cmd::FramedRequestReader::Failed:
    case cmd::FramedRequestReader::TooLarge:
        qCWarning(lcCommand) << "Getdevinfo: malformed reply";
        finish(kOver);
        return;
    }
}

void Getdevinfo::disconnect()
{
    // Closed before the whole reply arrived.
    if (m_active)
        finish(kOver);
}

void Getdevinfo::er(QAbstractSocket::SocketError er)
{
    // The peer closing after its reply is reported as an error too; rd() has finished by then.
    if (!m_active)
        return;
    qCDebug(lcCommand) << "Getdevinfo:" << er;
    finish(kOver);
}

void Getdevinfo::finish(const QByteArray &data)
{
    if (!m_active)
        return;
    m_active = false;
    m_timeout.stop();
    dropSocket();
    emit over(data);
}

void Getdevinfo::dropSocket()
{
    if (!m_sock)
        return;
    // m_sock is cleared and the signals are detached before abort(), so the disconnected or error
    // it reports reach none of these slots. Deletion is deferred because this can run inside one
    // of the socket's own signals.
    QTcpSocket *s = m_sock;
    m_sock = nullptr;
    s->QObject::disconnect(this);
    s->abort();
    s->deleteLater();
}
