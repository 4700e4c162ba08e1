/*
 * Schedules timed and requested playback work each second from database rows and writes the
 * resulting status changes back through a deferred queue. A precise single-shot timer calls
 * onTick(), which runs runPass() once per clock second. There, secondsDue() lists the seconds to
 * serve, collectDue() and the taskpop request rows fill start and stop maps, runs are built and
 * handed to Nodeque objects, and forNodeCMD() handles temporary plays. Status writes go through
 * queue() into m_pending, and each fndout() writes one entry; row ids in m_settling are skipped by
 * later passes until their write is done or dropped. Errors that mean a lost connection queue
 * sqlerror(), which probes, opens a connection of its own and retries on a timer.
 */
#include "schedule/task_workque.h"
#include "schedule/logcategory.h"

#include "schedule/clock.h"
#include "schedule/sqlite.h"
#include "schedule/tasxkobj.h"
#include "schedule/weekmask.h"

#include <QDebug>
#include <QJsonObject>
#include <QSqlQuery>
#include <QSqlRecord>

namespace {

const QString kLocalHost = QStringLiteral("127.0.0.1");

SqlStatement st(const char *text)
{
    return SqlStatement(QString::fromUtf8(text));
}

SqlStatement requestDone(int rowId)
{
    // Status 0 takes a taskpop row out of every status the passes select (1, 2 and 12), so the
    // request counts as settled.
    return st("UPDATE  `taskpop` SET `status` = '0' WHERE (`id` = '@id') ;")
        .bind(QStringLiteral("@id"), rowId);
}

// MySQL client errors that mean the connection itself is gone (server restarted, network cut,
// idle timeout), as opposed to a statement the server refused.
bool connectionLost(const QSqlError &err)
{
    // Any ConnectionError counts whatever its code; the other codes are compared as text because
    // nativeErrorCode() is a string.
    if (err.type() == QSqlError::ConnectionError)
        return true;
    static const QSet<QString> codes{QStringLiteral("2002"), QStringLiteral("2003"), QStringLiteral("2006"),
                                     QStringLiteral("2013"), QStringLiteral("2055"), QStringLiteral("4031")};
    return codes.contains(err.nativeErrorCode());
}

} // namespace

Task_workque::Task_workque(const Config &cfg, sqlite *db, Clock *clock, QObject *parent)
    : QObject(parent), m_cfg(cfg), m_db(db), m_clock(clock ? clock : systemClock())
{
    // Registration lets StatementBatch values travel through queued signal connections.
    qRegisterMetaType<StatementBatch>("StatementBatch");
    if (m_db) {
        // The prefix is kept so a replacement connection made in sqlerror() receives it too.
        m_preurl = m_db->preurl;
        // Queued, so sqlerror() runs from the event loop after the failing call has returned.
        connect(m_db, &sqlite::error, this, &Task_workque::sqlerror, Qt::QueuedConnection);
    }
    m_reconnectTimer.setSingleShot(true);
    connect(&m_reconnectTimer, &QTimer::timeout, this, &Task_workque::sqlerror);

    for (const QJsonValue &v : m_cfg.nodes) {
        const QJsonObject n = v.toObject();
        const int port = n.value(QStringLiteral("nodeport3")).toInt();
        // The key is nodeip and nodeport3 joined by an underscore, the same form nodeKeyFor()
        // builds from sbox_node rows.
        const QString key =
            n.value(QStringLiteral("nodeip")).toString() + QLatin1Char('_') + QString::number(port);
        // Every node connects to the local host on its configured port, whatever nodeip says.
        auto *node = new Nodeque(m_cfg.dbk, kLocalHost, port, this, m_cfg.nodePollMs, m_cfg.nodeGapMs,
                                 m_cfg.nodeConnectMs);
        connect(node, &Nodeque::updatedatabase, this, &Task_workque::instsqk);
        node->start();
        // A duplicate key deletes the earlier node, so each key holds exactly one node.
        if (Nodeque *old = m_nodes.value(key))
            delete old;
        m_nodes.insert(key, node);
        qCInfo(lcSchedule) << "Node ADD:" << key << "usecdn"
                           << (n.contains(QStringLiteral("nocdn")) ? "false" : "true");
    }
    // systeminit() writes the media address into the node row the tasks name; each node of this
    // server answers to it as well, unless a node is configured under that key itself.
    for (auto it = m_nodes.cbegin(); it != m_nodes.cend(); ++it) {
        const QString alias = m_cfg.mediaIp + QLatin1Char('_') + QString::number(it.value()->nodePort());
        // A real key or an earlier alias wins; the first node whose alias is still free claims it.
        if (!m_nodes.contains(alias) && !m_aliases.contains(alias)) {
            m_aliases.insert(alias, it.key());
            qCInfo(lcSchedule) << "Node ADD:" << alias << "as" << it.key();
        }
    }

    m_tickTimer.setSingleShot(true);
    m_tickTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_tickTimer, &QTimer::timeout, this, &Task_workque::onTick);
    // A zero tick setting leaves the tick timer off, and a non-positive flushMs leaves the flush
    // timer off.
    if (m_cfg.tick)
        armTick();
    connect(&m_flushTimer, &QTimer::timeout, this, &Task_workque::fndout);
    if (m_cfg.flushMs > 0)
        m_flushTimer.start(m_cfg.flushMs);

    // Both start-up writes run once; m_startupResetsDone stops sqlerror() from repeating them
    // after a reconnect.
    if (m_db && m_db->isOpen()) {
        run(st(" UPDATE  `task` SET `statu` = '0' where id > 0 ;"));
        systeminit();
        m_startupResetsDone = true;
    } else {
        // Not reachable at start (a database server still starting, or restarting): the
        // scheduler waits for it rather than never scheduling anything.
        m_reconnectQueued = true;
        // Queued so the constructor returns before the first connection attempt.
        QMetaObject::invokeMethod(this, &Task_workque::sqlerror, Qt::QueuedConnection);
    }
}

