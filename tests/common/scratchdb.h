#pragma once

#include <QSqlDatabase>
#include <QString>
#include <QVariant>

class TestServer;

// A throw-away MySQL database for one suite, on the server named by SPEAKER_TEST_MYSQL_{HOST,PORT,
// USER,PASSWORD} (see tests/services.sh). The database is "<prefix>_<pid>_<random>"; every
// statement runs on one named admin connection to the server.
class ScratchDb {
public:
    ScratchDb(const QString &prefix, const QString &connection);

    // False when the environment names no server.
    bool configured() const { return !m_host.isEmpty() && m_port != 0; }
    QString host() const { return m_host; }
    int port() const { return m_port; }
    QString user() const { return m_user; }
    QString password() const { return m_password; }
    QString name() const { return m_name; }
    // Points a speakerd's configuration at this database: MySQL (dbk 1), server, account, name.
    void configure(TestServer &server) const;
    QSqlDatabase database() const { return QSqlDatabase::database(m_connection); }

    // Each returns false on failure, with the driver's message in lastError(); create(), use(),
    // drop() and exec() also name the failing statement in lastStatement().
    bool open();       // adds and opens the admin connection
    bool create();     // CREATE DATABASE, character set utf8
    bool use();        // makes the database the admin connection's default
    bool loadSchema(); // the server's MySQL schema, on the admin connection
    bool loadSchema(const QSqlDatabase &db);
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
    QString m_lastStatement, m_lastError;
};
