#include "peer/tokentable.h"

#include "device/samesecret.h"
#include "schedule/sqlite.h"
#include "schedule/sqlstatement.h"

#include <QMutexLocker>
#include <QSqlQuery>
#include <QVariant>

bool TokenTable::load(sqlite *db)
{
    if (!db || !db->isOpen())
        return false;
    QSqlQuery q(db->database());
    if (!SqlStatement(QStringLiteral("SELECT `id`, `token` FROM `sbox_users`;")).exec(q))
        return false;
    QMap<int, QByteArray> loaded;
    while (q.next()) {
        const QByteArray token = q.value(1).toString().toUtf8();
        // "none" is the column's default: no token was ever issued to the account, and the text
        // must not work as one.
        if (!token.isEmpty() && token != kNoToken)
            loaded.insert(q.value(0).toInt(), token);
    }
    QMutexLocker lock(&m_mutex);
    for (auto it = loaded.cbegin(); it != loaded.cend(); ++it)
        m_tokens.insert(it.key(), it.value());
    return true;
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
    return it != m_tokens.constEnd() && !it.value().isEmpty() && sameSecret(token, it.value());
}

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
