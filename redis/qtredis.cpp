/*
 * Implements the Redis client. Each command method builds an argument list and passes it to run().
 * run() queues a Pending record through push(), sends the command with the Reader, and spins a
 * local event loop until response() settles that record, the connection fails or the timeout
 * fires. Replies are matched to commands strictly in sending order through the shared m_pending
 * deque, which run(), send() and sendOnly() all feed. The watchdog runs only while that deque is
 * non-empty. A lost connection goes through failPending(), which ends every wait and hands every
 * handler an empty Reply.
 */
#include "redis/qtredis.h"
#include "redis/logcategory.h"

#include <QDebug>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>

#include <chrono>

#include "redis/reader.h"

namespace {

// Monotonic milliseconds, so due times are unaffected by wall-clock changes; only differences
// between two calls mean anything.
qint64 nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Integer of an "integer" reply; any other type, including the empty Reply of a failed wait, reads
// as 0.
int toInt(const QtRedis::Reply &r)
{
    return r.type == QLatin1String("integer") ? int(r.value.toLongLong()) : 0;
}

// Text of a bulk or status reply; errors, integers, lists and failed waits give a null QString.
QString toText(const QtRedis::Reply &r)
{
    return r.type == QLatin1String("bulk") || r.type == QLatin1String("string") ? r.value.toString()
                                                                                : QString();
}

// Elements of a "list" reply; any other type gives an empty list, so an empty result also covers
// an error or a failed wait.
QStringList toList(const QtRedis::Reply &r)
{
    return r.type == QLatin1String("list") ? r.value.toStringList() : QStringList();
}

QString num(qint64 v)
{
    return QString::number(v);
}

// Acknowledgement kinds whose fourth list element is the server's subscription count; response()
// reads it only for records sent as subscriptions.
bool isSubscriptionAck(const QString &kind)
{
    return kind == QLatin1String("subscribe") || kind == QLatin1String("unsubscribe") ||
           kind == QLatin1String("psubscribe") || kind == QLatin1String("punsubscribe");
}

} // namespace

QtRedis::QtRedis(const QString &host, quint16 port, QObject *parent)
    : QObject(parent), m_reader(new Reader(host, port, this)), m_host(host), m_port(port),
      m_watchdog(new QTimer(this))
{
    // Registered so Reply can be carried by queued signal connections, such as receivers of
    // returnData on other threads.
    qRegisterMetaType<QtRedis::Reply>();
    connect(m_reader, &Reader::response, this, &QtRedis::response);
    // Reader::disconnected is deliberately not wired here; slotConnected() wires it once the first
    // connection is up.
    connect(m_reader, &Reader::connected, this, &QtRedis::slotConnected);
    connect(m_reader, &Reader::error, this, &QtRedis::readerError);
    // The watchdog ticks once a second but is started only by push(), when a command goes
    // unanswered.
    m_watchdog->setInterval(1000);
    connect(m_watchdog, &QTimer::timeout, this, &QtRedis::checkStall);
}

bool QtRedis::isConnected() const
{
    return m_reader->isConnected();
}

void QtRedis::connectHost(const QString &host, quint16 port)
{
    // Stored so openConnection() can later connect again to the same address.
    m_host = host;
    m_port = port;
    m_reader->connectHost(host, port);
}

void QtRedis::connectHost(const QString &host)
{
    // 6379 is the standard Redis port.
    connectHost(host, 6379);
}

void QtRedis::disconnectHost()
{
    m_reader->disconnectHost();
}

void QtRedis::slotConnected()
{
    // Qt::UniqueConnection stops repeated connects from wiring slotDisconnected twice, which would
    // emit disconnected twice per loss. Until this first runs, a socket that never came up reports
    // only through readerError().
    connect(m_reader, &Reader::disconnected, this, &QtRedis::slotDisconnected, Qt::UniqueConnection);
    emit connected();
}

void QtRedis::slotDisconnected()
{
    // Waits are ended before owners hear of the loss. The subscription count is reset because a
    // new connection starts with no subscriptions.
    failPending();
    m_subscriptions = 0;
    emit disconnected();
}

void QtRedis::readerError()
{
    // Once the socket has failed, replies still owed can no longer arrive in order: close it,
    // which ends every wait through slotDisconnected().
    if (m_reader->isConnected()) {
        m_reader->disconnectHost();
        return;
    }
    // An error on a socket that is not connected is a failed attempt. Anything pending is failed
    // too, and connectFailed leaves any retry to the owner.
    failPending();
    emit connectFailed();
}

