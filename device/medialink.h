#pragma once

#include "eventloop/epolldispatcher.h"

#include <QByteArray>
#include <QObject>
#include <QString>

class QSocketNotifier;
class QTcpSocket;

// A device's media connection, on its bare descriptor.
//
// Every device pulls its audio with a 5-byte request per 2 KB chunk, so this link carries the
// server's busiest traffic: thousands of requests and chunks a second. QTcpSocket would buffer
// both directions, ask the kernel how much is readable before every read and switch its write
// notifier on and off for every chunk; here a request is one recv() into a fixed buffer and a
// chunk one send() straight from the caller's bytes. A chunk the kernel cannot take at once
// (a full send buffer) is kept and finished when the socket becomes writable, so no byte is lost
// or reordered. What is kept is bounded: a device that asks for chunks but reads none of them
// would otherwise grow the server without end; passing the bound closes its link.
//
// On the epoll dispatcher the descriptor is watched directly (no QSocketNotifier, no event
// objects); on Qt's own dispatchers it goes through socket notifiers.
//
// Threading: created, used and destroyed on one thread. Contract: disconnected() is emitted at
// most once, after the peer closed the link or an error broke it, never from inside write();
// close() and destruction emit nothing.
// Direct receiver of a link's reads, for owners that serve thousands of links: a virtual call
// instead of a signal emission per request. It reads the bytes with lastRead().
class MediaLinkReceiver {
public:
    virtual void mediaReadyRead() = 0;

protected:
    ~MediaLinkReceiver() = default;
};

class MediaLink : public QObject, private EpollHandler {
    Q_OBJECT
public:
    // Takes over the connection of a connected socket and deletes the socket. Returns null, with
    // the socket closed and deleted, when the connection is gone or cannot be taken over.
    // readBuffer: the most bytes one readyRead() hands over.
    static MediaLink *adopt(QTcpSocket *socket, QObject *parent = nullptr, int readBuffer = 512);
    ~MediaLink() override;

    bool isOpen() const { return m_fd >= 0; }
    QString peerAddress() const { return m_peer; }

    // Bytes a link keeps for a device that does not read: a hundred 2 KB chunks beyond the
    // kernel's own buffers.
    static constexpr int kMaxPendingBytes = 200 * 1024;

    // Queues the bytes behind any still pending and sends what the kernel takes now. False when
    // the link is closed or broken (nothing of it will arrive), or when the bytes would pass
    // kMaxPendingBytes: then the link is closed with a log line and its loss reported later.
    bool write(const QByteArray &bytes);
    qint64 bytesToWrite() const { return m_pending.size() - m_pendingOffset; }

    // Bytes of the last readyRead(); valid until the next read or the next return to the event
    // loop. No copy: the caller copies what it keeps.
    QByteArray lastRead() const { return QByteArray::fromRawData(m_in.constData(), m_inLen); }

    void close();

    // Reads go to receiver instead of readyRead() while it is set; null restores the signal.
    // The receiver must outlive the link or be unset first.
    void setReceiver(MediaLinkReceiver *receiver) { m_receiver = receiver; }

signals:
    // Handlers may close the link or deleteLater() it, but must not delete it at once.
    void readyRead();
    void disconnected();

private:
    MediaLink(int fd, const QString &peer, int readBuffer, QObject *parent);
    void epollEvents(uint32_t events) override;
    bool readOnce(); // false when nothing more can be read now
    void onReadable();
    void onWritable();
    bool sendPending();
    // Closes and reports the loss once: at once (from a read, in the event loop) or queued (from
    // inside a write).
    void lose(Qt::ConnectionType report);

    int m_fd = -1;
    EpollDispatcher *m_direct = nullptr; // set while the descriptor is watched directly
    MediaLinkReceiver *m_receiver = nullptr;
    QString m_peer;
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;
    QByteArray m_pending;    // bytes the kernel has not taken yet
    int m_pendingOffset = 0; // of m_pending already sent
    bool m_reported = false;
    bool m_waitingWritable = false; // write notifier on
    QByteArray m_in;                // read buffer, its size fixed at construction
    int m_inLen = 0;
    bool m_lastReadShort = false;
};
