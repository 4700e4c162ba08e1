#include "schedule/schema.h"

#include <QFile>
#include <QSqlQuery>

#include "schedule/sqlstatement.h"

// Resources of a static library are only linked in when registered explicitly.
static void initZerixResources()
{
    Q_INIT_RESOURCE(zerix);
}

namespace schema {
namespace {

constexpr int kLiteSchemaVersion = 1;

QString readResource(const QString &path)
{
    static const bool registered = (initZerixResources(), true);
    Q_UNUSED(registered)
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll());
}

bool isMysql(const QSqlDatabase &db)
{
    return db.driverName() == QLatin1String("QMYSQL");
}

} // namespace

QString mysqlScript()
{
    return readResource(QStringLiteral(":/etc/ttys/zerix.sql"));
}

QString sqliteScript()
{
    return readResource(QStringLiteral(":/etc/ttys/zerix_sqlite.sql"));
}

bool apply(QSqlDatabase db, const QString &script, QSqlError *error, int *affected)
{
    const QStringList parts = SqlStatement::splitScript(script);
    if (parts.isEmpty()) {
        if (error)
            *error = QSqlError(QStringLiteral("empty schema script"), QString(), QSqlError::UnknownError);
        return false;
    }
    QVector<SqlStatement> statements;
    statements.reserve(parts.size());
    for (const QString &p : parts)
        statements.append(SqlStatement(p));
    if (!isMysql(db))
        return SqlStatement::execAll(db, statements, affected, error);

    // MySQL commits every CREATE TABLE by itself, so a transaction would promise nothing here.
    int total = 0;
    QSqlQuery q(db);
    for (const SqlStatement &st : statements) {
        if (!st.exec(q)) {
            if (error)
                *error = q.lastError();
            if (affected)
                *affected = total;
            return false;
        }
        total += qMax(0, q.numRowsAffected());
    }
    if (affected)
        *affected = total;
    if (error)
        *error = QSqlError();
    return true;
}

bool upgradeMysql(QSqlDatabase db, QSqlError *error)
{
    QSqlQuery q(db);
    const QStringList parts = SqlStatement::splitScript(mysqlScript());
    for (const QString &p : parts) {
        QString head = p;
        while (head.startsWith(QLatin1String("--"))) {
            const int eol = head.indexOf(QLatin1Char('\n'));
            head = eol < 0 ? QString() : head.mid(eol + 1).trimmed();
        }
        if (!head.startsWith(QLatin1String("ALTER TABLE"), Qt::CaseInsensitive))
            continue;
        if (!SqlStatement(p).exec(q)) {
            if (error)
                *error = q.lastError();
            return false;
        }
    }
    if (error)
        *error = QSqlError();
    return true;
}

bool ensureLite(QSqlDatabase db, QSqlError *error)
{
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("PRAGMA user_version;")) || !q.next()) {
        if (error)
            *error = q.lastError();
        return false;
    }
    if (q.value(0).toInt() >= kLiteSchemaVersion)
        return true;
    q.finish();
    // The version mark is part of the batch, so a file is either complete or still unmarked.
    const QString script =
        sqliteScript() + QStringLiteral("\nPRAGMA user_version = %1;\n").arg(kLiteSchemaVersion);
    return apply(db, script, error);
}

} // namespace schema
