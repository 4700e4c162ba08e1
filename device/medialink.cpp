#include "device/medialink.h"
#include "device/logcategory.h"

#include <QDebug>
#include <QHostAddress>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QTcpSocket>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

MediaLink *MediaLink::adopt(QTcpSocket *socket, QObject *parent, int readBuffer)
{
    if (!socket)
        return nullptr;
    const qintptr fd = socket->socketDescriptor();
    const bool connected = socket->state() == QAbstractSocket::ConnectedState && fd >= 0;
    const int own = connected ? fcntl(static_cast<int>(fd), F_DUPFD_CLOEXEC, 0) : -1;
    if (connected && own < 0)
        qCWarning(lcDevice) << "MediaLink: cannot take over the media connection:" << strerror(errno);
    const QString peer = socket->peerAddress().toString();
    // The socket's own descriptor goes with it; the connection lives on in the duplicate, so
    // closing here sends nothing to the device. Every read and write here passes MSG_DONTWAIT,
    // so the descriptor's own blocking mode does not matter.
    socket->disconnect();
    socket->close();
    socket->deleteLater();
    if (own < 0)
        return nullptr;
    return new MediaLink(own, peer, readBuffer, parent);
}

MediaLink::MediaLink(int fd, const QString &peer, int readBuffer, QObject *parent)
    : QObject(parent), m_fd(fd), m_peer(peer), m_in(qMax(readBuffer, 16), Qt::Uninitialized)
{
    EpollDispatcher *dispatcher = EpollDispatcher::current();
    if (dispatcher && dispatcher->watchDirect(fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP, this)) {
        m_direct = dispatcher;
        return;
    }
    m_readNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &MediaLink::onReadable);
    m_writeNotifier = new QSocketNotifier(fd, QSocketNotifier::Write, this);
    m_writeNotifier->setEnabled(false);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &MediaLink::onWritable);
}

MediaLink::~MediaLink()
{
    close();
}

void MediaLink::close()
{
    if (m_fd < 0)
        return;
    // The descriptor leaves the dispatcher before its number can be reused; notifier objects go
    // later, since close() may run inside one of their own activations.
    if (m_direct)
        m_direct->unwatchDirect(m_fd);
    m_direct = nullptr;
    for (QSocketNotifier *n : {m_readNotifier, m_writeNotifier}) {
        if (!n)
            continue;
        n->setEnabled(false);
        n->deleteLater();
    }
    m_readNotifier = nullptr;
    m_writeNotifier = nullptr;
    ::close(m_fd);
    m_fd = -1;
    m_pending.clear();
    m_pendingOffset = 0;
    m_inLen = 0;
    m_waitingWritable = false;
}

bool MediaLink::write(const QByteArray &bytes)
{
    if (m_fd < 0)
        return false;
    if (bytes.isEmpty())
        return true;
    if (m_pendingOffset < m_pending.size()) {
        const qint64 waiting = bytesToWrite() + bytes.size();
        if (waiting > kMaxPendingBytes) {
            qCWarning(lcDevice) << "MediaLink:" << m_peer << "reads nothing," << waiting
                                << "bytes waiting; link closed";
            lose(Qt::QueuedConnection);
            return false;
        }
        if (m_pendingOffset > 0) {
            // What was sent goes, so the kept bytes never outgrow the bound.
            m_pending.remove(0, m_pendingOffset);
            m_pendingOffset = 0;
        }
        m_pending.append(bytes);
        return true;
    }
    m_pending = bytes; // shared, not copied, unless part of it has to wait
    m_pendingOffset = 0;
    return sendPending();
}

bool MediaLink::sendPending()
{
    while (m_pendingOffset < m_pending.size()) {
        const ssize_t n =
            ::send(m_fd, m_pending.constData() + m_pendingOffset,
                   static_cast<size_t>(m_pending.size() - m_pendingOffset), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            m_pendingOffset += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (m_direct)
                return true; // the next EPOLLOUT edge finishes it
            if (!m_waitingWritable) {
                m_waitingWritable = true;
                m_writeNotifier->setEnabled(true);
            }
            return true;
        }
        // The device reset or closed the link: the loss is reported from the event loop, never
        // from inside a write the caller is still in the middle of.
        qCInfo(lcDevice) << "MediaLink: send failed:" << strerror(errno);
        lose(Qt::QueuedConnection);
        return false;
    }
    m_pending.clear();
    m_pendingOffset = 0;
    if (m_waitingWritable) {
        m_waitingWritable = false;
        m_writeNotifier->setEnabled(false);
    }
    return true;
}

void MediaLink::onWritable()
{
    if (m_fd >= 0)
        sendPending();
}

void MediaLink::epollEvents(uint32_t events)
{
    if (events & EPOLLOUT && m_pendingOffset < m_pending.size())
        sendPending();
    if (!(events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)))
        return;
    // Edge triggered: read until the socket is drained. A short read drains it (later bytes
    // raise a new edge), except after a hang-up, whose edge is not repeated, so the end of the
    // stream is read as well.
    const bool hangUp = events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR);
    // Handlers of readyRead() close the link or delete it later, never at once, so the loop may
    // look at its own state after each read.
    while (m_fd >= 0) {
        if (!readOnce())
            return;
        if (!hangUp && m_lastReadShort)
            return;
    }
}

void MediaLink::onReadable()
{
    readOnce();
}

bool MediaLink::readOnce()
{
    if (m_fd < 0)
        return false;
    ssize_t n;
    do {
        n = ::recv(m_fd, m_in.data(), static_cast<size_t>(m_in.size()), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        m_lastReadShort = n < m_in.size();
        m_inLen = static_cast<int>(n);
        if (m_receiver)
            m_receiver->mediaReadyRead();
        else
            emit readyRead();
        m_inLen = 0;
        return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return false;
    lose(Qt::DirectConnection);
    return false;
}

void MediaLink::lose(Qt::ConnectionType report)
{
    close();
    if (m_reported)
        return;
    m_reported = true;
    if (report == Qt::QueuedConnection)
        QMetaObject::invokeMethod(this, &MediaLink::disconnected, Qt::QueuedConnection);
    else
        emit disconnected();
}
