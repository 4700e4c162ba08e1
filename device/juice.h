#pragma once

// One-read handlers: one is created for each new device connection, waits for the connection's
// first read and hands the bytes, together with the socket, to the listener that accepted it.
// The handler deletes itself afterwards; from then on the socket belongs to the listener.
// Main thread only.

#include <QAbstractSocket>
#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QTimer>

class QTcpSocket;
class Severinit;
class sever_listen;

class FirstReadHandler : public QObject {
    Q_OBJECT
public:
    // A connection that sends nothing for this long is dropped: a device that lost power right
    // after connecting would otherwise hold its socket for ever.
    static constexpr int kDefaultFirstReadTimeoutMs = 60000;

    // timeoutMs <= 0 waits without limit.
    FirstReadHandler(QTcpSocket *socket, QObject *parent, int timeoutMs);

public slots:
    // First readable signal: stops watching the socket, reads everything available and hands it
    // over. The handler deletes itself.
    void read();
    // Socket error before any data: logs, drops the socket and deletes itself.
    void disc(QAbstractSocket::SocketError er);

protected:
    virtual void deliver(QTcpSocket *socket, const QByteArray &data) = 0;
    virtual void logRead() const = 0;
    virtual void logError() const = 0;
    virtual const char *name() const = 0;

private:
    void dropSocket();

    QPointer<QTcpSocket> m_socket; // a child of the listener's QTcpServer until handed over
    QTimer m_timeout;
    bool m_done = false;
};

// First read of a device media connection, handed to Severinit::mp3_newcomdata.
class juice_sv : public FirstReadHandler {
    Q_OBJECT
public:
    juice_sv(Severinit *server, QTcpSocket *socket, QObject *parent,
             int timeoutMs = kDefaultFirstReadTimeoutMs);

protected:
    void deliver(QTcpSocket *socket, const QByteArray &data) override;
    void logRead() const override;
    void logError() const override;
    const char *name() const override { return "juice_sv"; }

private:
    QPointer<Severinit> m_server;
};

// First read of a device control connection, handed to sever_listen::rdremotion_newcom.
class juice_tcp : public FirstReadHandler {
    Q_OBJECT
public:
    juice_tcp(sever_listen *listener, QTcpSocket *socket, QObject *parent,
              int timeoutMs = kDefaultFirstReadTimeoutMs);

protected:
    void deliver(QTcpSocket *socket, const QByteArray &data) override;
    void logRead() const override;
    void logError() const override;
    const char *name() const override { return "juice_tcp"; }

private:
    QPointer<sever_listen> m_listener;
};
