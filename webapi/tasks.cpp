/*
 * Web API endpoints for stored broadcast tasks: creating, editing, reading, listing and deleting
 * task rows, replacing the devices (`taskseed`) and files (`taskfile`) linked to them, switching
 * them on and off, and queueing start and stop requests in `taskpop` for the scheduler. Each
 * endpoint first identifies the caller by id and token, mostly through taskCaller, and then runs
 * SqlStatement templates whose @ names are bound before execution. Every write is limited to the
 * caller's rows, either by an ownership check (ownTask, allOwned) made first or by a `userid`
 * condition in the statement itself.
 */
#include "webapi/tasks.h"

#include "schedule/sqlstatement.h"
#include "schedule/weekmask.h"
#include "webapi/params.h"
#include "webapi/reply.h"
#include "webapi/taskvalues.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>

namespace api {

using namespace taskvalue;

namespace {

// One kind of task link: the devices (`taskseed`) or the files (`taskfile`) of a task, and the
// table whose rows the linked ids must belong to the caller in.
struct LinkKind {
    const char *param;       // the request's id list
    const char *insert;      // one link
    const char *placeholder; // the linked id in `insert`
    const char *clear;       // every link of a task
    const char *ownerCheck;  // counts the listed rows that belong to @userid
    bool repeats;            // an id may be linked more than once (a file played twice)
};

// Devices are linked by their `sbox_device_info` row id, not by serial number, and each at most
// once per task.
const LinkKind kDeviceLinks{
    "snids",
    "INSERT INTO  `taskseed` (`taskid`, `devseedid`) VALUES ( '@taskid' , '@snid' ) ;",
    "@snid",
    "DELETE FROM  `taskseed` WHERE ( `taskid` = '@taskid' );",
    "SELECT COUNT(*) FROM `sbox_device_info` WHERE `id` IN (@ids) AND `user_id` = '@userid' ;",
    false,
};

// Files may repeat in a task, so a list such as 9,9 links file 9 twice and it plays twice.
const LinkKind kFileLinks{
    "fileids",
    "INSERT INTO  `taskfile` (`taskid`, `fileid`) VALUES ( '@taskid' , '@fileid' ) ;",
    "@fileid",
    "DELETE FROM  `taskfile` WHERE ( `taskid` = '@taskid'  );",
    "SELECT COUNT(*) FROM `userfile` WHERE `id` IN (@ids) AND `userid` = '@userid' ;",
    true,
};

// Wraps a statement template; its @ names get their values only from the bind calls that follow.
SqlStatement sql(const char *text)
{
    return SqlStatement(QString::fromUtf8(text));
}

// Duplicates are dropped so that allOwned can compare the list with a COUNT of rows.
QSet<qint64> distinct(const QList<qint64> &ids)
{
    return QSet<qint64>(ids.cbegin(), ids.cend());
}

// Every listed id names a device or file row of the caller. A task may only play the caller's
// own files on the caller's own devices.
bool allOwned(const ApiContext &ctx, const LinkKind &kind, const QList<qint64> &ids, int userId)
{
    // Example: ids 3,3,5 give wanted {3,5}; if both rows belong to the caller the COUNT is 2 and
    // matches. Compared with the raw list of three, a repeated file id would be refused.
    const QSet<qint64> wanted = distinct(ids);
    QSqlQuery q(ctx.database());
    // A failed statement or a missing result row both count as not owned.
    if (!sql(kind.ownerCheck)
             .bindIdList(QStringLiteral("@ids"), wanted.values())
             .bind(QStringLiteral("@userid"), userId)
             .exec(q) ||
        !q.next())
        return false;
    return q.value(0).toLongLong() == wanted.size();
}

// The task row of the caller, if there is one (*failed: the lookup itself failed).
bool ownTask(const ApiContext &ctx, qint64 taskId, int userId, QSqlRecord *row = nullptr,
             bool *failed = nullptr)
{
    QSqlQuery q(ctx.database());
    const bool ok = sql("select  * FROM  task where  userid = '@userid'  and  id = '@id';")
                        .bind(QStringLiteral("@userid"), userId)
                        .bind(QStringLiteral("@id"), taskId)
                        .exec(q);
    // When failed is given it is set on every call, so a caller can tell "no such task of yours"
    // (false with *failed false) from a lookup that failed.
    if (failed)
        *failed = !ok;
    if (!ok || !q.next())
        return false;
    // row is written only when the task was found.
    if (row)
        *row = q.record();
    return true;
}

// One insert per listed id, in list order; a device listed twice is linked once, or it would
// get every command of a run twice.
QVector<SqlStatement> linkInserts(const LinkKind &kind, qint64 taskId, const QList<qint64> &ids)
{
    QVector<SqlStatement> out;
    out.reserve(ids.size());
    QSet<qint64> linked;
    for (qint64 id : ids) {
        // For devices a repeat is skipped; for files every occurrence gets its own insert, in list
        // order. Devices 4,4,7 give two inserts, files 9,9 give two as well.
        if (!kind.repeats && linked.contains(id))
            continue;
        linked.insert(id);
        out.append(sql(kind.insert)
                       .bind(QStringLiteral("@taskid"), taskId)
                       .bind(QString::fromLatin1(kind.placeholder), id));
    }
    return out;
}

// Joins the display text of each statement, for the diagnostic fields of setLinks' failure reply.
QString shownStatements(const QVector<SqlStatement> &statements)
{
    QString out;
    for (const SqlStatement &s : statements)
        out += s.display();
    return out;
}

// A task row as the list and the single read show it.
QJsonObject taskObject(const QSqlRecord &row)
{
    auto number = [&row](const char *column) { return row.value(QLatin1String(column)).toInt(); };
    auto day = [&row](const char *column) {
        return shownDate(row.value(QLatin1String(column)).toLongLong());
    };
    // start_time, startdate and enddate are stored as numbers and week as stored text, and each is
    // turned back into its display form here; the other columns go out as they are read, as ints
    // apart from task_name.
    return QJsonObject{{QStringLiteral("id"), number("id")},
                       {QStringLiteral("tasktime"), shownTime(number("start_time"))},
                       {QStringLiteral("task_name"), row.value(QStringLiteral("task_name")).toString()},
                       {QStringLiteral("len"), number("len")},
                       {QStringLiteral("enable"), number("enable")},
                       {QStringLiteral("week"), storedWeekMask(row.value(QStringLiteral("week")).toString())},
                       {QStringLiteral("kind"), number("kind")},
                       {QStringLiteral("startdate"), day("startdate")},
                       {QStringLiteral("enddate"), day("enddate")},
                       {QStringLiteral("jiange"), number("jiange")},
                       {QStringLiteral("statu"), number("statu")},
                       {QStringLiteral("groupid"), number("groupid")}};
}

// Replaces the device or file links of one of the caller's tasks: the old links go and the new
// ones come in one transaction, so a failure leaves the task as it was.
QByteArray setLinks(ApiContext &ctx, const ParamMap &params, const LinkKind &kind, bool diagnostics)
{
    const Caller caller =
        taskCaller(ctx, params, {"id", "token", "taskid", kind.param}, ApiError::ParerMissing);
    if (!caller.ok())
        return caller.refusal;
    // An id list that gives no ids is refused before the database is asked anything.
    const QList<qint64> ids = idList(params.value(kind.param));
    if (ids.isEmpty())
        return Reply::error(ApiError::BadIdList);
    const qint64 taskId = integer(params, "taskid");
    const Reply refused(QJsonObject{{QStringLiteral("res"), false}});
    // A task id that is not the caller's, or a failed lookup, gets a bare res false, unlike a bad
    // id list, which gets an error code.
    if (!ownTask(ctx, taskId, caller.userId))
        return refused;
    if (!allOwned(ctx, kind, ids, caller.userId))
        return Reply::error(ApiError::BadIdList);

    // The clear statement is the first of the batch, so failedAt 0 names it; any higher index is
    // one of the inserts.
    const SqlStatement clear = sql(kind.clear).bind(QStringLiteral("@taskid"), taskId);
    const QVector<SqlStatement> inserts = linkInserts(kind, taskId, ids);
    int failedAt = -1;
    if (!SqlStatement::execAll(ctx.database(), QVector<SqlStatement>{clear} + inserts, nullptr, nullptr,
                               &failedAt)) {
        Reply r = refused;
        // With diagnostics, which only the file variant asks for, a failed clear reports its own
        // text as info6, and a failed insert reports the clear as info2 and all the inserts as
        // info3.
        if (diagnostics && failedAt == 0) {
            r.set(QStringLiteral("info6"), clear.display());
        } else if (diagnostics) {
            r.set(QStringLiteral("info2"), clear.display());
            r.set(QStringLiteral("info3"), shownStatements(inserts));
        }
        return r;
    }
    // EF is the number of link rows written after duplicates were dropped, e.g. 2 for devices
    // 4,4,7.
    return Reply::ok().set(QStringLiteral("EF"), inserts.size());
}

QByteArray setEnabled(ApiContext &ctx, const ParamMap &params, bool enable)
{
    const Caller caller = taskCaller(ctx, params, {"id", "token", "taskid"}, ApiError::ParerMissing);
    if (!caller.ok())
        return caller.refusal;
    QSqlQuery q(ctx.database());
    // The `userid` condition stands in for an ownership check: an unknown or foreign task id
    // matches no row, and the reply is still ok, with EF 0.
    const bool ok =
        sql(enable
                ? "UPDATE  `task` SET `enable` = '1' WHERE ( `userid` = '@userid'   and  `id` = '@taskid');"
                : "UPDATE  `task` SET `enable` = '0' WHERE ( `userid` = '@userid'   and  `id` = '@taskid');")
            .bind(QStringLiteral("@userid"), caller.userId)
            .bind(QStringLiteral("@taskid"), integer(params, "taskid"))
            .exec(q);
    if (!ok)
        return Reply(QJsonObject{{QStringLiteral("res"), false}});
    return Reply::ok().set(QStringLiteral("EF"), q.numRowsAffected());
}

// Queues a start (1) or stop (2) request for a stored task; the scheduler picks it up.
bool queueRequest(const ApiContext &ctx, qint64 taskId, int userId, int status, int *affected)
{
    QSqlQuery q(ctx.database());
    // Every request is written with kind 1 and info 'webstart'; only status tells a start from a
    // stop.
    const bool ok =
        sql("INSERT INTO  `taskpop` (`taskid`, `status`, `userid`, `kind`, `info`)             VALUES "
            "('@taskid', '@status', '@userid', '1', 'webstart');")
            .bind(QStringLiteral("@taskid"), taskId)
            .bind(QStringLiteral("@status"), status)
            .bind(QStringLiteral("@userid"), userId)
            .exec(q);
    *affected = ok ? q.numRowsAffected() : 0;
    return ok;
}

// 1: a row came back; 0: none; -1: the statement failed.
int anyRow(const ApiContext &ctx, const SqlStatement &statement)
{
    QSqlQuery q(ctx.database());
    if (!statement.exec(q))
        return -1;
    return q.next() ? 1 : 0;
}

} // namespace

// Identifies the caller of a task endpoint; lite mode is refused with the lite refusal body before
// any parameter or token is looked at.
Caller taskCaller(const ApiContext &ctx, const ParamMap &params, std::initializer_list<const char *> required,
                  ApiError missing)
{
    if (ctx.lite) {
        Caller c;
        c.refusal = Reply::liteRefusal().body();
        return c;
    }
    return byToken(ctx, params, required, missing, ApiError::UnknownUserTask);
}

QByteArray addTask(ApiContext &ctx, const ParamMap &params)
{
    const Caller caller =
        taskCaller(ctx, params, {"id", "token", "snids", "fileids", "start_time"}, ApiError::ParuserMissing);
    if (!caller.ok())
        return caller.refusal;
    // start_time must parse in startSeconds, or the task is refused before the id lists are read.
    int start = 0;
    if (!startSeconds(text(params, "start_time", true), &start))
        return Reply::error(ApiError::BadStartTime);
    const QList<qint64> devices = idList(params.value("snids"));
    const QList<qint64> files = idList(params.value("fileids"));
    // Both lists must be non-empty and every id owned by the caller before anything is written.
    if (devices.isEmpty() || files.isEmpty())
        return Reply::error(ApiError::BadIdList);
    if (!allOwned(ctx, kDeviceLinks, devices, caller.userId) ||
        !allOwned(ctx, kFileLinks, files, caller.userId))
        return Reply::error(ApiError::BadIdList);

    // A task sent without a name is named after the current time, as milliseconds since the epoch
    // in decimal text.
    const QString name = params.contains("task_name") ? cleanName(text(params, "task_name"))
                                                      : QString::number(QDateTime::currentMSecsSinceEpoch());
    // len is clamped into kMinLen..kMaxLen; when absent it is kMinLen.
    const int len = params.contains("len") ? qBound(kMinLen, integer(params, "len"), kMaxLen) : kMinLen;
    const int kind = integer(params, "kind");
    const int jiange = integer(params, "jiange");

    QSqlQuery q(ctx.database());
    // New tasks are always stored disabled (`enable` 0) with `nodeid` 1; a missing or too large
    // kind becomes 1, a missing or too small jiange becomes kMinJiange, missing dates become 0,
    // and the raw id lists are kept in the row beside the link tables.
    const bool ok =
        sql("INSERT INTO  `task`            (`userid`, `start_time`, `task_name`, `nodeid`, `len`, `enable`, "
            "`week`, "
            "`kind`, `startdate`, `enddate` ,`jiange`, `fileids` ,`snids`) VALUES             ('@user_id', "
            "'@start_time', '@task_name', '1', '@len', '@enable', '@week', '@kind', '@startdate', "
            "'@enddate', "
            "'@jiange', '@fileids', '@snids');")
            .bind(QStringLiteral("@user_id"), caller.userId)
            .bind(QStringLiteral("@start_time"), start)
            .bind(QStringLiteral("@task_name"), name)
            .bind(QStringLiteral("@len"), len)
            .bind(QStringLiteral("@enable"), 0)
            .bind(QStringLiteral("@week"), weekMask(text(params, "weeks")))
            .bind(QStringLiteral("@kind"), !params.contains("kind") || kind > kMaxKind ? 1 : kind)
            .bind(QStringLiteral("@startdate"),
                  params.contains("startdate") ? dayNumber(text(params, "startdate")) : 0)
            .bind(QStringLiteral("@enddate"),
                  params.contains("enddate") ? dayNumber(text(params, "enddate")) : 0)
            .bind(QStringLiteral("@jiange"),
                  !params.contains("jiange") || jiange < kMinJiange ? kMinJiange : jiange)
            .bind(QStringLiteral("@fileids"), text(params, "fileids"))
            .bind(QStringLiteral("@snids"), text(params, "snids"))
            .exec(q);
    if (!ok)
        return Reply::error(ApiError::TaskInsertFailed);
    // The new row's id is the task id every link row below points to.
    const qint64 taskId = q.lastInsertId().toLongLong();

    // Device links and file links are inserted in two separate batches, only after the task row
    // exists.
    if (!SqlStatement::execAll(ctx.database(), linkInserts(kDeviceLinks, taskId, devices)) ||
        !SqlStatement::execAll(ctx.database(), linkInserts(kFileLinks, taskId, files)))
        return Reply::error(ApiError::TaskLinksFailed);
    return Reply::ok()
        .set(QStringLiteral("taskid"), QString::number(taskId))
        .set(QStringLiteral("info"), QLatin1String(kSuc));
}

QByteArray editTask(ApiContext &ctx, const ParamMap &params)
{
    // Lite mode is checked here directly, since this endpoint identifies through byToken with its
    // own error codes rather than through taskCaller.
    if (ctx.lite)
        return Reply::liteRefusal();
    const Caller caller =
        byToken(ctx, params, {"id", "token", "taskid"}, ApiError::TaskEditMissing, ApiError::TaskEditRefused);
    if (!caller.ok())
        return caller.refusal;

    QString clauses;
    QVector<QPair<QString, QVariant>> values;
    // Each given field appends " `col` = '@col' ," and its value; len and enable, for example,
    // give " `len` = '@len' , `enable` = '@enable' ,", whose trailing comma is chopped below.
    auto set = [&](const char *column, const QVariant &value) {
        clauses += QStringLiteral(" `%1` = '@%1' ,").arg(QLatin1String(column));
        values.append({QLatin1Char('@') + QLatin1String(column), value});
    };
    if (params.contains("start_time")) {
        int start = 0;
        // A start_time that is present but does not parse refuses the whole edit, whatever the
        // other fields hold.
        if (!startSeconds(text(params, "start_time", true), &start))
            return Reply::error(ApiError::BadStartTime);
        set("start_time", start);
    }
    if (params.contains("task_name"))
        set("task_name", editedName(text(params, "task_name")));
    if (params.contains("len"))
        set("len", qBound(kMinLen, integer(params, "len"), kMaxLen));
    if (params.contains("week"))
        set("week", weekMask(text(params, "week")));
    // kind below 0 becomes 1 and kind above kMaxKind becomes kMaxKind.
    if (params.contains("kind")) {
        const int kind = integer(params, "kind");
        set("kind", kind < 0 ? 1 : qMin(kind, kMaxKind));
    }
    // Unlike addTask, jiange is clamped at both ends here.
    if (params.contains("jiange"))
        set("jiange", qBound(kMinJiange, integer(params, "jiange"), kMaxJiange));
    // Any enable value other than 1 stores 0.
    if (params.contains("enable"))
        set("enable", integer(params, "enable") == 1 ? 1 : 0);
    if (params.contains("statu"))
        set("statu", text(params, "statu"));
    if (params.contains("startdate"))
        set("startdate", dayNumber(text(params, "startdate")));
    if (params.contains("enddate"))
        set("enddate", dayNumber(text(params, "enddate")));
    // A request that names no editable field is refused.
    if (values.isEmpty())
        return Reply::error(ApiError::TaskEditRefused);

    clauses.chop(1);
    SqlStatement update(QStringLiteral("UPDATE  `task` SET  ") + clauses +
                        QStringLiteral(" WHERE (`id` = '@taskid' and  `userid` = '@userid' );"));
    for (const auto &v : qAsConst(values))
        update.bind(v.first, v.second);
    update.bind(QStringLiteral("@taskid"), integer(params, "taskid"))
        .bind(QStringLiteral("@userid"), caller.userId);
    QSqlQuery q(ctx.database());
    // EF 0 means no row matched: the task does not exist or is not the caller's.
    if (!update.exec(q))
        return Reply(QJsonObject{{QStringLiteral("res"), false}});
    return Reply::ok().set(QStringLiteral("EF"), q.numRowsAffected());
}

QByteArray setTaskDevices(ApiContext &ctx, const ParamMap &params)
{
    // Device links are replaced without diagnostics; setTaskFiles passes true.
    return setLinks(ctx, params, kDeviceLinks, false);
}

QByteArray setTaskFiles(ApiContext &ctx, const ParamMap &params)
{
    return setLinks(ctx, params, kFileLinks, true);
}

QByteArray deleteTask(ApiContext &ctx, const ParamMap &params)
{
    const Caller caller = taskCaller(ctx, params, {"id", "token", "taskid"}, ApiError::ParuserMissing);
    if (!caller.ok())
        return caller.refusal;
    const qint64 taskId = integer(params, "taskid");
    // run gives the rows affected, or -1 when the statement fails.
    auto run = [&ctx, taskId](SqlStatement st) {
        QSqlQuery q(ctx.database());
        return st.bind(QStringLiteral("@taskid"), taskId).exec(q) ? q.numRowsAffected() : -1;
    };
    // tasks is 1 for the caller's task, 0 for an unknown or foreign id and -1 on failure.
    const int tasks = run(sql("DELETE FROM  task where  userid = '@userid'  and id = '@taskid';")
                              .bind(QStringLiteral("@userid"), caller.userId));
    // The links of a task go only with the task row itself: another account's task id leaves
    // that task whole.
    int files = 0;
    int devices = 0;
    if (tasks > 0) {
        files = run(sql("DELETE FROM  `taskfile` WHERE (`taskid` = '@taskid');"));
        devices = run(sql("DELETE FROM  `taskseed` WHERE (`taskid` = '@taskid');"));
    }
    // The reply is ok even when no task row went; EF1 and EF2 are then 0.
    return Reply::ok()
        .set(QStringLiteral("EF0"), tasks)
        .set(QStringLiteral("EF1"), files)
        .set(QStringLiteral("EF2"), devices);
}

QByteArray listTasks(ApiContext &ctx, const ParamMap &params)
{
    const Caller caller = taskCaller(ctx, params, {"id", "token"}, ApiError::ParuserMissing);
    if (!caller.ok())
        return caller.refusal;
    QSqlQuery q(ctx.database());
    // Tasks come out grouped by `groupid`, and by start time within a group.
    if (!sql("SELECT * FROM  task where  userid =  '@userid' order by groupid , start_time;")
             .bind(QStringLiteral("@userid"), caller.userId)
             .exec(q))
        return Reply(
            QJsonObject{{QStringLiteral("res"), false}, {QStringLiteral("error"), q.lastError().text()}});
    QJsonArray tasks;
    while (q.next())
        tasks.append(taskObject(q.record()));
    return Reply::ok().set(QStringLiteral("taskary"), tasks);
}

QByteArray readTask(ApiContext &ctx, const ParamMap &params)
{
    const Caller caller = taskCaller(ctx, params, {"id", "token", "taskid"}, ApiError::ParuserMissing);
    if (!caller.ok())
        return caller.refusal;
    const qint64 taskId = integer(params, "taskid");
    QSqlRecord row;
    bool failed = false;
    // failed tells a lookup error (TaskReadFailed) from a task that is missing or another
    // account's (TaskNotFound).
    if (!ownTask(ctx, taskId, caller.userId, &row, &failed))
        return Reply::error(failed ? ApiError::TaskReadFailed : ApiError::TaskNotFound);
    QJsonObject task = taskObject(row);
    // Only the single read adds the task's userid.
    task.insert(QStringLiteral("userid"), row.value(QStringLiteral("userid")).toInt());

    // Files in the order they were added, which is the order they play in.
    QJsonArray files;
    // One query object serves both link queries, each exec replacing the last result; a failed
    // link query leaves its array empty and the reply is still ok.
    QSqlQuery q(ctx.database());
    if (sql("SELECT * FROM  userfile,taskfile where taskfile.fileid= userfile.id and taskfile.taskid  = "
            "'@taskid' "
            "ORDER BY taskfile.id ;")
            .bind(QStringLiteral("@taskid"), taskId)
            .exec(q)) {
        while (q.next()) {
            const QSqlRecord f = q.record();
            // File names are stored base64-encoded; both the decoded and the stored forms go out.
            files.append(QJsonObject{
                {QStringLiteral("filename"), fromBase64Text(f.value(QStringLiteral("filename")))},
                {QStringLiteral("filenamebase64"), f.value(QStringLiteral("filename")).toString()},
                {QStringLiteral("url"), f.value(QStringLiteral("url")).toString()},
                {QStringLiteral("len"), f.value(QStringLiteral("len")).toInt()},
                {QStringLiteral("id"), f.value(QStringLiteral("id")).toInt()},
                {QStringLiteral("time"), f.value(QStringLiteral("time")).toString()}});
        }
    }
    QJsonArray devices;
    if (sql("SELECT * FROM  sbox_device_info,taskseed where taskseed.devseedid = sbox_device_info.id and "
            "taskseed.taskid  =  '@taskid' ;")
            .bind(QStringLiteral("@taskid"), taskId)
            .exec(q)) {
        while (q.next()) {
            const QSqlRecord d = q.record();
            const QString name = fromBase64Text(d.value(QStringLiteral("device_name")));
            // devname carries the same decoded name as device_name.
            devices.append(QJsonObject{
                {QStringLiteral("device_name"), name},
                {QStringLiteral("device_namebase64"), d.value(QStringLiteral("device_name")).toString()},
                {QStringLiteral("device_seed"), d.value(QStringLiteral("device_seed")).toString()},
                {QStringLiteral("devseedid"), d.value(QStringLiteral("devseedid")).toInt()},
                {QStringLiteral("devname"), name},
                {QStringLiteral("status"), d.value(QStringLiteral("status")).toInt()}});
        }
    }
    return Reply::ok()
        .set(QStringLiteral("task"), task)
        .set(QStringLiteral("filelistary"), files)
        .set(QStringLiteral("devlistary"), devices);
}

QByteArray enableTask(ApiContext &ctx, const ParamMap &params)
{
    return setEnabled(ctx, params, true);
}

QByteArray disableTask(ApiContext &ctx, const ParamMap &params)
{
    return setEnabled(ctx, params, false);
}

QByteArray startTask(ApiContext &ctx, const ParamMap &params)
{
    const Caller caller = taskCaller(ctx, params, {"id", "token", "taskid"}, ApiError::ParerMissing);
    if (!caller.ok())
        return caller.refusal;
    const qint64 taskId = integer(params, "taskid");
    const Reply refused(QJsonObject{{QStringLiteral("res"), false}});
    // Only the caller's own task; it is working while it runs or while a request for it waits.
    QSqlRecord row;
    if (!ownTask(ctx, taskId, caller.userId, &row))
        return refused;
    // A non-zero statu in the task's own row means it is already working.
    if (row.value(QStringLiteral("statu")).toInt() != 0)
        return Reply::error(ApiError::TaskWorking);
    // A pending request for this task is any `taskpop` row of the caller for it whose status is
    // not 0.
    const int queued =
        anyRow(ctx, sql("select `id` from   `taskpop`  where  (`taskpop`.`userid` = '@userid'  and    "
                        "`taskpop`.`status` != 0  and `taskpop`.`taskid` = '@taskid' ) LIMIT 1;")
                        .bind(QStringLiteral("@userid"), caller.userId)
                        .bind(QStringLiteral("@taskid"), taskId));
    // A failed lookup gives a bare res false rather than an error code.
    if (queued < 0)
        return refused;
    if (queued > 0)
        return Reply::error(ApiError::TaskWorking);
    int affected = 0;
    // Status 1 asks the scheduler to start the task.
    if (!queueRequest(ctx, taskId, caller.userId, 1, &affected))
        return refused;
    return Reply::ok().set(QStringLiteral("EF"), affected);
}

QByteArray stopTask(ApiContext &ctx, const ParamMap &params)
{
    const Caller caller = taskCaller(ctx, params, {"id", "token", "taskid"}, ApiError::ParerMissing);
    if (!caller.ok())
        return caller.refusal;
    const qint64 taskId = integer(params, "taskid");
    // Any pending request of the caller, for any of their tasks, blocks a stop; a failed lookup
    // gives -1 and blocks it too.
    const int queued =
        anyRow(ctx, sql("select * from   `taskpop`  where  (  `taskpop`.`userid` = '@userid'  and    "
                        "`taskpop`.`status` != 0 ) LIMIT 1;")
                        .bind(QStringLiteral("@userid"), caller.userId));
    if (queued != 0)
        return Reply::error(ApiError::StopQueued);
    const int running = anyRow(ctx, sql("select * from   `task`  where  (  `task`.`userid` = '@userid'  and  "
                                        "`task`.`statu`   =  1   ) LIMIT 1;")
                                        .bind(QStringLiteral("@userid"), caller.userId));
    if (running < 0)
        return Reply::error(ApiError::StopRefused1);
    // Some task of the caller runs, and the one named is the caller's.
    if (running == 0 || !ownTask(ctx, taskId, caller.userId))
        return Reply::error(ApiError::StopRefused2);
    int affected = 0;
    // Status 2 asks the scheduler to stop the task.
    if (!queueRequest(ctx, taskId, caller.userId, 2, &affected))
        return Reply::error(ApiError::StopRefused3);
    return Reply::ok().set(QStringLiteral("EF"), affected);
}

} // namespace api
