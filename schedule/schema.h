#pragma once

#include <QSqlDatabase>
#include <QSqlError>
#include <QString>

// The database schema shipped with the server: the MySQL script at ":/etc/ttys/zerix.sql" and
// its SQLite twin for the encrypted lite-mode file. Both create only missing tables and add node
// row 1 only when absent, so applying them again keeps every row.
namespace schema {

QString mysqlScript();
QString sqliteScript();

// Runs every statement of script on db, in order; on SQLite inside one transaction. Stops at the
// first failing statement and reports it through *error. *affected sums the rows changed.
bool apply(QSqlDatabase db, const QString &script, QSqlError *error = nullptr, int *affected = nullptr);

// Brings tables made by earlier versions of the MySQL script up to date: runs the script's ALTER
// TABLE statements (each leaves an up-to-date table as it is). Tables stay as they are otherwise.
bool upgradeMysql(QSqlDatabase db, QSqlError *error = nullptr);

// Gives a lite-mode file its tables the first time it is opened (marked by SQLite's user_version).
bool ensureLite(QSqlDatabase db, QSqlError *error = nullptr);

} // namespace schema
