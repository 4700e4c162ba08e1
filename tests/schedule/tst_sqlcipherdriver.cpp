/*
 * Exercises the SQLITECIPHER Qt SQL driver on a file in a fresh temporary directory per test:
 * encryption on disk, key handling, value types, multi-statement batches, transactions, errors and
 * schema metadata. Every connection is made through open(), which records its name so cleanup()
 * can close and remove it. init() makes a new directory before each test and each data row, so
 * each one starts without t.db. The shell checks run only when both the sqlite3 and sqlcipher
 * programs are installed.
 */
#include <QtTest>

#include <QCryptographicHash>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlField>
#include <QSqlIndex>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "schedule/sqlcipher/sqlcipherdriver.h"

namespace {

// Quotes of both kinds check that the key reaches the driver intact; the shell check below must
// double the single quote to use it.
const QString kKey = QStringLiteral("k3y'with\"quotes");

QByteArray fileHash(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha1);
}

// Runs a command-line SQLite shell on file with script on stdin; returns stdout + stderr.
QString runShell(const QString &program, const QString &file, const QString &script)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, {file});
    p.write(script.toUtf8());
    // Closing stdin gives the shell end of input, so it runs the script and exits; the wait is
    // capped at 10 seconds.
    p.closeWriteChannel();
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAll());
}

} // namespace

class TestSqlCipherDriver : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void fileIsEncrypted();
    void wrongKeyLeavesFileUntouched();
    void emptyKeyRefused();
    void valuesRoundTrip_data();
    void valuesRoundTrip();
    void batchWithBoundValues();
    void transactions();
    void errorsAreReported_data();
    void errorsAreReported();
    void metadata();

private:
    QSqlDatabase open(const QString &name, const QString &key = kKey);
    QString path() const { return m_dir->filePath("t.db"); }

    QScopedPointer<QTemporaryDir> m_dir;
    QStringList m_names;
};

QSqlDatabase TestSqlCipherDriver::open(const QString &name, const QString &key)
{
    QSqlDatabase db = QSqlDatabase::addDatabase("SQLITECIPHER", name);
    // Recorded before opening, so cleanup removes the connection even when opening fails; each
    // test checks the outcome through isOpen().
    m_names << name;
    db.setDatabaseName(path());
    db.setPassword(key);
    db.open();
    return db;
}

void TestSqlCipherDriver::initTestCase()
{
    registerSqlCipherDriver();
    registerSqlCipherDriver(); // a second call is harmless
    QVERIFY(QSqlDatabase::drivers().contains("SQLITECIPHER"));
}

void TestSqlCipherDriver::init()
{
    // Resetting deletes the previous directory and its files.
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
}

void TestSqlCipherDriver::cleanup()
{
    for (const QString &n : qAsConst(m_names)) {
        // Passing false keeps database() from opening the connection again just to close it; the
        // test's own handles are gone by now, so removeDatabase can drop the name.
        QSqlDatabase::database(n, false).close();
        QSqlDatabase::removeDatabase(n);
    }
    m_names.clear();
}

void TestSqlCipherDriver::fileIsEncrypted()
{
    {
        QSqlDatabase db = open("enc");
        QVERIFY2(db.isOpen(), qPrintable(db.lastError().text()));
        QSqlQuery q(db);
        QVERIFY(q.exec("CREATE TABLE t (a text); INSERT INTO t VALUES ('secret-row');"));
        db.close();
    }
    QFile f(path());
    QVERIFY(f.open(QIODevice::ReadOnly));
    QVERIFY(!f.read(16).startsWith("SQLite format 3"));
    QVERIFY(!f.readAll().contains("secret-row"));

    const QString sqlite3 = QStandardPaths::findExecutable("sqlite3");
    const QString sqlcipher = QStandardPaths::findExecutable("sqlcipher");
    if (sqlite3.isEmpty() || sqlcipher.isEmpty())
        QSKIP("sqlite3 or sqlcipher shell not installed");
    // The stock shell cannot read the encrypted file.
    QVERIFY(runShell(sqlite3, path(), ".tables\n").contains("not a database"));
    QString escaped = kKey;
    // Doubling the single quote keeps the key whole inside the SQL literal, so sqlcipher with it
    // must return the row.
    escaped.replace("'", "''");
    const QString out = runShell(sqlcipher, path(), "PRAGMA key='" + escaped + "';\nSELECT a FROM t;\n");
    QVERIFY2(out.contains("secret-row"), qPrintable(out));
}

