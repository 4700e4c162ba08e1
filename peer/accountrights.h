#pragma once

// What an account may do once its token is accepted: the highest levels its live streams get and
// the devices it may command. Shared by the web API and the WebSocket gateway, so both read an
// account's devices the same way. No state here: the token table keeps what it has read.

#include "schedule/sqlstatement.h"

#include <QSet>
#include <QSqlDatabase>
#include <QString>

struct AccountRights {
    // `user_type` of an administrator: every device, any level. Other types are ordinary accounts.
    static constexpr int kAdminType = 1;

    int userLevel = 0;        // `user_level`: the highest user level (`ulevel`) of its streams
    int playLevel = 0;        // `play_level`: the highest play level (`plevel`)
    bool admin = false;       // `user_type` is kAdminType
    bool everyDevice = false; // admin, or lite mode, where devices are not registered to accounts
    QSet<QString> devices;    // the serial numbers of its device rows, lower case

    bool mayCommand(const QString &sn) const { return everyDevice || devices.contains(sn.toLower()); }
};

// The device rows of an account: those whose `user_id` is the account's id.
SqlStatement devicesOfAccount(int userId);

// Reads the rights of userId from its `sbox_users` row and, unless every device is its own, from
// devicesOfAccount(); an account without a row has none (level 0, no device). lite: the database
// is the lite-mode file. Runs on db's thread. False when a statement fails.
bool readAccountRights(const QSqlDatabase &db, int userId, bool lite, AccountRights *out);
