/*
 * Reads an account's rights with one reused QSqlQuery. The first query takes the levels and type
 * from the account's row. Only a non-admin account outside lite mode then needs its device rows.
 */
#include "peer/accountrights.h"

#include <QSqlQuery>
#include <QVariant>

SqlStatement devicesOfAccount(int userId)
{
    return SqlStatement(QStringLiteral("SELECT *   FROM `sbox_device_info` where user_id = '@userid' "))
        .bind(QStringLiteral("@userid"), userId);
}

bool readAccountRights(const QSqlDatabase &db, int userId, bool lite, AccountRights *out)
{
    QSqlQuery q(db);
    if (!SqlStatement(QStringLiteral("SELECT `user_level`, `play_level`, `user_type` FROM `sbox_users` "
                                     "WHERE `id` = '@userid';"))
             .bind(QStringLiteral("@userid"), userId)
             .exec(q))
        return false;
    AccountRights r;
    // An account whose row is gone keeps its token in the table but has no rights left.
    if (!q.next()) {
        *out = r;
        return true;
    }
    r.userLevel = q.value(0).toInt();
    r.playLevel = q.value(1).toInt();
    r.admin = q.value(2).toInt() == AccountRights::kAdminType;
    // With everyDevice set, the device query is skipped: devices stays empty and mayCommand()
    // accepts any serial number.
    r.everyDevice = r.admin || lite;
    // Finishing releases the first result set so the same query can run the device statement.
    q.finish();
    if (!r.everyDevice) {
        if (!devicesOfAccount(userId).exec(q))
            return false;
        while (q.next())
            r.devices.insert(q.value(QStringLiteral("device_seed")).toString().toLower());
    }
    *out = r;
    return true;
}
