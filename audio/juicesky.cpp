/*
 * Collects one framed hello from a live-source socket. rd appends each read to m_buffer and runs
 * parseHelloFrame again on the whole buffer. It refuses on an invalid frame, a closed peer or too
 * many reads, and the timer refuses too. On a complete frame it detaches the socket and emits
 * helloReceived with the leftover bytes. Both outcomes set m_done and end in finish, so later
 * readyRead, disconnected or timer calls do nothing.
 */
#include "audio/juicesky.h"
#include "audio/logcategory.h"

#include "audio/hello.h"

#include <QDebug>
#include <QHostAddress>
#include <QMetaMethod>
#include <QTcpSocket>

juice_sky::juice_sky(QTcpSocket *socket, int timeoutMs, QObject *parent) : QObject(parent), m_socket(socket)
{
    if (!socket) {
        // A null socket ends the handler at once; finsh is emitted before anyone can have
        // connected to it.
        finish();
        return;
    }
    // Parented so that the socket is deleted with the handler if the handler dies before the
    // hand-over.
    socket->setParent(this);
    connect(socket, &QTcpSocket::readyRead, this, &juice_sky::rd);
    // disconnected also runs rd, so an unfinished hello from a closed peer is refused now instead
    // of when the timer fires.
    connect(socket, &QTcpSocket::disconnected, this, &juice_sky::rd);
    m_timeout.setSingleShot(true);
    connect(&m_timeout, &QTimer::timeout, this, [this] { refuse("hello timeout"); });
    if (timeoutMs > 0)
        m_timeout.start(timeoutMs);
    // Bytes already buffered raise no new readyRead; the queued call runs rd after the creator has
    // connected helloReceived.
    if (socket->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &juice_sky::rd, Qt::QueuedConnection);
}

void juice_sky::rd()
{
    if (m_done || !m_socket)
        return;
    const QByteArray read = m_socket->readAll();
    if (!read.isEmpty()) {
        if (m_reads == 0)
            qCInfo(lcAudio) << "Sky:" << m_socket->peerAddress().toString();
        ++m_reads;
        m_buffer.append(read);
    }
    const live::HelloFrame frame = live::parseHelloFrame(m_buffer);
    if (frame.status == live::HelloFrame::Invalid) {
        refuse("bad hello frame");
        return;
    }
    if (frame.status == live::HelloFrame::Incomplete) {
        if (m_socket->state() != QAbstractSocket::ConnectedState) {
            refuse("source closed before its hello");
        } else if (m_reads > kMaxReads) {
            refuse("hello in too many reads");
        }
        return;
    }
    m_done = true;
    m_timeout.stop();
    QTcpSocket *socket = m_socket;
    // The socket is detached before the emit, so the receiver owns it and no further readyRead
    // reaches this handler.
    socket->disconnect(this);
    socket->setParent(nullptr);
    m_socket = nullptr;
    // The socket now has no parent, so without a receiver it is deleted here.
    if (isSignalConnected(QMetaMethod::fromSignal(&juice_sky::helloReceived)))
        emit helloReceived(frame.message, socket, m_buffer.mid(frame.consumed));
    else
        socket->deleteLater();
    finish();
}

void juice_sky::refuse(const char *why)
{
    // Guards against the timer or a late signal firing after rd has already finished.
    if (m_done)
        return;
    m_done = true;
    m_timeout.stop();
    qCInfo(lcAudio) << "Sky: refused," << why;
    if (m_socket) {
        m_socket->disconnect(this);
        if (m_socket->state() == QAbstractSocket::ConnectedState) {
            m_socket->write("DISS");
            m_socket->flush();
        }
        m_socket->disconnectFromHost();
        m_socket->deleteLater();
    }
    finish();
}

void juice_sky::finish()
{
    m_done = true;
    emit finsh();
    // Deferred deletion lets the slot that called finish return before the handler is freed.
    deleteLater();
}
