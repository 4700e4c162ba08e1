/*
 * Serves the device-group and task-group endpoints on the MySQL tables sbox_group, group_seed,
 * taskgroup and task. Every endpoint first calls groupCaller and, when it refuses, returns its
 * refusal body unchanged. After that, every statement it builds binds the caller's user id, so
 * reads and writes reach only that account's rows. Names are stored through toBase64Text and shown
 * both decoded and as stored. The member listings read group_seed joined to sbox_device_info once
 * per group. LiveMembers then asks the DeviceSnapshot once for the live status of all those
 * serials, and the JSON is built from both.
 */
#include "webapi/groups.h"

#include "schedule/sqlstatement.h"
#include "webapi/devicesnapshot.h"
#include "webapi/identify.h"
#include "webapi/reply.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>
#include <QVector>

namespace api {
namespace {

// The checks every group endpoint makes, in this order: required parameters, id, token, then
// the refusal in lite mode (the group tables live in MySQL only).
Caller groupCaller(const ApiContext &ctx, const ParamMap &params,
                   std::initializer_list<const char *> required, ApiError missing = ApiError::AddDevMissing)
{
    // missing is the error returned when a required parameter is absent; only disableTaskGroup
    // passes one other than the default.
    Caller c = byToken(ctx, params, required, missing);
    // The lite check runs only once the caller is known, so a request with a bad token gets the
    // token error even in lite mode.
    if (c.ok() && ctx.lite)
        c.refusal = Reply::error(ApiError::LiteUnavailable).body();
    return c;
}

// {"res": true, "userid": id, "EF": affected, "info": "SUC"}
Reply done(int userId, int affected)
{
    return Reply::success(userId).set(QStringLiteral("EF"), affected);
}

// Runs one statement on the handler's connection: success reply with the rows affected, or
// "ER_EXE".
QByteArray runOne(const ApiContext &ctx, int userId, const SqlStatement &st)
{
    QSqlQuery q(ctx.database());
    if (!st.exec(q))
        return Reply::error(ApiError::ExecFailed);
    // EF is the driver's count of rows the statement touched. It is 0 when no row of the caller
    // matched, so a wrong id still gets a success reply.
    return done(userId, q.numRowsAffected());
}

// An absent column or a NULL value gives an empty string, as QVariant::toString does for an
// invalid or null value.
QString textOf(const QSqlRecord &row, const char *column)
{
    return row.value(QLatin1String(column)).toString();
}

// The caller's rows of a list statement ("@userid"), one `list` entry each.
QByteArray listOwn(const ApiContext &ctx, const ParamMap &params, const QString &statement,
                   QJsonObject (*entry)(const QSqlRecord &row))
{
    // Only id and token are required; the caller's user id fills @userid, so the list never holds
    // another account's rows.
    const Caller caller = groupCaller(ctx, params, {"id", "token"});
    if (!caller.ok())
        return caller.refusal;
    QSqlQuery q(ctx.database());
    if (!SqlStatement(statement).bind(QStringLiteral("@userid"), caller.userId).exec(q))
        return Reply::error(ApiError::ExecFailed);
    QJsonArray list;
    // Each row becomes one entry through the callback, in the order the query returns them; the
    // lambdas in listGroups and listTaskGroups choose the fields.
    while (q.next())
        list.append(entry(q.record()));
    return done(caller.userId, q.numRowsAffected()).set(QStringLiteral("list"), list);
}

// The device rows of one group of the caller, in the order the database gives them.
bool memberRows(const ApiContext &ctx, int userId, int gid, QVector<QSqlRecord> *rows)
{
    // The join keeps only membership rows whose userid is the caller's, so a gid of another
    // account yields no rows rather than an error.
    QSqlQuery q(ctx.database());
    const bool ok =
        SqlStatement(QStringLiteral("SELECT sbox_device_info.* FROM  group_seed,sbox_device_info where  "
                                    "sbox_device_info.id =  group_seed.devid and group_seed.userid = "
                                    "'@userid' and  group_seed.gid = '@gid' ;"))
            .bind(QStringLiteral("@userid"), userId)
            .bind(QStringLiteral("@gid"), gid)
            .exec(q);
    if (!ok)
        return false;
    // Rows are appended, not assigned: callers pass an empty vector per group, so the vectors stay
    // aligned with the group list.
    while (q.next())
        rows->append(q.record());
    return true;
}

// Live state of every member of the groups shown, asked of the main thread in one call.
class LiveMembers {
public:
    // All serials of all groups go into one list, so the snapshot is asked once however many
    // groups are shown; a device in two groups is listed twice.
    LiveMembers(DeviceSnapshot *snapshot, const QVector<QVector<QSqlRecord>> &groups)
    {
        QStringList serials;
        for (const QVector<QSqlRecord> &rows : groups) {
            for (const QSqlRecord &row : rows)
                serials.append(textOf(row, "device_seed"));
        }
        const QVector<DeviceSnapshot::Device> live = DeviceSnapshot::devicesOf(snapshot, serials);
        for (const DeviceSnapshot::Device &d : live)
            m_status.insert(d.sn, d.status);
    }

