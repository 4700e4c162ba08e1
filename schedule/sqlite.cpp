#include "schedule/sqlite.h"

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
QMutex &namesMutex() {
    static QMutex m;
    return m;
}

QSet<QString> &reservedNames() {
    static QSet<QString> names;
    return names;
}

// An unreachable server must not hold start-up (which runs on the main thread) for long.
constexpr auto kMysqlOptions = "MYSQL_OPT_CONNECT_TIMEOUT=5";

} // namespace

QString sqlite::reserveConnectionName(const std::function<quint32()> &draw) {
    auto next = [&draw]() -> quint32 {
        return (draw ? draw() : QRandomGenerator::global()->generate()) & 0x7fffffffu;
    };
    QMutexLocker lock(&namesMutex());
    QString name = QString::number(next());
    while (QSqlDatabase::contains(name) || reservedNames().contains(name)) {
        qInfo() << "reget Dbasename";
        name = QString::number(next());
    }
    reservedNames().insert(name);
    return name;
}

sqlite::sqlite(const QString &host, int port, const QString &user, const QString &password,
               const QString &databaseName, int dbk, const QString &connectionName, QObject *parent,
               const QString &liteKey)
    : QObject(parent), host_(host), port_(port), user_(user), password_(password),
      databaseName_(databaseName), dbk_(dbk), connectionName_(connectionName) {
    const QString driver = dbk != 0 ? QStringLiteral("QMYSQL") : QLatin1String(SqlCipherDriver::kDriverName);
    if (dbk == 0)
        registerSqlCipherDriver();
    {
        QMutexLocker lock(&namesMutex());
        reservedNames().remove(connectionName);
        // Registering a taken name would silently cut the other owner's connection.
        if (QSqlDatabase::contains(connectionName)) {
            setupError_ = QSqlError(QStringLiteral("connection name already in use"), connectionName,
                                    QSqlError::ConnectionError);
            qWarning() << "sqlite: connection name already in use:" << connectionName;
            return;
        }
        db_ = QSqlDatabase::addDatabase(driver, connectionName);
        registered_ = true;
    }

    if (dbk != 0) {
        db_.setDatabaseName(databaseName);
        db_.setUserName(user);
        db_.setPassword(password);
        db_.setPort(port);
        db_.setHostName(host);
        db_.setConnectOptions(QLatin1String(kMysqlOptions));
        qInfo() << "init mysql" << host << port;
    } else {
        db_.setDatabaseName(QLatin1String(kLiteFile));
        db_.setUserName(QStringLiteral("main"));
        db_.setPassword(liteKey);
        qInfo() << "init sqlite";
    }

    if (!db_.open()) {
        qWarning() << db_.lastError();
        return;
    }
    if (dbk == 0) {
        QSqlError err;
        if (!schema::ensureLite(db_, &err)) {
            // A file without its tables would fail every later statement; report it as not usable.
            qWarning() << "sqlite schema:" << err;
            setupError_ = err;
            db_.close();
            return;
        }
    }
    qInfo() << "SQLITE 3";
}

sqlite::~sqlite() {
    releaseConnection();
}

void sqlite::createQueries() {
    delete q1_;
    delete q2_;
    delete q3_;
    q1_ = new QSqlQuery(db_);
    q2_ = new QSqlQuery(db_);
    q3_ = new QSqlQuery(db_);
}

void sqlite::createSingleQuery() {
    delete q1_;
    q1_ = new QSqlQuery(db_);
    mode_ = kSingleQueryMode;
}

bool sqlite::exec(const SqlStatement &st) {
    if (!q1_ || !st.exec(*q1_)) {
        qWarning() << "sqlite exec:" << (isOpen() && q1_ ? q1_->lastError() : lastError()).text();
        emit error();
        return false;
    }
    return true;
}

void sqlite::moveConnectionToThread(QThread *thread) {
    // Qt ties a connection to the thread of its driver object; moving only this object would
    // leave the connection refusing to be looked up on the worker.
    if (QSqlDriver *driver = db_.driver())
        driver->moveToThread(thread);
    moveToThread(thread);
}

bool sqlite::insertLog(int userId, int level, int kind, const QString &info) {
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

bool sqlite::isOpen() const {
    return registered_ && setupError_.type() == QSqlError::NoError && db_.isOpen();
}

QSqlError sqlite::lastError() const {
    if (setupError_.type() != QSqlError::NoError)
        return setupError_;
    return db_.lastError();
}

void sqlite::close() {
    if (mode_ == kSingleQueryMode && q1_) {
        qInfo() << "queryclear";
        q1_->clear();
        q1_->finish();
    }
    if (db_.isOpen())
        db_.commit();
    releaseConnection();
    deleteLater();
}

// Queries must be gone before the connection is removed, or Qt keeps the connection alive
// behind their backs and warns that it is still in use.
void sqlite::releaseConnection() {
    delete q1_;
    delete q2_;
    delete q3_;
    q1_ = q2_ = q3_ = nullptr;
    if (!registered_)
        return;
    db_.close();
    qInfo() << QSqlDatabase::connectionNames().size() << connectionName_;
    db_ = QSqlDatabase();
    QMutexLocker lock(&namesMutex());
    QSqlDatabase::removeDatabase(connectionName_);
    registered_ = false;
}
