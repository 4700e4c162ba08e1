#pragma once

#include <QSqlDatabase>
#include <QString>
#include <QVariant>

class TestServer;

// A throw-away MySQL database for one suite, on the server named by SPEAKER_TEST_MYSQL_{HOST,PORT,
// USER,PASSWORD} (see tests/services.sh). The database is "<prefix>_<pid>_<random>"; every
// statement runs on one named admin connection to the server. A suite calls setUp() once (after
// checking configured()) and tearDown() at its end.
class ScratchDb {
public:
    ScratchDb(const QString &prefix, const QString &connection);

    // open(), create(), use() and loadSchema() in turn: the database with the server's schema, as
    // the admin connection's default. False at the first step that fails (see lastError()).
    bool setUp();
    // drop() when setUp() created the database, then removeConnection(); a second call does nothing.
    // False when the drop failed.
    bool tearDown();
    // Empties the tables of timed tasks, their requests, files and devices.
    bool clearTaskTables();
    // Points the server's MySQL settings (dbk=1, task_ip, sqltask_port, task_username,
    // task_passwd, basename) at this database.
    void configure(TestServer &server) const;

    // False when the environment names no server.
    bool configured() const { return !m_host.isEmpty() && m_port != 0; }
    QString host() const { return m_host; }
    int port() const { return m_port; }
    QString user() const { return m_user; }
    QString password() const { return m_password; }
    QString name() const { return m_name; }
    QSqlDatabase database() const { return QSqlDatabase::database(m_connection); }

    // Each returns false on failure, with the driver's message in lastError(); create(), use(),
    // drop() and exec() also name the failing statement in lastStatement().
    bool open();       // adds and opens the admin connection
    bool create();     // CREATE DATABASE, character set utf8
    bool use();        // makes the database the admin connection's default
    bool loadSchema(); // the server's MySQL schema, on the admin connection
    bool exec(const QString &text);
    // The first column of the first row, or null.
    QVariant value(const QString &text);
    // DROP DATABASE; then, apart, the admin connection's removal.
    bool drop();
    void removeConnection();

    QString lastStatement() const { return m_lastStatement; }
    QString lastError() const { return m_lastError; }

private:
    QString m_host, m_user, m_password, m_name, m_connection;
    int m_port = 0;
    bool m_created = false;
    QString m_lastStatement, m_lastError;
};
