/*
 * Account endpoints. createAccount, issueToken and checkAccount work from a server key or a name
 * and password, and the first two write a fresh token to `sbox_users` and then to the shared token
 * table when one is present. loadSchema applies the MySQL schema script. The legacy summaries
 * build one JSON object from the account row, the node row with id 1, the account's devices and,
 * in the dump, its groups with their seeds. They answer a bare "res" false, with no error code,
 * when the account is not found.
 */
#include "webapi/users.h"

#include "peer/tokentable.h"
#include "schedule/schema.h"
#include "schedule/sqlstatement.h"
#include "webapi/credentials.h"
#include "webapi/identify.h"
#include "webapi/reply.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>

namespace api {
namespace {

// Serialises "write the new token to the database, then to the token table", so the two never
// end up holding different tokens of one account when two issues race.
QMutex &tokenIssueMutex()
{
    // A function-local static is constructed once, on first use, and the standard makes that
    // construction thread-safe.
    static QMutex m;
    return m;
}

QJsonValue textOf(const QSqlRecord &row, const char *column)
{
    // A column the record lacks yields an invalid QVariant, which becomes an empty string. This
    // happens for every node column when nodeRow() returned an empty record.
    return row.value(QLatin1String(column)).toString();
}

// Copies the named columns of row into obj as texts.
void copyTexts(QJsonObject &obj, const QSqlRecord &row, std::initializer_list<const char *> columns)
{
    for (const char *c : columns)
        obj.insert(QLatin1String(c), textOf(row, c));
}

// The account of the legacy summaries: name and password as sent; either missing finds nobody.
Account legacyAccount(const ApiContext &ctx, const ParamMap &params)
{
    if (!hasAll(params, {"username", "passwd"}))
        return Account();
    // The password goes in as the raw parameter bytes. issueToken and checkAccount instead pass
    // text(params, "passwd", true) encoded as UTF-8.
    return byPassword(ctx, text(params, "username"), params.value("passwd"));
}

QJsonObject legacyUserInfo(const QSqlRecord &row)
{
    QJsonObject u;
    copyTexts(u, row,
              {"user_name", "user_level", "id", "user_type", "play_level", "dingshi", "shangchuan",
               "jiankong", "mask", "master_id", "token"});
    // Earlier clients expect the member; the stored password (a hash) is never sent.
    u.insert(QStringLiteral("user_pass"), QString());
    return u;
}

QSqlRecord nodeRow(const ApiContext &ctx, const QString &statement)
{
    QSqlQuery q(ctx.database());
    // Only the first row is returned. A failed statement or no row gives an empty record, so later
    // copies from it produce empty strings.
    if (SqlStatement(statement).exec(q) && q.next())
        return q.record();
    return QSqlRecord();
}

struct SummaryForm {
    QString deviceStatement;
    bool warningDevices; // nsp form: node and devices carry nodeport1, devices device_code
};

QByteArray summary(ApiContext &ctx, const ParamMap &params, const SummaryForm &form)
{
    // These members are sent even when the account is not found; only "res" changes on success.
    QJsonObject reply{{QStringLiteral("res"), false},
                      {QStringLiteral("v"), 5},
                      {QStringLiteral("androidV"), 3},
                      {QStringLiteral("IOSV"), 3}};
    const Account account = legacyAccount(ctx, params);
    // A failed lookup answers the same as an unknown account.
    if (account.result != Account::Found)
        return Reply(reply).body();
    reply.insert(QStringLiteral("res"), true);
    reply.insert(QStringLiteral("user_info"), legacyUserInfo(account.row));

    const QSqlRecord node = nodeRow(ctx, QStringLiteral("SELECT * FROM  sbox_node where  id = '1';"));
    QJsonObject nodeObj;
    copyTexts(nodeObj, node,
              {"node_name", "nodeip", "nodeport4", "nodeport5", "nodeport2", "nodeport3", "detail", "id"});
    if (form.warningDevices)
        copyTexts(nodeObj, node, {"nodeport1"});

    QJsonArray devices;
    QSqlQuery q(ctx.database());
    // A failed device query leaves "devinfo" empty, yet the reply still has "res" true.
    if (SqlStatement(form.deviceStatement).bind(QStringLiteral("@user_id"), account.id).exec(q)) {
        while (q.next()) {
            const QSqlRecord row = q.record();
            QJsonObject d;
            copyTexts(d, row,
                      {"device_seed", "vol", "status", "iswarning", "tag1", "tag2", "device_type", "id"});
            d.insert(QStringLiteral("device_name"), fromBase64Text(row.value(QStringLiteral("device_name"))));
            // Every device repeats the ports of the single node row.
            copyTexts(d, node, {"nodeip", "nodeport4", "nodeport5", "nodeport2", "nodeport3"});
            if (form.warningDevices) {
                copyTexts(d, row, {"device_code"});
                copyTexts(d, node, {"nodeport1"});
            }
            devices.append(d);
        }
    }
    nodeObj.insert(QStringLiteral("devinfo"), devices);
    reply.insert(QStringLiteral("node_info"), QJsonArray{nodeObj});
    // The summaries always send an empty group list; only accountDump fills groups.
    reply.insert(QStringLiteral("group_info"), QJsonArray());
    return Reply(reply).body();
}

} // namespace

QByteArray createAccount(ApiContext &ctx, const ParamMap &params)
{
    if (!hasAll(params, {"sskey", "username", "passwd"}))
        return Reply::error(ApiError::ParERMissing);
    if (!serverKeyMatches(ctx, params.value("sskey")))
        return Reply::error(ApiError::ServerKeyRefused);
    const QString userName = text(params, "username", true);
    const QByteArray token = newToken();
    const int preid = integer(params, "preid");
    // Worked example: no preid gives -1, preid "0" gives -1, and preid "7" gives 7.
    const int masterId = params.contains("preid") && preid > 0 ? preid : -1;

    QSqlQuery q(ctx.database());
    const bool ok =
        SqlStatement(
            QStringLiteral("INSERT INTO  `sbox_users` (`user_name`, `user_pass`, `master_id`,`token`) "
                           "VALUES ('@username', '@passwd', '@master_id', '@token')"))
            .bind(QStringLiteral("@username"), userName)
            .bind(QStringLiteral("@passwd"), QString::fromLatin1(hashPassword(params.value("passwd"))))
            .bind(QStringLiteral("@master_id"), masterId)
            .bind(QStringLiteral("@token"), QString::fromLatin1(token))
            .exec(q);
    if (!ok)
        return Reply::error(ApiError::CreateFailed);
    const int id = q.lastInsertId().toInt();
    // The database row already holds the token; the in-memory table is updated only when the
    // context has one.
    if (ctx.tokens)
        ctx.tokens->insert(id, token);
    return Reply::ok()
        .set(QStringLiteral("username"), userName)
        .set(QStringLiteral("userid"), id)
        .set(QStringLiteral("token"), QString::fromLatin1(token));
}

QByteArray loadSchema(ApiContext &ctx, const ParamMap &params)
{
    if (!params.contains("sskey"))
        return Reply::error(ApiError::ParERMissing);
    if (!serverKeyMatches(ctx, params.value("sskey")))
        return Reply::error(ApiError::ServerKeyRefused);
    const QString script = schema::mysqlScript();
    // Lite mode is refused only after the server key is accepted, so a wrong key still reports
    // ServerKeyRefused.
    if (script.isEmpty() || ctx.lite)
        return Reply::error(ApiError::SchemaUnavailable);
    int affected = 0;
    if (!schema::apply(ctx.database(), script, nullptr, &affected))
        return Reply::error(ApiError::SchemaFailed).set(QStringLiteral("infors"), affected);
    return Reply::ok().set(QStringLiteral("info"), affected);
}

QByteArray issueToken(ApiContext &ctx, const ParamMap &params)
{
    if (!hasAll(params, {"username", "passwd"}))
        return Reply::error(ApiError::GtokenMissing);
    QString failedSql;
    const Account account =
        byPassword(ctx, text(params, "username", true), text(params, "passwd", true).toUtf8(), &failedSql);
    if (account.result == Account::Failed) {
        Reply r = Reply::error(ApiError::ExecFailed);
        // The failed SQL text is reported only outside lite mode.
        if (!ctx.lite)
            r.set(QStringLiteral("sqline"), failedSql);
        return r;
    }
    if (account.result == Account::NotFound)
        return Reply::error(ApiError::LoginRejected);

    const int masterId = account.row.value(QStringLiteral("master_id")).toInt();
    const QByteArray token = newToken();
    // The lock lasts until return, so the UPDATE and the table insert form one step. The token
    // itself is generated before the lock is taken.
    QMutexLocker lock(&tokenIssueMutex());
    QSqlQuery q(ctx.database());
    const bool ok =
        SqlStatement(QStringLiteral("UPDATE  `sbox_users` SET `token`='@token' WHERE (`id`= '@userid')"))
            .bind(QStringLiteral("@token"), QString::fromLatin1(token))
            .bind(QStringLiteral("@userid"), account.id)
            .exec(q);
    if (!ok)
        return Reply::error(ApiError::TokenUpdateFailed).set(QStringLiteral("master_id"), masterId);
    if (ctx.tokens)
        ctx.tokens->insert(account.id, token);
    return Reply::success(account.id)
        .set(QStringLiteral("token"), QString::fromLatin1(token))
        .set(QStringLiteral("master_id"), masterId);
}

QByteArray checkAccount(ApiContext &ctx, const ParamMap &params)
{
    if (!hasAll(params, {"username", "passwd"}))
        return Reply::error(ApiError::GtokenMissing);
    const Account account =
        byPassword(ctx, text(params, "username", true), text(params, "passwd", true).toUtf8());
    if (account.result == Account::Failed)
        return Reply::error(ApiError::ExecFailed);
    if (account.result == Account::NotFound)
        return Reply::error(ApiError::LoginRejected);
    const QSqlRecord &row = account.row;
    Reply r = Reply::success(account.id);
    r.set(QStringLiteral("token"), textOf(row, "token"));
    r.set(QStringLiteral("user_level"), row.value(QStringLiteral("user_level")).toInt());
    r.set(QStringLiteral("master_id"), row.value(QStringLiteral("master_id")).toInt());
    // The texts are written straight into the reply's object, after the typed members.
    copyTexts(r.object(), row, {"mask", "nickname", "beizhu", "ctime"});
    return r;
}

QByteArray accountSummary(ApiContext &ctx, const ParamMap &params)
{
    return summary(
        ctx, params,
        {QStringLiteral("SELECT * FROM  sbox_device_info  WHERE ( `user_id` = '@user_id' );"), false});
}

QByteArray accountSummaryWarning(ApiContext &ctx, const ParamMap &params)
{
    // This form filters devices by iswarning = '99' and adds nodeport1 and device_code.
    return summary(ctx, params,
                   {QStringLiteral("SELECT * FROM  sbox_device_info  WHERE ( `user_id` = '@user_id'  and "
                                   "iswarning = '99' );"),
                    true});
}

QByteArray accountDump(ApiContext &ctx, const ParamMap &params)
{
    // Unlike summary(), the dump carries only "v" 6 and no app version members.
    QJsonObject reply{{QStringLiteral("res"), false}, {QStringLiteral("v"), 6}};
    const Account account = legacyAccount(ctx, params);
    if (account.result != Account::Found)
        return Reply(reply).body();
    reply.insert(QStringLiteral("res"), true);
    reply.insert(QStringLiteral("user_info"), legacyUserInfo(account.row));

    const QSqlRecord node = nodeRow(ctx, QStringLiteral("SELECT * FROM  sbox_node WHERE ( `id` = '1' );"));
    QJsonObject nodeObj;
    copyTexts(nodeObj, node,
              {"node_name", "nodeip", "nodeport1", "nodeport2", "nodeport3", "nodeport4", "nodeport5",
               "detail", "id", "node_port6", "cdnpath", "node_work"});
    QJsonArray devices;
    {
        QSqlQuery q(ctx.database());
        if (SqlStatement(
                QStringLiteral("SELECT * FROM  sbox_device_info   WHERE ( `user_id` = '@user_id'  );"))
                .bind(QStringLiteral("@user_id"), account.id)
                .exec(q)) {
            while (q.next()) {
                const QSqlRecord row = q.record();
                QJsonObject d;
                copyTexts(d, row,
                          {"device_seed", "vol", "status", "iswarning", "tag1", "tag2", "device_type",
                           "devinfo", "id"});
                d.insert(QStringLiteral("device_name"),
                         fromBase64Text(row.value(QStringLiteral("device_name"))));
                // Unlike the warning summary, dump devices carry no nodeport1 even though the node
                // object has it.
                copyTexts(d, node, {"nodeip", "nodeport4", "nodeport5", "nodeport2", "nodeport3"});
                devices.append(d);
            }
        }
    }
    nodeObj.insert(QStringLiteral("devinfo"), devices);

    QJsonArray groups;
    {
        QSqlQuery q(ctx.database());
        // This is an inner join, so a group whose nodeid matches no node row is left out.
        const bool ok =
            SqlStatement(
                QStringLiteral(
                    "SELECT  sbox_group.group_name as group_name ,  sbox_group.time as time ,  sbox_group.id "
                    "as id, "
                    "sbox_node.nodeip as  nodeip  , sbox_node.node_name as  node_name ,  sbox_node.nodeport1 "
                    "as  "
                    "nodeport1  ,  sbox_node.nodeport2 as  nodeport2 ,  sbox_node.nodeport3 as  nodeport3 ,  "
                    "sbox_node.nodeport4 as  nodeport4 ,  sbox_node.nodeport5 as  nodeport5 ,  "
                    "sbox_node.detail as  "
                    "detail   FROM  sbox_group , sbox_node   WHERE ( sbox_node.`id` =  sbox_group.nodeid and "
                    " "
                    "sbox_group.userid =  '@user_id' );"))
                .bind(QStringLiteral("@user_id"), account.id)
                .exec(q);
        // When the statement fails, ok is false and no group is listed.
        while (ok && q.next()) {
            const QSqlRecord row = q.record();
            QJsonObject g;
            copyTexts(g, row,
                      {"time", "id", "nodeip", "node_name", "nodeport1", "nodeport2", "nodeport3",
                       "nodeport4", "nodeport5", "detail"});
            g.insert(QStringLiteral("group_name"), fromBase64Text(row.value(QStringLiteral("group_name"))));
            QJsonArray seeds;
            // One extra query per group collects its seeds as strings. A failed seed query leaves
            // "seedary" empty without dropping the group.
            QSqlQuery s(ctx.database());
            if (SqlStatement(QStringLiteral("SELECT * FROM  group_seed  WHERE ( `gid` = '@id' );"))
                    .bind(QStringLiteral("@id"), row.value(QStringLiteral("id")))
                    .exec(s)) {
                while (s.next())
                    seeds.append(s.value(QStringLiteral("seed")).toString());
            }
            g.insert(QStringLiteral("seedary"), seeds);
            groups.append(g);
        }
    }
    // The node is always sent as a one-element array, even when its row was empty.
    reply.insert(QStringLiteral("node_info"), QJsonArray{nodeObj});
    reply.insert(QStringLiteral("group_info"), groups);
    return Reply(reply).body();
}

} // namespace api