Task_workque::~Task_workque()
{
    // Nodes stop their workers in their destructors; runs die with their nodes.
    qDeleteAll(m_nodes);
    m_nodes.clear();
    // Only a replacement made by sqlerror() is deleted; the object passed in belongs to start-up.
    if (m_ownDb)
        delete m_ownDb;
}

// Single shot re-armed for the next boundary of the clock's second: a repeating 1000 ms timer
// drifts and sooner or later jumps over a second, and a task due in that second never starts.
void Task_workque::armTick()
{
    // Example: at 12:00:00.250 the timer is set to 750 ms; at exactly .000 it is set to 1000 ms.
    // qBound keeps it within 1 to 1000.
    const int ms = 1000 - m_clock->now().time().msec();
    m_tickTimer.start(qBound(1, ms, 1000));
}

void Task_workque::onTick()
{
    const QDateTime now = m_clock->now();
    const qint64 second = now.toSecsSinceEpoch();
    // Fired a hair before the boundary: this second has had its pass already. Seconds a late
    // tick jumped over are caught up by the pass itself.
    if (second != m_lastTickSecond) {
        m_lastTickSecond = second;
        runPass(now);
    }
    armTick();
}

QList<QDateTime> Task_workque::secondsDue(const QDateTime &now)
{
    const qint64 second = now.toSecsSinceEpoch();
    qint64 first = second;
    // Example: last served 100, now 98: back is 2, and if that is within kMaxCatchUpSeconds
    // nothing is served and m_lastDueSecond stays 100.
    if (m_lastDueSecond >= 0 && second <= m_lastDueSecond) {
        const qint64 back = m_lastDueSecond - second;
        if (back <= kMaxCatchUpSeconds)
            return {}; // a small step back: these seconds have been served already
        qCWarning(lcSchedule) << "Task_workque: clock stepped back by" << back
                              << "s, timed tasks are served from the new time on";
    } else if (m_lastDueSecond >= 0) {
        // Example: last served 100, now 103: first is 101, so seconds 101, 102 and 103 are
        // returned. A longer gap keeps only the newest kMaxCatchUpSeconds seconds.
        first = m_lastDueSecond + 1;
        const qint64 skipped = second - first + 1 - kMaxCatchUpSeconds;
        if (skipped > 0) {
            qCWarning(lcSchedule) << "Task_workque:" << second - m_lastDueSecond - 1
                                  << "s without a pass, timed tasks of its first" << skipped
                                  << "s not started";
            first += skipped;
        }
    }
    // Reached on the first pass, on a forward step, or after a large step back, which restarts
    // serving from the new time.
    m_lastDueSecond = second;
    QList<QDateTime> out;
    for (qint64 s = first; s <= second; ++s)
        out << now.addSecs(s - second);
    return out;
}

