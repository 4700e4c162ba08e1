/*
 * Publishes device status to Redis through one QtRedis connection and keeps that connection alive.
 * try_connect() makes the first connection; after a loss, scheduleReconnect() arms m_retry, whose
 * timeout calls reconnect(), and m_attempt bounds each attempt so that a hung one ends in
 * reconnectFailed() and a longer wait. m_wasConnected separates the start-up connection from later
 * ones, and m_lossReported limits the loss and recovery warnings to one each. The publishing
 * methods drop commands while disconnected, though publishOnline() still records each device.
 */
#include "redis/fuck_redis.h"
#include "redis/logcategory.h"

#include <QDebug>

fuck_redis::fuck_redis(QObject *parent) : QObject(parent)
{
    // Both timers are single-shot: m_retry is the wait before an attempt, and m_attempt is the
    // time one attempt may take.
    m_retry.setSingleShot(true);
    connect(&m_retry, &QTimer::timeout, this, &fuck_redis::reconnect);
    m_attempt.setSingleShot(true);
    connect(&m_attempt, &QTimer::timeout, this, &fuck_redis::reconnectFailed);
}

void fuck_redis::setTimeouts(int connectMs, int commandMs)
{
    m_connectTimeoutMs = connectMs;
    m_commandTimeoutMs = commandMs;
    // New values reach a live connection at once, and try_connect() applies them to later ones.
    if (m_redis) {
        m_redis->setConnectTimeout(connectMs);
        m_redis->setCommandTimeout(commandMs);
    }
}

bool fuck_redis::try_connect(const QString &ip, int port, const QString &authpasswd)
{
    // The port is checked before anything is torn down, so a bad port leaves the current
    // connection as it is.
    if (port < 1 || port > 65535) {
        qCWarning(lcRedis) << "fuck_redis: invalid port" << port;
        return false;
    }
    if (m_redis) {
        m_connected = false;
        // Cutting the old object's signals keeps a late disconnected() from it from scheduling a
        // reconnect of the new one.
        m_redis->disconnect(this);
        m_redis->deleteLater();
    }
    m_retry.stop();
    m_attempt.stop();
    // Reset so that the new connection starts with the first retry delay and no reported loss.
    m_wasConnected = false;
    m_lossReported = false;
    m_retryMs = kFirstRetryMs;
    m_password = authpasswd;
    m_redis = new QtRedis(ip, quint16(port), this);
    m_redis->setConnectTimeout(m_connectTimeoutMs);
    m_redis->setCommandTimeout(m_commandTimeoutMs);
    connect(m_redis, &QtRedis::connected, this, &fuck_redis::redis_connected);
    connect(m_redis, &QtRedis::disconnected, this, &fuck_redis::redis_disconnected);
    connect(m_redis, &QtRedis::connectFailed, this, &fuck_redis::reconnectFailed);
    connect(m_redis, &QtRedis::returnData, this, &fuck_redis::slotMessage);

    // Start-up: nothing of the server runs yet, so waiting here holds no caller up.
    if (!m_redis->openConnection()) {
        qCWarning(lcRedis).noquote() << "fuck_redis: cannot connect to"
                                     << QStringLiteral("%1:%2").arg(ip).arg(port)
                                     << "- device status is not published";
        return false;
    }
    // Set only after the first connection succeeds. When that fails it stays false, and the
    // disconnect and failure handlers then schedule nothing.
    m_wasConnected = true;
    // A failed authentication leaves the connection open; the server then refuses what follows.
    if (!authpasswd.isEmpty())
        qCInfo(lcRedis) << "fuck_redis:AUTH:" << (m_redis->auth(authpasswd) ? "true" : "false");
    // Reports whether the connection is still up after AUTH, not whether AUTH succeeded.
    return m_redis && m_redis->isConnected();
}

