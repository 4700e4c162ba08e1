#pragma once

#include <QObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QString>

#include <functional>

class QSqlQuery;
class QThread;
class SqlStatement;

// One named database connection and the query objects that run on it, over MySQL ("QMYSQL",
// driver flag nonzero) or the encrypted lite-mode file ".Zerix.db" in the working directory
// ("SQLITECIPHER", driver flag zero). Every thread that uses the database owns its own object
// under its own connection name; the connection and its queries are used only on that thread.
// The constructor never fails: callers ask isOpen().
class sqlite : public QObject {
    Q_OBJECT
public:
    static constexpr const char *kLiteFile = ".Zerix.db";
    static constexpr const char *kDefaultLiteKey = "731950286";

    // liteKey is the key of the encrypted file (setting SqliteKey); the host, port, user, password
    // and database name only serve MySQL.
    sqlite(const QString &host, int port, const QString &user, const QString &password,
           const QString &databaseName, int dbk, const QString &connectionName, QObject *parent = nullptr,
           const QString &liteKey = QLatin1String(kDefaultLiteKey));
    ~sqlite() override;

    // A connection name no other connection of the process holds or has reserved: the decimal text
    // of a random non-negative integer, drawn again (logging "reget Dbasename") while taken. The
    // name stays reserved until an object registers under it. draw defaults to the global generator.
    static QString reserveConnectionName(const std::function<quint32()> &draw = {});

    void createQueries();     // primary, secondary and tertiary query
    void createSingleQuery(); // primary query only (single-query mode)
    bool singleQueryMode() const { return m_mode == kSingleQueryMode; }

    // Runs st on the primary query; on failure emits error() and returns false.
    bool exec(const SqlStatement &st);
    // Appends one entry to the operation log table `rizhi`.
    bool insertLog(int userId, int level, int kind, const QString &info);

    bool isOpen() const;
    QSqlError lastError() const;
    bool isMysql() const { return m_dbk != 0; }
    int dbk() const { return m_dbk; }
    const QString &connectionName() const { return m_connectionName; }
    QSqlDatabase database() const { return m_db; }

    // Null until created; owned by this object.
    QSqlQuery *query() const { return m_q1; }
    QSqlQuery *query2() const { return m_q2; }
    QSqlQuery *query3() const { return m_q3; }

    // Hands this object and its connection to thread (an HTTP handler's worker); afterwards
    // both are used only there. Call it from the thread that owns the object now.
    void moveConnectionToThread(QThread *thread);

    // Ends the connection: logs "queryclear" in single-query mode, commits, closes, unregisters the
    // connection name and deletes this object from its own thread's event loop.
    void close();

    // Settings copied in by start-up before the object is shared; the web API and the scheduler
    // read them from here. The speech credentials are secrets: never log them.
    QString preurl;
    QString wxcxpreurl;
    QString LocalIP;
    QString ttsxfAPPID;
    QString ttsxfAPISecret;
    QString ttsxfAPIKey;
    QString mp3Encoder = QStringLiteral("lame");

signals:
    void error();

private:
    static constexpr int kSingleQueryMode = 2;

    void releaseConnection();

    // Connection parameters as given; lite mode ignores the MySQL ones.
    QString m_host;
    int m_port = 0;
    QString m_user;
    QString m_password;
    QString m_databaseName;
    int m_dbk = 0;
    QString m_connectionName;
    QSqlDatabase m_db;
    QSqlQuery *m_q1 = nullptr;
    QSqlQuery *m_q2 = nullptr;
    QSqlQuery *m_q3 = nullptr;
    int m_mode = 0;
    bool m_registered = false; // this object added m_connectionName and must remove it
    QSqlError m_setupError;    // why the object could not even register its connection
};
