/*
 * Runs the scratch database's life cycle on one named Qt SQL connection. setUp() opens the
 * connection, creates the uniquely named database, makes it the default and loads the schema.
 * tearDown() drops the database only if setUp got as far as creating it, then removes the
 * connection. exec() is the common path for statements and records the failing text and the
 * driver's error. configure() copies the same server, account and name into a TestServer's
 * settings.
 */
#include "tests/common/scratchdb.h"

#include "schedule/schema.h"
#include "tests/common/testserver.h"

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QSqlError>
#include <QSqlQuery>

ScratchDb::ScratchDb(const QString &prefix, const QString &connection)
    : m_host(qEnvironmentVariable("SPEAKER_TEST_MYSQL_HOST")),
      m_user(qEnvironmentVariable("SPEAKER_TEST_MYSQL_USER")),
      m_password(qEnvironmentVariable("SPEAKER_TEST_MYSQL_PASSWORD")),
      m_name(QStringLiteral("%1_%2_%3")
                 .arg(prefix)
                 .arg(QCoreApplication::applicationPid())
                 .arg(QRandomGenerator::global()->bounded(1000000))),
      m_connection(connection), m_port(qEnvironmentVariableIntValue("SPEAKER_TEST_MYSQL_PORT"))
{
}

bool ScratchDb::setUp()
{
    if (!open() || !create())
        return false;
    // Set straight after CREATE, so tearDown still drops the database when use() or the schema
    // fails.
    m_created = true;
    return use() && loadSchema();
}

bool ScratchDb::tearDown()
{
    // Returns true when nothing was created; the connection is removed either way.
    const bool dropped = !m_created || drop();
    m_created = false;
    removeConnection();
    return dropped;
}

bool ScratchDb::clearTaskTables()
{
    for (const char *table : {"task", "taskpop", "taskseed", "taskfile", "userfile", "sbox_device_info"}) {
        if (!exec(QStringLiteral("DELETE FROM `%1`").arg(QLatin1String(table))))
            return false;
    }
    return true;
}

void ScratchDb::configure(TestServer &server) const
{
    server.set(QStringLiteral("dbk"), 1);
    server.set(QStringLiteral("task_ip"), m_host);
    server.set(QStringLiteral("sqltask_port"), m_port);
    server.set(QStringLiteral("task_username"), m_user);
    server.set(QStringLiteral("task_passwd"), m_password);
    server.set(QStringLiteral("basename"), m_name);
}

bool ScratchDb::open()
{
    QSqlDatabase db = QSqlDatabase::addDatabase("QMYSQL", m_connection);
    db.setHostName(m_host);
    db.setPort(m_port);
    db.setUserName(m_user);
    db.setPassword(m_password);
    if (db.open())
        return true;
    m_lastError = db.lastError().text();
    return false;
}

bool ScratchDb::create()
{
    return exec("CREATE DATABASE `" + m_name + "` CHARACTER SET utf8");
}

bool ScratchDb::use()
{
    return exec("USE `" + m_name + "`");
}

bool ScratchDb::loadSchema()
{
    QSqlError err;
    if (schema::apply(database(), schema::mysqlScript(), &err))
        return true;
    m_lastError = err.text();
    return false;
}

bool ScratchDb::exec(const QString &text)
{
    QSqlQuery q(database());
    if (q.exec(text))
        return true;
    // Only a failed statement is recorded; a later success leaves the old failure in place.
    m_lastStatement = text;
    m_lastError = q.lastError().text();
    return false;
}

QVariant ScratchDb::value(const QString &text)
{
    QSqlQuery q(database());
    // A failed query and an empty result both give a null QVariant.
    return q.exec(text) && q.next() ? q.value(0) : QVariant();
}

bool ScratchDb::drop()
{
    return exec("DROP DATABASE `" + m_name + "`");
}

void ScratchDb::removeConnection()
{
    QSqlDatabase::removeDatabase(m_connection);
}
