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

#include "command/commandcodec.h"

#include <QHostAddress>
#include <QObject>
#include <QPointer>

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

    CommandPort(quint16 port, QHostAddress address, QObject *parent);
    ~CommandPort() override;

    // Starts listening with sinit as the executor. False when the port cannot be bound.
    bool init(Severinit *sinit);
    quint16 serverPort() const;
    QString errorString() const;
    void setCloseGrace(int ms) { m_closeGraceMs = ms; }

public slots:
    void newcom();

protected:
    virtual void startHandler(Severinit *sv, QTcpSocket *sock, int closeGraceMs) = 0;

private:
    quint16 m_port;
    QHostAddress m_address;
    QTcpServer *m_server = nullptr;
    QPointer<Severinit> m_sv;
    int m_closeGraceMs = kDefaultCloseGraceMs;
};

// Unframed port (PS1), IPv4 only.
class cmdthread : public CommandPort {
    Q_OBJECT
public:
    explicit cmdthread(quint16 port, QObject *parent = nullptr);

protected:
    void startHandler(Severinit *sv, QTcpSocket *sock, int closeGraceMs) override;
};

// Length-framed port (PS2), IPv6 and IPv4.
class cmdthread6 : public CommandPort {
    Q_OBJECT
public:
    explicit cmdthread6(quint16 port, QObject *parent = nullptr);

protected:
    void startHandler(Severinit *sv, QTcpSocket *sock, int closeGraceMs) override;
};

// One connection of either port: owns its socket from d() on and deletes itself (and so the
// socket) once the reply is written or the client is gone.
class CommandConnection : public QObject {
    Q_OBJECT
public:
    explicit CommandConnection(int closeGraceMs, QObject *parent = nullptr);

signals:
    void finsh();

public slots:
    // Takes ownership of sock and reads it with rd().
    void d(Severinit *sv, QTcpSocket *sock);
    virtual void rd() = 0;

protected:
    void stopReading();
    // Executes request, writes the reply (with suffix) and closes once it is out.
    // Returns the reply as written.
    QByteArray answer(const QByteArray &request, const QByteArray &suffix);

    QPointer<Severinit> m_sv;
    QTcpSocket *m_sock = nullptr;  // child of this handler
    int m_closeGraceMs;
};

// One connection of the unframed port.
class didocmd : public CommandConnection {
    Q_OBJECT
public:
    using CommandConnection::CommandConnection;

public slots:
    void rd() override;
};

// One connection of the length-framed port.
class didocmd6 : public CommandConnection {
    Q_OBJECT
public:
    using CommandConnection::CommandConnection;

public slots:
    void rd() override;

private:
    cmd::FramedRequestReader m_reader;
};
