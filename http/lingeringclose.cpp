/*
 * Implements the lingering close for plain TCP sockets and the close_notify ending for TLS
 * sockets.
 */
#include "http/lingeringclose.h"

#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

#include <sys/socket.h>

void closeLingering(QTcpSocket *socket, int lingerMs)
{
    // The timer is parented to the socket, so it goes away with the socket.
    QTimer::singleShot(lingerMs, socket, [socket] { socket->abort(); });
    if (qobject_cast<QSslSocket *>(socket)) {
        socket->disconnectFromHost();
        return;
    }
    auto shutdownWhenFlushed = [socket] {
        // This runs only once Qt's write buffer is empty. SHUT_WR sends the end of the stream but
        // leaves the read side open.
        if (socket->bytesToWrite() == 0 && socket->state() == QAbstractSocket::ConnectedState)
            ::shutdown(static_cast<int>(socket->socketDescriptor()), SHUT_WR);
    };
    QObject::connect(socket, &QIODevice::bytesWritten, socket, shutdownWhenFlushed);
    QObject::connect(socket, &QIODevice::readyRead, socket, [socket] { socket->readAll(); });
    socket->readAll();
    socket->flush();
    shutdownWhenFlushed();
}
