/*
 * Keeps each account's token and rights behind one mutex. load() reads `sbox_users` into local
 * maps, merges them in under the lock and keeps the database. rights() then rereads an account
 * from that database when it is called on the database's thread, and otherwise falls back to the
 * copy kept here. Every other accessor takes the lock for a single map operation, so what it
 * returns can be outdated as soon as it returns.
 */
#include "peer/tokentable.h"

#include "device/samesecret.h"
#include "schedule/sqlite.h"
#include "schedule/sqlstatement.h"

#include <QMutexLocker>
#include <QSqlQuery>
#include <QThread>
#include <QVariant>

bool TokenTable::load(sqlite *db)
{
    if (!db || !db->isOpen())
        return false;
    QSqlQuery q(db->database());
    if (!SqlStatement(QStringLiteral(
                          "SELECT `id`, `token`, `user_level`, `play_level`, `user_type` FROM `sbox_users`;"))
             .exec(q))
        return false;
    // On a non-MySQL database every account gets everyDevice below, so only MySQL accounts have
    // their devices filtered.
    const bool lite = !db->isMysql();
    // Rows are gathered into local maps first, so the lock is taken once, after the query, and is
    // not held while rows are read.
    QMap<int, QByteArray> loaded;
    QMap<int, AccountRights> rights;
    while (q.next()) {
        const QByteArray token = q.value(1).toString().toUtf8();
        // "none" is the column's default: no token was ever issued to the account, and the text
        // must not work as one.
        if (token.isEmpty() || token == kNoToken)
            continue;
        const int id = q.value(0).toInt();
        loaded.insert(id, token);
        // The devices are read when they are asked for (rights()): they change with every device
        // the web API adds or removes.
        AccountRights r;
        r.userLevel = q.value(2).toInt();
        r.playLevel = q.value(3).toInt();
        // Only a user_type equal to kAdminType makes an administrator, and the next line gives an
        // administrator every device.
        r.admin = q.value(4).toInt() == AccountRights::kAdminType;
        r.everyDevice = r.admin || lite;
        rights.insert(id, r);
    }
    // insert() replaces ids the query named again and leaves every other entry, so a reload never
    // removes an account.
    QMutexLocker lock(&m_mutex);
    for (auto it = loaded.cbegin(); it != loaded.cend(); ++it)
        m_tokens.insert(it.key(), it.value());
    for (auto it = rights.cbegin(); it != rights.cend(); ++it)
        m_rights.insert(it.key(), it.value());
    // m_source is a QPointer, so it turns null once the sqlite object is destroyed, and rights()
    // then serves only kept copies.
    m_source = db;
    return true;
}

bool TokenTable::rights(int userId, AccountRights *out)
{
    // The pointer is copied under the lock, so the database read below can run without holding
    // m_mutex.
    QPointer<sqlite> source;
    {
        QMutexLocker lock(&m_mutex);
        source = m_source;
    }
    // The statements run outside the lock, on the connection's own thread only.
    AccountRights fresh;
    // A successful reread also refreshes the kept copy. Another thread, a closed database or a
    // failed read falls through to the kept rights.
    if (source && source->thread() == QThread::currentThread() && source->isOpen() &&
        readAccountRights(source->database(), userId, !source->isMysql(), &fresh)) {
        QMutexLocker lock(&m_mutex);
        m_rights.insert(userId, fresh);
        *out = fresh;
        return true;
    }
    // False for an id that load() never read and setRights() never set.
    QMutexLocker lock(&m_mutex);
    const auto it = m_rights.constFind(userId);
    if (it == m_rights.constEnd())
        return false;
    *out = it.value();
    return true;
}

void TokenTable::setRights(int userId, const AccountRights &rights)
{
    QMutexLocker lock(&m_mutex);
    m_rights.insert(userId, rights);
}

bool TokenTable::contains(int userId) const
{
    QMutexLocker lock(&m_mutex);
    return m_tokens.contains(userId);
}

QList<int> TokenTable::ids() const
{
    QMutexLocker lock(&m_mutex);
    return m_tokens.keys();
}

QByteArray TokenTable::token(int userId) const
{
    QMutexLocker lock(&m_mutex);
    return m_tokens.value(userId);
}

bool TokenTable::matches(int userId, const QByteArray &token) const
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_tokens.constFind(userId);
    // A stored empty token never matches, whatever token is given. The comparison itself is left
    // to sameSecret().
    return it != m_tokens.constEnd() && !it.value().isEmpty() && sameSecret(token, it.value());
}

// Only the token is stored. A new id has no rights until rights() reads them or setRights() sets
// them.
void TokenTable::insert(int userId, const QByteArray &token)
{
    QMutexLocker lock(&m_mutex);
    m_tokens.insert(userId, token);
}

int TokenTable::size() const
{
    QMutexLocker lock(&m_mutex);
    return m_tokens.size();
}