// Ends every unanswered command as failed: a waiting run() wakes and returns an empty Reply, and
// each send() handler is called with an empty Reply.
void QtRedis::failPending()
{
    m_watchdog->stop();
    std::deque<std::shared_ptr<Pending>> pending;
    // The queue is swapped out first, so woken waits or handlers that issue new commands push onto
    // a fresh m_pending, not the one being iterated.
    pending.swap(m_pending);
    const Reply none;
    for (const auto &p : pending) {
        p->done = true;
        p->failed = true;
        if (p->loop)
            p->loop->quit();
        if (p->onReply)
            p->onReply(none);
    }
}

bool QtRedis::stalled() const
{
    // Only the oldest unanswered command is checked, since its reply is the next one expected.
    // Example: sent at t=1000 with a 3000 ms timeout, it is due at 4000, and stalled() is true
    // from 4000 on.
    return !m_pending.empty() && nowMs() >= m_pending.front()->dueMs;
}

void QtRedis::checkStall()
{
    if (m_pending.empty()) {
        m_watchdog->stop();
        return;
    }
    // Example: with the default 12000 ms limit, a reply due at t=4000 is tolerated through
    // t=16000; the first tick after that drops the connection, so the drop comes within about a
    // second of the limit.
    const qint64 late = nowMs() - m_pending.front()->dueMs;
    if (late <= m_stallLimitMs)
        return;
    qCWarning(lcRedis).noquote() << "QtRedis: no reply from" << m_host << m_port << "for" << late / 1000
                                 << "s past its time, dropping the connection";
    m_reader->disconnectHost(); // fails what is pending through slotDisconnected()
}

// Returns true at once when already connected; otherwise it starts connectHost() and waits for
// connected, error or the connect timeout.
bool QtRedis::openConnection()
{
    if (m_reader->isConnected())
        return true;
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    // finished covers connected or error being emitted synchronously inside connectHost(); a
    // quit() issued before exec() would not end the loop, which would then wait out the timer.
    bool finished = false;
    auto finish = [&finished, &loop] {
        finished = true;
        loop.quit();
    };
    // The loop is the context object, so these connections end when the loop is destroyed on
    // return.
    connect(m_reader, &Reader::connected, &loop, finish);
    connect(m_reader, &Reader::error, &loop, finish);
    connect(&timer, &QTimer::timeout, &loop, finish);
    connectHost(m_host, m_port);
    timer.start(m_connectTimeoutMs);
    // self turns null if the client is deleted while the nested loop runs; members must not be
    // touched after that.
    QPointer<QtRedis> self(this);
    if (!finished)
        loop.exec();
    if (!self)
        return false;
    // Covers both an error and the timeout.
    if (!m_reader->isConnected()) {
        m_reader->disconnectHost(); // stop an attempt that is still under way
        return false;
    }
    return true;
}

// The reader's list starts with the reply type. Element 1 holds the value, except for "list",
// whose elements follow the type. Example: {"integer","5"} gives 5 as a qlonglong;
// {"list","a","b"} gives ["a","b"]; an empty list gives type "".
QtRedis::Reply QtRedis::toReply(const QStringList &list)
{
    Reply r;
    r.type = list.value(0);
    if (r.type == QLatin1String("integer"))
        r.value = list.value(1).toLongLong();
    else if (r.type == QLatin1String("list"))
        r.value = QVariant(QStringList(list.mid(1)));
    else
        r.value = list.value(1);
    return r;
}

// Records a sent command at the back of m_pending with its due time. The order must match the
// order commands reach the socket, because response() always pops the front. Returns null, with
// nothing queued, at the backlog limit or when sendCommand reports failure.
std::shared_ptr<QtRedis::Pending> QtRedis::push(const QStringList &args, int timeoutMs)
{
    // At kMaxPending unanswered commands the connection is dropped instead of queueing more;
    // dropping it fails every pending command.
    if (int(m_pending.size()) >= kMaxPending) {
        qCWarning(lcRedis).noquote() << "QtRedis:" << m_pending.size() << "commands unanswered by" << m_host
                                     << m_port << "- dropping the connection";
        m_reader->disconnectHost();
        return nullptr;
    }
    // The record is created only after a successful send, so a failed send leaves no entry that
    // would take the next reply.
    if (!m_reader->sendCommand(args))
        return nullptr;
    auto p = std::make_shared<Pending>();
    p->dueMs = nowMs() + timeoutMs;
    m_pending.push_back(p);
    // The watchdog starts with the first unanswered command; response() and failPending() stop it
    // when the queue empties.
    if (!m_watchdog->isActive())
        m_watchdog->start();
    return p;
}

