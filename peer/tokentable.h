#pragma once

#include "peer/accountrights.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QPointer>

class sqlite;

// The current access token of every account: user id -> 40 hexadecimal digits. Loaded once from
// `sbox_users` when the web API starts, then written by the token endpoints on HTTP handler
// threads and read by every endpoint and by the WebSocket gateway on the main thread. Beside the
// tokens it keeps each account's rights (levels, administrator, devices) as last read. Every
// access takes m_mutex. Entries are replaced, never removed. Tokens never reach a log line.
class TokenTable {
    Q_DISABLE_COPY(TokenTable)
public:
    TokenTable() = default;

    // The `token` column's default for an account that never got a token; load() skips it.
    static constexpr const char *kNoToken = "none";

    // Fills the table from `sbox_users` (rows with an issued token: the token, the levels and the
    // account type) on db's thread; false when the statement fails. Existing entries are kept
    // unless the database names them again. db is kept for rights(); it must outlive the table or
    // be replaced by a later load.
    bool load(sqlite *db);

    bool contains(int userId) const;
    QList<int> ids() const;
    // The token of userId, empty when the id is unknown.
    QByteArray token(int userId) const;
    // True when userId is known and token equals its token (compared in constant time).
    bool matches(int userId, const QByteArray &token) const;
    // Inserts or replaces the token of userId.
    void insert(int userId, const QByteArray &token);
    int size() const;

    // The rights of userId. Called on the thread of the database of load(), they are read afresh
    // from it (the account row and its devices) and kept; otherwise, or when that read fails, the
    // ones last kept. False when none are known: the caller grants nothing.
    bool rights(int userId, AccountRights *out);
    // Replaces the rights kept for userId (an account set up without a database).
    void setRights(int userId, const AccountRights &rights);

private:
    mutable QMutex m_mutex; // guards every member below
    QMap<int, QByteArray> m_tokens;
    QMap<int, AccountRights> m_rights;
    QPointer<sqlite> m_source; // the database of load(), used only on its own thread
};