void Task_workque::collectDue(const QDateTime &at, QMap<quint64, TaskRow> *startMap)
{
    // s counts seconds since midnight; day counts whole days since the epoch, the unit startdate
    // and enddate are compared in, and 0 in either means no bound.
    const int s = at.time().msecsSinceStartOfDay() / 1000;
    const int dow = at.date().dayOfWeek();
    const qint64 day = at.toSecsSinceEpoch() / 86400;
    QList<QVariantMap> rows;
    // Rows are fetched before the window check, so out-of-window seconds only log.
    if (!select(st("SELECT  *  FROM   task   where  start_time = '@StartTime' and enable != 0 ;")
                    .bind(QStringLiteral("@StartTime"), s),
                &rows))
        return;
    // The window bounds themselves are inside.
    if (s > m_cfg.taskEnd || s < m_cfg.taskStart) {
        if (!rows.isEmpty())
            qCInfo(lcSchedule) << "time" << s;
        return;
    }
    for (const QVariantMap &r : rows) {
        const qint64 startdate = r.value(QStringLiteral("startdate")).toLongLong();
        const qint64 enddate = r.value(QStringLiteral("enddate")).toLongLong();
        // A row is due only if its day range and week mask both allow this date.
        const bool due = r.value(QStringLiteral("start_time")).toInt() == s &&
                         (startdate == 0 || startdate <= day) && (enddate == 0 || enddate >= day) &&
                         weekMaskAllows(r.value(QStringLiteral("week")).toString(), dow);
        if (!due)
            continue;
        qCInfo(lcSchedule) << "-->Tasxkobj";
        const TaskRow t = taskRow(r);
        // Keyed by id, so a task due in several caught-up seconds starts at most once per pass.
        startMap->insert(t.id, t);
    }
}

void Task_workque::forqueout()
{
    // Leaves m_lastTickSecond untouched; secondsDue() still keeps a second from being served
    // twice.
    runPass(m_clock->now());
}

Nodeque *Task_workque::nodeFor(const QString &key) const
{
    // A direct key is tried first, then an alias; an unknown or empty key yields null.
    if (Nodeque *n = m_nodes.value(key))
        return n;
    return m_nodes.value(m_aliases.value(key));
}

bool Task_workque::select(const SqlStatement &statement, QList<QVariantMap> *rows, bool secondary)
{
    // Cleared first, so a failed select leaves no rows from an earlier call in the reused list.
    rows->clear();
    QSqlQuery *q = m_db ? (secondary ? m_db->query2() : m_db->query()) : nullptr;
    if (!q)
        return false;
    if (!statement.exec(*q)) {
        qCWarning(lcSchedule) << "select:" << q->lastError().text();
        // Only errors that mean a lost connection start a reconnect.
        checkConnection(q->lastError());
        return false;
    }
    while (q->next()) {
        const QSqlRecord rec = q->record();
        QVariantMap row;
        for (int i = 0; i < rec.count(); ++i)
            row.insert(rec.fieldName(i), rec.value(i));
        rows->append(row);
    }
    q->finish();
    return true;
}

bool Task_workque::run(const SqlStatement &statement)
{
    // Runs at once, outside the queue; the sqlite object reports a failure through its error
    // signal.
    return m_db && m_db->exec(statement);
}

void Task_workque::queue(const SqlStatement &statement, int requestRow)
{
    // Only positive ids are recorded, so entries queued without a request row, which carry 0,
    // never mark one.
    if (requestRow > 0)
        m_settling.insert(requestRow);
    m_pending.append(Pending{StatementBatch{statement}, requestRow});
    qCInfo(lcSchedule) << "append :" << m_pending.size();
}

void Task_workque::instsqk(StatementBatch sqk)
{
    if (sqk.isEmpty())
        return;
    m_pending.append(Pending{sqk, 0});
    qCInfo(lcSchedule) << "append :" << m_pending.size();
}