// The waiting path behind command() and the blocking pops: it sends, then spins a local event loop
// until this command's own record is settled.
QtRedis::Reply QtRedis::run(const QStringList &args, int timeoutMs)
{
    // Not connected: an empty Reply, with nothing sent.
    if (!m_reader->isConnected())
        return Reply();
    // A server that already owes an overdue reply would only make this caller wait its full
    // time too; and every nested wait holds all the waits below it.
    if (stalled() || m_waitDepth >= kMaxNestedWaits) {
        qCWarning(lcRedis).noquote() << "QtRedis:" << args.value(0) << "not sent,"
                                     << (stalled() ? "the server is late with an earlier reply"
                                                   : "too many waits at once");
        return Reply();
    }
    const std::shared_ptr<Pending> p = push(args, timeoutMs);
    if (!p)
        return Reply();

    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    // This timer bounds only this caller's wait; on timeout the record stays queued.
    timer.start(timeoutMs);
    // p->loop lets response() and failPending() quit exactly this loop. A nested run() gets its
    // own loop and record.
    p->loop = &loop;
    QPointer<QtRedis> self(this);
    // m_waitDepth counts the waits currently on the stack; with kMaxNestedWaits at 8, a ninth is
    // refused above.
    ++m_waitDepth;
    // Skips the loop if the record was already settled.
    if (!p->done)
        loop.exec();
    // Cleared so a late reply does not quit a loop that no longer exists once this frame returns.
    p->loop = nullptr;
    // The client was deleted during the wait: return without touching any member, m_waitDepth
    // included.
    if (!self)
        return Reply();
    --m_waitDepth;
    if (!p->done) {
        // The reply stays matched to this command and is dropped when it comes. It is overdue
        // from now on, whatever a coarse timer's early end says.
        p->dueMs = qMin(p->dueMs, nowMs());
        qCWarning(lcRedis).noquote() << "QtRedis: no reply from" << m_host << m_port << "within" << timeoutMs
                                     << "ms, giving up on" << args.value(0);
        return Reply();
    }
    // The connection was lost while waiting.
    if (p->failed)
        return Reply();
    // Only successful waited commands update m_lastReply; replies to send() never do.
    m_lastReply = p->reply;
    return toReply(p->reply);
}

// Queued with the ordinary command timeout, so an unanswered send-only command still counts toward
// the stall check and the watchdog.
bool QtRedis::send(const QStringList &args, ReplyHandler onReply)
{
    const std::shared_ptr<Pending> p = push(args, m_commandTimeoutMs);
    if (!p)
        return false;
    p->onReply = std::move(onReply);
    return true;
}

// No handler is attached, so the reply is consumed and dropped. subscription marks records whose
// acknowledgement updates m_subscriptions.
void QtRedis::sendOnly(const QStringList &args, bool subscription)
{
    if (const std::shared_ptr<Pending> p = push(args, m_commandTimeoutMs))
        p->subscription = subscription;
}

