#include "schedule/sqlcipher/sqlcipherdriver.h"

#include <sqlite3.h>

#include <QDateTime>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlField>
#include <QSqlIndex>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QSqlResult>
#include <QVector>

#include <mutex>

namespace {

constexpr int kDefaultBusyTimeoutMs = 5000;

QSqlError makeError(sqlite3 *db, const QString &what, QSqlError::ErrorType type, int rc)
{
    QString text = db ? QString::fromUtf8(sqlite3_errmsg(db)) : QString::fromUtf8(sqlite3_errstr(rc));
    if (rc == SQLITE_NOTADB)
        text = QStringLiteral("file is not a database or the key is wrong");
    return QSqlError(what, text, type, QString::number(rc));
}

QVariant::Type typeFromDecl(const char *decl)
{
    if (!decl)
        return QVariant::String;
    const QString t = QString::fromLatin1(decl).toLower();
    if (t.contains(QLatin1String("int")))
        return QVariant::LongLong;
    if (t.contains(QLatin1String("real")) || t.contains(QLatin1String("floa")) ||
        t.contains(QLatin1String("doub")))
        return QVariant::Double;
    if (t.contains(QLatin1String("blob")))
        return QVariant::ByteArray;
    return QVariant::String;
}

class SqlCipherResult : public QSqlResult {
public:
    explicit SqlCipherResult(const SqlCipherDriver *driver) : QSqlResult(driver), m_driver(driver) {}

protected:
    QVariant data(int field) override
    {
        if (at() < 0 || at() >= m_rows.size() || field < 0 || field >= m_columns.count())
            return {};
        return m_rows.at(at()).at(field);
    }
    bool isNull(int field) override { return data(field).isNull(); }

    bool reset(const QString &query) override
    {
        m_sql = query;
        return run({});
    }
    bool prepare(const QString &query) override
    {
        m_sql = query;
        clearResult();
        return m_driver->isOpen();
    }
    bool exec() override { return run(boundValues()); }

    bool fetch(int i) override
    {
        if (!isSelect() || i < 0 || i >= m_rows.size())
            return false;
        setAt(i);
        return true;
    }
    bool fetchFirst() override { return fetch(0); }
    bool fetchLast() override { return fetch(m_rows.size() - 1); }
    int size() override { return isSelect() ? m_rows.size() : -1; }
    int numRowsAffected() override { return m_changes; }
    QSqlRecord record() const override { return isActive() ? m_columns : QSqlRecord(); }
    QVariant lastInsertId() const override
    {
        if (!isActive() || !m_driver->connection())
            return {};
        const qint64 id = sqlite3_last_insert_rowid(m_driver->connection());
        return id ? QVariant(id) : QVariant();
    }
    QVariant handle() const override { return {}; }

private:
    void clearResult()
    {
        m_rows.clear();
        m_columns.clear();
        m_changes = 0;
        setAt(QSql::BeforeFirstRow);
        setSelect(false);
        setActive(false);
    }

    bool fail(const QString &what, int rc, QSqlError::ErrorType type = QSqlError::StatementError)
    {
        setLastError(makeError(m_driver->connection(), what, type, rc));
        return false;
    }

    bool bindParameter(sqlite3_stmt *st, int pos, const QVariant &v)
    {
        int rc = SQLITE_OK;
        if (v.isNull()) {
            rc = sqlite3_bind_null(st, pos);
        } else {
            switch (static_cast<int>(v.type())) {
            case QMetaType::Bool:
            case QMetaType::Int:
            case QMetaType::UInt:
            case QMetaType::LongLong:
            case QMetaType::Short:
            case QMetaType::UShort:
            case QMetaType::Char:
            case QMetaType::UChar:
            case QMetaType::Long:
                rc = sqlite3_bind_int64(st, pos, v.toLongLong());
                break;
            case QMetaType::Double:
            case QMetaType::Float:
                rc = sqlite3_bind_double(st, pos, v.toDouble());
                break;
            case QMetaType::QByteArray: {
                const QByteArray b = v.toByteArray();
                rc = sqlite3_bind_blob(st, pos, b.constData(), b.size(), SQLITE_TRANSIENT);
                break;
            }
            case QMetaType::QDateTime: {
                const QString s = v.toDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
                rc = sqlite3_bind_text16(st, pos, s.utf16(), s.size() * 2, SQLITE_TRANSIENT);
                break;
            }
            default: {
                // Text keeps its exact length, so embedded NUL characters survive.
                const QString s = v.toString();
                rc = sqlite3_bind_text16(st, pos, s.utf16(), s.size() * 2, SQLITE_TRANSIENT);
                break;
            }
            }
        }
        if (rc != SQLITE_OK)
            return fail(QStringLiteral("Unable to bind parameters"), rc);
        return true;
    }