void Task_workque::checkConnection(const QSqlError &err)
{
    // m_reconnectQueued keeps at most one sqlerror() call queued at a time.
    if (m_reconnectQueued || !connectionLost(err))
        return;
    m_reconnectQueued = true;
    QMetaObject::invokeMethod(this, &Task_workque::sqlerror, Qt::QueuedConnection);
}

void Task_workque::fndout()
{
    // Nothing is taken from the queue while there is no connection.
    if (m_pending.isEmpty() || !m_db || !m_db->query())
        return;
    const Pending p = m_pending.takeFirst();
    bool ok = false;
    QSqlError err;
    // A single statement runs on the primary query; a longer batch runs all-or-nothing through
    // execAll().
    if (p.batch.size() == 1) {
        ok = p.batch.first().exec(*m_db->query());
        err = m_db->query()->lastError();
        m_db->query()->finish();
    } else {
        ok = SqlStatement::execAll(m_db->database(), p.batch, nullptr, &err);
    }
    if (ok) {
        qCInfo(lcSchedule) << "update";
        m_settling.remove(p.requestRow);
        return;
    }
    qCWarning(lcSchedule) << err.text();
    if (connectionLost(err)) {
        // Not the statement's fault: it runs again once the connection is back.
        m_pending.prepend(p);
        checkConnection(err);
        return;
    }
    // The write is dropped, so the row keeps its status: the next pass serves it again.
    m_settling.remove(p.requestRow);
}

void Task_workque::flushPending()
{
    // With both timers stopped, no pass or flush adds to the queue while it drains.
    m_tickTimer.stop();
    m_flushTimer.stop();
    const int queued = m_pending.size();
    while (!m_pending.isEmpty()) {
        const int before = m_pending.size();
        fndout();
        if (m_pending.size() >= before)
            break; // the connection is gone; the entry went back to the front
    }
    if (queued > 0 || !m_pending.isEmpty())
        qCInfo(lcSchedule) << "Task_workque: pending statements written:" << queued - m_pending.size()
                           << "left:" << m_pending.size();
}

Task_workque::RunCounts Task_workque::runCounts() const
{
    RunCounts counts;
    for (const Nodeque *node : m_nodes) {
        const QList<quint64> ids = node->taskIds();
        for (quint64 id : ids) {
            // Temporary plays are started under their row id plus kTempTaskIdBase, so the size of
            // the id tells them apart.
            if (id >= Tasxkobj::kTempTaskIdBase)
                ++counts.temporaryPlays;
            else
                ++counts.tasks;
        }
    }
    return counts;
}

void Task_workque::systeminit()
{
    // Requests left at 11, the status forNodeCMD() sets when it takes a temporary play, are
    // cleared at start.
    run(st("UPDATE  `taskpop` SET `status` = '0' WHERE (`id` > '0') and (`status` = '11');"));
    // Each placeholder sits alone inside quotes, so it binds the config value itself; "@6003"
    // occurs twice, and both nodeport2 and nodeport5 get m_cfg.PS1.
    run(st("UPDATE `sbox_node` SET `nodeip` = '@nodeip', `nodeport1` = '@3333', `nodeport2` = '@6003', "
           "`nodeport3` = '@6006', `nodeport4` = '@6002', `nodeport5` = '@6003' WHERE (`id` = '1');")
            .bind(QStringLiteral("@nodeip"), m_cfg.mediaIp)
            .bind(QStringLiteral("@6006"), m_cfg.PS2)
            .bind(QStringLiteral("@6002"), m_cfg.DataPort)
            .bind(QStringLiteral("@6003"), m_cfg.PS1)
            .bind(QStringLiteral("@3333"), m_cfg.DPort));
}

Task_workque::TaskRow Task_workque::taskRow(const QVariantMap &r)
{
    TaskRow t;
    t.name = r.value(QStringLiteral("task_name")).toString();
    t.userid = r.value(QStringLiteral("userid")).toInt();
    t.id = r.value(QStringLiteral("id")).toULongLong();
    t.nodeid = r.value(QStringLiteral("nodeid")).toInt();
    t.kind = r.value(QStringLiteral("kind")).toInt();
    t.len = r.value(QStringLiteral("len")).toInt();
    t.jiange = r.value(QStringLiteral("jiange")).toInt();
    return t;
}

