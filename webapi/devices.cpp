/*
 * Answers the web API's device requests: it adds, lists, deletes and renames device rows, changes
 * their serial numbers, reports live state from the device snapshot, and sends volume, debug and
 * use commands through Core_corss. Most handlers identify the caller by id and token through
 * byToken, which also checks the named parameters and returns a ready refusal. deviceListWeb and
 * addDeviceByPassword identify by user name and password instead and answer their own res and info
 * objects. Statements use SqlStatement placeholders bound by name on the handler's database
 * connection, and a failed statement in the token-identified handlers answers ExecFailed.
 */
#include "webapi/devices.h"

#include "command/corecorss.h"
#include "peer/accountrights.h"
#include "schedule/sqlstatement.h"
#include "webapi/devicesnapshot.h"
#include "webapi/identify.h"
#include "webapi/reply.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>

namespace api {
namespace {

// A serial piece is 32 characters. addDevices takes two pieces joined by '|', 65 characters in
// all, and debugSwitch takes a single one.
constexpr int kSerialLength = 32;

// A device row change identified by "devid" and the caller (rename, new serial number); the
// statement's placeholder is named after the parameter.
QByteArray updateOwnDevice(ApiContext &ctx, const ParamMap &params, const char *valueParam,
                           const QString &statement, const QString &value)
{
    // The value parameter is required too, so a rename without newname is refused with
    // ParERuserMissing.
    const Caller caller =
        byToken(ctx, params, {"id", "token", "devid", valueParam}, ApiError::ParERuserMissing);
    if (!caller.ok())
        return caller.refusal;
    QSqlQuery q(ctx.database());
    // The value placeholder is '@' plus the parameter name, e.g. "@newname". The shown statements
    // match on both devid and user_id, so an id belonging to another account updates no row.
    const bool ok = SqlStatement(statement)
                        .bind(QLatin1Char('@') + QLatin1String(valueParam), value)
                        .bind(QStringLiteral("@devid"), integer(params, "devid"))
                        .bind(QStringLiteral("@user_id"), caller.userId)
                        .exec(q);
    if (!ok)
        return Reply::error(ApiError::ExecFailed);
    // Success means only that the statement ran; a devid that matches no row still answers
    // success.
    return Reply::success(caller.userId);
}

// The use switch: server key (trimmed), then the serial list, then the command.
QByteArray useSwitch(ApiContext &ctx, const ParamMap &params, ApiError missing, bool enable)
{
    // The missing-parameter code comes from the caller, so enable and disable report different
    // codes for the same gap.
    if (!hasAll(params, {"sskey", "snlist"}))
        return Reply::error(missing);
    // The key is trimmed before the comparison, so surrounding whitespace in sskey does not fail
    // the match.
    if (!serverKeyMatches(ctx, params.value("sskey").trimmed()))
        return Reply::error(ApiError::ServerKeyWrong);
    const QStringList serials = serialList(params.value("snlist"));
    if (serials.isEmpty())
        return Reply::error(ApiError::BadSnList);
    // The whole list goes out in one call, and the reply is ok once that call returns.
    Core_corss client(ctx.ps2);
    if (enable)
        client.useingEnable(serials);
    else
        client.useingDisable(serials);
    return Reply::ok();
}

} // namespace

QByteArray addDevices(ApiContext &ctx, const ParamMap &params)
{
    // Lite mode adds no rows here; the request is refused before the caller is even identified.
    if (ctx.lite)
        return Reply::error(ApiError::LiteNoDeviceAdd);
    const Caller caller = byToken(ctx, params, {"id", "token", "sn", "name"}, ApiError::AddDevMissing);
    if (!caller.ok())
        return caller.refusal;
    // device_kind only chooses iswarning: 1 gives 99, and any other value gives 0.
    const int kind = integer(params, "device_kind");
    const QByteArray sn = params.value("sn").trimmed();
    // Length is checked first, then the split. For example, a 65-character text split as 10|54
    // passes both the length and the piece count, but fails with SnPieceLength.
    if (sn.size() != 2 * kSerialLength + 1)
        return Reply::error(ApiError::SnWrongLength);
    const QList<QByteArray> pieces = sn.split('|');
    if (pieces.size() != 2)
        return Reply::error(ApiError::SnWrongPieces);
    if (pieces.at(0).size() != kSerialLength || pieces.at(1).size() != kSerialLength)
        return Reply::error(ApiError::SnPieceLength);

    QSqlQuery q(ctx.database());
    // The first piece becomes device_seed and the second device_code. The name is stored
    // Base64-encoded, kind is always 1, and node_id is always 1.
    const bool ok =
        SqlStatement(
            QStringLiteral("INSERT INTO  `sbox_device_info` (`user_id`, `device_name`, `device_code`, "
                           "`device_seed`, `node_id`, `userid_seed`, `kind`, `iswarning`)   VALUES "
                           "('@user_id', '@device_name', '@device_code', '@device_seed', 1, "
                           "'@userid_seed', @kind , @iswarning )"))
            .bind(QStringLiteral("@user_id"), caller.userId)
            .bind(QStringLiteral("@device_name"), toBase64Text(text(params, "name", true)))
            .bind(QStringLiteral("@device_code"), utf8Text(pieces.at(1)))
            .bind(QStringLiteral("@device_seed"), utf8Text(pieces.at(0)))
            // One row per account and device: the user id followed by the serial number (the
            // column's unique key would otherwise allow a single device per account).
            .bind(QStringLiteral("@userid_seed"), QString::number(caller.userId) + utf8Text(pieces.at(0)))
            .bind(QStringLiteral("@kind"), 1)
            .bind(QStringLiteral("@iswarning"), kind == 1 ? 99 : 0)
            .exec(q);
    if (!ok)
        return Reply::error(ApiError::ExecFailed);
    return Reply::success(caller.userId);
}

QByteArray listDevices(ApiContext &ctx, const ParamMap &params)
{
    const Caller caller = byToken(ctx, params, {"id", "token"}, ApiError::ParuserMissing);
    if (!caller.ok())
        return caller.refusal;
    // The rows are read before any live state, and a failed statement answers ExecFailed with no
    // list.
    QSqlQuery q(ctx.database());
    // The same rows the WebSocket gateway lets the account command.
    if (!devicesOfAccount(caller.userId).exec(q))
        return Reply::error(ApiError::ExecFailed);
    // All rows are kept so that every serial is gathered before one snapshot lookup.
    QVector<QSqlRecord> rows;
    QStringList serials;
    while (q.next()) {
        rows.append(q.record());
        serials.append(rows.last().value(QStringLiteral("device_seed")).toString());
    }
    // The loop below reads live.at(i) for each row, so it relies on one entry per serial, in the
    // same order.
    const QVector<DeviceSnapshot::Device> live = DeviceSnapshot::devicesOf(ctx.devices, serials);

    QJsonArray list;
    for (int i = 0; i < rows.size(); ++i) {
        const QSqlRecord &row = rows.at(i);
        const DeviceSnapshot::Device &d = live.at(i);
        // An offline device reports 0 for vol, debug and status and has no voltage key. regTime is
        // taken from the updatetime column.
        QJsonObject o{
            {QStringLiteral("id"), row.value(QStringLiteral("id")).toInt()},
            {QStringLiteral("device_name"), fromBase64Text(row.value(QStringLiteral("device_name")))},
            {QStringLiteral("device_seed"), row.value(QStringLiteral("device_seed")).toString()},
            {QStringLiteral("regTime"), row.value(QStringLiteral("updatetime")).toString()},
            {QStringLiteral("vol"), d.online ? d.volume : 0},
            {QStringLiteral("debug"), d.online ? d.debug : 0},
            {QStringLiteral("status"), d.online ? d.status : 0}};
        if (d.online)
            o.insert(QStringLiteral("voltage"), d.voltage);
        list.append(o);
    }
    return Reply::success(caller.userId).set(QStringLiteral("devlist"), list);
}

QByteArray onlineList(ApiContext &ctx, const ParamMap &)
{
    QJsonArray list;
    // Without a snapshot the answer is still ok, with an empty devlist.
    if (ctx.devices) {
        const QVector<DeviceSnapshot::Device> online = ctx.devices->onlineDevices();
        for (const DeviceSnapshot::Device &d : online) {
            list.append(QJsonObject{{QStringLiteral("seed"), d.sn},
                                    {QStringLiteral("vol"), d.volume},
                                    {QStringLiteral("voltage"), d.voltage},
                                    {QStringLiteral("debug"), d.debug},
                                    {QStringLiteral("status"), d.status}});
        }
    }
    return Reply::ok().set(QStringLiteral("info"), QLatin1String(kSuc)).set(QStringLiteral("devlist"), list);
}

QByteArray deleteDevice(ApiContext &ctx, const ParamMap &params)
{
    if (ctx.lite)
        return Reply::error(ApiError::LiteNoDeviceDelete);
    // Deletion reuses the AddDevMissing code when id, token or snid is absent.
    const Caller caller = byToken(ctx, params, {"id", "token", "snid"}, ApiError::AddDevMissing);
    if (!caller.ok())
        return caller.refusal;
    QSqlQuery q(ctx.database());
    // The row must carry both the given id and the caller's user id, so another account's device
    // id removes nothing.
    if (!SqlStatement(QStringLiteral("DELETE FROM  `sbox_device_info`  WHERE (`id` = '@snid'  and user_id = "
                                     "'@userid') ;"))
             .bind(QStringLiteral("@snid"), integer(params, "snid"))
             .bind(QStringLiteral("@userid"), caller.userId)
             .exec(q))
        return Reply::error(ApiError::ExecFailed);
    // EF is the number of rows removed: 1 for the caller's own device, and 0 when the id matched
    // none of the caller's rows.
    return Reply::success(caller.userId).set(QStringLiteral("EF"), q.numRowsAffected());
}

QByteArray renameDevice(ApiContext &ctx, const ParamMap &params)
{
    // The new name is Base64-encoded, the same way addDevices stores names, so listDevices can
    // decode it.
    return updateOwnDevice(
        ctx, params, "newname",
        QStringLiteral("UPDATE  `sbox_device_info`  SET  `device_name` = '@newname' WHERE (`id` = "
                       "'@devid' and user_id = '@user_id');"),
        toBase64Text(text(params, "newname")));
}

QByteArray changeSerial(ApiContext &ctx, const ParamMap &params)
{
    // The new serial is stored as text() gives it, without Base64.
    return updateOwnDevice(
        ctx, params, "newsn",
        QStringLiteral("UPDATE  `sbox_device_info`  SET  `device_seed` = '@newsn' WHERE (`id` = "
                       "'@devid' and user_id = '@user_id');"),
        text(params, "newsn"));
}

QByteArray setVolumes(ApiContext &ctx, const ParamMap &params)
{
    const Caller caller = byToken(ctx, params, {"id", "token", "vol", "snlist"}, ApiError::ParuserMissing);
    if (!caller.ok())
        return caller.refusal;
    const int vol = integer(params, "vol");
    const QStringList serials = serialList(params.value("snlist"));
    if (serials.isEmpty())
        return Reply::error(ApiError::BadSnList);
    // One volume is applied to every listed serial in a single call.
    Core_corss(ctx.ps2).setVolume(serials, vol);
    return Reply::ok();
}

QByteArray debugSwitch(ApiContext &ctx, const ParamMap &params)
{
    const Caller caller = byToken(ctx, params, {"id", "token", "dsv", "sn"}, ApiError::ParuserMissing);
    if (!caller.ok())
        return caller.refusal;
    const int dsv = integer(params, "dsv");
    // For example, dsv 4 answers DebugRange before the serial is even looked at.
    if (dsv > 3)
        return Reply::error(ApiError::DebugRange);
    const QByteArray sn = params.value("sn").trimmed();
    // A single serial must be exactly 32 characters, the length of one piece; any other length
    // answers BadSnList.
    if (sn.size() != kSerialLength)
        return Reply::error(ApiError::BadSnList);
    Core_corss(ctx.ps2).debug(utf8Text(sn), dsv);
    return Reply::ok();
}

QByteArray enableDevices(ApiContext &ctx, const ParamMap &params)
{
    // Enable and disable share useSwitch and differ only in the error code for missing parameters
    // and in the command sent.
    return useSwitch(ctx, params, ApiError::ParuserMissing, true);
}

QByteArray disableDevices(ApiContext &ctx, const ParamMap &params)
{
    return useSwitch(ctx, params, ApiError::ParuserBlankMissing, false);
}

QByteArray deviceListWeb(ApiContext &ctx, const ParamMap &params)
{
    // The caller is identified by name and password, not by token. Any result other than Found
    // answers res false with info 2.
    const Account account = hasAll(params, {"username", "passwd"})
                                ? byPassword(ctx, text(params, "username"), params.value("passwd"))
                                : Account();
    if (account.result != Account::Found)
        return Reply(QJsonObject{{QStringLiteral("res"), false}, {QStringLiteral("info"), 2}});

    QString statement = QStringLiteral(
        "select `sbox_device_info`.`tag1` as tag1 ,                    `sbox_device_info`.`vol` as vol ,     "
        "     "
        "          `sbox_device_info`.`status` as status ,                    `sbox_device_info`.`iswarning` "
        "as "
        "iswarning ,                    `sbox_device_info`.`changetime` as changetime ,                    "
        "`sbox_device_info`.`kind` as kind ,                    `sbox_device_info`.`tag2` as tag2 ,          "
        "    "
        "      `sbox_device_info`.`device_seed` as device_seed ,                    "
        "`sbox_device_info`.`device_name` "
        "as device_name ,                    `sbox_device_info`.`updatetime` as updatetime ,                 "
        "   "
        "`sbox_device_info`.`id` as id  ,                    `sbox_node`.`node_name` as node_name ,          "
        "       "
        "   `sbox_node`.`nodeip` as nodeip ,                    `sbox_node`.`nodeport3` as nodeport3  ,      "
        "     "
        "         `sbox_node`.`nodeport5` as nodeport5 \t                    ,`sbox_node`.`nodeport4` as "
        "nodeport4 "
        "\tfrom  `sbox_device_info`                    ,`sbox_node`  where `sbox_device_info`.`user_id` = "
        "'@user_id' and  `sbox_device_info`.`node_id` = `sbox_node`.`id` ;");
    // Tabs and line breaks are stripped, and spaces still separate every token, so "nodeport4
    // \tfrom" becomes "nodeport4 from".
    statement.remove(QLatin1Char('\r')).remove(QLatin1Char('\n')).remove(QLatin1Char('\t'));
    QSqlQuery q(ctx.database());
    // The comma join keeps only devices whose node_id names an existing sbox_node row. A failed
    // statement answers info 3.
    if (!SqlStatement(statement).bind(QStringLiteral("@user_id"), account.id).exec(q))
        return Reply(QJsonObject{{QStringLiteral("res"), false}, {QStringLiteral("info"), 3}});
    QJsonArray data;
    while (q.next()) {
        const QSqlRecord row = q.record();
        // Every column is read as text, so numbers such as vol and id reach the JSON as strings.
        auto t = [&row](const char *column) { return row.value(QLatin1String(column)).toString(); };
        data.append(
            QJsonObject{{QStringLiteral("tag"), t("tag1")},
                        {QStringLiteral("tag2"), t("tag2")},
                        {QStringLiteral("seed"), t("device_seed")},
                        {QStringLiteral("name"), fromBase64Text(row.value(QStringLiteral("device_name")))},
                        {QStringLiteral("vol"), t("vol")},
                        {QStringLiteral("status"), t("status")},
                        {QStringLiteral("kind"), t("kind")},
                        {QStringLiteral("iswarning"), t("iswarning")},
                        {QStringLiteral("ctime"), t("changetime")},
                        {QStringLiteral("updatetime"), t("updatetime")},
                        {QStringLiteral("node_name"), t("node_name")},
                        {QStringLiteral("nodeport4"), t("nodeport4")},
                        {QStringLiteral("nodeport5"), t("nodeport5")},
                        {QStringLiteral("nodeport3"), t("nodeport3")},
                        {QStringLiteral("id"), t("id")}});
    }
    // info 0 marks success here, next to res true.
    return Reply(QJsonObject{
        {QStringLiteral("res"), true}, {QStringLiteral("info"), 0}, {QStringLiteral("dataJson"), data}});
}

QByteArray addDeviceByPassword(ApiContext &ctx, const ParamMap &params)
{
    // One refusal object serves both a failed identification and a failed insert, so the caller
    // cannot tell them apart.
    const QJsonObject refused{{QStringLiteral("res"), false}};
    const Account account = hasAll(params, {"username", "passwd"})
                                ? byPassword(ctx, text(params, "username"), params.value("passwd"))
                                : Account();
    if (account.result != Account::Found)
        return Reply(refused);
    QSqlQuery q(ctx.database());
    // These placeholders start with '$', and SqlStatement binds them by the full name given.
    // device_type 1, the tags tg1 and tg2, and iswarning 99 are fixed.
    const bool ok =
        SqlStatement(
            QStringLiteral("INSERT INTO  `sbox_device_info` (`user_id`, `device_type`,   `device_name`, "
                           "`device_seed`, `node_id`, `tag1`, `tag2`, `userid_seed` ,`iswarning` ,"
                           "`device_code` )VALUES ('$user_id', '1',  '$name', '$sed', '$nodeid', 'tg1', "
                           "'tg2', '$userid_seed','99','$device_code');"))
            .bind(QStringLiteral("$user_id"), account.id)
            .bind(QStringLiteral("$name"), text(params, "device_name"))
            .bind(QStringLiteral("$sed"), text(params, "seed"))
            .bind(QStringLiteral("$nodeid"), text(params, "nodeid"))
            .bind(QStringLiteral("$userid_seed"), text(params, "seed"))
            .bind(QStringLiteral("$device_code"), text(params, "device_code"))
            .exec(q);
    return Reply(ok ? QJsonObject{{QStringLiteral("res"), true}} : refused);
}

} // namespace api
