#pragma once

#include <QSqlDriver>
#include <QSqlError>

struct sqlite3;

// Registers SqlCipherDriver with QSqlDatabase under the name "SQLITECIPHER". Safe to call more
// than once and from any thread; call it before the first connection with that driver is added.
void registerSqlCipherDriver();

// A Qt SQL driver for SQLCipher-encrypted SQLite files. The connection password is the file key;
// an empty key is refused so a misconfiguration can never leave the file in the clear.
//
// Results are read to the end when a statement runs and kept in memory: this releases the file
// lock at once (other connections of the process share the file) and makes every fetch direction
// and size() available. A statement text may hold several statements; bound values are consumed
// in order across them, and the rows of the last statement that returns columns are the result.
//
// Connect option: SQLITECIPHER_BUSY_TIMEOUT=<ms> (default 5000), how long a statement waits for
// another connection's write lock before failing with "database is locked".
class SqlCipherDriver : public QSqlDriver {
    Q_OBJECT
public:
    static constexpr const char *kDriverName = "SQLITECIPHER";

    explicit SqlCipherDriver(QObject *parent = nullptr);
    ~SqlCipherDriver() override;

    bool hasFeature(DriverFeature feature) const override;
    bool open(const QString &fileName, const QString &user, const QString &key, const QString &host, int port,
              const QString &options) override;
    void close() override;
    QSqlResult *createResult() const override;

    bool beginTransaction() override;
    bool commitTransaction() override;
    bool rollbackTransaction() override;

    QStringList tables(QSql::TableType type) const override;
    QSqlRecord record(const QString &tableName) const override;
    QSqlIndex primaryIndex(const QString &tableName) const override;
    QString escapeIdentifier(const QString &identifier, IdentifierType type) const override;
    QVariant handle() const override;

    sqlite3 *connection() const { return m_db; }

private:
    bool execSimple(const char *sql, QSqlError::ErrorType type, const QString &what);
    void closeHandle();

    sqlite3 *m_db = nullptr;
};
