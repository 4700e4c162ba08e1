#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariant>

#include "device/statuspublisher.h"
#include "redis/qtredis.h"

// Mirrors device state into Redis: one hash per serial number and the alarm lists "Warmingup"
// and "Warmingdown"; resolves device groups from Redis lists. Lives on the main thread.
//
// Writes are sent without waiting (their replies are dropped, or only logged), so publishing
// never runs a nested event loop; only `backsnlist`, which needs its answer, waits (bounded, see
// QtRedis). While the connection is down every call publishes nothing and `backsnlist` returns
// an empty list. A connection that was open and is lost (or that the client drops as stalled) is
// opened again with back-off, 0.5 s doubling to 5 s, for ever; the loss and the return are each
// logged once. A server that was not reachable at start is not retried.
class fuck_redis : public QObject, public StatusPublisher {
    Q_OBJECT
public:
    // The values last given to online_newdevices for one serial number.
    struct DeviceRecord {
        int kindsk = 0;
        int vol = 0;
        int mic_d = 0;
        int mic_e = 0;
        QString l_ip;
        QString r_ip;
        QString date;
    };

    explicit fuck_redis(QObject *parent = nullptr);

    // This server's own address, published as `S_ip` in every device hash.
    void setServerAddress(const QString &address) { m_serverAddress = address; }
    QString serverAddress() const { return m_serverAddress; }
    // Bounds of the client's waits; the defaults are QtRedis's.
    void setTimeouts(int connectMs, int commandMs);

    static constexpr int kFirstRetryMs = 500;
    static constexpr int kMaxRetryMs = 5000;

    bool isConnected() const { return m_connected; }
    // Serial numbers seen online since start, each once, in order of first appearance.
    QStringList onlineSerials() const { return m_serials; }
    DeviceRecord record(const QString &sn) const { return m_records.value(sn); }

public slots:
    bool try_connect(const QString &ip, int port, const QString &authpasswd);
    void redis_connected();
    void redis_disconnected();
    void slotMessage(const QtRedis::Reply &reply);

    void online_newdevices(const QString &sn, int kindsk, int vol, int mic_d, int mic_e, const QString &l_ip,
                           const QString &r_ip) override;
    void online_newdevices(const QString &sn, int kindsk, int vol, int mic_d, int mic_e, const QString &l_ip,
                           const QString &r_ip, const QString &date) override;
    void Set_sn_key_value(const QString &sn, const QString &key, const QVariant &value) override;
    void Warmingup_push(const QString &sn, const QString &key) override;
    void Warmingdown_push(const QString &sn, const QString &key) override;
    QStringList backsnlist(const QString &zname) override;
    // Runs a fixed set of commands on sample keys and logs the results; removes the keys after.
    void test();

private:
    void scheduleReconnect();
    void reconnect();
    void reconnectFailed();
    // Sends AUTH without waiting and logs the answer.
    void authenticate();

    // Records the device, then writes its hash: the common fields, plus `Reg_Date` and
    // `Line` = "Online" for the form that carries the registration date.
    void publishOnline(const QString &sn, const DeviceRecord &record, bool withDate);

    QtRedis *m_redis = nullptr; // owned, created by try_connect
    bool m_connected = false;
    QString m_serverAddress;
    QStringList m_serials;
    QHash<QString, DeviceRecord> m_records;
    int m_connectTimeoutMs = QtRedis::DefaultConnectTimeoutMs;
    int m_commandTimeoutMs = QtRedis::DefaultCommandTimeoutMs;

    // Reconnection; the password is kept for the AUTH of every new connection.
    QString m_password;
    bool m_wasConnected = false; // opened once: a loss is retried
    bool m_lossReported = false;
    int m_retryMs = kFirstRetryMs;
    QTimer m_retry;   // next attempt
    QTimer m_attempt; // bounds one attempt
};
