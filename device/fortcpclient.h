#pragma once

// One device's control connection after its registration frame was accepted.
//
// Owns the socket, sends the "OKOK" heartbeat, separates 4-byte status frames from the frames the
// device session parses, writes the session's commands and notices when the device goes away.
// Main thread only.

#include "eventloop/sharedtimer.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>

class QTcpSocket;
class fortcpclient;

// The listener's map from serial number to the control connection that currently speaks for that
// device. A client removes its own entry (and only its own) when it releases itself, so an entry
// never points at a released client. The table must outlive every client that refers to it.
using fortcpclient_table = QMap<QString, fortcpclient *>;

class fortcpclient : public QObject {
    Q_OBJECT
public:
    static constexpr int kDefaultHeartbeatMs = 5000;
    static constexpr int kDefaultMaxRead = 1024 * 1024;

    // Takes ownership of socket (re-parented to this client) and starts the heartbeat.
    // table may be null (no table to keep up to date).
    fortcpclient(fortcpclient_table *table, QTcpSocket *socket, const QString &sn, QObject *parent = nullptr,
                 int heartbeatMs = kDefaultHeartbeatMs);
    ~fortcpclient() override;

    QString sn() const { return m_sn; }

    // Registration record of the device (didiv3 result with "localip" set to the peer address).
    QJsonObject record() const { return m_record; }
    void setRecord(const QJsonObject &record) { m_record = record; }

    // True after any read, false once the device disconnected.
    bool isAlive() const { return m_alive; }
    // Byte 3 (signed) of the last 4-byte status frame; 0 before the first.
    int lastStatus() const { return m_lastStatus; }
    // Null once released.
    QTcpSocket *socket() const;
    // Peer address of the control socket as text, empty once released.
    QString peerAddress() const;
    bool isReleased() const { return m_released; }

    int heartbeatInterval() const;
    void setHeartbeatInterval(int ms);
    // Largest read taken from the device (the maxCommandSize setting); a larger one closes the
    // connection. The socket never buffers more than one byte beyond it.
    void setMaxRead(int bytes);

signals:
    // The device left: emitted once, only by the client the connection table held for sn.
    void sn_imoutline(QString sn);
    // A device frame for the session parser (every read except a 4-byte status frame).
    void backdata(QByteArray data);

public slots:
    // Logs a socket error; the disconnect or the next heartbeat ends the connection.
    void error(QAbstractSocket::SocketError er);
    // Reads everything available: a 4-byte read sets the status value, any other read is emitted
    // whole as backdata.
    void sn_datain();
    // The socket disconnected: leaves the table and releases this client.
    void sn_disconnect();
    // Every heartbeat period: processes unread bytes, then writes "OKOK" or, when the socket is
    // no longer usable, leaves the table and releases this client.
    void sn_heartbeat();
    // Writes data when the socket is alive, writable and connected; the byte count the socket
    // reports, or -1 without writing. Silent.
    int sn_Writedata(QByteArray data);
    // As sn_Writedata, and logs "return: write:" when the write is refused.
    int Writedata(QByteArray data);
    // Stops the heartbeat, aborts the socket and deletes this client (all deferred). Removes the
    // table entry when it still points here. Safe to call more than once.
    void release_self();

private:
    // Counts a call of this client in progress; the last one to end deletes a client released
    // meanwhile.
    class CallGuard {
    public:
        explicit CallGuard(fortcpclient *client);
        ~CallGuard();
        CallGuard(const CallGuard &) = delete;
        CallGuard &operator=(const CallGuard &) = delete;

    private:
        QPointer<fortcpclient> m_client;
    };

    bool socketUsable() const;
    // Leaves the table, reports the device gone when this was its current connection, releases.
    void dropConnection();
    void deleteNow();
    // Removes this client's table entry; true when the table held this client under sn.
    bool leaveTable();

    fortcpclient_table *m_table;
    QPointer<QTcpSocket> m_socket;
    QString m_sn;
    QJsonObject m_record;
    SharedTimer m_heartbeat; // shares the wheel of its period with every other client
    bool m_alive = true;
    bool m_released = false;
    int m_lastStatus = 0;
    int m_callDepth = 0;
    int m_maxRead = kDefaultMaxRead;
};
