#pragma once

#include <QMap>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <deque>
#include <functional>
#include <memory>

class Reader;
class QEventLoop;
class QTimer;

// Redis client: one method per command, each sending its command and waiting for that command's
// own reply, plus send() for commands whose reply nobody needs to wait for. The wait is a local
// event loop on the owning thread (other events of that thread keep running, so a command may be
// issued from inside another one's wait; replies are matched to commands in sending order).
//
// Every wait is bounded: it ends with the reply, when the connection fails or closes, or after
// the command timeout. A wait that times out leaves the connection alone: the late reply is
// matched to its command when it comes and dropped. While a reply is overdue the server is taken
// as stalled and further waits give up at once instead of piling up; a server that stays silent
// for the stall limit past a reply's due time is taken as gone and the connection is dropped.
// Waits are also never nested more than kMaxNestedWaits deep. A failed wait gives an empty Reply
// (type ""). Publish/subscribe messages are emitted through `returnData`, never handed to a
// waiting command. The client never reconnects by itself; its owner calls connectHost() again.
class QtRedis : public QObject {
    Q_OBJECT
public:
    struct Reply {
        QString type;    // "string", "error", "integer", "bulk", "list"; "" when none came
        QString message; // "message" or "pmessage" for a subscription message
        QString pattern; // the pattern of a "pmessage"
        QString channel; // the channel of a subscription message
        QVariant value;  // qlonglong for "integer", QStringList for "list", otherwise QString
    };

    static constexpr int DefaultConnectTimeoutMs = 3000;
    static constexpr int DefaultCommandTimeoutMs = 3000;
    // How long past its due time a reply may stay out before the connection is taken as dead.
    static constexpr int DefaultStallLimitMs = 12000;
    // Commands sent and not yet answered; more means the server is not keeping up (or gone).
    static constexpr int kMaxPending = 100000;
    static constexpr int kMaxNestedWaits = 8;

    // Called with the reply of a command sent by send(), from inside the client's read of the
    // socket: it must not destroy the client. An empty Reply when the connection went first.
    using ReplyHandler = std::function<void(const Reply &)>;
    // A status reply "OK".
    static bool isOk(const Reply &reply);

    QtRedis(const QString &host, quint16 port, QObject *parent = nullptr);

    // Connects and waits, at most the connect timeout, until the connection is up or failed.
    bool openConnection();
    bool isConnected() const;
    QString host() const { return m_host; }
    quint16 port() const { return m_port; }
    void setConnectTimeout(int ms) { m_connectTimeoutMs = ms; }
    void setCommandTimeout(int ms) { m_commandTimeoutMs = ms; }
    void setStallLimit(int ms) { m_stallLimitMs = ms; }
    // Commands sent and not answered yet (waited for, abandoned by their caller, or send-only).
    int pendingCount() const { return int(m_pending.size()); }
    // The reply list (see resp::ParseResult) of the last command that was waited for.
    QStringList lastReply() const { return m_lastReply; }

    // Command text, split into arguments as resp::splitCommandText describes.
    Reply command(const QString &text);
    // Arguments sent as they are: a value with spaces or quotes stays one argument.
    Reply command(const QStringList &args);
    // Sends without waiting. The reply goes to onReply when given, and is dropped otherwise.
    // False, with nothing sent, while not connected.
    bool send(const QStringList &args, ReplyHandler onReply = ReplyHandler());

