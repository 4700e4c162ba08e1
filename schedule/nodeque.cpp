/*
 * Queues command payloads from timed tasks and sends each one, framed, over a short-lived local
 * TCP connection from its own thread. On the owning thread, it polls device status and turns the
 * answers into database updates. Tasks given to startTask report commands through Ocmd into
 * fuckin, which appends under m_lock and releases m_sem once per payload; run() takes one payload
 * per permit and pauses m_gapMs after each. Over ends a task through fuckover, which emits its
 * status reset. The poll timer, when enabled, keeps one Getdevinfo at a time, and its reply goes
 * through didi2 and statusStatements, which use m_devices so that mostly changes are written.
 */
#include "schedule/nodeque.h"
#include "schedule/logcategory.h"

#include "command/commandcodec.h"
#include "command/getdevinfo.h"
#include "schedule/tasxkobj.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QTcpSocket>

namespace {
const QString kLocalHost = QStringLiteral("127.0.0.1");
const QString kDefaultXhstatus = QStringLiteral("YV|2|15|15|10|15|2");
} // namespace

Nodeque::Nodeque(int dbk, const QString &nodeIp, int nodePort, QObject *parent, int pollMs, int gapMs,
                 int connectMs)
    : QThread(parent), m_ip(nodeIp.isEmpty() ? kLocalHost : nodeIp), m_port(nodePort), m_gapMs(gapMs),
      m_connectMs(connectMs)
{
    // Registered so StatementBatch can be carried by queued signal connections such as
    // updatedatabase across threads.
    qRegisterMetaType<StatementBatch>("StatementBatch");
    // Polling runs only when dbk is 1, every pollMs; any other value leaves m_pollTimer unset, and
    // no device status is read.
    if (dbk == 1) {
        m_pollTimer = new QTimer(this);
        connect(m_pollTimer, &QTimer::timeout, this, &Nodeque::getinfotime);
        m_pollTimer->start(pollMs);
    }
}

Nodeque::~Nodeque()
{
    // The flag is set before the release, so run() wakes, sees it and returns; payloads still
    // queued are not sent. wait() blocks until run() has returned.
    m_stopping = true;
    m_sem.release();
    wait();
    if (m_poll)
        delete m_poll.data();
}

QByteArray Nodeque::frameCommand(const QByteArray &json)
{
    return cmd::frame(json);
}

void Nodeque::startTask(quint64 id, Tasxkobj *task)
{
    // The task becomes a child of this object, so it is destroyed with it if fuckover never runs.
    // It is connected before start(), so no Ocmd or Over it emits is missed.
    task->setParent(this);
    connect(task, &Tasxkobj::Ocmd, this, &Nodeque::fuckin);
    connect(task, &Tasxkobj::Over, this, &Nodeque::fuckover);
    m_tasks.insert(id, task);
    qCInfo(lcSchedule) << "tasx 已被启动" << id;
    task->start();
}

void Nodeque::fuckin(QByteArray mg)
{
    {
        QMutexLocker locker(&m_lock);
        m_queue.append(mg);
    }
    // One permit per appended payload, given after the lock is dropped, so each permit run() takes
    // matches one queue entry.
    m_sem.release();
}

void Nodeque::run()
{
    for (;;) {
        // The stop flag is checked before the queue, so shutdown takes precedence over pending
        // payloads.
        m_sem.acquire();
        if (m_stopping)
            return;
        QByteArray mg;
        bool have = false;
        {
            QMutexLocker locker(&m_lock);
            if (!m_queue.isEmpty()) {
                mg = m_queue.takeFirst();
                have = true;
            }
        }
        if (have)
            fuckmg(mg);
        // The pause follows every wake, so consecutive sends are at least m_gapMs apart.
        QThread::msleep(m_gapMs);
    }
}

