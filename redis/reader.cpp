#include "redis/reader.h"
#include "redis/logcategory.h"

#include <QDebug>
#include <QPointer>
#include <QTcpSocket>

Reader::Reader(const QString &host, quint16 port, QObject *parent)
    : QObject(parent), m_socket(new QTcpSocket(this)), m_host(host), m_port(port)
{
    connect(m_socket, &QTcpSocket::connected, this, &Reader::socketConnected);
    connect(m_socket, &QTcpSocket::disconnected, this, &Reader::socketConnectionClosed);
    connect(m_socket, &QTcpSocket::readyRead, this, &Reader::socketReadyRead);
    connect(m_socket, &QAbstractSocket::errorOccurred, this, &Reader::socketError);
}

void Reader::connectHost(const QString &host, quint16 port)
{
    m_host = host;
    m_port = port;
    m_buffer.clear();
    m_offset = 0;
    m_socket->abort();
    m_socket->connectToHost(host, port);
}

void Reader::disconnectHost()
{
    m_socket->abort();
    // abort() reports `disconnected` only for a socket that had connected; make sure the flag
    // and the signal follow the socket in every state.
    if (m_connected)
        socketConnectionClosed();
}

void Reader::socketConnected()
{
    m_connected = true;
    emit connected();
}

void Reader::socketConnectionClosed()
{
    if (!m_connected)
        return;
    m_connected = false;
    m_buffer.clear();
    m_offset = 0;
    emit disconnected();
}

void Reader::socketError(QAbstractSocket::SocketError socketError)
{
    emit error(socketError);
}

bool Reader::sendData(const QString &text)
{
    return sendCommand(resp::splitCommandText(text));
}

bool Reader::sendCommand(const QStringList &args)
{
    if (!m_connected || args.isEmpty())
        return false;
    m_socket->write(resp::encodeCommand(args));
    m_socket->flush();
    return true;
}

void Reader::readLine(const QString &text)
{
    feed(text.toUtf8());
}

void Reader::socketReadyRead()
{
    // Qt does not re-emit readyRead while a slot of it runs a nested event loop, so keep
    // reading until the socket has nothing left.
    QPointer<Reader> self(this);
    while (self && m_socket->bytesAvailable() > 0)
        feed(m_socket->readAll());
}

void Reader::feed(const QByteArray &bytes)
{
    m_buffer += bytes;
    QPointer<Reader> self(this);
    while (m_offset < m_buffer.size()) {
        const resp::ParseResult r = resp::parseReply(m_buffer, m_offset, m_limits);
        if (r.status == resp::ParseStatus::Incomplete)
            break;
        if (r.status == resp::ParseStatus::ProtocolError) {
            qCWarning(lcRedis).noquote() << "QtRedis: bad reply from" << m_host << m_port << ":" << r.error
                                         << "- dropping the connection";
            m_buffer.clear();
            m_offset = 0;
            disconnectHost();
            return;
        }
        // Advance before emitting: a receiver may run a nested event loop that feeds more data.
        m_offset += r.consumed;
        if (m_offset >= m_buffer.size()) {
            m_buffer.clear();
            m_offset = 0;
        }
        emit response(QVariant(r.reply));
        if (!self)
            return;
    }
    if (m_offset > 0 && m_offset * 2 >= m_buffer.size()) {
        m_buffer.remove(0, m_offset);
        m_offset = 0;
    }
}