Tasxkobj *Task_workque::makeRun(const TaskRow &row) const
{
    auto *t = new Tasxkobj;
    t->setSecondMs(m_cfg.runSecondMs);
    t->name = row.name;
    t->userid = row.userid;
    t->taskid = row.id;
    t->nodeid = row.nodeid;
    t->playmode = row.kind;
    t->runlen = row.len;
    t->jiange = row.jiange;
    t->temporary = false;
    return t;
}

QString Task_workque::rewriteUrl(QString url) const
{
    // An empty search text would insert the replacement between every character.
    if (!m_cfg.srcIpStr.isEmpty())
        url.replace(m_cfg.srcIpStr, m_cfg.cdnStr);
    return url;
}

// Node key of a temporary-play row: its address and command port.
QString Task_workque::requestNodeKey(const QVariantMap &row)
{
    // Same ip_port form as the keys built from the node configuration.
    return row.value(QStringLiteral("ip")).toString() + QLatin1Char('_') +
           QString::number(row.value(QStringLiteral("port")).toInt());
}

QString Task_workque::nodeKeyFor(int nodeid)
{
    QList<QVariantMap> rows;
    // A missing node row or a failed select gives an empty key, which nodeFor() resolves to null,
    // so that task is skipped.
    if (!select(st("SELECT * FROM  sbox_node where id = '@nodeid';").bind(QStringLiteral("@nodeid"), nodeid),
                &rows) ||
        rows.isEmpty())
        return QString();
    return rows.first().value(QStringLiteral("nodeip")).toString() + QLatin1Char('_') +
           QString::number(rows.first().value(QStringLiteral("nodeport3")).toInt());
}

void Task_workque::runPass(const QDateTime &now)
{
    if (!m_db)
        return;
    const int s = now.time().msecsSinceStartOfDay() / 1000;
    QMap<quint64, TaskRow> startMap;
    QMap<quint64, TaskRow> stopMap;
    QList<QVariantMap> rows;

    // Timed tasks due in this second and in any second since the last pass.
    const QList<QDateTime> seconds = secondsDue(now);
    for (const QDateTime &at : seconds)
        collectDue(at, &startMap);

    // Start and stop requests; the window bounds themselves are outside. Several rows may name
    // the same task: all of them are settled.
    const bool inWindow = m_cfg.taskStart < s && s < m_cfg.taskEnd;
    auto collect = [&](int status, QMap<int, QList<int>> *requests) {
        if (!select(st("SELECT * FROM  taskpop where status = '@status' and kind = '1' ;")
                        .bind(QStringLiteral("@status"), status),
                    &rows))
            return;
        for (const QVariantMap &r : rows) {
            const int rowId = r.value(QStringLiteral("id")).toInt();
            // Rows whose status write is still queued were already handled by an earlier pass.
            if (m_settling.contains(rowId))
                continue;
            if (inWindow)
                (*requests)[r.value(QStringLiteral("taskid")).toInt()].append(rowId);
            else
                queue(requestDone(rowId), rowId);
        }
    };
    QMap<int, QList<int>> startRequests;
    QMap<int, QList<int>> stopRequests;
    collect(1, &startRequests);
    collect(2, &stopRequests);

    for (auto it = startRequests.cbegin(); it != startRequests.cend(); ++it) {
        // A start request for a missing task is still settled, unlike a stop request.
        if (select(st("SELECT  *  FROM  task   where  id = '@id'   ;").bind(QStringLiteral("@id"), it.key()),
                   &rows) &&
            !rows.isEmpty()) {
            const TaskRow t = taskRow(rows.first());
            startMap.insert(t.id, t);
        }
        for (int rowId : it.value())
            queue(requestDone(rowId), rowId);
    }
    for (auto it = stopRequests.cbegin(); it != stopRequests.cend(); ++it) {
        if (!select(st("SELECT  *  FROM  task   where  id = '@id'  ;").bind(QStringLiteral("@id"), it.key()),
                    &rows) ||
            rows.isEmpty())
            continue; // the request waits at status 2
        const TaskRow t = taskRow(rows.first());
        stopMap.insert(t.id, t);
        for (int rowId : it.value())
            queue(requestDone(rowId), rowId);
        // A stop also resets the task's statu to 0.
        queue(st("UPDATE  `task` SET `statu` = '0' WHERE (`id` = '@id');")
                  .bind(QStringLiteral("@id"), it.key()));
    }

    // Stops are applied before starts within the same pass.
    for (const TaskRow &t : qAsConst(stopMap)) {
        Nodeque *node = nodeFor(nodeKeyFor(t.nodeid));
        if (node && node->holdsTask(t.id))
            node->task(t.id)->TimerOut();
    }

    for (const TaskRow &t : qAsConst(startMap)) {
        Nodeque *node = nodeFor(nodeKeyFor(t.nodeid));
        if (!node)
            continue;
        // runObj is owned here until startTask(); every path that does not hand it over deletes
        // it.
        Tasxkobj *runObj = makeRun(t);
        if (select(st("SELECT sbox_device_info.device_seed as seed   FROM taskseed ,sbox_device_info where "
                      "taskseed.taskid = @taskid and taskseed.devseedid = sbox_device_info.id  ;")
                       .bind(QStringLiteral("@taskid"), t.id),
                   &rows, true)) {
            for (const QVariantMap &r : rows)
                runObj->devlist << r.value(QStringLiteral("seed")).toString();
        }
        // Files in the order they were added to the task.
        if (!runObj->devlist.isEmpty() &&
            select(st("SELECT userfile.url as url ,userfile.len as len FROM  taskfile , userfile where "
                      "taskfile.taskid = @taskid and taskfile.fileid = userfile.id ORDER BY taskfile.id ;")
                       .bind(QStringLiteral("@taskid"), t.id),
                   &rows, true)) {
            for (const QVariantMap &r : rows) {
                // The current connection's prefix is added before rewriteUrl() replaces the source
                // text.
                const QString url = rewriteUrl(m_db->preurl + r.value(QStringLiteral("url")).toString());
                runObj->filelist << url;
                // lenmap is keyed by URL, so a URL listed twice keeps the last length.
                runObj->lenmap.insert(url, r.value(QStringLiteral("len")).toInt());
            }
        }
        if (runObj->filelist.isEmpty()) {
            delete runObj;
            continue;
        }
        // Queued before the run starts: a run that ends at once queues its own "not running"
        // after this, never before.
        queue(st("UPDATE  `task` SET `statu` = '1' WHERE (`id` = '@taskid');")
                  .bind(QStringLiteral("@taskid"), t.id));
        // A task the node already runs is not started again.
        if (!node->holdsTask(t.id)) {
            qCInfo(lcSchedule) << "task start";
            node->startTask(t.id, runObj);
        } else {
            qCWarning(lcSchedule) << "task start error" << t.id;
            delete runObj;
        }
    }

    forNodeCMD();
}