void Nodeque::fuckmg(QByteArray mg)
{
    // Each payload gets its own connection to the local port. A failed connect drops the payload
    // without a retry. Connecting, writing and disconnecting each wait up to m_connectMs, so one
    // call blocks for at most about three times that.
    qCInfo(lcSchedule) << "[fuckmg:]" << kLocalHost << m_port << mg.size();
    QTcpSocket sock;
    sock.connectToHost(kLocalHost, quint16(m_port));
    // Bounded so that one dead port delays the queue by at most this much per command.
    if (!sock.waitForConnected(m_connectMs)) {
        sock.abort();
        qCWarning(lcSchedule) << "sck连接失败";
        return;
    }
    sock.write(frameCommand(mg));
    sock.flush();
    sock.waitForBytesWritten(m_connectMs);
    sock.disconnectFromHost();
    // The wait is needed only when disconnectFromHost has not already closed the socket; otherwise
    // it would just run out the timeout.
    if (sock.state() != QAbstractSocket::UnconnectedState)
        sock.waitForDisconnected(m_connectMs);
}

void Nodeque::fuckover(uint64_t tid)
{
    qCInfo(lcSchedule) << "fuckover" << quint64(tid);
    // An id no longer held is ignored, so a repeated Over for the same id emits nothing.
    Tasxkobj *task = m_tasks.take(tid);
    if (!task)
        return;
    disconnect(task, &Tasxkobj::Ocmd, this, &Nodeque::fuckin);
    disconnect(task, &Tasxkobj::Over, this, &Nodeque::fuckover);
    // Through the poller's pending list rather than straight to the database: that list may still
    // hold the run's own "running" mark, which must not land after this one.
    if (!task->temporary) {
        emit updatedatabase(
            {SqlStatement(QStringLiteral("UPDATE `task` SET `statu` = '0' WHERE (`id` = '@taskid');"))
                 .bind(QStringLiteral("@taskid"), QString::number(tid))});
    } else {
        // Temporary tasks are stored in taskpop under their id minus Tasxkobj::kTempTaskIdBase;
        // other tasks reset task.statu under the id itself.
        emit updatedatabase(
            {SqlStatement(QStringLiteral("UPDATE `taskpop` SET `status` = '0' WHERE (`id` = '@id') ;"))
                 .bind(QStringLiteral("@id"), QString::number(tid - Tasxkobj::kTempTaskIdBase))});
    }
    // The run may still be inside the slot that emitted Over.
    task->deleteLater();
}

void Nodeque::getinfotime()
{
    // A poll still waiting for its reply is not doubled up.
    if (m_poll)
        return;
    // The client is a child of this object and is deleted after it emits over; m_poll lets the
    // next tick see that it is still pending.
    auto *client = new Getdevinfo(this);
    m_poll = client;
    connect(client, &Getdevinfo::over, this, &Nodeque::getdevinfo);
    // This is connected after getdevinfo, so the reply is handled before deletion is scheduled.
    connect(client, &Getdevinfo::over, client, &QObject::deleteLater);
    client->doit(kLocalHost, m_port);
}

QJsonObject Nodeque::didi2(const QByteArray &data)
{
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(data, &err);
    // Anything that is not a JSON object becomes res false, which statusStatements treats as a
    // failed reply and answers with no statements.
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return QJsonObject{{QStringLiteral("res"), false}};
    return doc.object();
}

void Nodeque::getdevinfo(QByteArray data)
{
    const StatementBatch batch = statusStatements(m_devices, didi2(data));
    if (!batch.isEmpty())
        emit updatedatabase(batch);
}

