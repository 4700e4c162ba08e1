/*
 * Checks a caller's identity in three ways: an account id and token against the shared token
 * table, a server key against the configured one, and a user name and password against the
 * `sbox_users` rows. Each check reports failure in its own result type, so the endpoint chooses
 * its reply. A password match can also replace a plain-text stored password with its hash.
 */
#include "webapi/identify.h"
#include "webapi/logcategory.h"

#include "device/samesecret.h"
#include "peer/tokentable.h"
#include "schedule/sqlstatement.h"
#include "webapi/credentials.h"
#include "webapi/reply.h"

#include <QDebug>
#include <QSqlQuery>
#include <QVariant>

namespace api {

Caller byToken(const ApiContext &ctx, const ParamMap &params, std::initializer_list<const char *> required,
               ApiError missing, ApiError unknownId)
{
    Caller c;
    // Missing parameters are refused before any lookup.
    if (!hasAll(params, required)) {
        c.refusal = Reply::error(missing).body();
        return c;
    }
    const int id = integer(params, "id");
    const QByteArray token = params.value("token").trimmed();
    // A missing token table counts as an unknown id. The id is checked before the token, so an
    // unknown id never reports a wrong token.
    if (!ctx.tokens || !ctx.tokens->contains(id)) {
        c.refusal = Reply::error(unknownId).body();
        return c;
    }
    if (!ctx.tokens->matches(id, token)) {
        c.refusal = Reply::error(ApiError::WrongToken).body();
        return c;
    }
    c.userId = id;
    return c;
}

bool serverKeyMatches(const ApiContext &ctx, const QByteArray &sskey)
{
    return !ctx.serverKey.isEmpty() && sameSecret(sskey, ctx.serverKey);
}

Account byPassword(const ApiContext &ctx, const QString &userName, const QByteArray &password,
                   QString *failedSql)
{
    Account a;
    const SqlStatement lookup =
        SqlStatement(QStringLiteral("select * from  `sbox_users` where ( `user_name` = '@username' )"))
            .bind(QStringLiteral("@username"), userName);
    QSqlQuery q(ctx.database());
    if (!lookup.exec(q)) {
        a.result = Account::Failed;
        if (failedSql)
            *failedSql = lookup.display();
        return a;
    }
    // Rows are tried in order and the loop returns at the first match. When no row matches, result
    // stays NotFound.
    while (q.next()) {
        const QSqlRecord row = q.record();
        const QByteArray stored = row.value(QStringLiteral("user_pass")).toString().toUtf8();
        const PasswordMatch m = checkPassword(password, stored);
        if (m == PasswordMatch::No)
            continue;
        a.result = Account::Found;
        a.row = row;
        a.id = row.value(QStringLiteral("id")).toInt();
        if (m == PasswordMatch::YesLegacy) {
            // The lookup's result set is released before the update runs on the same connection.
            q.finish();
            QSqlQuery up(ctx.database());
            // Only while the row still holds the plain text, so a concurrent change wins.
            const bool ok =
                SqlStatement(QStringLiteral("UPDATE  `sbox_users` SET `user_pass` = '@hash' WHERE (`id` = "
                                            "'@userid' and `user_pass` = '@old')"))
                    .bind(QStringLiteral("@hash"), QString::fromLatin1(hashPassword(password)))
                    .bind(QStringLiteral("@userid"), a.id)
                    .bind(QStringLiteral("@old"), utf8Text(stored))
                    .exec(up);
            // A failed rehash is only logged. The caller is still Found, with the row as it was
            // read.
            if (!ok)
                qCWarning(lcWebapi) << "password rehash failed for user" << a.id << up.lastError().text();
        }
        return a;
    }
    return a;
}

} // namespace api
