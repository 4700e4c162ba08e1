#include "schedule/sqlite.h"
#include "schedule/logcategory.h"

#include <QDebug>
#include <QMutex>
#include <QMutexLocker>
#include <QRandomGenerator>
#include <QSet>
#include <QSqlDriver>
#include <QSqlQuery>
#include <QThread>

#include "schedule/schema.h"
#include "schedule/sqlcipher/sqlcipherdriver.h"
#include "schedule/sqlstatement.h"

namespace {

// Guards the process-wide connection list between drawing a name and registering it: HTTP
// handlers are built on several threads at once.
QMutex &namesMutex()
{
    static QMutex m;
    return m;
}

QSet<QString> &reservedNames()
{
    static QSet<QString> names;
    return names;
}

// An unreachable server must not hold start-up (which runs on the main thread) for long.
constexpr auto kMysqlOptions = "MYSQL_OPT_CONNECT_TIMEOUT=5";

} // namespace

QString sqlite::reserveConnectionName(const std::function<quint32()> &draw)
{
    auto next = [&draw]() -> quint32 {
        return (draw ? draw() : QRandomGenerator::global()->generate()) & 0x7fffffffu;
    };
    QMutexLocker lock(&namesMutex());
    QString name = QString::number(next());
    while (QSqlDatabase::contains(name) || reservedNames().contains(name)) {
        qCInfo(lcSchedule) << "reget Dbasename";
        name = QString::number(next());
    }
    reservedNames().insert(name);
    return name;
}

sqlite::sqlite(const QString &host, int port, const QString &user, const QString &password,
               const QString &databaseName, int dbk, const QString &connectionName, QObject *parent,
               const QString &liteKey)
    : QObject(parent), m_host(host), m_port(port), m_user(user), m_password(password),
      m_databaseName(databaseName), m_dbk(dbk), m_connectionName(connectionName)
{
    const QString driver = dbk != 0 ? QStringLiteral("QMYSQL") : QLatin1String(SqlCipherDriver::kDriverName);
    if (dbk == 0)
        registerSqlCipherDriver();
    {
        QMutexLocker lock(&namesMutex());
        reservedNames().remove(connectionName);
        // Registering a taken name would silently cut the other owner's connection.
        if (QSqlDatabase::contains(connectionName)) {
            m_setupError = QSqlError(QStringLiteral("connection name already in use"), connectionName,
                                     QSqlError::ConnectionError);
            qCWarning(lcSchedule) << "sqlite: connection name already in use:" << connectionName;
            return;
        }
        m_db = QSqlDatabase::addDatabase(driver, connectionName);
        m_registered = true;
    }

    if (dbk != 0) {
        m_db.setDatabaseName(databaseName);
        m_db.setUserName(user);
        m_db.setPassword(password);
        m_db.setPort(port);
        m_db.setHostName(host);
        m_db.setConnectOptions(QLatin1String(kMysqlOptions));
        qCInfo(lcSchedule) << "init mysql" << host << port;
    } else {
        m_db.setDatabaseName(QLatin1String(kLiteFile));
        m_db.setUserName(QStringLiteral("main"));
        m_db.setPassword(liteKey);
        qCInfo(lcSchedule) << "init sqlite";
    }

    if (!m_db.open()) {
        qCWarning(lcSchedule) << m_db.lastError();
        return;
    }
    if (dbk == 0) {
        QSqlError err;
        if (!schema::ensureLite(m_db, &err)) {
            // A file without its tables would fail every later statement; report it as not usable.
            qCWarning(lcSchedule) << "sqlite schema:" << err;
            m_setupError = err;
            m_db.close();
            return;
        }
    }
    qCInfo(lcSchedule) << "SQLITE 3";
}

sqlite::~sqlite()
{
    releaseConnection();
}

void sqlite::createQueries()
{
    delete m_q1;
    delete m_q2;
    delete m_q3;
    m_q1 = new QSqlQuery(m_db);
    m_q2 = new QSqlQuery(m_db);
    m_q3 = new QSqlQuery(m_db);
}

void sqlite::createSingleQuery()
{
    delete m_q1;
    m_q1 = new QSqlQuery(m_db);
    m_mode = kSingleQueryMode;
}

bool sqlite::exec(const SqlStatement &st)
{
    if (!m_q1 || !st.exec(*m_q1)) {
        qCWarning(lcSchedule) << "sqlite exec:"
                              << (isOpen() && m_q1 ? m_q1->lastError() : lastError()).text();
        emit error();
        return false;
    }
    return true;
}

void sqlite::moveConnectionToThread(QThread *thread)
{
    // Qt ties a connection to the thread of its driver object; moving only this object would
    // leave the connection refusing to be looked up on the worker.
    if (QSqlDriver *driver = m_db.driver())
        driver->moveToThread(thread);
    moveToThread(thread);
}

bool sqlite::insertLog(int userId, int level, int kind, const QString &info)
{
    return exec(
        SqlStatement(
            QStringLiteral(
                "INSERT INTO  `rizhi` (`userid`, `info`, `kind`, `level`) VALUES ('@userid', '@info', "
                "'@kind', '@level');"))
            .bind(QStringLiteral("@userid"), userId)
            .bind(QStringLiteral("@info"), info)
            .bind(QStringLiteral("@kind"), kind)
            .bind(QStringLiteral("@level"), level));
}

bool sqlite::isOpen() const
{
    return m_registered && m_setupError.type() == QSqlError::NoError && m_db.isOpen();
}

QSqlError sqlite::lastError() const
{
    if (m_setupError.type() != QSqlError::NoError)
        return m_setupError;
    return m_db.lastError();
}

void sqlite::close()
{
    if (m_mode == kSingleQueryMode && m_q1) {
        qCInfo(lcSchedule) << "queryclear";
        m_q1->clear();
        m_q1->finish();
    }
    if (m_db.isOpen())
        m_db.commit();
    releaseConnection();
    deleteLater();
}

// Queries must be gone before the connection is removed, or Qt keeps the connection alive
// behind their backs and warns that it is still in use.
void sqlite::releaseConnection()
{
    delete m_q1;
    delete m_q2;
    delete m_q3;
    m_q1 = m_q2 = m_q3 = nullptr;
    if (!m_registered)
        return;
    m_db.close();
    qCInfo(lcSchedule) << QSqlDatabase::connectionNames().size() << m_connectionName;
    m_db = QSqlDatabase();
    QMutexLocker lock(&namesMutex());
    QSqlDatabase::removeDatabase(m_connectionName);
    m_registered = false;
}