void Task_workque::forNodeCMD()
{
    if (!m_db)
        return;
    QList<QVariantMap> rows;
    if (select(st("SELECT * FROM  taskpop where status = '1' and kind = '2' ;"), &rows)) {
        for (const QVariantMap &r : rows) {
            const int rowId = r.value(QStringLiteral("id")).toInt();
            if (m_settling.contains(rowId))
                continue;
            const QString key = requestNodeKey(r);
            const QString urls = rewriteUrl(r.value(QStringLiteral("urls")).toString());

            auto *runObj = new Tasxkobj;
            runObj->setSecondMs(m_cfg.runSecondMs);
            runObj->name = QStringLiteral("temp");
            runObj->temporary = true;
            // The offset keeps temporary-play ids apart from task ids.
            runObj->taskid = quint64(rowId) + Tasxkobj::kTempTaskIdBase;
            runObj->playmode = r.value(QStringLiteral("playmode")).toInt();
            runObj->runlen = r.value(QStringLiteral("len")).toInt();
            runObj->jiange = r.value(QStringLiteral("jiange")).toInt();
            runObj->userid = r.value(QStringLiteral("userid")).toInt();
            runObj->port = r.value(QStringLiteral("port")).toInt();
            // Example: "a.mp3,30|b.mp3,45" gives two files of lengths 30 and 45; a piece without
            // exactly one comma is skipped.
            for (const QString &piece : urls.split(QLatin1Char('|'))) {
                const QStringList parts = piece.split(QLatin1Char(','));
                if (parts.size() != 2)
                    continue;
                runObj->filelist << parts.at(0);
                runObj->lenmap.insert(parts.at(0), parts.at(1).toInt());
            }
            runObj->devlist =
                r.value(QStringLiteral("seeds")).toString().split(QLatin1Char('|'), Qt::SkipEmptyParts);

            // The row is moved to 11 even when no run starts, so it is taken only once.
            queue(st("UPDATE  `taskpop` SET `status` = '11' WHERE (`id` = '@id') ;")
                      .bind(QStringLiteral("@id"), rowId),
                  rowId);
            Nodeque *node = nodeFor(key);
            if (!runObj->filelist.isEmpty() && node && !node->holdsTask(runObj->taskid))
                node->startTask(runObj->taskid, runObj);
            else
                delete runObj;
        }
    }

    if (select(st("SELECT * FROM  taskpop where status = '12' and kind = '2' ;"), &rows)) {
        for (const QVariantMap &r : rows) {
            const int rowId = r.value(QStringLiteral("id")).toInt();
            if (m_settling.contains(rowId))
                continue;
            const QString key = requestNodeKey(r);
            // The stop row's taskid plus the same base gives the id the play was started under.
            const quint64 tid = r.value(QStringLiteral("taskid")).toULongLong() + Tasxkobj::kTempTaskIdBase;
            Nodeque *node = nodeFor(key);
            if (node && node->holdsTask(tid))
                node->task(tid)->TimerOut();
            // Settled whether or not a running play was found.
            queue(requestDone(rowId), rowId);
        }
    }
}