void fuck_redis::redis_connected()
{
    m_connected = true;
    // m_connected is already true, so reconnect() stops trying even for the first connection.
    if (!m_wasConnected)
        return; // the first connection, opened (and authenticated) by try_connect
    // A connection opened again: AUTH goes first, so every command behind it is authenticated.
    m_attempt.stop();
    m_retryMs = kFirstRetryMs;
    authenticate();
    if (m_lossReported)
        qCWarning(lcRedis) << "fuck_redis: connection to Redis is back, device status is published again";
    m_lossReported = false;
}

void fuck_redis::redis_disconnected()
{
    // A disconnect that follows a failed attempt, with m_connected already false, does not warn
    // again.
    const bool was = m_connected;
    m_connected = false;
    if (!m_wasConnected)
        return;
    if (was && !m_lossReported) {
        qCWarning(lcRedis) << "fuck_redis: connection to Redis lost, device status is no longer published";
        m_lossReported = true;
    }
    scheduleReconnect();
}

void fuck_redis::scheduleReconnect()
{
    // At most one wait or attempt is pending; repeated calls while either timer runs do nothing.
    if (m_retry.isActive() || m_attempt.isActive())
        return;
    m_retry.start(m_retryMs);
    // The delay doubles on each scheduling up to kMaxRetryMs (d, 2d, 4d, ...) and returns to
    // kFirstRetryMs once connected.
    m_retryMs = qMin(m_retryMs * 2, kMaxRetryMs);
}

void fuck_redis::reconnect()
{
    if (!m_redis || m_connected)
        return;
    // The attempt timer is armed before connectHost(), so a connect that never answers still ends
    // in reconnectFailed().
    m_attempt.start(m_connectTimeoutMs);
    m_redis->connectHost(m_redis->host(), m_redis->port());
}

void fuck_redis::reconnectFailed()
{
    // Ignores failures before the first connection and any that arrive after the link is back.
    if (!m_wasConnected || m_connected || !m_redis)
        return;
    m_attempt.stop();
    m_redis->disconnectHost(); // an attempt still under way ends here
    scheduleReconnect();
}

void fuck_redis::authenticate()
{
    // Without a password nothing is sent.
    if (m_password.isEmpty() || !m_redis)
        return;
    m_redis->send({QStringLiteral("AUTH"), m_password}, [](const QtRedis::Reply &r) {
        qCInfo(lcRedis) << "fuck_redis:AUTH:" << (QtRedis::isOk(r) ? "true" : "false");
    });
}

void fuck_redis::slotMessage(const QtRedis::Reply &reply)
{
    qCInfo(lcRedis) << "Channel:" << reply.channel << "Pattern:" << reply.pattern << reply.value.toString();
}

void fuck_redis::online_newdevices(const QString &sn, int kindsk, int vol, int mic_d, int mic_e,
                                   const QString &l_ip, const QString &r_ip)
{
    publishOnline(sn, DeviceRecord{kindsk, vol, mic_d, mic_e, l_ip, r_ip, QString()}, false);
}

void fuck_redis::online_newdevices(const QString &sn, int kindsk, int vol, int mic_d, int mic_e,
                                   const QString &l_ip, const QString &r_ip, const QString &date)
{
    publishOnline(sn, DeviceRecord{kindsk, vol, mic_d, mic_e, l_ip, r_ip, date}, true);
}

