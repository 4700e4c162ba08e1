#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QMutex>

class sqlite;

// The current access token of every account: user id -> 40 hexadecimal digits. Loaded once from
// `sbox_users` when the web API starts, then written by the token endpoints on HTTP handler
// threads and read by every endpoint and by the WebSocket gateway on the main thread. Every
// access takes m_mutex. Entries are replaced, never removed. Tokens never reach a log line.
class TokenTable {
    Q_DISABLE_COPY(TokenTable)
public:
    TokenTable() = default;

    // The `token` column's default for an account that never got a token; load() skips it.
    static constexpr const char *kNoToken = "none";

    // Fills the table from `sbox_users` (rows with an issued token) on db's thread; false when the
    // statement fails. Existing entries are kept unless the database names them again.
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

private:
    mutable QMutex m_mutex; // guards m_tokens
    QMap<int, QByteArray> m_tokens;
};
