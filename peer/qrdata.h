#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QTcpServer>
#include <QTimer>

#include <functional>

class QTcpSocket;
class rdatatcp;

namespace relay {

// A fetch request is the key in decimal text, ended by a line feed or by the end of what the
// client sends. Text that is not a number reads as key 0.
struct Request {
    enum Status { Incomplete, Complete, TooLong };
    Status status = Incomplete;
    int key = 0;
};

// The longest request a client may send; anything longer is refused.
constexpr int kMaxRequestBytes = 32;

// Reads the request at the start of buffer. ended: the client has sent all it is going to, so
// whatever arrived is the request.
Request parseRequest(const QByteArray &buffer, bool ended);

} // namespace relay

// The data relay: the web API parks a request's data under a small integer key and hands the key
// to the external script it starts; the script fetches the data once over a local TCP port.
//
// The listener binds the loopback address only: the scripts run on this machine, and the data can
// carry request parameters. park() and take() may be called from any thread (the HTTP handlers
// park, the fetches are served on the thread this object lives on); the store is guarded by
// m_mutex. An entry lives until its one fetch, or kLifetimeMs if nobody fetches it.
class qrData : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kLifetimeMs = 60000;
    static constexpr int kMaxConnections = 64;
    // Milliseconds on a monotonic scale.
    using Clock = std::function<qint64()>;

    // Listens on port at address; logs whether it could.
    explicit qrData(int port, QObject *parent = nullptr,
                    const QHostAddress &address = QHostAddress(QHostAddress::LocalHost));
    ~qrData() override;

    bool isListening() const { return m_server.isListening(); }
    QHostAddress serverAddress() const { return m_server.serverAddress(); }
    quint16 serverPort() const { return m_server.serverPort(); }

    // Stores data under the smallest key not in use and returns the key.
    int park(const QByteArray &data);
    // Removes the entry under key and gives its data; false when there is none (never parked,
    // already fetched, or expired).
    bool take(int key, QByteArray *data);
    int size() const;

    // Replaces the time source (tests); the default is the monotonic clock.
    void setClock(Clock clock);

public slots:
    void newconnect();
    // Drops the entries older than kLifetimeMs; runs on a timer as well.
    void dropExpired();

private:
    friend class rdatatcp;
    void dropExpiredLocked(qint64 now); // m_mutex held
    void connectionGone(rdatatcp *connection);

    struct Entry {
        QByteArray data;
        qint64 parkedAt = 0;
    };

    QTcpServer m_server;
    mutable QMutex m_mutex; // guards m_store and m_clock
    QMap<int, Entry> m_store;
    Clock m_clock;
    QTimer m_sweep;
    QSet<rdatatcp *> m_connections; // this object's thread only
};

// Serves one fetch on the relay port: reads the key, answers the data (or nothing) and closes.
// Owns its socket; leaves its owner's list once, when the connection ends.
class rdatatcp : public QObject {
    Q_OBJECT
public:
    // A client that sends part of a request and then nothing is answered after kSettleMs; one that
    // sends nothing at all is closed after kIdleMs.
    static constexpr int kSettleMs = 50;
    static constexpr int kIdleMs = 10000;

    rdatatcp(qrData *owner, QTcpSocket *socket);

public slots:
    void rd();
    void diconnectsss();

private:
    void answer(const relay::Request &request);

    qrData *m_owner;
    QTcpSocket *m_socket;
    QByteArray m_buffer;
    QTimer m_settle;
    QTimer m_idle;
    bool m_answered = false;
    bool m_gone = false;
};
