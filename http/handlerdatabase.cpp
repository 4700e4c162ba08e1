#include "http/handlerdatabase.h"
#include "http/logcategory.h"

#include <QDebug>
#include <QSqlQuery>

#include "schedule/sqlite.h"
#include "schedule/sqlstatement.h"

DatabaseTemplate DatabaseTemplate::from(const sqlite &db)
{
    DatabaseTemplate t;
    const QSqlDatabase c = db.database();
    t.valid = true;
    t.host = c.hostName();
    t.port = c.port();
    t.user = c.userName();
    t.password = c.password();
    t.databaseName = c.databaseName();
    t.dbk = db.dbk();
    t.liteKey = db.isMysql() ? QString::fromLatin1(sqlite::kDefaultLiteKey) : c.password();
    return t;
}

HandlerDatabase::HandlerDatabase(const DatabaseTemplate &t) : m_t(t) {}

HandlerDatabase::~HandlerDatabase()
{
    release();
}

sqlite *HandlerDatabase::acquire()
{
    if (!m_t.valid)
        return nullptr;
    if (m_db && !alive()) {
        qCWarning(lcHttp).noquote() << "HttpConnectionHandler: database connection" << m_db->connectionName()
                                    << "lost, opening a new one";
        release();
    }
    if (!m_db)
        open();
    return m_db;
}

// A connection name of its own (drawn again with "reget Dbasename" while taken), logged between
// two rules.
void HandlerDatabase::open()
{
    const QByteArray rule(33, '=');
    qCInfo(lcHttp).noquote() << rule;
    const QString name = sqlite::reserveConnectionName();
    qCInfo(lcHttp).noquote() << name;
    qCInfo(lcHttp).noquote() << rule;
    m_db = new sqlite(m_t.host, m_t.port, m_t.user, m_t.password, m_t.databaseName, m_t.dbk, name, nullptr,
                      m_t.liteKey);
    m_db->createSingleQuery();
}

// The lite file cannot go away under an open connection; a MySQL connection can, silently, and
// only a round trip tells.
bool HandlerDatabase::alive()
{
    if (!m_db->isOpen())
        return false;
    if (!m_db->isMysql())
        return true;
    QSqlQuery q(m_db->database());
    return SqlStatement(QStringLiteral("SELECT 1")).exec(q);
}

void HandlerDatabase::release()
{
    if (!m_db)
        return;
    // close() commits, unregisters the name and deletes the object from this thread's loop.
    m_db->close();
    m_db = nullptr;
}