// Every reply from the reader passes here. Subscription messages never consume a pending record;
// anything else answers the oldest pending command.
void QtRedis::response(const QVariant &reply)
{
    const QStringList list = reply.toStringList();
    // Outside subscribed mode the server sends no messages, so a list that merely starts with
    // "message" is an ordinary command reply.
    if (m_subscriptions > 0 && list.value(0) == QLatin1String("list")) {
        Reply r;
        r.type = list.value(0);
        // A message carries the channel and payload after its kind; a pmessage adds the matching
        // pattern before the channel. Example: {"list","pmessage","news.*","news.a","hi"} gives
        // pattern "news.*", channel "news.a" and value "hi".
        if (list.value(1) == QLatin1String("message") && list.size() >= 4) {
            r.message = list.at(1);
            r.channel = list.at(2);
            r.value = list.at(3);
        } else if (list.value(1) == QLatin1String("pmessage") && list.size() >= 5) {
            r.message = list.at(1);
            r.pattern = list.at(2);
            r.channel = list.at(3);
            r.value = list.at(4);
        }
        // A list that is neither kind, such as a subscribe acknowledgement, falls through and
        // answers a pending command.
        if (!r.message.isEmpty()) {
            // Queued, so a receiver that runs commands does so outside the socket's read.
            QMetaObject::invokeMethod(
                this, [this, r] { emit returnData(r); }, Qt::QueuedConnection);
            return;
        }
    }
    if (m_pending.empty()) {
        qCWarning(lcRedis) << "QtRedis: reply with no command waiting for it, dropped";
        return;
    }
    // Popped before waking the waiter or calling the handler, so any commands they send queue
    // behind an up-to-date deque.
    const std::shared_ptr<Pending> p = m_pending.front();
    m_pending.pop_front();
    if (m_pending.empty())
        m_watchdog->stop();
    // Example: {"list","subscribe","ch","1"} sets m_subscriptions to 1, which enables message
    // detection above; an unsubscribe that brings it to 0 turns detection off again.
    if (p->subscription && list.value(0) == QLatin1String("list") && list.size() >= 4 &&
        isSubscriptionAck(list.at(1)))
        m_subscriptions = list.at(3).toInt();
    p->reply = list;
    // done is set before quit(), so run() sees it once exec() returns. For a timed-out wait the
    // loop is null and the reply is simply kept in the dropped record.
    p->done = true;
    if (p->loop)
        p->loop->quit();
    if (p->onReply)
        p->onReply(toReply(list));
}

QtRedis::Reply QtRedis::command(const QString &text)
{
    // Splitting follows resp::splitCommandText, so arguments containing spaces belong in the list
    // overload.
    return command(resp::splitCommandText(text));
}

QtRedis::Reply QtRedis::command(const QStringList &args)
{
    return run(args, m_commandTimeoutMs);
}

// Blocking list commands wait on the server for up to their own timeout; the client waits that
// long plus the ordinary command timeout. A server timeout of 0 (forever) is not honoured.
static int blockingWait(int timeoutSeconds, int commandTimeoutMs)
{
    // Example: a 5 s BLPOP with the default 3000 ms command timeout waits 8000 ms. A negative
    // server timeout counts as 0, and the one-day cap keeps the result within int.
    const qint64 ms = qint64(qMax(timeoutSeconds, 0)) * 1000 + commandTimeoutMs;
    return int(qMin<qint64>(ms, 24 * 3600 * 1000));
}

int QtRedis::append(const QString &key, const QString &value)
{
    return toInt(command({QStringLiteral("APPEND"), key, value}));
}

bool QtRedis::auth(const QString &password)
{
    // True only for an OK status; an error reply or a failed wait gives false.
    return isOk(command({QStringLiteral("AUTH"), password}));
}

QStringList QtRedis::blpop(const QStringList &keys, int timeoutSeconds)
{
    // The server timeout goes last after the keys; the client's own wait comes from
    // blockingWait(). Anything but a list reply gives an empty list.
    return toList(run(QStringList{QStringLiteral("BLPOP")} + keys + QStringList{num(timeoutSeconds)},
                      blockingWait(timeoutSeconds, m_commandTimeoutMs)));
}

QStringList QtRedis::brpop(const QStringList &keys, int timeoutSeconds)
{
    return toList(run(QStringList{QStringLiteral("BRPOP")} + keys + QStringList{num(timeoutSeconds)},
                      blockingWait(timeoutSeconds, m_commandTimeoutMs)));
}

QString QtRedis::brpoplpush(const QString &source, const QString &destination, int timeoutSeconds)
{
    return toText(run({QStringLiteral("BRPOPLPUSH"), source, destination, num(timeoutSeconds)},
                      blockingWait(timeoutSeconds, m_commandTimeoutMs)));
}

int QtRedis::decr(const QString &key)
{
    return toInt(command({QStringLiteral("DECR"), key}));
}

int QtRedis::decrby(const QString &key, int decrement)
{
    return toInt(command({QStringLiteral("DECRBY"), key, num(decrement)}));
}

int QtRedis::del(const QStringList &keys)
{
    return toInt(command(QStringList{QStringLiteral("DEL")} + keys));
}

QString QtRedis::dump(const QString &key)
{
    return toText(command({QStringLiteral("DUMP"), key}));
}

bool QtRedis::exists(const QString &key)
{
    // A nonzero count means the key exists; a failed wait reads as false.
    return toInt(command({QStringLiteral("EXISTS"), key})) != 0;
}

