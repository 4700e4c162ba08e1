/*
 * Takes one WebSocket client through collecting, checking, relaying and streaming. A single shared
 * timer first acts as the request deadline and then as the grace period for the close handshake.
 * Text messages go to the request reader until it reports a result; an accepted request opens a
 * TCP connection to the media host, which gets the framed request once connected. Media replies
 * return as text, and a reply starting with "WELL" turns later client messages into Base64 audio
 * for the media socket. closeClient() begins a normal close, and tswdisconnected() tears
 * everything down once.
 */
#include "peer/qwebsocktthread.h"
#include "peer/logcategory.h"

#include <QDebug>
#include <QTcpSocket>
#include <QWebSocket>

namespace {

// Largest WebSocket message (and frame) a client may send: room for the request and for
// Base64 audio chunks far larger than a talking client sends.
constexpr quint64 kMaxMessageBytes = 1024 * 1024;

} // namespace

// The remote port is read once, so logs and getout() can still name the client after the socket is
// gone. The deadline starts at once, so the request's 10 s count from construction.
qwebsocktthread::qwebsocktthread(QWebSocket *socket, const QString &mediaHost, int mediaPort,
                                 TokenTable *tokens, QObject *parent)
    : QObject(parent), m_socket(socket), m_port(socket->peerPort()), m_mediaHost(mediaHost),
      m_mediaPort(mediaPort), m_tokens(tokens), m_deadline([this] { onDeadline(); }, kRequestDeadlineMs, true)
{
    socket->setParent(this);
    // A frame or message over 1 MiB closes the WebSocket with CloseCodeTooMuchData, which
    // tswdisconnected logs.
    socket->setMaxAllowedIncomingFrameSize(kMaxMessageBytes);
    socket->setMaxAllowedIncomingMessageSize(kMaxMessageBytes);
    connect(socket, &QWebSocket::textMessageReceived, this, &qwebsocktthread::tswready);
    connect(socket, &QWebSocket::disconnected, this, &qwebsocktthread::tswdisconnected);
    m_deadline.start();
}

qwebsocktthread::~qwebsocktthread() = default;

void qwebsocktthread::setRequestDeadline(int ms)
{
    // Ignored once the request is complete or the client is closing, so the close grace is never
    // shortened.
    if (m_reader.status() == wsgate::RequestReader::Collecting && !m_closing)
        m_deadline.start(ms);
}

void qwebsocktthread::tswready(QString text)
{
    if (m_closing)
        return;
    if (m_streaming) {
        if (!m_media || m_media->state() != QAbstractSocket::ConnectedState)
            return;
        m_media->write(QByteArray::fromBase64(text.toLatin1()));
        // More than 1 MiB (1048576 bytes) still waiting to reach the media side closes the client.
        if (m_media->bytesToWrite() > kMaxUnsentBytes) {
            qCWarning(lcPeer) << "wbsev media backlog" << m_port << m_media->bytesToWrite();
            closeClient();
        }
        return;
    }
    // A request already checked takes nothing more until the media side says "WELL".
    if (m_reader.status() != wsgate::RequestReader::Collecting)
        return;
    onRequest(m_reader.feed(text));
}

void qwebsocktthread::onRequest(wsgate::RequestReader::Status status)
{
    using wsgate::RequestReader;
    switch (status) {
    case RequestReader::Collecting:
        return;
    // A request without a length prefix is closed without any reply.
    case RequestReader::NoLength:
        m_deadline.stop();
        closeClient();
        return;
    case RequestReader::Overlong:
        m_deadline.stop();
        qCWarning(lcPeer) << "wbsev request too long" << m_port;
        // An overlong request is answered with "PraseER2" before the close.
        m_socket->sendTextMessage(QStringLiteral("PraseER2"));
        closeClient();
        return;
    case RequestReader::Complete:
        break;
    }
    m_deadline.stop();
    // Only the result of the token check is logged, never the request or token.
    const wsgate::Admission a = wsgate::admit(m_reader.request(), m_tokens);
    qCInfo(lcPeer) << "wbsev token" << m_port << wsgate::tokenCheckInfo(a.check);
    if (a.check == wsgate::TokenCheck::Accepted) {
        const wsgate::Limited &l = a.limited;
        if (l.changed())
            qCInfo(lcPeer) << "wbsev limited" << m_port << "ulevel" << l.ulevelFrom << l.ulevelTo << "plevel"
                           << l.plevelFrom << l.plevelTo << "snlist" << l.listed << l.kept;
        m_forward = l.request;
        openMedia();
    } else
        m_socket->sendTextMessage(m_reader.messages() == 1 ? QStringLiteral("PraseER1")
                                                           : QStringLiteral("PraseER"));
}