// A reply counts only when res is exactly true and list is a non-empty array. A device seen for
// the first time gets a full vol, status and kind write and is cached. The change test then finds
// nothing new, so such a device gets a second statement only when a counter is positive. Example:
// a cached device with vol 5, reported with vol 7, rt 3 and nothing else changed, yields one
// update that sets vol, kind and status and adds 3 to rt.
StatementBatch Nodeque::statusStatements(DeviceCache &cache, const QJsonObject &reply)
{
    StatementBatch out;
    const QJsonValue list = reply.value(QStringLiteral("list"));
    if (reply.value(QStringLiteral("res")) != QJsonValue(true) || !list.isArray() || list.toArray().isEmpty())
        return out;
    for (const QJsonValue &v : list.toArray()) {
        const QJsonObject e = v.toObject();
        const QString sn = cmd::stringField(e, QStringLiteral("sn"));
        const int status = cmd::intField(e, QStringLiteral("status"));
        const int vol = cmd::intField(e, QStringLiteral("vol"));
        // A missing xhstatus reads as kDefaultXhstatus, so a device that never reports it compares
        // equal each poll and is not flagged as changed.
        const QString xhstatus = e.contains(QStringLiteral("xhstatus"))
                                     ? cmd::stringField(e, QStringLiteral("xhstatus"))
                                     : kDefaultXhstatus;
        const int rt = cmd::intField(e, QStringLiteral("rt"));
        const int rtl = cmd::intField(e, QStringLiteral("rtl"));
        const int py = cmd::intField(e, QStringLiteral("py"));
        const int pyl = cmd::intField(e, QStringLiteral("pyl"));
        const int kind = cmd::intField(e, QStringLiteral("dsv"));

        if (!cache.contains(sn)) {
            cache.insert(sn, DeviceRecord{vol, status, kind, xhstatus});
            out.append(
                SqlStatement(QStringLiteral("UPDATE `sbox_device_info` SET `vol` = '@vol', `status` = "
                                            "'@status', `kind` = '@kind' WHERE (`device_seed` = '@sn' and "
                                            "`id` > 0 );"))
                    .bind(QStringLiteral("@vol"), vol)
                    .bind(QStringLiteral("@status"), status)
                    .bind(QStringLiteral("@kind"), kind)
                    .bind(QStringLiteral("@sn"), sn));
        }
        DeviceRecord &rec = cache[sn];
        const bool volChanged = rec.vol != vol;
        const bool xhChanged = rec.xhstatus != xhstatus;
        if (!volChanged && rec.status == status && rec.kind == kind && !xhChanged && rt <= 0 && rtl <= 0 &&
            py <= 0 && pyl <= 0)
            continue;
        // The cache is updated before the statement is built, so the next poll compares against
        // these values.
        rec = DeviceRecord{vol, status, kind, xhstatus};
        QString t = QStringLiteral("UPDATE `sbox_device_info` SET ");
        if (volChanged)
            t += QStringLiteral(" `vol` = '@vol', ");
        // kind and status are written in every statement emitted. Because status comes last, the
        // comma-separated list never ends with a trailing comma.
        t += QStringLiteral(" `kind` = '@kind', ");
        if (xhChanged)
            t += QStringLiteral(" `xhstatus` = '@xhstatus', ");
        // Counters are added to the stored column, not assigned, and only when positive.
        if (rt > 0)
            t += QStringLiteral(" `rt` = `rt`+'@rt', ");
        if (rtl > 0)
            t += QStringLiteral(" `rtl` = `rtl`+'@rtl', ");
        if (py > 0)
            t += QStringLiteral(" `py` = `py`+'@py', ");
        if (pyl > 0)
            t += QStringLiteral(" `pyl` = `pyl`+'@pyl', ");
        t += QStringLiteral(" `status` = '@status' ");
        t += QStringLiteral(" WHERE (`device_seed` = '@sn' ) ; ");
        out.append(SqlStatement(t)
                       .bind(QStringLiteral("@vol"), vol)
                       .bind(QStringLiteral("@kind"), kind)
                       .bind(QStringLiteral("@xhstatus"), xhstatus)
                       .bind(QStringLiteral("@rt"), rt)
                       .bind(QStringLiteral("@rtl"), rtl)
                       .bind(QStringLiteral("@py"), py)
                       .bind(QStringLiteral("@pyl"), pyl)
                       .bind(QStringLiteral("@status"), status)
                       .bind(QStringLiteral("@sn"), sn));
    }
    return out;
}