int QtRedis::expire(const QString &key, int seconds)
{
    return toInt(command({QStringLiteral("EXPIRE"), key, num(seconds)}));
}

int QtRedis::expireat(const QString &key, qint64 timestamp)
{
    return toInt(command({QStringLiteral("EXPIREAT"), key, num(timestamp)}));
}

QVariant QtRedis::eval(const QString &script, const QStringList &keys, const QStringList &args)
{
    // The key count goes before the keys so the server can split keys from arguments; the raw
    // value is returned whatever its type.
    return command(QStringList{QStringLiteral("EVAL"), script, num(keys.size())} + keys + args).value;
}

QVariant QtRedis::evalsha(const QString &sha1, const QStringList &keys, const QStringList &args)
{
    return command(QStringList{QStringLiteral("EVALSHA"), sha1, num(keys.size())} + keys + args).value;
}

QString QtRedis::get(const QString &key)
{
    return toText(command({QStringLiteral("GET"), key}));
}

QString QtRedis::getrange(const QString &key, int start, int end)
{
    return toText(command({QStringLiteral("GETRANGE"), key, num(start), num(end)}));
}

int QtRedis::hdel(const QString &key, const QString &field)
{
    return toInt(command({QStringLiteral("HDEL"), key, field}));
}

bool QtRedis::hexists(const QString &key, const QString &field)
{
    return toInt(command({QStringLiteral("HEXISTS"), key, field})) != 0;
}

QString QtRedis::hget(const QString &key, const QString &field)
{
    return toText(command({QStringLiteral("HGET"), key, field}));
}

QMap<QString, QVariant> QtRedis::hgetall(const QString &key)
{
    const QStringList flat = toList(command({QStringLiteral("HGETALL"), key}));
    QMap<QString, QVariant> map;
    // HGETALL alternates field and value, so elements are taken two at a time; an odd trailing
    // element or an empty list adds nothing.
    for (int i = 0; i + 1 < flat.size(); i += 2)
        map.insert(flat.at(i), flat.at(i + 1));
    return map;
}

int QtRedis::hincrby(const QString &key, const QString &field, int increment)
{
    return toInt(command({QStringLiteral("HINCRBY"), key, field, num(increment)}));
}

QString QtRedis::hincrbyfloat(const QString &key, const QString &field, double increment)
{
    // 17 significant digits let the double be sent without loss of precision.
    return toText(command({QStringLiteral("HINCRBYFLOAT"), key, field, QString::number(increment, 'g', 17)}));
}

QStringList QtRedis::hkeys(const QString &key)
{
    return toList(command({QStringLiteral("HKEYS"), key}));
}

int QtRedis::hlen(const QString &key)
{
    return toInt(command({QStringLiteral("HLEN"), key}));
}

QStringList QtRedis::hmget(const QString &key, const QStringList &fields)
{
    return toList(command(QStringList{QStringLiteral("HMGET"), key} + fields));
}

QStringList QtRedis::hmsetArgs(const QString &key, const QMap<QString, QVariant> &map)
{
    QStringList args{QStringLiteral("HMSET"), key};
    // QMap iterates in key order, so fields are sent sorted by name, with each value converted
    // through QVariant::toString().
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        args << it.key() << it.value().toString();
    return args;
}

bool QtRedis::isOk(const Reply &reply)
{
    // A status reply has type "string"; error replies and failed waits give false.
    return reply.type == QLatin1String("string") && reply.value.toString() == QLatin1String("OK");
}

bool QtRedis::hmset(const QString &key, const QMap<QString, QVariant> &map)
{
    return isOk(command(hmsetArgs(key, map)));
}

int QtRedis::hset(const QString &key, const QString &field, const QString &value)
{
    return toInt(command({QStringLiteral("HSET"), key, field, value}));
}

int QtRedis::hsetnx(const QString &key, const QString &field, const QString &value)
{
    return toInt(command({QStringLiteral("HSETNX"), key, field, value}));
}

QStringList QtRedis::hvals(const QString &key)
{
    return toList(command({QStringLiteral("HVALS"), key}));
}

int QtRedis::incr(const QString &key)
{
    return toInt(command({QStringLiteral("INCR"), key}));
}

int QtRedis::incrby(const QString &key, int increment)
{
    return toInt(command({QStringLiteral("INCRBY"), key, num(increment)}));
}

QStringList QtRedis::keys(const QString &pattern)
{
    return toList(command({QStringLiteral("KEYS"), pattern}));
}