void qwebsocktthread::openMedia()
{
    // Created once for each client, since only one request can be accepted.
    m_media = new QTcpSocket(this);
    connect(m_media, &QTcpSocket::readyRead, this, &qwebsocktthread::Medrdy);
    connect(m_media, &QTcpSocket::disconnected, this, &qwebsocktthread::Meddis);
    connect(m_media, &QTcpSocket::connected, this, &qwebsocktthread::Medcnted);
    connect(m_media, &QTcpSocket::errorOccurred, this, &qwebsocktthread::onMediaError);
    m_media->connectToHost(m_mediaHost, static_cast<quint16>(m_mediaPort));
}

void qwebsocktthread::Medcnted()
{
    m_media->write(wsgate::frame(m_forward));
}

void qwebsocktthread::Medrdy()
{
    const QByteArray data = m_media->readAll();
    if (m_closing || data.isEmpty())
        return;
    // Only the bytes before the first zero byte reach the client; a reply "OK\0xy" goes out as
    // "OK".
    const int zero = data.indexOf('\0');
    m_socket->sendTextMessage(QString::fromUtf8(zero < 0 ? data : data.left(zero)));
    // Streaming begins only after the "WELL" reply itself has been passed on.
    if (data.startsWith("WELL"))
        m_streaming = true;
}

void qwebsocktthread::Meddis()
{
    // Any close of the media connection ends the client.
    closeClient();
}

// A media side that cannot be reached leaves the client without a relay; the client decides
// when to give up.
void qwebsocktthread::onMediaError(QAbstractSocket::SocketError error)
{
    // A normal close by the media side is not logged as an error.
    if (error != QAbstractSocket::RemoteHostClosedError)
        qCWarning(lcPeer) << "wbsev media error" << m_port << m_media->errorString();
}

void qwebsocktthread::onDeadline()
{
    if (m_gone)
        return;
    if (m_closing) {
        // No answer to the close handshake: cut the connection; tswdisconnected follows.
        m_socket->abort();
        return;
    }
    // Once the request has been checked, the deadline's expiry changes nothing.
    if (m_reader.status() == wsgate::RequestReader::Collecting) {
        qCWarning(lcPeer) << "wbsev request timeout" << m_port;
        closeClient();
    }
}

void qwebsocktthread::closeClient()
{
    if (m_closing || m_gone)
        return;
    m_closing = true;
    // Starts the close handshake; if the client does not answer within kCloseGraceMs (3000 ms),
    // onDeadline aborts the socket.
    m_socket->close(QWebSocketProtocol::CloseCodeNormal);
    // m_gone is read again because tswdisconnected may already have run during close().
    if (!m_gone)
        m_deadline.start(kCloseGraceMs);
}

void qwebsocktthread::tswdisconnected()
{
    if (m_gone)
        return;
    m_gone = true;
    // m_closing is also set so that late messages and deadlines are ignored.
    m_closing = true;
    m_deadline.stop();
    if (m_socket->closeCode() == QWebSocketProtocol::CloseCodeTooMuchData)
        qCWarning(lcPeer) << "wbsev message too large" << m_port;
    if (m_media) {
        // Detached before abort, so Meddis and onMediaError do not run for this teardown.
        m_media->disconnect(this);
        m_media->abort();
    }
    m_socket->disconnect(this);
    m_socket->close(QWebSocketProtocol::CloseCodeNormal);
    m_socket->abort();
    // Deletion is deferred, so receivers of getout can still touch this object in their slots;
    // m_gone makes the signal fire only once.
    deleteLater();
    emit getout(m_port);
}