    // The member object shown in `dlist` and `devsary`.
    QJsonObject member(const QSqlRecord &row) const
    {
        const QVariant storedName = row.value(QStringLiteral("device_name"));
        const QString sn = textOf(row, "device_seed");
        // Dname carries the name as stored and name its fromBase64Text decoding; status is 0 for a
        // serial the snapshot did not report.
        return QJsonObject{{QStringLiteral("Dname"), storedName.toString()},
                           {QStringLiteral("name"), fromBase64Text(storedName)},
                           {QStringLiteral("Did"), row.value(QStringLiteral("id")).toInt()},
                           {QStringLiteral("Dsn"), sn},
                           {QStringLiteral("status"), m_status.value(sn, 0)},
                           {QStringLiteral("updatetime"), textOf(row, "updatetime")},
                           {QStringLiteral("changetime"), textOf(row, "changetime")}};
    }

private:
    // Filled once in the constructor and only read by member(), so one LiveMembers builds every
    // member object of a reply.
    QHash<QString, int> m_status; // serial number -> live status
};

} // namespace

QByteArray addGroup(ApiContext &ctx, const ParamMap &params)
{
    const Caller caller = groupCaller(ctx, params, {"id", "token", "gname"});
    if (!caller.ok())
        return caller.refusal;
    // The group name is stored in its toBase64Text form, and nodeid is always '1'.
    const SqlStatement st =
        SqlStatement(
            QStringLiteral("INSERT INTO  `sbox_group` (`userid`, `group_name`, `nodeid`) VALUES ('@userid', "
                           "'@gname', '1');"))
            .bind(QStringLiteral("@userid"), caller.userId)
            .bind(QStringLiteral("@gname"), toBase64Text(text(params, "gname")));
    QSqlQuery q(ctx.database());
    // A failed insert also returns st.display() under sqline.
    if (!st.exec(q))
        return Reply::error(ApiError::ExecFailed).set(QStringLiteral("sqline"), st.display());
    // gid is the new row's generated id, the value the other group endpoints take as gid.
    return done(caller.userId, q.numRowsAffected()).set(QStringLiteral("gid"), q.lastInsertId().toInt());
}

QByteArray listGroups(ApiContext &ctx, const ParamMap &params)
{
    return listOwn(ctx, params, QStringLiteral("SELECT * FROM  sbox_group where userid = '@userid' ;"),
                   [](const QSqlRecord &row) {
                       return QJsonObject{
                           {QStringLiteral("gid"), row.value(QStringLiteral("id")).toInt()},
                           {QStringLiteral("name"), fromBase64Text(row.value(QStringLiteral("group_name")))},
                           {QStringLiteral("nameb64"), textOf(row, "group_name")}};
                   });
}

QByteArray renameGroup(ApiContext &ctx, const ParamMap &params)
{
    const Caller caller = groupCaller(ctx, params, {"id", "token", "gname", "gid"});
    if (!caller.ok())
        return caller.refusal;
    QSqlQuery q(ctx.database());
    if (!SqlStatement(
             QStringLiteral("UPDATE  `sbox_group` SET `group_name` = '@gname' WHERE ( `id` = '@gid'  and  "
                            "`userid` = '@userid' );"))
             .bind(QStringLiteral("@gname"), toBase64Text(text(params, "gname")))
             .bind(QStringLiteral("@gid"), integer(params, "gid"))
             .bind(QStringLiteral("@userid"), caller.userId)
             .exec(q))
        return Reply::error(ApiError::ExecFailed);
    // Unlike the other group endpoints, this reply carries no userid. EF is 0 when the gid is not
    // one of the caller's groups.
    return Reply::ok()
        .set(QStringLiteral("EF"), q.numRowsAffected())
        .set(QStringLiteral("info"), QLatin1String(kSuc));
}

// The new members are looked up and checked before anything is removed, and the old ones are
// replaced in one transaction: a refused or failed request leaves the group as it was.
QByteArray setGroupDevices(ApiContext &ctx, const ParamMap &params)
{
    const Caller caller = groupCaller(ctx, params, {"id", "token", "devids", "gid"});
    if (!caller.ok())
        return caller.refusal;
    const int gid = integer(params, "gid");
    QList<qint64> ids;
    // devids that idList cannot read are refused before any query runs.
    if (!idList(params.value("devids"), &ids))
        return Reply::error(ApiError::GroupLookupFailed);

    QVector<QSqlRecord> rows;
    {
        QSqlQuery q(ctx.database());
        // Only the caller's devices are selected, and IN returns each matching row once. So an
        // unknown id or another account's id gives fewer rows than ids.
        if (!SqlStatement(QStringLiteral("SELECT * FROM  sbox_device_info where id in ( @ids ) and user_id = "
                                         "'@userid' ;"))
                 .bindIdList(QStringLiteral("@ids"), ids)
                 .bind(QStringLiteral("@userid"), caller.userId)
                 .exec(q))
            return Reply::error(ApiError::GroupLookupFailed);
        while (q.next())
            rows.append(q.record());
    }
    // Example: devids 3,5,9 with 9 owned by another account gives three ids but two rows, so the
    // request is refused and the group keeps its members.
    if (rows.size() != ids.size())
        return Reply::error(ApiError::GroupForeignDevice);

    QVector<SqlStatement> statements;
    // The delete is first in the list, so the inserts after it rebuild the membership from nothing
    // rather than add to it.
    statements.append(
        SqlStatement(QStringLiteral("Delete FROM  group_seed where gid = '@gid' and userid = '@userid';"))
            .bind(QStringLiteral("@gid"), gid)
            .bind(QStringLiteral("@userid"), caller.userId));
    for (const QSqlRecord &row : rows) {
        // device_seed is the serial. gidseed joins the gid's digits and the serial: gid 12 and
        // seed AB01 give 12AB01.
        const QString seed = textOf(row, "device_seed");
        statements.append(
            SqlStatement(QStringLiteral("INSERT INTO  `group_seed` (`gid`, `seed`, `userid`, `gidseed`, "
                                        "`devid`) VALUES ('@gid', '@seed', '@userid', '@gisdseed', "
                                        "'@devid' );"))
                .bind(QStringLiteral("@gid"), gid)
                .bind(QStringLiteral("@seed"), seed)
                .bind(QStringLiteral("@userid"), caller.userId)
                .bind(QStringLiteral("@gisdseed"), QString::number(gid) + seed)
                .bind(QStringLiteral("@devid"), row.value(QStringLiteral("id")).toInt()));
    }
    if (!SqlStatement::execAll(ctx.database(), statements))
        return Reply::error(ApiError::GroupSaveFailed);
    // All inserts or none ran, one row each.
    return Reply::ok()
        .set(QStringLiteral("userid"), caller.userId)
        .set(QStringLiteral("ef"), rows.size())
        .set(QStringLiteral("info"), QLatin1String(kMembersSaved));
}

QByteArray listGroupsWithDevices(ApiContext &ctx, const ParamMap &params)
{
    const Caller caller = groupCaller(ctx, params, {"id", "token"});
    if (!caller.ok())
        return caller.refusal;
    QVector<QSqlRecord> groups;
    int affected = 0;
    {
        QSqlQuery q(ctx.database());
        if (!SqlStatement(QStringLiteral("SELECT * FROM  sbox_group where userid = '@userid' ;"))
                 .bind(QStringLiteral("@userid"), caller.userId)
                 .exec(q))
            return Reply::error(ApiError::ExecFailed);
        // The count of the group select is what EF reports for this listing.
        affected = q.numRowsAffected();
        while (q.next())
            groups.append(q.record());
    }
    QVector<QVector<QSqlRecord>> members(groups.size());
    // One member query runs per group; any failure aborts the whole listing with ExecFailed.
    for (int i = 0; i < groups.size(); ++i) {
        if (!memberRows(ctx, caller.userId, groups.at(i).value(QStringLiteral("id")).toInt(), &members[i]))
            return Reply::error(ApiError::ExecFailed);
    }
    // This must follow the member loop: it reads every group's rows when it is built and is never
    // updated afterwards.
    const LiveMembers live(ctx.devices, members);

    QJsonArray list;
    // groups and members share indexes: members[i] holds the rows of groups[i].
    for (int i = 0; i < groups.size(); ++i) {
        const QSqlRecord &g = groups.at(i);
        QJsonArray dlist;
        QJsonArray idlist;
        for (const QSqlRecord &row : members.at(i)) {
            dlist.append(live.member(row));
            idlist.append(row.value(QStringLiteral("id")).toInt());
        }
        // msurl reads none when the column is empty or NULL, and select is always 0.
        const QString msurl = textOf(g, "msurl");
        list.append(
            QJsonObject{{QStringLiteral("gid"), g.value(QStringLiteral("id")).toInt()},
                        {QStringLiteral("select"), 0},
                        {QStringLiteral("name"), fromBase64Text(g.value(QStringLiteral("group_name")))},
                        {QStringLiteral("nameb64"), textOf(g, "group_name")},
                        {QStringLiteral("msurl"), msurl.isEmpty() ? QStringLiteral("none") : msurl},
                        {QStringLiteral("dlist"), dlist},
                        {QStringLiteral("idlist"), idlist}});
    }
    return done(caller.userId, affected).set(QStringLiteral("list"), list);
}

QByteArray groupDevices(ApiContext &ctx, const ParamMap &params)
{
    const Caller caller = groupCaller(ctx, params, {"id", "token", "gid"});
    if (!caller.ok())
        return caller.refusal;
    const int gid = integer(params, "gid");
    // A one-group vector lets LiveMembers be used unchanged for a single group.
    QVector<QVector<QSqlRecord>> members(1);
    if (!memberRows(ctx, caller.userId, gid, &members[0]))
        return Reply::error(ApiError::ExecFailed);
    const LiveMembers live(ctx.devices, members);
    QJsonArray devs;
    for (const QSqlRecord &row : members.at(0))
        devs.append(live.member(row));
    // EF here is the member count, not a driver count; a gid of another account gives 0 and an
    // empty devsary.
    return done(caller.userId, members.at(0).size())
        .set(QStringLiteral("gid"), gid)
        .set(QStringLiteral("devsary"), devs);
}

QByteArray deleteGroup(ApiContext &ctx, const ParamMap &params)
{
    const Caller caller = groupCaller(ctx, params, {"id", "token", "gid"});
    if (!caller.ok())
        return caller.refusal;
    const int gid = integer(params, "gid");
    {
        QSqlQuery q(ctx.database());
        if (!SqlStatement(
                 QStringLiteral("Delete FROM  group_seed where gid = '@gid' and userid = '@userid';"))
                 .bind(QStringLiteral("@gid"), gid)
                 .bind(QStringLiteral("@userid"), caller.userId)
                 .exec(q))
            return Reply::error(ApiError::ExecFailed);
    }
    // Only the caller's own group row goes.
    return runOne(ctx, caller.userId,
                  SqlStatement(QStringLiteral("DELETE FROM  `sbox_group` WHERE (`id` = '@gid' and `userid` = "
                                              "'@userid');"))
                      .bind(QStringLiteral("@gid"), gid)
                      .bind(QStringLiteral("@userid"), caller.userId));
}

QByteArray addTaskGroup(ApiContext &ctx, const ParamMap &params)
{
    const Caller caller = groupCaller(ctx, params, {"id", "token", "pname"});
    if (!caller.ok())
        return caller.refusal;
    QSqlQuery q(ctx.database());
    // pname is stored through toBase64Text in groupname; the reply's pid is the new row's
    // generated id.
    if (!SqlStatement(QStringLiteral("INSERT INTO  `taskgroup` (`userid`, `groupname`) VALUES ('@user_id', "
                                     "'@gnames');"))
             .bind(QStringLiteral("@user_id"), caller.userId)
             .bind(QStringLiteral("@gnames"), toBase64Text(text(params, "pname")))
             .exec(q))
        return Reply::error(ApiError::ExecFailed);
    return done(caller.userId, q.numRowsAffected()).set(QStringLiteral("pid"), q.lastInsertId().toInt());
}

// Detaches the group's tasks first, so no task keeps the id of a deleted group.
QByteArray deleteTaskGroup(ApiContext &ctx, const ParamMap &params)
{
    const Caller caller = groupCaller(ctx, params, {"id", "token", "pid"});
    if (!caller.ok())
        return caller.refusal;
    const int pid = integer(params, "pid");
    {
        QSqlQuery q(ctx.database());
        // Tasks of the group go back to groupid 0; an error here ends the request before the
        // taskgroup row is touched.
        if (!SqlStatement(QStringLiteral(
                              "UPDATE  `task` SET `groupid` = '0' WHERE (`groupid` = '@pid' and  `userid` = "
                              "'@userid'  and id > 0);"))
                 .bind(QStringLiteral("@pid"), pid)
                 .bind(QStringLiteral("@userid"), caller.userId)
                 .exec(q))
            return Reply::error(ApiError::ExecFailed);
    }
    return runOne(
        ctx, caller.userId,
        SqlStatement(QStringLiteral("DELETE FROM  `taskgroup` WHERE (`id` = '@pid' and  `userid` = '@userid' "
                                    ");"))
            .bind(QStringLiteral("@pid"), pid)
            .bind(QStringLiteral("@userid"), caller.userId));
}

QByteArray listTaskGroups(ApiContext &ctx, const ParamMap &params)
{
    return listOwn(ctx, params, QStringLiteral("SELECT * FROM  taskgroup  where userid = '@userid' ;"),
                   [](const QSqlRecord &row) {
                       // status and taskids are passed on as the stored text, without parsing.
                       return QJsonObject{
                           {QStringLiteral("pid"), row.value(QStringLiteral("id")).toInt()},
                           {QStringLiteral("pname"), fromBase64Text(row.value(QStringLiteral("groupname")))},
                           {QStringLiteral("pnameb64"), textOf(row, "groupname")},
                           {QStringLiteral("status"), textOf(row, "status")},
                           {QStringLiteral("taskids"), textOf(row, "taskids")}};
                   });
}

QByteArray moveTaskToGroup(ApiContext &ctx, const ParamMap &params)
{
    const Caller caller = groupCaller(ctx, params, {"id", "token", "pid", "taskid"});
    if (!caller.ok())
        return caller.refusal;
    // Only the caller's task with that id moves; EF 0 means no such task of the caller.
    return runOne(
        ctx, caller.userId,
        SqlStatement(QStringLiteral("UPDATE  `task` SET `groupid` = '@pid' WHERE (`id` = '@taskid' and  "
                                    "`userid` = '@userid' );"))
            .bind(QStringLiteral("@pid"), integer(params, "pid"))
            .bind(QStringLiteral("@taskid"), integer(params, "taskid"))
            .bind(QStringLiteral("@userid"), caller.userId));
}

QByteArray enableTaskGroup(ApiContext &ctx, const ParamMap &params)
{
    const Caller caller = groupCaller(ctx, params, {"id", "token", "pid"});
    if (!caller.ok())
        return caller.refusal;
    // Every task of the caller in that task group is switched on; EF is how many rows changed.
    return runOne(
        ctx, caller.userId,
        SqlStatement(QStringLiteral("UPDATE  `task` SET `enable` = '1'  WHERE (`groupid` = '@pid'  and  "
                                    "`userid` = '@userid' );"))
            .bind(QStringLiteral("@pid"), integer(params, "pid"))
            .bind(QStringLiteral("@userid"), caller.userId));
}

QByteArray disableTaskGroup(ApiContext &ctx, const ParamMap &params)
{
    // This endpoint reports absent parameters with ParERuserMissing instead of the default error.
    const Caller caller = groupCaller(ctx, params, {"id", "token", "pid"}, ApiError::ParERuserMissing);
    if (!caller.ok())
        return caller.refusal;
    return runOne(
        ctx, caller.userId,
        SqlStatement(QStringLiteral("UPDATE  `task` SET `enable` = '0'  WHERE (`groupid` = '@pid'  and  "
                                    "`userid` = '@userid' );"))
            .bind(QStringLiteral("@pid"), integer(params, "pid"))
            .bind(QStringLiteral("@userid"), caller.userId));
}

} // namespace api
