/*
 * Endpoints that start, list and stop temporary plays, and that send URL play and stop commands.
 * Temporary plays are rows of `taskpop`. A start inserts a row carrying the caller's device seeds
 * and file URLs, a list reads the caller's rows with status 11, and a stop inserts a second row
 * with status 12 whose taskid names the play. The URL endpoints skip the queue and call Core_corss
 * directly for the caller's own serial numbers. Every endpoint first checks the account token and
 * returns that refusal body unchanged.
 */
#include "webapi/playback.h"

#include "command/corecorss.h"
#include "schedule/sqlstatement.h"
#include "webapi/deviceaccess.h"
#include "webapi/identify.h"
#include "webapi/params.h"
#include "webapi/reply.h"
#include "webapi/tasks.h"
#include "webapi/taskvalues.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>

namespace api {

using namespace taskvalue;

namespace {

// Why a temporary play was not queued, sent as `ES`.
enum class TempPlayRefusal {
    NoFile = 1,        // none of the listed files is the caller's
    FilesUnread = 2,   // the file lookup failed
    BadFileList = 3,   // "fileids" holds no usable id
    NoDevice = 4,      // none of the listed devices is the caller's
    DevicesUnread = 5, // the device lookup failed
    BadDeviceList = 6, // "snids" holds no usable id
};

// `ES` of the temporary-play list when its statement failed.
constexpr int kListUnread = 1;

// These refusals carry `ES` instead of `info`, so they do not go through Reply::error.
Reply esRefusal(int es)
{
    return Reply(QJsonObject{{QStringLiteral("res"), false}, {QStringLiteral("ES"), es}});
}

Reply refusedPlay(TempPlayRefusal why)
{
    return esRefusal(static_cast<int>(why));
}

Reply plainRefusal()
{
    return Reply(QJsonObject{{QStringLiteral("res"), false}});
}

SqlStatement sql(const char *text)
{
    return SqlStatement(QString::fromUtf8(text));
}

// A number given in the request and inside 1..max, else the fallback.
int boundedOr(const ParamMap &params, const char *name, int max, int fallback)
{
    const int v = integer(params, name);
    // integer() reads both absent and non-numeric values as 0. With max 10, "0", "11" or no value
    // at all give the fallback, while "3" gives 3.
    return params.contains(name) && v >= 1 && v <= max ? v : fallback;
}

QString preurl(const ApiContext &ctx)
{
    // Without settings the prefix is empty, so file URLs go out as stored.
    return ctx.settings ? ctx.settings->preurl : QString();
}

// Address the scheduler's node for this server is known by (with the command port).
QString localIp(const ApiContext &ctx)
{
    return ctx.settings ? ctx.settings->LocalIP : QString();
}

// The URL endpoints: account token (not refused in lite mode), the caller's serial numbers of the
// list (others are left out), one command.
template <typename Send>
QByteArray urlCommand(ApiContext &ctx, const ParamMap &params, std::initializer_list<const char *> required,
                      Send send)
{
    const Caller caller = byToken(ctx, params, required, ApiError::ParuserMissing);
    if (!caller.ok())
        return caller.refusal;
    // Serial numbers of devices owned by other accounts are dropped here. If none remain, the
    // request is refused as a bad list.
    const QStringList serials = ownSerials(ctx, caller.userId, serialList(params.value("snlist")));
    if (serials.isEmpty())
        return Reply::error(ApiError::BadSnList);
    Core_corss client(ctx.ps2);
    // send gets the url parameter even for a stop, whose lambda ignores it.
    send(client, serials, text(params, "url"));
    return Reply::ok();
}

} // namespace

QByteArray startTempPlay(ApiContext &ctx, const ParamMap &params)
{
    const Caller caller =
        taskCaller(ctx, params, {"id", "token", "snids", "fileids"}, ApiError::ParerMissing);
    if (!caller.ok())
        return caller.refusal;
    // A missing or out-of-range jiange falls back to kMinJiange and playmode falls back to 1. Both
    // are capped at kMaxTempRepeat.
    const int jiange = boundedOr(params, "jiange", kMaxTempRepeat, kMinJiange);
    const int playmode = boundedOr(params, "playmode", kMaxTempRepeat, 1);

    // Devices are checked before files, so a request that is bad in both reports the device
    // refusal.
    const QList<qint64> deviceIds = idList(params.value("snids"));
    if (deviceIds.isEmpty())
        return refusedPlay(TempPlayRefusal::BadDeviceList);
    // One query object serves all three statements. Each exec discards the previous result, so the
    // seeds and file rows are copied out before the next statement runs.
    QSqlQuery q(ctx.database());
    if (!sql("SELECT * FROM  sbox_device_info where id in (@idstr) and user_id = '@userid';")
             .bindIdList(QStringLiteral("@idstr"), deviceIds)
             .bind(QStringLiteral("@userid"), caller.userId)
             .exec(q))
        return refusedPlay(TempPlayRefusal::DevicesUnread);
    QString seeds;
    while (q.next())
        seeds += q.value(QStringLiteral("device_seed")).toString() + QLatin1Char('|');
    // Every seed is followed by '|', so no matching device leaves an empty string. Any total under
    // 33 characters is refused.
    if (seeds.size() < 33)
        return refusedPlay(TempPlayRefusal::NoDevice);

    const QList<qint64> fileIds = idList(params.value("fileids"));
    if (fileIds.isEmpty())
        return refusedPlay(TempPlayRefusal::BadFileList);
    if (!sql("SELECT * FROM  userfile where id in (@fidstr) and userid = '@userid';")
             .bindIdList(QStringLiteral("@fidstr"), fileIds)
             .bind(QStringLiteral("@userid"), caller.userId)
             .exec(q))
        return refusedPlay(TempPlayRefusal::FilesUnread);
    // Rows are keyed by id, so the output follows the order of the request. Ids the caller does
    // not own are absent and skipped, and an id listed twice is added twice.
    QHash<qint64, QSqlRecord> fileRows;
    while (q.next())
        fileRows.insert(q.value(QStringLiteral("id")).toLongLong(), q.record());
    // The files play in the order they were listed.
    QString urls;
    qint64 total = 0;
    for (qint64 id : fileIds) {
        const auto row = fileRows.constFind(id);
        if (row == fileRows.cend())
            continue;
        const int len = row->value(QStringLiteral("len")).toInt();
        // Each entry is preurl and url, a comma, the length and '|'. For example, a file of length
        // 30 adds "<preurl><url>,30|".
        urls += preurl(ctx) + row->value(QStringLiteral("url")).toString() + QLatin1Char(',') +
                QString::number(len) + QLatin1Char('|');
        total += len;
    }
    if (urls.isEmpty())
        return refusedPlay(TempPlayRefusal::NoFile);

    // A given len is clamped to kMinGivenLen..kMaxLen. Otherwise the files' total times playmode
    // is clamped to kMinLen..kMaxLen: lengths 30 and 40 with playmode 2 give 140 when that lies
    // inside the range.
    const int len = params.contains("len") ? qBound(kMinGivenLen, integer(params, "len"), kMaxLen)
                                           : int(qBound<qint64>(kMinLen, total * playmode, kMaxLen));
    const bool ok = sql("INSERT INTO  `taskpop` (`taskid`, `status`, `userid`, `seeds`, `urls`, `kind`, "
                        "`jiange`, `ip`, `port`, "
                        "`len`, `playmode`, `info`)VALUES ('0', '1', '@userid', '@seeds', '@urls', '2', "
                        "'@jiange', '@IPTASK', "
                        "'@PS2', '@len', '@playmode', 'temp_task_start');")
                        .bind(QStringLiteral("@userid"), caller.userId)
                        .bind(QStringLiteral("@seeds"), seeds)
                        .bind(QStringLiteral("@urls"), urls)
                        .bind(QStringLiteral("@jiange"), jiange)
                        .bind(QStringLiteral("@IPTASK"), localIp(ctx))
                        .bind(QStringLiteral("@PS2"), ctx.ps2)
                        .bind(QStringLiteral("@len"), len)
                        .bind(QStringLiteral("@playmode"), playmode)
                        .exec(q);
    if (!ok)
        return plainRefusal();
    // EF is the number of rows inserted and ID is the new row's id, which a later stop names as
    // tpid.
    return Reply::ok()
        .set(QStringLiteral("EF"), q.numRowsAffected())
        .set(QStringLiteral("ID"), q.lastInsertId().toLongLong());
}

QByteArray listTempPlays(ApiContext &ctx, const ParamMap &params)
{
    const Caller caller = taskCaller(ctx, params, {"id", "token"}, ApiError::ParerMissing);
    if (!caller.ok())
        return caller.refusal;
    QSqlQuery q(ctx.database());
    if (!sql("SELECT * FROM  taskpop where (`userid`= '@userid' and `status` = '11'    );")
             .bind(QStringLiteral("@userid"), caller.userId)
             .exec(q))
        return esRefusal(kListUnread);
    QJsonArray plays;
    while (q.next()) {
        const int id = q.value(QStringLiteral("id")).toInt();
        plays.append(QJsonObject{{QStringLiteral("tmpid"), id},
                                 {QStringLiteral("playmode"), q.value(QStringLiteral("playmode")).toInt()},
                                 {QStringLiteral("jiange"), q.value(QStringLiteral("jiange")).toInt()},
                                 {QStringLiteral("Name"), QStringLiteral("PLAYTMP_") + QString::number(id)}});
    }
    // `res` is true only when at least one play is listed; the `tps` array is sent either way.
    return Reply(QJsonObject{{QStringLiteral("res"), !plays.isEmpty()}, {QStringLiteral("tps"), plays}});
}

QByteArray stopTempPlay(ApiContext &ctx, const ParamMap &params)
{
    const Caller caller = taskCaller(ctx, params, {"id", "token", "tpid"}, ApiError::ParerMissing);
    if (!caller.ok())
        return caller.refusal;
    // The play id is read with integer(), so a non-numeric tpid becomes 0.
    const qint64 playId = integer(params, "tpid");
    QSqlQuery q(ctx.database());
    // Only a play of this caller that is still in status 11 can be stopped. A failed lookup and a
    // missing play give different errors.
    if (!sql("SELECT * FROM  taskpop where (`userid`= '@userid' and `id` = '@id'  and  `status` = '11'  );")
             .bind(QStringLiteral("@userid"), caller.userId)
             .bind(QStringLiteral("@id"), playId)
             .exec(q))
        return Reply::error(ApiError::StopRefused2);
    if (!q.next())
        return Reply::error(ApiError::StopRefused1);
    // Stopping adds a request row with status 12 that names the play in taskid. The original row
    // is not changed here.
    const bool ok =
        sql("INSERT INTO  `taskpop` (`taskid`, `status`, `userid`,  `kind`,  `ip`, `port`, `info`)VALUES "
            "('@tpid', '12', '@userid',   '2',   '@IPTASK', '@PS2',  'temp_task_start');")
            .bind(QStringLiteral("@tpid"), playId)
            .bind(QStringLiteral("@userid"), caller.userId)
            .bind(QStringLiteral("@IPTASK"), localIp(ctx))
            .bind(QStringLiteral("@PS2"), ctx.ps2)
            .exec(q);
    return ok ? Reply::ok() : plainRefusal();
}

QByteArray urlPlay(ApiContext &ctx, const ParamMap &params)
{
    return urlCommand(ctx, params, {"id", "token", "url", "snlist"},
                      [](Core_corss &c, const QStringList &sn, const QString &url) { c.playOff(sn, {url}); });
}

QByteArray urlStreamPlay(ApiContext &ctx, const ParamMap &params)
{
    return urlCommand(ctx, params, {"id", "token", "url", "snlist"},
                      [](Core_corss &c, const QStringList &sn, const QString &url) { c.playAs(sn, {url}); });
}

QByteArray urlStop(ApiContext &ctx, const ParamMap &params)
{
    return urlCommand(ctx, params, {"id", "token", "snlist"},
                      [](Core_corss &c, const QStringList &sn, const QString &) { c.forceStop(sn); });
}

// A streamed URL play is stopped the way every stream of a device is: the device drops what it
// fetches, and the session forgets the stream it would otherwise send again after a reconnect.
QByteArray urlStreamStop(ApiContext &ctx, const ParamMap &params)
{
    return urlStop(ctx, params);
}

} // namespace api