    int append(const QString &key, const QString &value);
    bool auth(const QString &password);
    QStringList blpop(const QStringList &keys, int timeoutSeconds);
    QStringList brpop(const QStringList &keys, int timeoutSeconds);
    QString brpoplpush(const QString &source, const QString &destination, int timeoutSeconds);
    int decr(const QString &key);
    int decrby(const QString &key, int decrement);
    int del(const QStringList &keys);
    QString dump(const QString &key);
    bool exists(const QString &key);
    int expire(const QString &key, int seconds);
    int expireat(const QString &key, qint64 timestamp);
    QVariant eval(const QString &script, const QStringList &keys = {}, const QStringList &args = {});
    QVariant evalsha(const QString &sha1, const QStringList &keys = {}, const QStringList &args = {});
    QString get(const QString &key);
    QString getrange(const QString &key, int start, int end);
    int hdel(const QString &key, const QString &field);
    bool hexists(const QString &key, const QString &field);
    QString hget(const QString &key, const QString &field);
    QMap<QString, QVariant> hgetall(const QString &key);
    int hincrby(const QString &key, const QString &field, int increment);
    QString hincrbyfloat(const QString &key, const QString &field, double increment);
    QStringList hkeys(const QString &key);
    int hlen(const QString &key);
    QStringList hmget(const QString &key, const QStringList &fields);
    bool hmset(const QString &key, const QMap<QString, QVariant> &map);
    // The arguments hmset sends: key, then each field and its value as text, in map order.
    static QStringList hmsetArgs(const QString &key, const QMap<QString, QVariant> &map);
    int hset(const QString &key, const QString &field, const QString &value);
    int hsetnx(const QString &key, const QString &field, const QString &value);
    QStringList hvals(const QString &key);
    int incr(const QString &key);
    int incrby(const QString &key, int increment);
    QStringList keys(const QString &pattern);
    QString lindex(const QString &key, int index);
    int linsert(const QString &key, const QString &position, const QString &pivot, const QString &value);
    int llen(const QString &key);
    QString lpop(const QString &key);
    int lpush(const QString &key, const QString &value);
    int lpushx(const QString &key, const QString &value);
    QStringList lrange(const QString &key, int start, int stop);
    int lrem(const QString &key, int count, const QString &value);
    bool lset(const QString &key, int index, const QString &value);
    bool ltrim(const QString &key, int start, int stop);
    QStringList mget(const QStringList &keys);
    bool migrate(const QString &host, int port, const QString &key, int destinationDb, int timeoutMs);
    int move(const QString &key, int db);
    bool mset(const QMap<QString, QVariant> &map);
    QVariant object(const QString &subcommand, const QString &key);
    int persist(const QString &key);
    int pexpire(const QString &key, qint64 milliseconds);
    int pexpireat(const QString &key, qint64 msTimestamp);
    int pttl(const QString &key);
    bool rename(const QString &key, const QString &newkey);
    int renamenx(const QString &key, const QString &newkey);
    bool restore(const QString &key, qint64 ttl, const QString &serializedValue);
    QString rpop(const QString &key);
    QString rpoplpush(const QString &source, const QString &destination);
    int rpush(const QString &key, const QString &value);
    int rpushx(const QString &key, const QString &value);
    int sadd(const QString &key, const QString &member);
    int scard(const QString &key);
    bool scriptexists(const QString &sha1);
    bool scriptflush();
    bool scriptkill();
    QString scriptload(const QString &script);
    QStringList sdiff(const QStringList &keys);
    int sdiffstore(const QString &destination, const QStringList &keys);
    QStringList sinter(const QStringList &keys);
    int sinterstore(const QString &destination, const QStringList &keys);
    bool sismember(const QString &key, const QString &member);
    QStringList smembers(const QString &key);
    int smove(const QString &source, const QString &destination, const QString &member);
    QString spop(const QString &key);
    QString srandmember(const QString &key);
    int srem(const QString &key, const QString &member);
    QStringList sunion(const QStringList &keys);
    int sunionstore(const QString &destination, const QStringList &keys);
    bool set(const QString &key, const QString &value);
    int setrange(const QString &key, int offset, const QString &value);
    // `options` is command text (for example "BY weight_* LIMIT 0 10 ALPHA").
    QStringList sort(const QString &key, const QString &options = QString());
    int ttl(const QString &key);
    QString type(const QString &key);

    // Sent without waiting; their acknowledgements are consumed, not returned.
    void publish(const QString &channel, const QString &message);
    void subscribe(const QString &channel);
    void unsubscribe(const QString &channel);
    void psubscribe(const QString &pattern);
    void punsubscribe(const QString &pattern);

signals:
    void connected();
    void disconnected();
    // A connection attempt failed (refused, unreachable); nothing was connected.
    void connectFailed();
    // Subscription messages; delivered from the event loop, never from inside a reply's parsing.
    void returnData(QtRedis::Reply reply);

public slots:
    void connectHost(const QString &host, quint16 port);
    void connectHost(const QString &host);
    void disconnectHost();
    void slotConnected();
    void slotDisconnected();
    void response(const QVariant &reply);

private:
    // One command sent and not yet answered. Shared with the wait that owns the event loop.
    struct Pending {
        bool subscription = false; // its acknowledgement carries the subscription count
        bool done = false;
        bool failed = false;
        qint64 dueMs = 0; // monotonic time by which the reply should have come
        QStringList reply;
        QEventLoop *loop = nullptr; // set while a caller waits for it
        ReplyHandler onReply;
    };

    Reply run(const QStringList &args, int timeoutMs);
    std::shared_ptr<Pending> push(const QStringList &args, int timeoutMs);
    void sendOnly(const QStringList &args, bool subscription);
    void failPending();
    void readerError();
    // True while the oldest unanswered command is past its due time.
    bool stalled() const;
    void checkStall();
    static Reply toReply(const QStringList &list);

    Reader *m_reader;
    QString m_host;
    quint16 m_port;
    QStringList m_lastReply;
    std::deque<std::shared_ptr<Pending>> m_pending; // in sending order
    int m_subscriptions = 0; // channels and patterns subscribed, as the server last counted
    int m_connectTimeoutMs = DefaultConnectTimeoutMs;
    int m_commandTimeoutMs = DefaultCommandTimeoutMs;
    int m_stallLimitMs = DefaultStallLimitMs;
    int m_waitDepth = 0;
    QTimer *m_watchdog; // runs while commands are unanswered
};

Q_DECLARE_METATYPE(QtRedis::Reply)
