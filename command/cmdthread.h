#pragma once

// The two command ports. Each accepts one request per connection, hands it to
// Severinit::Diamonds_jsondidocom and writes the reply back:
//   cmdthread / didocmd    unframed: whatever the first read holds is the request; the reply is
//                          followed by "\r\n";
//   cmdthread6 / didocmd6  length-framed: decimal length, "\n", body; the reply is written as the
//                          executor returned it.
//
// Main thread only; the request runs synchronously inside the read handler. A handler owns its
// socket and deletes itself (and so the socket) once the reply is written or the peer is gone.
// A request may wait in a nested event loop (a group read from Redis), in which the client's
// close can be seen: the handler is then only marked, and deleted once its request has returned,
// with the reply dropped. No connection holds more than the request bound of unread input, and
// one that has not sent its whole request within the idle bound is closed.

#include "command/commandcodec.h"

#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTimer>

class QTcpServer;
class QTcpSocket;
class Severinit;

// Listener shared by both ports; the subclass decides how a connection is read.
class CommandPort : public QObject {
    Q_OBJECT
public:
    // Longest wait for a reply to drain to a client that stopped reading before the connection
    // is dropped; bounded so a stuck client cannot keep its handler for ever.
    static constexpr int kDefaultCloseGraceMs = 30000;
    // Most bytes of one request (the maxCommandSize setting); past it the connection is closed.
    static constexpr int kDefaultMaxRequestBytes = 1024 * 1024;
    // A client that has not sent its whole request by then is closed.
    static constexpr int kDefaultIdleMs = 60000;

    struct Limits {
        int closeGraceMs = kDefaultCloseGraceMs;
        int maxRequestBytes = kDefaultMaxRequestBytes;
        int idleMs = kDefaultIdleMs;
    };

    CommandPort(quint16 port, QHostAddress address, QObject *parent);
    ~CommandPort() override;

    // Starts listening with sinit as the executor. False when the port cannot be bound.
    bool init(Severinit *sinit);
    quint16 serverPort() const;
    QString errorString() const;
    void setCloseGrace(int ms) { m_limits.closeGraceMs = ms; }
    void setMaxRequestBytes(int bytes)
    {
        m_limits.maxRequestBytes = bytes > 0 ? bytes : kDefaultMaxRequestBytes;
    }
    void setIdleTimeout(int ms) { m_limits.idleMs = ms; }
    const Limits &limits() const { return m_limits; }

public slots:
    void newcom();

protected:
    virtual void startHandler(Severinit *sv, QTcpSocket *sock, const Limits &limits) = 0;

private:
    quint16 m_port;
    QHostAddress m_address;
    QTcpServer *m_server = nullptr;
    QPointer<Severinit> m_sv;
    Limits m_limits;
};

// Unframed port (PS1), IPv4 only.
class cmdthread : public CommandPort {
    Q_OBJECT
public:
    explicit cmdthread(quint16 port, QObject *parent = nullptr);

protected:
    void startHandler(Severinit *sv, QTcpSocket *sock, const Limits &limits) override;
};

// Length-framed port (PS2), IPv6 and IPv4.
class cmdthread6 : public CommandPort {
    Q_OBJECT
public:
    explicit cmdthread6(quint16 port, QObject *parent = nullptr);

protected:
    void startHandler(Severinit *sv, QTcpSocket *sock, const Limits &limits) override;
};

// One connection of either port: owns its socket from d() on and deletes itself (and so the
// socket) once the reply is written or the client is gone, never while its request runs.
class CommandConnection : public QObject {
    Q_OBJECT
public:
    explicit CommandConnection(const CommandPort::Limits &limits, QObject *parent = nullptr);

signals:
    void finsh();

public slots:
    // Takes ownership of sock and reads it with rd().
    void d(Severinit *sv, QTcpSocket *sock);
    virtual void rd() = 0;

protected:
    void stopReading();
    // Executes request, writes the reply (with suffix) and closes once it is out. Returns the
    // reply as written, or nothing when the client left while the request ran.
    QByteArray answer(const QByteArray &request, const QByteArray &suffix);
    // Over the request bound: logs, closes and deletes the handler.
    void closeTooLarge();

    QPointer<Severinit> m_sv;
    QPointer<QTcpSocket> m_sock; // child of this handler
    CommandPort::Limits m_limits;

private:
    void peerGone();
    void idle();

    QTimer m_idle;
    bool m_inRequest = false; // a call of this handler is running the request
    bool m_peerGone = false;  // the client closed while it ran
};

// One connection of the unframed port.
class didocmd : public CommandConnection {
    Q_OBJECT
public:
    explicit didocmd(const CommandPort::Limits &limits, QObject *parent = nullptr);

public slots:
    void rd() override;
};

// One connection of the length-framed port.
class didocmd6 : public CommandConnection {
    Q_OBJECT
public:
    explicit didocmd6(const CommandPort::Limits &limits, QObject *parent = nullptr);

public slots:
    void rd() override;

private:
    cmd::FramedRequestReader m_reader;
    bool m_discarding = false; // header refused: what follows is read and dropped
    qint64 m_discarded = 0;
};