void TestSqlCipherDriver::wrongKeyLeavesFileUntouched()
{
    {
        QSqlDatabase db = open("right");
        QVERIFY(QSqlQuery(db).exec("CREATE TABLE t (a int); INSERT INTO t VALUES (1);"));
        db.close();
    }
    // Hashed before the wrong-key attempt, so any write by the failed open or the failed query
    // would change the hash.
    const QByteArray before = fileHash(path());
    QSqlDatabase wrong = open("wrong", "not-the-key");
    QVERIFY(!wrong.isOpen());
    QVERIFY(wrong.isOpenError());
    QVERIFY2(wrong.lastError().databaseText().contains("key"), qPrintable(wrong.lastError().text()));
    QSqlQuery q(wrong);
    QVERIFY(!q.exec("SELECT * FROM t"));
    QCOMPARE(fileHash(path()), before);
    // No journal file means the failed attempt started no write.
    QVERIFY(!QFile::exists(path() + "-journal"));

    // The right key must still open the file and read the row 1 afterwards.
    QSqlDatabase again = open("again");
    QVERIFY(again.isOpen());
    QSqlQuery q2(again);
    QVERIFY(q2.exec("SELECT a FROM t") && q2.next());
    QCOMPARE(q2.value(0).toInt(), 1);
}

void TestSqlCipherDriver::emptyKeyRefused()
{
    // An empty key is refused before anything is created, so no file exists afterwards.
    QSqlDatabase db = open("nokey", QString());
    QVERIFY(!db.isOpen());
    QVERIFY(!QFile::exists(path()));
}

void TestSqlCipherDriver::valuesRoundTrip_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::newRow("int64") << QVariant(Q_INT64_C(-9000000000123));
    QTest::newRow("double") << QVariant(2.5);
    // Eight UTF-16 units: a, NUL, b, single quote, c, double quote, d, backslash; the explicit
    // length keeps the NUL and everything after it.
    QTest::newRow("text with NUL and quotes") << QVariant(QString::fromUtf16(u"a\0b'c\"d\\", 8));
    QTest::newRow("unicode") << QVariant(QString::fromUtf8("正常使用 😀"));
    QTest::newRow("empty text") << QVariant(QString(""));
    QTest::newRow("blob") << QVariant(QByteArray("\x00\xff\x01", 3));
    // A null variant of string type, which must come back as SQL NULL.
    QTest::newRow("null") << QVariant(QVariant::String);
}

void TestSqlCipherDriver::valuesRoundTrip()
{
    QFETCH(QVariant, value);
    QSqlDatabase db = open("vals");
    QSqlQuery q(db);
    // The column has no declared type, so each value keeps its own storage class.
    QVERIFY(q.exec("CREATE TABLE v (x)"));
    QVERIFY(q.prepare("INSERT INTO v (x) VALUES (?)"));
    q.addBindValue(value);
    QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
    QVERIFY(q.exec("SELECT x FROM v") && q.next());
    QCOMPARE(q.isNull(0), value.isNull());
    if (!value.isNull()) {
        // Comparing both as text and as bytes covers the text and the blob rows.
        QCOMPARE(q.value(0).toString(), value.toString());
        QCOMPARE(q.value(0).toByteArray(), value.toByteArray());
    }
}

void TestSqlCipherDriver::batchWithBoundValues()
{
    QSqlDatabase db = open("batch");
    QSqlQuery q(db);
    QVERIFY(q.exec("CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, a text)"));
    // Bound values are consumed in order across the statements: x and y go to the two inserts, !
    // to the update.
    QVERIFY(q.prepare("INSERT INTO t (a) VALUES (?) ; INSERT INTO t (a) VALUES (?) ;\n"
                      "UPDATE t SET a = a || ? WHERE id = 1; SELECT a FROM t ORDER BY id;"));
    q.addBindValue("x");
    q.addBindValue("y");
    q.addBindValue("!");
    QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
    // Affected rows are summed over the batch, two inserts and one update make 3, while size() and
    // the cursor come from the final SELECT, whose two rows are "x!" and "y".
    QCOMPARE(q.numRowsAffected(), 3);
    QCOMPARE(q.size(), 2);
    QVERIFY(q.isSelect());
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toString(), QString("x!"));
    QVERIFY(q.last());
    QCOMPARE(q.value(0).toString(), QString("y"));

    // Values left over after the last statement are an error, not silently dropped.
    QVERIFY(q.prepare("SELECT ?"));
    q.addBindValue(1);
    q.addBindValue(2);
    QVERIFY(!q.exec());
    QVERIFY(q.lastError().text().contains("Parameter count mismatch"));
}

