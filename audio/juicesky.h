#pragma once

// First read of a live-source connection: gathers the framed hello (decimal length, "\n", JSON)
// over as many reads as it takes and hands it, with the socket, to whoever listens to
// helloReceived (the live fan-out). Main thread only; the handler deletes itself when it is done.

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QTimer>

class QTcpSocket;

class juice_sky : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxReads = 999;
    // A connection that has not completed its hello by then is dropped.
    static constexpr int kDefaultHelloTimeoutMs = 10000;

    // Takes socket over (re-parents it to this handler until the hand-over). Connect to
    // helloReceived before control returns to the event loop.
    explicit juice_sky(QTcpSocket *socket, int timeoutMs = kDefaultHelloTimeoutMs, QObject *parent = nullptr);

signals:
    // A complete hello (without its length line) and the bytes that followed it. The socket goes
    // to the receiver, which must be connected directly; with no receiver the socket is deleted.
    void helloReceived(QByteArray message, QTcpSocket *socket, QByteArray early);
    void finsh();

public slots:
    void rd();

private:
    // Answers "DISS" (when the peer is still there), drops the socket and ends the handler.
    void refuse(const char *why);
    void finish();

    QPointer<QTcpSocket> m_socket;
    QByteArray m_buffer;
    int m_reads = 0;
    QTimer m_timeout;
    bool m_done = false;
};