void fuck_redis::publishOnline(const QString &sn, const DeviceRecord &record, bool withDate)
{
    // m_serials records each serial once, in the order first seen. The record is stored even while
    // offline.
    if (!m_records.contains(sn))
        m_serials << sn;
    m_records.insert(sn, record);
    if (!m_connected || !m_redis)
        return;
    QMap<QString, QVariant> fields{{QStringLiteral("sn"), sn},
                                   {QStringLiteral("kindsk"), record.kindsk},
                                   {QStringLiteral("vol"), record.vol},
                                   {QStringLiteral("mic_d"), record.mic_d},
                                   {QStringLiteral("mic_e"), record.mic_e},
                                   {QStringLiteral("l_ip"), record.l_ip},
                                   {QStringLiteral("r_ip"), record.r_ip},
                                   {QStringLiteral("S_ip"), m_serverAddress}};
    if (withDate) {
        // Every space in the date becomes '-', so "a b" is sent as "a-b".
        fields.insert(QStringLiteral("Reg_Date"),
                      QString(record.date).replace(QLatin1Char(' '), QLatin1Char('-')));
        // Only the dated overload marks the device as "Online".
        fields.insert(QStringLiteral("Line"), QStringLiteral("Online"));
    }
    // The answer is only logged; nobody waits for it.
    m_redis->send(QtRedis::hmsetArgs(sn, fields), [sn](const QtRedis::Reply &r) {
        qCInfo(lcRedis) << "fuck_redis:HMSET:" << sn << (QtRedis::isOk(r) ? "true" : "false");
    });
}

void fuck_redis::Set_sn_key_value(const QString &sn, const QString &key, const QVariant &value)
{
    if (!m_connected || !m_redis)
        return;
    // The value is sent as its toString() text, so types without a text form send an empty string.
    m_redis->send({QStringLiteral("HSET"), sn, key, value.toString()});
}

void fuck_redis::Warmingup_push(const QString &sn, const QString &key)
{
    if (!m_connected || !m_redis)
        return;
    // The pushed entry is serial, '_' and key: serial "A" with key "b" pushes "A_b".
    m_redis->send({QStringLiteral("LPUSH"), QStringLiteral("Warmingup"), sn + QLatin1Char('_') + key});
}

void fuck_redis::Warmingdown_push(const QString &sn, const QString &key)
{
    if (!m_connected || !m_redis)
        return;
    m_redis->send({QStringLiteral("LPUSH"), QStringLiteral("Warmingdown"), sn + QLatin1Char('_') + key});
}

QStringList fuck_redis::backsnlist(const QString &zname)
{
    if (!m_connected || !m_redis)
        return {};
    // llen() waits for its answer; an empty or missing list returns without a second round trip.
    if (m_redis->llen(zname) <= 0)
        return {};
    // The connection may have dropped during the first wait.
    if (!m_connected || !m_redis)
        return {};
    // The range 0 to -1 asks for the whole list.
    return m_redis->lrange(zname, 0, -1);
}

void fuck_redis::test()
{
    if (!m_connected || !m_redis) {
        qCInfo(lcRedis) << "fuck_redis:test: not connected";
        return;
    }
    // The three keys written below are deleted again by the last line; every call waits for its
    // answer.
    const QString str = QStringLiteral("fuck_redis:test:string");
    const QString hash = QStringLiteral("fuck_redis:test:hash");
    const QString list = QStringLiteral("fuck_redis:test:list");
    qCInfo(lcRedis) << "fuck_redis:test: SET" << m_redis->set(str, QStringLiteral("hello world"));
    qCInfo(lcRedis) << "fuck_redis:test: GET" << m_redis->get(str);
    qCInfo(lcRedis) << "fuck_redis:test: APPEND" << m_redis->append(str, QStringLiteral("!"));
    qCInfo(lcRedis) << "fuck_redis:test: HMSET"
                    << m_redis->hmset(
                           hash, {{QStringLiteral("a"), 1}, {QStringLiteral("b"), QStringLiteral("two")}});
    qCInfo(lcRedis) << "fuck_redis:test: HGETALL" << m_redis->hgetall(hash);
    qCInfo(lcRedis) << "fuck_redis:test: RPUSH" << m_redis->rpush(list, QStringLiteral("x"))
                    << m_redis->rpush(list, QStringLiteral("y"));
    qCInfo(lcRedis) << "fuck_redis:test: LRANGE" << m_redis->lrange(list, 0, -1);
    qCInfo(lcRedis) << "fuck_redis:test: DEL" << m_redis->del({str, hash, list});
}