QString QtRedis::lindex(const QString &key, int index)
{
    return toText(command({QStringLiteral("LINDEX"), key, num(index)}));
}

int QtRedis::linsert(const QString &key, const QString &position, const QString &pivot, const QString &value)
{
    return toInt(command({QStringLiteral("LINSERT"), key, position, pivot, value}));
}

int QtRedis::llen(const QString &key)
{
    return toInt(command({QStringLiteral("LLEN"), key}));
}

QString QtRedis::lpop(const QString &key)
{
    return toText(command({QStringLiteral("LPOP"), key}));
}

int QtRedis::lpush(const QString &key, const QString &value)
{
    return toInt(command({QStringLiteral("LPUSH"), key, value}));
}

int QtRedis::lpushx(const QString &key, const QString &value)
{
    return toInt(command({QStringLiteral("LPUSHX"), key, value}));
}

QStringList QtRedis::lrange(const QString &key, int start, int stop)
{
    return toList(command({QStringLiteral("LRANGE"), key, num(start), num(stop)}));
}

int QtRedis::lrem(const QString &key, int count, const QString &value)
{
    return toInt(command({QStringLiteral("LREM"), key, num(count), value}));
}

bool QtRedis::lset(const QString &key, int index, const QString &value)
{
    return isOk(command({QStringLiteral("LSET"), key, num(index), value}));
}

bool QtRedis::ltrim(const QString &key, int start, int stop)
{
    return isOk(command({QStringLiteral("LTRIM"), key, num(start), num(stop)}));
}

QStringList QtRedis::mget(const QStringList &keys)
{
    return toList(command(QStringList{QStringLiteral("MGET")} + keys));
}

bool QtRedis::migrate(const QString &host, int port, const QString &key, int destinationDb, int timeoutMs)
{
    return isOk(
        command({QStringLiteral("MIGRATE"), host, num(port), key, num(destinationDb), num(timeoutMs)}));
}

int QtRedis::move(const QString &key, int db)
{
    return toInt(command({QStringLiteral("MOVE"), key, num(db)}));
}

bool QtRedis::mset(const QMap<QString, QVariant> &map)
{
    // Keys and values alternate in map key order, as in hmsetArgs().
    QStringList args{QStringLiteral("MSET")};
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        args << it.key() << it.value().toString();
    return isOk(command(args));
}

QVariant QtRedis::object(const QString &subcommand, const QString &key)
{
    return command({QStringLiteral("OBJECT"), subcommand, key}).value;
}

int QtRedis::persist(const QString &key)
{
    return toInt(command({QStringLiteral("PERSIST"), key}));
}

int QtRedis::pexpire(const QString &key, qint64 milliseconds)
{
    return toInt(command({QStringLiteral("PEXPIRE"), key, num(milliseconds)}));
}

int QtRedis::pexpireat(const QString &key, qint64 msTimestamp)
{
    return toInt(command({QStringLiteral("PEXPIREAT"), key, num(msTimestamp)}));
}

int QtRedis::pttl(const QString &key)
{
    return toInt(command({QStringLiteral("PTTL"), key}));
}

bool QtRedis::rename(const QString &key, const QString &newkey)
{
    return isOk(command({QStringLiteral("RENAME"), key, newkey}));
}

int QtRedis::renamenx(const QString &key, const QString &newkey)
{
    return toInt(command({QStringLiteral("RENAMENX"), key, newkey}));
}

bool QtRedis::restore(const QString &key, qint64 ttl, const QString &serializedValue)
{
    return isOk(command({QStringLiteral("RESTORE"), key, num(ttl), serializedValue}));
}

QString QtRedis::rpop(const QString &key)
{
    return toText(command({QStringLiteral("RPOP"), key}));
}

QString QtRedis::rpoplpush(const QString &source, const QString &destination)
{
    return toText(command({QStringLiteral("RPOPLPUSH"), source, destination}));
}

int QtRedis::rpush(const QString &key, const QString &value)
{
    return toInt(command({QStringLiteral("RPUSH"), key, value}));
}

int QtRedis::rpushx(const QString &key, const QString &value)
{
    return toInt(command({QStringLiteral("RPUSHX"), key, value}));
}

int QtRedis::sadd(const QString &key, const QString &member)
{
    return toInt(command({QStringLiteral("SADD"), key, member}));
}

int QtRedis::scard(const QString &key)
{
    return toInt(command({QStringLiteral("SCARD"), key}));
}

