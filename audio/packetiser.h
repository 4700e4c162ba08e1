#pragma once

// Cutting a live byte stream into packets of a fixed size.

#include <QByteArray>
#include <QList>
#include <QLocalServer>
#include <QObject>
#include <QPointer>

class QLocalSocket;

// Pure part: bytes in, whole packets out; a remainder shorter than a packet waits for more
// bytes, so the last partial packet of a stream is never emitted.
class PacketCutter {
public:
    explicit PacketCutter(int packetSize);

    // Whole packets completed by these bytes, in order.
    QList<QByteArray> feed(const QByteArray &bytes);
    int packetSize() const { return m_size; }
    int pending() const { return m_pending.size(); }
    void clear() { m_pending.clear(); }

private:
    int m_size;
    QByteArray m_pending;
};

// The packetiser of one live stream: a local (named) server that accepts exactly one connection
// (the stream's pipe) and re-reads what arrives on it in packets. Main thread only.
class Dps_ : public QObject {
    Q_OBJECT
public:
    Dps_(int packetSize, QObject *parent = nullptr);
    ~Dps_() override;

    // Listens under name, reachable only by this user. False when the name cannot be taken.
    bool listen(const QString &name);
    QString fullServerName() const { return m_server.fullServerName(); }

signals:
    void present(QByteArray data);
    // The pipe's writer closed and every whole packet it sent has been emitted.
    void drained();

public slots:
    // Every whole packet waiting on the accepted connection is emitted.
    void readR();
    // Accepts the first connection and stops listening, so nobody else can feed the stream.
    void newcome();
    // Stops reading and closes the connection and the server. Bytes of a partial packet are dropped.
    void clear();

private:
    QLocalServer m_server;
    QPointer<QLocalSocket> m_conn; // child of m_server while accepted
    PacketCutter m_cutter;
    bool m_cleared = false;
};
