/*
 * Carries a new device connection up to its first read. A readable signal, a socket error or the
 * optional timeout ends the wait, and m_done lets only the first of them act. On data, deliver()
 * gets the socket and the bytes: juice_sv passes them to Severinit::mp3_newcomdata and juice_tcp
 * to sever_listen::rdremotion_newcom, and either aborts the socket when that target is gone. An
 * error with nothing buffered, or the timeout, aborts and deletes the socket. Every path ends with
 * the handler deleting itself later.
 */
#include "device/juice.h"
#include "device/logcategory.h"

#include "device/severinit.h"
#include "device/severlisten.h"

#include <QDebug>
#include <QTcpSocket>

FirstReadHandler::FirstReadHandler(QTcpSocket *socket, QObject *parent, int timeoutMs)
    : QObject(parent), m_socket(socket)
{
    // Both signals, and the timeout, check m_done first, so whichever comes first wins and the
    // others return at once.
    connect(socket, &QTcpSocket::readyRead, this, &FirstReadHandler::read);
    connect(socket, &QAbstractSocket::errorOccurred, this, &FirstReadHandler::disc);
    if (timeoutMs > 0) {
        m_timeout.setSingleShot(true);
        // The timer is a member, so it stops with the handler; the lambda acts only if neither a
        // read nor an error came first.
        connect(&m_timeout, &QTimer::timeout, this, [this] {
            if (m_done)
                return;
            m_done = true;
            qCWarning(lcDevice) << name() << "no registration, connection dropped";
            dropSocket();
            deleteLater();
        });
        m_timeout.start(timeoutMs);
    }
    // Bytes may have arrived before this handler was connected.
    if (socket->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &FirstReadHandler::read, Qt::QueuedConnection);
}

void FirstReadHandler::read()
{
    if (m_done)
        return;
    // Set before anything else, so a re-entrant error signal or the queued read call from the
    // constructor does nothing.
    m_done = true;
    m_timeout.stop();
    if (!m_socket) {
        deleteLater();
        return;
    }
    QTcpSocket *socket = m_socket;
    // Cuts every connection from the socket to this handler, so no later socket signal reaches a
    // handler that is about to be deleted.
    socket->disconnect(this);
    const QByteArray data = socket->readAll();
    deliver(socket, data); // the socket belongs to the listener from here on
    logRead();
    deleteLater();
}

void FirstReadHandler::disc(QAbstractSocket::SocketError)
{
    if (m_done)
        return;
    // A peer that sends its frame and closes at once reports the close with the data still
    // buffered: that is a first read, not a failure.
    if (m_socket && m_socket->bytesAvailable() > 0) {
        read();
        return;
    }
    m_done = true;
    m_timeout.stop();
    logError();
    dropSocket();
    deleteLater();
}

void FirstReadHandler::dropSocket()
{
    if (!m_socket)
        return;
    m_socket->disconnect(this);
    m_socket->abort();
    // deleteLater rather than delete, since this can run inside the socket's own errorOccurred
    // emission.
    m_socket->deleteLater();
}

juice_sv::juice_sv(Severinit *server, QTcpSocket *socket, QObject *parent, int timeoutMs)
    : FirstReadHandler(socket, parent, timeoutMs), m_server(server)
{
    setObjectName(QStringLiteral("Mp3_in"));
}

void juice_sv::deliver(QTcpSocket *socket, const QByteArray &data)
{
    // m_server is a QPointer, null once the server is destroyed; the socket is then aborted
    // because nothing would take it over.
    if (m_server) {
        m_server->mp3_newcomdata(data, socket);
    } else {
        socket->abort();
        socket->deleteLater();
    }
}

void juice_sv::logRead() const
{
    qCDebug(lcDevice) << "juice_sv connect";
}

void juice_sv::logError() const
{
    qCDebug(lcDevice) << "juice_sv disconnect2";
}

juice_tcp::juice_tcp(sever_listen *listener, QTcpSocket *socket, QObject *parent, int timeoutMs)
    : FirstReadHandler(socket, parent, timeoutMs), m_listener(listener)
{
    setObjectName(QStringLiteral("sev_listen_3333"));
}

void juice_tcp::deliver(QTcpSocket *socket, const QByteArray &data)
{
    if (m_listener) {
        m_listener->rdremotion_newcom(socket, data);
    } else {
        socket->abort();
        socket->deleteLater();
    }
}

void juice_tcp::logRead() const
{
    qCDebug(lcDevice) << "juice_tcp disconnect1";
}

void juice_tcp::logError() const
{
    qCDebug(lcDevice) << "juice_tcp disconnect2";
}
