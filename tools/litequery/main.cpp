// litequery: one read-only SELECT on the encrypted lite-mode database, for the search scripts.
//
// Standard input: one JSON object
//   {"file": "/path/.Zerix.db", "key": "...", "sql": "SELECT ... WHERE `userid` = :userid",
//    "params": {":userid": 5}}
// Every entry of "params" is bound to its placeholder in "sql" (never written into the statement).
// Standard output: the rows as a JSON array of objects, column name to value.
// Exit status: 0 done, 2 bad input, 3 the file cannot be opened, 4 the statement failed.
// The key never reaches the output or the error messages.

#include "schedule/sqlcipher/sqlcipherdriver.h"
#include "schedule/sqlstatement.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTextStream>

#include <cstdio>

namespace {

constexpr qint64 kMaxInput = 1024 * 1024;
constexpr char kConnection[] = "litequery";

int fail(int status, const QString &message)
{
    QTextStream(stderr) << "litequery: " << message << '\n';
    return status;
}

// One statement that reads: a second statement (after a ';') could write.
bool isSingleSelect(const QString &sql)
{
    QString s = sql.trimmed();
    if (s.endsWith(QLatin1Char(';')))
        s.chop(1);
    return s.startsWith(QLatin1String("select"), Qt::CaseInsensitive) && !s.contains(QLatin1Char(';'));
}

int run(const QJsonObject &request)
{
    const QString file = request.value(QStringLiteral("file")).toString();
    const QString key = request.value(QStringLiteral("key")).toString();
    const QString sql = request.value(QStringLiteral("sql")).toString();
    if (file.isEmpty() || key.isEmpty() || !isSingleSelect(sql))
        return fail(2, QStringLiteral("need file, key and one SELECT"));
    // The driver would make a new empty file.
    if (!QFileInfo(file).isFile())
        return fail(3, QStringLiteral("no such file: ") + file);

    registerSqlCipherDriver();
    QSqlDatabase db =
        QSqlDatabase::addDatabase(QLatin1String(SqlCipherDriver::kDriverName), QLatin1String(kConnection));
    db.setDatabaseName(file);
    db.setUserName(QStringLiteral("main"));
    db.setPassword(key);
    if (!db.open())
        return fail(3, db.lastError().text());
    QSqlQuery q(db);
    if (!SqlStatement(QStringLiteral("PRAGMA query_only = 1;")).exec(q))
        return fail(3, q.lastError().text());

    SqlStatement statement(sql);
    const QJsonObject params = request.value(QStringLiteral("params")).toObject();
    for (auto it = params.constBegin(); it != params.constEnd(); ++it)
        statement.bind(it.key(), it.value().toVariant());
    if (!statement.exec(q))
        return fail(4, q.lastError().text());

    QJsonArray rows;
    while (q.next()) {
        const QSqlRecord record = q.record();
        QJsonObject row;
        for (int i = 0; i < record.count(); ++i)
            row.insert(record.fieldName(i), QJsonValue::fromVariant(record.value(i)));
        rows.append(row);
    }
    QFile out;
    if (!out.open(stdout, QIODevice::WriteOnly))
        return fail(4, QStringLiteral("standard output closed"));
    out.write(QJsonDocument(rows).toJson(QJsonDocument::Compact));
    out.write("\n");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QFile in;
    if (!in.open(stdin, QIODevice::ReadOnly))
        return fail(2, QStringLiteral("no standard input"));
    QByteArray input;
    for (;;) {
        const QByteArray chunk = in.read(65536);
        if (chunk.isEmpty())
            break;
        input += chunk;
        if (input.size() > kMaxInput)
            return fail(2, QStringLiteral("input too long"));
    }
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(input, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return fail(2, QStringLiteral("input is not a JSON object"));
    const int status = run(doc.object());
    QSqlDatabase::removeDatabase(QLatin1String(kConnection));
    return status;
}