bool QtRedis::scriptexists(const QString &sha1)
{
    // SCRIPT EXISTS answers with one entry per hash; the single entry is compared as text to "1".
    return toList(command({QStringLiteral("SCRIPT"), QStringLiteral("EXISTS"), sha1})).value(0) ==
           QLatin1String("1");
}

bool QtRedis::scriptflush()
{
    return isOk(command({QStringLiteral("SCRIPT"), QStringLiteral("FLUSH")}));
}

bool QtRedis::scriptkill()
{
    return isOk(command({QStringLiteral("SCRIPT"), QStringLiteral("KILL")}));
}

QString QtRedis::scriptload(const QString &script)
{
    return toText(command({QStringLiteral("SCRIPT"), QStringLiteral("LOAD"), script}));
}

QStringList QtRedis::sdiff(const QStringList &keys)
{
    return toList(command(QStringList{QStringLiteral("SDIFF")} + keys));
}

int QtRedis::sdiffstore(const QString &destination, const QStringList &keys)
{
    return toInt(command(QStringList{QStringLiteral("SDIFFSTORE"), destination} + keys));
}

QStringList QtRedis::sinter(const QStringList &keys)
{
    return toList(command(QStringList{QStringLiteral("SINTER")} + keys));
}

int QtRedis::sinterstore(const QString &destination, const QStringList &keys)
{
    return toInt(command(QStringList{QStringLiteral("SINTERSTORE"), destination} + keys));
}

bool QtRedis::sismember(const QString &key, const QString &member)
{
    return toInt(command({QStringLiteral("SISMEMBER"), key, member})) != 0;
}

QStringList QtRedis::smembers(const QString &key)
{
    return toList(command({QStringLiteral("SMEMBERS"), key}));
}

int QtRedis::smove(const QString &source, const QString &destination, const QString &member)
{
    return toInt(command({QStringLiteral("SMOVE"), source, destination, member}));
}

QString QtRedis::spop(const QString &key)
{
    return toText(command({QStringLiteral("SPOP"), key}));
}

QString QtRedis::srandmember(const QString &key)
{
    return toText(command({QStringLiteral("SRANDMEMBER"), key}));
}

int QtRedis::srem(const QString &key, const QString &member)
{
    return toInt(command({QStringLiteral("SREM"), key, member}));
}

QStringList QtRedis::sunion(const QStringList &keys)
{
    return toList(command(QStringList{QStringLiteral("SUNION")} + keys));
}

int QtRedis::sunionstore(const QString &destination, const QStringList &keys)
{
    return toInt(command(QStringList{QStringLiteral("SUNIONSTORE"), destination} + keys));
}

bool QtRedis::set(const QString &key, const QString &value)
{
    return isOk(command({QStringLiteral("SET"), key, value}));
}

int QtRedis::setrange(const QString &key, int offset, const QString &value)
{
    return toInt(command({QStringLiteral("SETRANGE"), key, num(offset), value}));
}

QStringList QtRedis::sort(const QString &key, const QString &options)
{
    // The options text is split into separate arguments and appended after the key.
    return toList(command(QStringList{QStringLiteral("SORT"), key} + resp::splitCommandText(options)));
}

int QtRedis::ttl(const QString &key)
{
    return toInt(command({QStringLiteral("TTL"), key}));
}

QString QtRedis::type(const QString &key)
{
    return toText(command({QStringLiteral("TYPE"), key}));
}

void QtRedis::publish(const QString &channel, const QString &message)
{
    // PUBLISH's integer reply is consumed and discarded.
    sendOnly({QStringLiteral("PUBLISH"), channel, message}, false);
}

void QtRedis::subscribe(const QString &channel)
{
    // Marked as a subscription, so its acknowledgement's count switches response() into message
    // detection.
    sendOnly({QStringLiteral("SUBSCRIBE"), channel}, true);
}

void QtRedis::unsubscribe(const QString &channel)
{
    // The acknowledgement lowers the count; at 0, lists that start with "message" are treated as
    // command replies again.
    sendOnly({QStringLiteral("UNSUBSCRIBE"), channel}, true);
}

void QtRedis::psubscribe(const QString &pattern)
{
    sendOnly({QStringLiteral("PSUBSCRIBE"), pattern}, true);
}

void QtRedis::punsubscribe(const QString &pattern)
{
    sendOnly({QStringLiteral("PUNSUBSCRIBE"), pattern}, true);
}
