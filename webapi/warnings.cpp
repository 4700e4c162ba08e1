/*
 * Implements the warning-plan and warning-registration endpoints. Each endpoint except
 * startWarning first resolves the caller with byToken over its own list of required parameters and
 * returns that refusal when it fails; its SQL then stays within caller.userId. Both registration
 * endpoints build a Registration and pass it to registerOnDevice. That function checks the device
 * session, sends the URL to the device, and then inserts the warregister row, silencing the input
 * again if the insert fails. startWarning needs no token: it loads a plan by id and plays its url
 * on the plan's serials. The fb value picks the input throughout: 1 is the front input and any
 * other value is the back one, both for the URL letter and for which silence command is sent.
 */
#include "webapi/warnings.h"
#include "webapi/logcategory.h"

#include "command/corecorss.h"
#include "schedule/sqlstatement.h"
#include "webapi/devicesnapshot.h"
#include "webapi/identify.h"
#include "webapi/reply.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonObject>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>

namespace api {
namespace {

constexpr int kFrontInput = 1; // "fb" of the front alarm input; any other value is the back one

// The letter a device reads in front of an alarm URL to know which input it belongs to.
QString inputPrefix(int fb)
{
    // For example, fb=1 gives "F", while fb=0 or fb=2 both give "B".
    return fb == kFrontInput ? QStringLiteral("F") : QStringLiteral("B");
}

// Every endpoint here reports a missing required parameter as ParuserMissing; byToken does the
// identification itself.
Caller warningCaller(const ApiContext &ctx, const ParamMap &params,
                     std::initializer_list<const char *> required)
{
    return byToken(ctx, params, required, ApiError::ParuserMissing);
}

Reply done()
{
    // kDone goes under "info"; listWarningPlans and unregister add further fields to this same
    // reply.
    return Reply::ok().set(QStringLiteral("info"), QLatin1String(kDone));
}

QString textOf(const QSqlRecord &row, const char *column)
{
    // A column absent from the row gives an invalid QVariant, which converts to an empty string.
    return row.value(QLatin1String(column)).toString();
}

// Why sn cannot take an alarm setting now (no session, or a session that is not online); empty
// when it can.
QByteArray unusable(const ApiContext &ctx, const QString &sn)
{
    const QVector<DeviceSnapshot::Device> live = DeviceSnapshot::devicesOf(ctx.devices, {sn});
    // value(0) yields a default Device when the snapshot returns nothing, instead of indexing past
    // the end.
    const DeviceSnapshot::Device d = live.value(0);
    // The registration check comes before the online check, so an unknown serial reports
    // DeviceUnknown.
    if (!d.registered)
        return Reply::error(ApiError::DeviceUnknown);
    if (!d.online)
        return Reply::error(ApiError::DeviceOffline);
    return QByteArray();
}

// Tells the device to forget the alarm audio of one input.
void clearInput(const ApiContext &ctx, const QString &sn, int fb)
{
    Core_corss client(ctx.ps2);
    if (fb == kFrontInput)
        client.frontSilence(sn);
    else
        client.backSilence(sn);
}

// One warregister row, filled by registerPlan or registerFile and consumed by registerOnDevice.
struct Registration {
    QString sn;
    int fb = 0;
    int kind = 0; // the plan id, 0 for a plain file
    QString url;  // as handed to the device, input letter first
    QString devname;
    QString filename;
};

// Hands the URL to the device, then stores the registration; a registration that cannot be
// stored is taken back from the device.
QByteArray registerOnDevice(const ApiContext &ctx, int userId, const Registration &r, bool withSqline)
{
    if (const QByteArray refusal = unusable(ctx, r.sn); !refusal.isEmpty())
        return refusal;
    // The device receives the URL before the row exists, which is why a failed insert below must
    // undo it with clearInput.
    Core_corss(ctx.ps2).playAs({r.sn}, {r.url});
    const SqlStatement insert =
        SqlStatement(QStringLiteral(
                         "INSERT INTO `warregister` (`sn`, `kind`, `url`, `devname` , `filename`, `userid`, "
                         "`fb`) VALUES ( '@sn' , '@kind', '@url', '@devname', '@filename' , '@userid' , "
                         "'@fb' );"))
            .bind(QStringLiteral("@sn"), r.sn)
            .bind(QStringLiteral("@kind"), r.kind)
            .bind(QStringLiteral("@url"), r.url)
            .bind(QStringLiteral("@devname"), r.devname)
            .bind(QStringLiteral("@filename"), r.filename)
            .bind(QStringLiteral("@userid"), userId)
            .bind(QStringLiteral("@fb"), r.fb);
    QSqlQuery q(ctx.database());
    if (!insert.exec(q)) {
        clearInput(ctx, r.sn, r.fb);
        Reply failed = Reply::error(ApiError::WarnExecFailed);
        // Only registerFile passes true, so only its failure reply also carries the statement text
        // under "sqline".
        if (withSqline)
            failed.set(QStringLiteral("sqline"), insert.display());
        return failed;
    }
    return done();
}

} // namespace

QByteArray addWarningPlan(ApiContext &ctx, const ParamMap &params)
{
    const Caller caller = warningCaller(ctx, params, {"id", "token", "url", "plantname", "snlist"});
    if (!caller.ok())
        return caller.refusal;
    // This only checks that the list parses to at least one serial; the stored snids is the text
    // parameter, not the parsed list.
    if (serialList(params.value("snlist")).isEmpty())
        return Reply::error(ApiError::BadSnList);
    QSqlQuery q(ctx.database());
    if (!SqlStatement(QStringLiteral("INSERT INTO  `warningplant` (`snids`,`url`, `name`, `userid`) VALUES "
                                     "('@snids','@url','@name','@userid')"))
             .bind(QStringLiteral("@snids"), text(params, "snlist", true))
             .bind(QStringLiteral("@url"), text(params, "url"))
             .bind(QStringLiteral("@name"), text(params, "plantname"))
             .bind(QStringLiteral("@userid"), caller.userId)
             .exec(q))
        return Reply::error(ApiError::ExecError);
    return done();
}

QByteArray listWarningPlans(ApiContext &ctx, const ParamMap &params)
{
    const Caller caller = warningCaller(ctx, params, {"id", "token"});
    if (!caller.ok())
        return caller.refusal;
    QSqlQuery q(ctx.database());
    if (!SqlStatement(QStringLiteral("select * from  `warningplant` where `userid` =  '@userid' ;"))
             .bind(QStringLiteral("@userid"), caller.userId)
             .exec(q))
        return Reply::error(ApiError::ExecError);
    QJsonArray list;
    while (q.next()) {
        const QSqlRecord row = q.record();
        list.append(QJsonObject{{QStringLiteral("id"), row.value(QStringLiteral("id")).toInt()},
                                {QStringLiteral("snids"), textOf(row, "snids")},
                                {QStringLiteral("url"), textOf(row, "url")},
                                {QStringLiteral("name"), textOf(row, "name")}});
    }
    // count is the number of rows appended, so it always equals the list length.
    return done().set(QStringLiteral("list"), list).set(QStringLiteral("count"), list.size());
}

// Registrations that point at the plan stay.
QByteArray deleteWarningPlan(ApiContext &ctx, const ParamMap &params)
{
    const Caller caller = warningCaller(ctx, params, {"id", "token", "pltid"});
    if (!caller.ok())
        return caller.refusal;
    QSqlQuery q(ctx.database());
    // The userid condition limits deletion to the caller's own plans; a foreign or unknown id
    // deletes nothing but still answers done, since only a failed statement is reported.
    if (!SqlStatement(
             QStringLiteral("DELETE FROM `warningplant` WHERE (`id` = '@id'  and userid = '@userid') ;"))
             .bind(QStringLiteral("@id"), integer(params, "pltid"))
             .bind(QStringLiteral("@userid"), caller.userId)
             .exec(q))
        return Reply::error(ApiError::ExecError);
    return done();
}

QByteArray registerPlan(ApiContext &ctx, const ParamMap &params)
{
    const Caller caller = warningCaller(ctx, params, {"id", "token", "pltid", "sn", "dname", "fb"});
    if (!caller.ok())
        return caller.refusal;
    const int fb = integer(params, "fb");
    const int planId = integer(params, "pltid");
    QSqlRecord plan;
    {
        QSqlQuery q(ctx.database());
        // A plan that is missing or not owned by the caller gives the same ExecError as a failed
        // statement.
        if (!SqlStatement(
                 QStringLiteral(
                     "select * from  `warningplant` where `userid` =  '@userid' and  id = '@id'  ; "))
                 .bind(QStringLiteral("@userid"), caller.userId)
                 .bind(QStringLiteral("@id"), planId)
                 .exec(q) ||
            !q.next())
            return Reply::error(ApiError::ExecError);
        plan = q.record();
    }
    Registration r;
    r.sn = text(params, "sn");
    r.fb = fb;
    // kind holds the plan id here, while file registrations store 0.
    r.kind = planId;
    // With no settings, preurl is empty and the URL starts at "user/startwarning". For example,
    // fb=1, preurl "P/" and plan 7 give "FP/user/startwarning?pltid=7&dd.mp3".
    const QString preurl = ctx.settings ? ctx.settings->preurl : QString();
    r.url = inputPrefix(fb) + preurl + QStringLiteral("user/startwarning?pltid=") + QString::number(planId) +
            QStringLiteral("&dd.mp3");
    r.devname = text(params, "dname");
    // The registration's filename is the plan's name, not a parameter.
    r.filename = textOf(plan, "name");
    return registerOnDevice(ctx, caller.userId, r, false);
}

QByteArray registerFile(ApiContext &ctx, const ParamMap &params)
{
    const Caller caller = warningCaller(ctx, params, {"id", "token", "url", "filename", "sn", "dname", "fb"});
    if (!caller.ok())
        return caller.refusal;
    Registration r;
    r.sn = text(params, "sn");
    r.fb = integer(params, "fb");
    r.kind = 0;
    // The client URL is stored with the letter prepended; for example, fb=2 and "x.mp3" give
    // "Bx.mp3".
    r.url = inputPrefix(r.fb) + text(params, "url");
    r.devname = text(params, "dname");
    r.filename = text(params, "filename");
    return registerOnDevice(ctx, caller.userId, r, true);
}

QByteArray listRegistrations(ApiContext &ctx, const ParamMap &params)
{
    const Caller caller = warningCaller(ctx, params, {"id", "token"});
    if (!caller.ok())
        return caller.refusal;
    QSqlQuery q(ctx.database());
    if (!SqlStatement(QStringLiteral("select * from `warregister` where  `userid` =  '@userid' ;"))
             .bind(QStringLiteral("@userid"), caller.userId)
             .exec(q))
        return Reply(QJsonObject{{QStringLiteral("res"), false}, {QStringLiteral("ary"), QJsonArray()}});
    QJsonArray ary;
    while (q.next()) {
        const QSqlRecord row = q.record();
        QJsonObject o;
        // Numeric columns go out as ints and the text columns as strings.
        for (const char *c : {"id", "kind", "userid", "fb"})
            o.insert(QLatin1String(c), row.value(QLatin1String(c)).toInt());
        for (const char *c : {"sn", "url", "devname", "filename"})
            o.insert(QLatin1String(c), textOf(row, c));
        ary.append(o);
    }
    return Reply::ok().set(QStringLiteral("ary"), ary);
}

QByteArray unregister(ApiContext &ctx, const ParamMap &params)
{
    const Caller caller = warningCaller(ctx, params, {"id", "token", "sn", "fb", "rgid"});
    if (!caller.ok())
        return caller.refusal;
    const QString sn = text(params, "sn");
    const int fb = integer(params, "fb");
    // The device must be online before anything changes. The silence is sent before the delete, so
    // a failed delete leaves the input silenced while its row remains.
    if (const QByteArray refusal = unusable(ctx, sn); !refusal.isEmpty())
        return refusal;
    clearInput(ctx, sn, fb);
    QSqlQuery q(ctx.database());
    if (!SqlStatement(
             QStringLiteral("DELETE FROM `warregister` WHERE (`id` = '@rgid'  and `userid` = '@userid'  and  "
                            "`sn` = '@sn' and  `fb` = '@fb');"))
             .bind(QStringLiteral("@rgid"), integer(params, "rgid"))
             .bind(QStringLiteral("@userid"), caller.userId)
             .bind(QStringLiteral("@sn"), sn)
             .bind(QStringLiteral("@fb"), fb)
             .exec(q))
        return Reply::error(ApiError::WarnExecFailed);
    // EF is 0 when no row matches id, user, sn and fb together; the reply is still done.
    return done().set(QStringLiteral("EF"), q.numRowsAffected());
}

QByteArray forceClear(ApiContext &ctx, const ParamMap &params)
{
    const Caller caller = warningCaller(ctx, params, {"id", "token", "sn", "fb"});
    if (!caller.ok())
        return caller.refusal;
    const QString sn = text(params, "sn");
    // This touches no database row; it only silences the input, so any registration row stays.
    if (const QByteArray refusal = unusable(ctx, sn); !refusal.isEmpty())
        return refusal;
    clearInput(ctx, sn, integer(params, "fb"));
    return done();
}

QByteArray startWarning(ApiContext &ctx, const ParamMap &params)
{
    // Only the presence of pltid is checked; there is no token or user filter.
    if (!params.contains("pltid"))
        return Reply::error(ApiError::ParuserMissing);
    QString url;
    QString snids;
    {
        QSqlQuery q(ctx.database());
        // A failed statement or unknown plan leaves snids empty, which empties serials and returns
        // BadSnList.
        if (SqlStatement(QStringLiteral("SELECT * FROM warningplant where id ='@pltid';"))
                .bind(QStringLiteral("@pltid"), integer(params, "pltid"))
                .exec(q) &&
            q.next()) {
            url = textOf(q.record(), "url");
            snids = textOf(q.record(), "snids");
        }
    }
    // The log only splits on '|' for display; the serials actually used come from serialList.
    qCInfo(lcWebapi) << "startwarning" << snids.split(QLatin1Char('|'));
    const QStringList serials = serialList(snids.toUtf8());
    if (serials.isEmpty())
        return Reply::error(ApiError::BadSnList);
    Core_corss(ctx.ps2).playOff(serials, {url});
    return Reply::ok();
}

} // namespace api