void TestSqlCipherDriver::transactions()
{
    QSqlDatabase db = open("tx");
    QSqlQuery q(db);
    QVERIFY(q.exec("CREATE TABLE t (a int)"));
    // The rolled-back 1 is discarded and the committed 2 kept, so the table holds only 2.
    QVERIFY(db.transaction());
    QVERIFY(q.exec("INSERT INTO t VALUES (1)"));
    QVERIFY(db.rollback());
    QVERIFY(db.transaction());
    QVERIFY(q.exec("INSERT INTO t VALUES (2)"));
    QVERIFY(db.commit());
    QVERIFY(q.exec("SELECT group_concat(a) FROM t") && q.next());
    QCOMPARE(q.value(0).toString(), QString("2"));

    // A second connection to the same file sees committed rows only.
    QSqlDatabase other = open("tx2");
    QSqlQuery q2(other);
    QVERIFY(db.transaction());
    QVERIFY(q.exec("INSERT INTO t VALUES (3)"));
    QVERIFY(q2.exec("SELECT count(*) FROM t") && q2.next());
    // The second connection sees one row while the insert of 3 is uncommitted, and two after the
    // commit.
    QCOMPARE(q2.value(0).toInt(), 1);
    QVERIFY(db.commit());
    QVERIFY(q2.exec("SELECT count(*) FROM t") && q2.next());
    QCOMPARE(q2.value(0).toInt(), 2);
}

void TestSqlCipherDriver::errorsAreReported_data()
{
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QString>("text");
    QTest::newRow("syntax") << "SELEC 1"
                            << "syntax error";
    QTest::newRow("missing table") << "SELECT * FROM nowhere"
                                   << "no such table";
    QTest::newRow("unique") << "INSERT INTO u VALUES (1)"
                            << "UNIQUE constraint failed";
    QTest::newRow("not null") << "INSERT INTO u VALUES (NULL)"
                              << "NOT NULL constraint failed";
    QTest::newRow("failing statement inside a batch") << "SELECT 1; SELECT * FROM nowhere; SELECT 2"
                                                      << "no such table";
}

void TestSqlCipherDriver::errorsAreReported()
{
    QFETCH(QString, sql);
    QFETCH(QString, text);
    QSqlDatabase db = open("err");
    QSqlQuery q(db);
    // Each data row gets a fresh file from init(), so the table is created anew and holds the
    // single row 1.
    QVERIFY(q.exec("CREATE TABLE u (a int NOT NULL UNIQUE); INSERT INTO u VALUES (1);"));
    QVERIFY(!q.exec(sql));
    QVERIFY2(q.lastError().databaseText().contains(text), qPrintable(q.lastError().text()));
    QCOMPARE(q.lastError().type(), QSqlError::StatementError);
    // The count stays 1, so no failing statement added a row, and the same connection still runs
    // queries.
    QVERIFY(q.exec("SELECT count(*) FROM u") && q.next()); // the connection stays usable
    QCOMPARE(q.value(0).toInt(), 1);
}

void TestSqlCipherDriver::metadata()
{
    QSqlDatabase db = open("meta");
    QSqlQuery q(db);
    QVERIFY(
        q.exec("CREATE TABLE \"odd\"\"name\" (id INTEGER PRIMARY KEY AUTOINCREMENT, a varchar(10) NOT NULL "
               "DEFAULT 'x')"));
    QVERIFY(q.exec("INSERT INTO \"odd\"\"name\" (a) VALUES ('p')"));
    QCOMPARE(q.lastInsertId().toLongLong(), 1LL);
    QCOMPARE(q.numRowsAffected(), 1);
    QVERIFY(db.tables().contains("odd\"name"));
    const QSqlRecord rec = db.record("odd\"name");
    QCOMPARE(rec.count(), 2);
    QCOMPARE(rec.fieldName(1), QString("a"));
    // The default comes back as written in the table definition, quotes included.
    QCOMPARE(rec.field(1).defaultValue().toString(), QString("'x'"));
    QCOMPARE(db.primaryIndex("odd\"name").fieldName(0), QString("id"));
}

QTEST_GUILESS_MAIN(TestSqlCipherDriver)
#include "tst_sqlcipherdriver.moc"