    QVariant column(sqlite3_stmt *st, int i) const
    {
        switch (sqlite3_column_type(st, i)) {
        case SQLITE_INTEGER:
            return QVariant(static_cast<qlonglong>(sqlite3_column_int64(st, i)));
        case SQLITE_FLOAT:
            return QVariant(sqlite3_column_double(st, i));
        case SQLITE_BLOB:
            return QByteArray(static_cast<const char *>(sqlite3_column_blob(st, i)),
                              sqlite3_column_bytes(st, i));
        case SQLITE_NULL:
            return QVariant(typeFromDecl(sqlite3_column_decltype(st, i)));
        default: {
            const auto *text = static_cast<const QChar *>(sqlite3_column_text16(st, i));
            return QString(text, sqlite3_column_bytes16(st, i) / 2);
        }
        }
    }

    // Runs every statement of m_sql in turn. Statements before a failing one keep their effect, as
    // with a multi-statement text on a server; callers wanting all-or-nothing open a transaction.
    bool run(const QVector<QVariant> &values)
    {
        clearResult();
        sqlite3 *db = m_driver->connection();
        if (!db)
            return fail(QStringLiteral("Driver not open"), SQLITE_MISUSE, QSqlError::ConnectionError);

        const ushort *pos = m_sql.utf16();
        const ushort *const end = pos + m_sql.size();
        int nextValue = 0;
        while (pos < end) {
            sqlite3_stmt *st = nullptr;
            const void *tail = nullptr;
            const int bytes = static_cast<int>((end - pos) * 2);
            int rc = sqlite3_prepare16_v2(db, pos, bytes, &st, &tail);
            if (rc != SQLITE_OK) {
                sqlite3_finalize(st);
                return fail(QStringLiteral("Unable to execute statement"), rc);
            }
            pos = tail ? static_cast<const ushort *>(tail) : end;
            if (!st)
                continue; // only blanks or a comment were left

            const int params = sqlite3_bind_parameter_count(st);
            if (nextValue + params > values.size()) {
                sqlite3_finalize(st);
                setLastError(QSqlError(QStringLiteral("Parameter count mismatch"), QString(),
                                       QSqlError::StatementError));
                return false;
            }
            for (int p = 1; p <= params; ++p) {
                if (!bindParameter(st, p, values.at(nextValue++))) {
                    sqlite3_finalize(st);
                    return false;
                }
            }

            const int cols = sqlite3_column_count(st);
            const bool readOnly = sqlite3_stmt_readonly(st) != 0;
            QVector<QVector<QVariant>> rows;
            while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
                QVector<QVariant> row(cols);
                for (int c = 0; c < cols; ++c)
                    row[c] = column(st, c);
                rows.append(std::move(row));
            }
            if (rc != SQLITE_DONE) {
                fail(QStringLiteral("Unable to fetch row"), rc);
                sqlite3_finalize(st);
                return false;
            }
            if (cols > 0) {
                m_columns.clear();
                for (int c = 0; c < cols; ++c) {
                    const QString name = QString::fromUtf8(sqlite3_column_name(st, c));
                    m_columns.append(QSqlField(name, typeFromDecl(sqlite3_column_decltype(st, c)),
                                               QString::fromUtf8(sqlite3_column_table_name(st, c))));
                }
                m_rows = std::move(rows);
            } else if (!readOnly) {
                m_changes += sqlite3_changes(db);
            }
            sqlite3_finalize(st);
        }
        if (nextValue != values.size()) {
            setLastError(
                QSqlError(QStringLiteral("Parameter count mismatch"), QString(), QSqlError::StatementError));
            return false;
        }
        setSelect(!m_columns.isEmpty());
        setActive(true);
        return true;
    }

    const SqlCipherDriver *m_driver;
    QString m_sql;
    QSqlRecord m_columns;
    QVector<QVector<QVariant>> m_rows;
    int m_changes = 0;
};

} // namespace

void registerSqlCipherDriver()
{
    static std::once_flag once;
    std::call_once(once, [] {
        QSqlDatabase::registerSqlDriver(QLatin1String(SqlCipherDriver::kDriverName),
                                        new QSqlDriverCreator<SqlCipherDriver>());
    });
}

SqlCipherDriver::SqlCipherDriver(QObject *parent) : QSqlDriver(parent) {}

SqlCipherDriver::~SqlCipherDriver()
{
    closeHandle();
}

bool SqlCipherDriver::hasFeature(DriverFeature feature) const
{
    switch (feature) {
    case Transactions:
    case QuerySize:
    case BLOB:
    case Unicode:
    case PreparedQueries:
    case PositionalPlaceholders:
    case LastInsertId:
    case FinishQuery:
        return true;
    default:
        return false;
    }
}