void Task_workque::sqlerror()
{
    // Cleared first, so a later failure can queue a new attempt.
    m_reconnectQueued = false;
    if (m_reconnectTimer.isActive())
        return; // a retry is already due
    // A failure that left the connection working (a refused statement of some other user of the
    // shared object) needs no new connection.
    if (m_db && m_db->isOpen() && m_db->query()) {
        // A fresh query on the current connection checks whether it still answers.
        QSqlQuery probe(m_db->database());
        if (probe.exec(QStringLiteral("SELECT 1")))
            return;
    }
    // The old object's error signal no longer reaches this scheduler.
    if (m_db)
        m_db->disconnect(this);
    // The start-up object belongs to start-up and is shared with the web API: it is left alone.
    // A replacement of our own is closed before its name is used again.
    if (m_ownDb) {
        if (m_ownDb->query())
            m_ownDb->query()->clear();
        m_ownDb->close();
        m_ownDb = nullptr;
    }
    auto *fresh = new sqlite(m_cfg.host, m_cfg.port, m_cfg.user, m_cfg.password, m_cfg.database, m_cfg.dbk,
                             QStringLiteral("Task_workque"), nullptr);
    const bool open = fresh->isOpen();
    // Only the first failure of a series is logged, then each success.
    if (open || !m_unreachable)
        qCInfo(lcSchedule) << "Task_workque" << (open ? "true" : "false");
    fresh->createQueries();
    fresh->preurl = m_preurl;
    if (!open) {
        const QString code = fresh->lastError().nativeErrorCode();
        // With m_db null, passes and fndout() do nothing until a connection is back.
        m_db = nullptr;
        delete fresh;
        // Access denied to the account or the database, or no such database: no retry mends it.
        if (code == QLatin1String("1044") || code == QLatin1String("1045") || code == QLatin1String("1049")) {
            emit databaseLost();
            return;
        }
        if (!m_unreachable)
            qCWarning(lcSchedule) << "Task_workque: database unreachable (" << code << "), retrying every"
                                  << m_cfg.reconnectMs << "ms";
        m_unreachable = true;
        // The single-shot timer calls sqlerror() again.
        m_reconnectTimer.start(m_cfg.reconnectMs);
        return;
    }
    m_db = m_ownDb = fresh;
    connect(m_db, &sqlite::error, this, &Task_workque::sqlerror, Qt::QueuedConnection);
    // Runs the start-up resets if the database was unreachable when the scheduler was built.
    if (!m_startupResetsDone) {
        run(st(" UPDATE  `task` SET `statu` = '0' where id > 0 ;"));
        systeminit();
        m_startupResetsDone = true;
    }
    if (m_unreachable) {
        // The next pass starts what fell due meanwhile.
        qCInfo(lcSchedule) << "Task_workque: database back";
        m_unreachable = false;
    }
}