bool SqlCipherDriver::open(const QString &fileName, const QString &, const QString &key, const QString &, int,
                           const QString &options)
{
    if (isOpen())
        close();
    if (key.isEmpty()) {
        setLastError(QSqlError(QStringLiteral("Error opening database"),
                               QStringLiteral("an encryption key is required"), QSqlError::ConnectionError));
        setOpenError(true);
        return false;
    }
    int busyTimeout = kDefaultBusyTimeoutMs;
    for (const QString &opt : options.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QString o = opt.trimmed();
        if (o.startsWith(QLatin1String("SQLITECIPHER_BUSY_TIMEOUT="))) {
            bool ok = false;
            const int v = o.mid(o.indexOf(QLatin1Char('=')) + 1).toInt(&ok);
            if (ok && v >= 0)
                busyTimeout = v;
        }
    }

    const QByteArray path = QFile::encodeName(fileName);
    int rc = sqlite3_open_v2(path.constData(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc == SQLITE_OK) {
        const QByteArray k = key.toUtf8();
        rc = sqlite3_key(m_db, k.constData(), k.size());
    }
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(m_db, busyTimeout);
        // The key is only checked when the first page is read: a wrong key or a plain file fails here,
        // before anything could be written.
        rc = sqlite3_exec(m_db, "SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr);
    }
    if (rc != SQLITE_OK) {
        setLastError(
            makeError(m_db, QStringLiteral("Error opening database"), QSqlError::ConnectionError, rc));
        closeHandle();
        setOpenError(true);
        return false;
    }
    setOpen(true);
    setOpenError(false);
    return true;
}

void SqlCipherDriver::closeHandle()
{
    if (m_db) {
        sqlite3_close_v2(m_db);
        m_db = nullptr;
    }
}

void SqlCipherDriver::close()
{
    if (!isOpen())
        return;
    closeHandle();
    setOpen(false);
    setOpenError(false);
}

QSqlResult *SqlCipherDriver::createResult() const
{
    return new SqlCipherResult(this);
}

bool SqlCipherDriver::execSimple(const char *sql, QSqlError::ErrorType type, const QString &what)
{
    if (!m_db)
        return false;
    const int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        setLastError(makeError(m_db, what, type, rc));
        return false;
    }
    return true;
}

// IMMEDIATE takes the write lock up front, so a writing transaction never has to upgrade a read
// lock while another connection holds one (which SQLite would answer with an instant "busy").
bool SqlCipherDriver::beginTransaction()
{
    return execSimple("BEGIN IMMEDIATE;", QSqlError::TransactionError,
                      QStringLiteral("Unable to begin transaction"));
}

bool SqlCipherDriver::commitTransaction()
{
    return execSimple("COMMIT;", QSqlError::TransactionError, QStringLiteral("Unable to commit transaction"));
}

bool SqlCipherDriver::rollbackTransaction()
{
    return execSimple("ROLLBACK;", QSqlError::TransactionError,
                      QStringLiteral("Unable to rollback transaction"));
}

QStringList SqlCipherDriver::tables(QSql::TableType type) const
{
    QStringList out;
    if (!isOpen())
        return out;
    QSqlQuery q(createResult());
    QStringList kinds;
    if (type & QSql::Tables)
        kinds << QStringLiteral("'table'");
    if (type & QSql::Views)
        kinds << QStringLiteral("'view'");
    if (!kinds.isEmpty() &&
        q.exec(
            QStringLiteral("SELECT name FROM sqlite_master WHERE type IN (%1) AND name NOT LIKE 'sqlite\\_%' "
                           "ESCAPE '\\' ORDER BY name;")
                .arg(kinds.join(QLatin1Char(','))))) {
        while (q.next())
            out << q.value(0).toString();
    }
    if (type & QSql::SystemTables)
        out << QStringLiteral("sqlite_master");
    return out;
}

QSqlRecord SqlCipherDriver::record(const QString &tableName) const
{
    QSqlRecord rec;
    if (!isOpen())
        return rec;
    QSqlQuery q(createResult());
    q.exec(QStringLiteral("PRAGMA table_info(%1);").arg(escapeIdentifier(tableName, TableName)));
    while (q.next()) {
        QSqlField f(q.value(1).toString(), typeFromDecl(q.value(2).toString().toLatin1().constData()),
                    tableName);
        f.setRequired(q.value(3).toInt() != 0);
        f.setDefaultValue(q.value(4));
        rec.append(f);
    }
    return rec;
}

QSqlIndex SqlCipherDriver::primaryIndex(const QString &tableName) const
{
    QSqlIndex index(tableName);
    const QSqlRecord rec = record(tableName);
    QSqlQuery q(createResult());
    q.exec(QStringLiteral("PRAGMA table_info(%1);").arg(escapeIdentifier(tableName, TableName)));
    while (q.next()) {
        if (q.value(5).toInt() > 0)
            index.append(rec.field(q.value(1).toString()));
    }
    return index;
}

QString SqlCipherDriver::escapeIdentifier(const QString &identifier, IdentifierType) const
{
    if (isIdentifierEscaped(identifier, TableName))
        return identifier;
    QString id = identifier;
    id.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + id + QLatin1Char('"');
}

QVariant SqlCipherDriver::handle() const
{
    return QVariant::fromValue(static_cast<void *>(m_db));
}
