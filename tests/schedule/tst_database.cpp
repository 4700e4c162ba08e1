/*
 * Tests the sqlite class, which opens either a MySQL server connection or an encrypted SQLite
 * file, applies the schema, runs SqlStatement templates with bound placeholders and manages named
 * connections. initTestCase moves into a temporary directory where the lite file is created and
 * sets up the scratch MySQL database when configured. init then records the global row, so make()
 * builds the right back end. The tests cover schema contents and reapplication, matching column
 * defaults in both scripts, CRUD, text that looks like SQL, all-or-nothing batches, the error
 * signal, close logging, moving a connection to a worker thread, reserving random connection
 * names, and back ends that can't be opened.
 */
#include <QtTest>

#include <QCryptographicHash>
#include <QPointer>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <memory>

#include "schedule/schema.h"
#include "schedule/sqlcipher/sqlcipherdriver.h"
#include "schedule/sqlite.h"
#include "schedule/sqlstatement.h"
#include "tests/common/scratchdb.h"

// Every test runs once per back end (global data rows "mysql" and "sqlite"); the MySQL row skips
// when tests/services.sh has not exported a server.
namespace {

// Nineteen table names, lowercase and sorted, since schemaTablesAndNodeRow lowers and sorts the
// driver's list before comparing; keep this list in that order.
const QStringList kTables = {"autowarning", "group_seed",   "rizhi",       "sbox_device_info", "sbox_group",
                             "sbox_node",   "sbox_users",   "sharefiles",  "swap_info",        "task",
                             "taskfile",    "taskgroup",    "taskpop",     "taskseed",         "userfile",
                             "warning",     "warningplant", "warregister", "xieyi_mod"};

// Collects log output (while installed) so tests can check what was, and was not, logged.
class LogCapture {
public:
    // Clearing the static store makes each capture start empty; only one capture can be active at
    // a time because the store is shared.
    LogCapture()
    {
        s_lines.clear();
        // The previous handler is kept so the destructor can put it back.
        m_previous = qInstallMessageHandler(&LogCapture::handler);
    }
    ~LogCapture() { qInstallMessageHandler(m_previous); }
    static QStringList lines() { return s_lines; }

private:
    // Records the text of every message type and does not forward it, so captured messages stay
    // out of the test log.
    static void handler(QtMsgType, const QMessageLogContext &, const QString &msg) { s_lines << msg; }
    static QStringList s_lines;
    QtMessageHandler m_previous = nullptr;
};
QStringList LogCapture::s_lines;

// SHA-1 of the whole file, or an empty array if it can't be opened; used to show that a failed
// open left the file's bytes unchanged.
QByteArray fileHash(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha1)
                                       : QByteArray();
}

// DbPtr deletes the sqlite object when it leaves scope; the tests rely on that deletion to
// unregister its connection.
struct Deleter {
    void operator()(sqlite *s) const { delete s; }
};
using DbPtr = std::unique_ptr<sqlite, Deleter>;

} // namespace

class TestDatabase : public QObject {
    Q_OBJECT
private slots:
    void initTestCase_data();
    void initTestCase();
    void cleanupTestCase();
    void init();

    void schemaTablesAndNodeRow();
    void schemaReapplyKeepsRows();
    void schemaTwinsAgree();
    void crudThroughStatements();
    void hostileTextsRoundTrip_data();
    void hostileTextsRoundTrip();
    void batchIsAllOrNothing();
    void failedExecSignalsError();
    void closeLogsQueryclearOnlyInSingleQueryMode_data();
    void closeLogsQueryclearOnlyInSingleQueryMode();
    void handlerObjectWorksOnWorkerThread();
    void randomNamesRedrawWhenTaken();
    void randomNamesUniqueAcrossThreads();
    void takenNameIsRefused();
    void unusableBackEndFailsCleanly();

private:
    // Chooses the back end from the global row of the running test.
    DbPtr make(const QString &name) { return make(name, isMysql()); }
    DbPtr make(const QString &name, bool mysql);
    bool isMysql() const;

    // Becomes the working directory, so the lite file is created inside it.
    QTemporaryDir m_dir;
    // Supplies the MySQL host, port, credentials and database name when the environment configures
    // them.
    ScratchDb m_scratch{QStringLiteral("speaker_db"), QStringLiteral("admin")};
    // Set only when the scratch server was configured and set up.
    bool m_mysqlAvailable = false;
    bool m_rowMysql = false; // the global data row of the running test
};

// Every test function runs once with each of these rows.
void TestDatabase::initTestCase_data()
{
    QTest::addColumn<bool>("mysql");
    QTest::newRow("mysql") << true;
    QTest::newRow("sqlite") << false;
}

bool TestDatabase::isMysql() const
{
    return m_rowMysql;
}

void TestDatabase::initTestCase()
{
    // Registered before any connection uses the SQLITECIPHER driver.
    registerSqlCipherDriver();
    QVERIFY(m_dir.isValid());
    // The lite file is always ".Zerix.db" in the working directory.
    QVERIFY(QDir::setCurrent(m_dir.path()));

    // Without a configured server, m_mysqlAvailable stays false and init skips every mysql row.
    if (!m_scratch.configured())
        return;

    // A configured server that can't be set up fails the whole test case instead of skipping.
    QVERIFY2(m_scratch.setUp(), qPrintable(m_scratch.lastError()));
    m_mysqlAvailable = true;
}

void TestDatabase::cleanupTestCase()
{
    m_scratch.tearDown();
    // Leaves m_dir before the temporary directory is removed along with the test object.
    QDir::setCurrent(QDir::tempPath());
}

// Runs before each test function in each global row.
void TestDatabase::init()
{
    QFETCH_GLOBAL(bool, mysql);
    m_rowMysql = mysql;
    if (mysql && !m_mysqlAvailable)
        QSKIP("no MariaDB: SPEAKER_TEST_MYSQL_* not set");
}

DbPtr TestDatabase::make(const QString &name, bool mysql)
{
    // The argument after the database name is 1 for the MySQL row and 0 for the lite row; the last
    // argument is the connection name.
    if (mysql)
        return DbPtr(new sqlite(m_scratch.host(), m_scratch.port(), m_scratch.user(), m_scratch.password(),
                                m_scratch.name(), 1, name));
    // Lite mode ignores every MySQL parameter.
    return DbPtr(new sqlite("db.invalid", 1, "nobody", "nothing", "nowhere", 0, name));
}

// Opening builds every table and seeds the sbox_node row with id 1, whose values are checked
// below.
void TestDatabase::schemaTablesAndNodeRow()
{
    DbPtr db = make("taskmain");
    QVERIFY2(db->isOpen(), qPrintable(db->lastError().text()));
    QStringList tables = db->database().tables();
    // Lowering and sorting keeps the comparison independent of the case and order the driver
    // reports names in.
    for (QString &t : tables)
        t = t.toLower();
    tables.sort();
    QCOMPARE(tables, kTables);

    db->createQueries();
    QSqlQuery &q = *db->query();
    QVERIFY(SqlStatement("SELECT * FROM  sbox_node WHERE ( `id` = '1' );").exec(q));
    QVERIFY(q.next());
    QCOMPARE(q.value("node_name").toString(), QString::fromUtf8("服务"));
    QCOMPARE(q.value("nodeuserid").toInt(), 1);
    QCOMPARE(q.value("detail").toString(), QString("none"));
    QCOMPARE(q.value("nodeip_userid").toString(), QString("1"));
    QCOMPARE(q.value("node_work").toInt(), 0);
    QCOMPARE(q.value("node_port6").toInt(), 6004);

    // Column defaults reach the rows the product inserts with few columns.
    QVERIFY(db->exec(
        SqlStatement("INSERT INTO `sbox_device_info` (`userid_seed`) VALUES ('@us');").bind("@us", "1abc")));
    QVERIFY(
        SqlStatement("SELECT * FROM sbox_device_info WHERE userid_seed = '@us'").bind("@us", "1abc").exec(q));
    QVERIFY(q.next());
    QCOMPARE(q.value("jwd").toString(), QString("116.40389220333873|39.91411461844903"));
    QCOMPARE(q.value("qianfeiinfo").toString(), QString::fromUtf8("正常使用"));
    QCOMPARE(q.value("node_id").toInt(), -1);
    // Either form is accepted, because the back ends may return the default time as a date-time or
    // as text.
    QVERIFY(q.value("changetime").toDateTime().isValid() || !q.value("changetime").toString().isEmpty());
    // Removes the row so that later tests on the same database don't find it.
    QVERIFY(
        db->exec(SqlStatement("DELETE FROM sbox_device_info WHERE userid_seed = '@us'").bind("@us", "1abc")));
}

// Applying the script again over a populated database must keep the changed nodeip and must not
// seed a second sbox_node row.
void TestDatabase::schemaReapplyKeepsRows()
{
    DbPtr db = make("reapply");
    db->createQueries();
    QVERIFY(db->exec(SqlStatement("UPDATE `sbox_node` SET `nodeip` = '@nodeip' WHERE (`id` = '1');")
                         .bind("@nodeip", "10.0.0.9")));
    QSqlError err;
    const QString script = isMysql() ? schema::mysqlScript() : schema::sqliteScript();
    QVERIFY2(schema::apply(db->database(), script, &err), qPrintable(err.text()));
    QSqlQuery &q = *db->query();
    QVERIFY(q.exec("SELECT nodeip FROM sbox_node WHERE id = 1") && q.next());
    QCOMPARE(q.value(0).toString(), QString("10.0.0.9"));
    QVERIFY(q.exec("SELECT count(*) FROM sbox_node") && q.next());
    QCOMPARE(q.value(0).toInt(), 1);
}

// The lite-mode schema must offer the same tables, columns and defaults as the MySQL script.
void TestDatabase::schemaTwinsAgree()
{
    // Only the mysql row can compare, since it needs both back ends at once.
    if (!isMysql())
        QSKIP("compares both back ends in the mysql row");
    DbPtr my = make("twin-mysql");
    // An in-memory encrypted database under its own connection name, removed at the end of the
    // test.
    QSqlDatabase lite = QSqlDatabase::addDatabase("SQLITECIPHER", "twin-lite");
    lite.setDatabaseName(":memory:");
    lite.setPassword("k");
    QVERIFY(lite.open());
    QSqlError err;
    QVERIFY2(schema::apply(lite, schema::sqliteScript(), &err), qPrintable(err.text()));

    auto normalise = [](const QVariant &v) -> QString {
        if (v.isNull())
            return "<none>";
        QString s = v.toString().trimmed().toLower();
        if (s == "current_timestamp()" || s == "current_timestamp" || s == "(datetime('now','localtime'))" ||
            s == "datetime('now','localtime')")
            return "<now>";
        return s;
    };
    QSqlQuery mq(my->database());
    for (const QString &table : kTables) {
        QVERIFY(mq.prepare("SELECT COLUMN_NAME, COLUMN_DEFAULT, IS_NULLABLE FROM information_schema.COLUMNS "
                           "WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? ORDER BY ORDINAL_POSITION"));
        mq.addBindValue(m_scratch.name());
        mq.addBindValue(table);
        QVERIFY(mq.exec());
        QStringList mysqlCols, liteCols;
        while (mq.next()) {
            // MariaDB reports a nullable column without default as default NULL.
            QString def = normalise(mq.value(1));
            if (def == "null" && mq.value(2).toString() == "YES")
                def = "<none>";
            mysqlCols << mq.value(0).toString() + "=" + def;
        }
        QSqlQuery lq(lite);
        QVERIFY(lq.exec("PRAGMA table_info(`" + table + "`)"));
        while (lq.next()) {
            QString def = normalise(lq.value(4));
            // A literal NULL default counts as no default, matching the MySQL side.
            if (def == "null")
                def = "<none>";
            liteCols << lq.value(1).toString() + "=" + def;
        }
        // Names and defaults are compared in order; nullability only feeds the normalising above
        // and isn't compared itself.
        QCOMPARE(liteCols, mysqlCols);
    }
    // The handle is closed and reset before removeDatabase so no copy still refers to the
    // connection.
    lite.close();
    lite = QSqlDatabase();
    QSqlDatabase::removeDatabase("twin-lite");
}

void TestDatabase::crudThroughStatements()
{
    DbPtr db = make("crud");
    db->createQueries();
    QSqlQuery &q = *db->query();

    const SqlStatement insert =
        SqlStatement("INSERT INTO `sbox_users` (`user_name`, `user_pass`, `user_level`) VALUES ('@username', "
                     "'@passwd', '@level');")
            .bind("@username", "crud-user")
            .bind("@passwd", "pw")
            .bind("@level", 100);
    QVERIFY2(insert.exec(q), qPrintable(q.lastError().text()));
    QCOMPARE(q.numRowsAffected(), 1);
    const int id = q.lastInsertId().toInt();
    QVERIFY(id > 0);

    // The unique key on user_name refuses a second account of the same name.
    QVERIFY(!insert.exec(q));

    QVERIFY(
        SqlStatement("SELECT * FROM  sbox_users where  user_name = '@username' and user_pass = '@passwd';")
            .bind("@username", "crud-user")
            .bind("@passwd", "pw")
            .exec(q));
    QVERIFY(q.next());
    QCOMPARE(q.value("id").toInt(), id);
    QCOMPARE(q.value("user_level").toInt(), 100);
    // token was not inserted, so its column default is read back.
    QCOMPARE(q.value("token").toString(), QString("none"));
    QVERIFY(!q.next());

    QVERIFY(SqlStatement("UPDATE `sbox_users` SET `token` = '@token' WHERE (`id` = '@userid');")
                .bind("@token", "t1")
                .bind("@userid", id)
                .exec(q));
    QCOMPARE(q.numRowsAffected(), 1);
    // bindIdList fills the placeholder with the ids as a comma list; id + 1000 matches no row, so
    // only one row changes.
    QVERIFY(SqlStatement("UPDATE `sbox_users` SET `token` = '@token' WHERE `id` IN (@ids);")
                .bind("@token", "t2")
                .bindIdList("@ids", {id, id + 1000})
                .exec(q));
    QCOMPARE(q.numRowsAffected(), 1);

    QVERIFY(SqlStatement("DELETE FROM `sbox_users` WHERE (`id` = '@userid');").bind("@userid", id).exec(q));
    QCOMPARE(q.numRowsAffected(), 1);
    // Here the placeholder is not quoted in the template, and the query must match nothing.
    QVERIFY(SqlStatement("SELECT * FROM sbox_users WHERE id = @userid").bind("@userid", id).exec(q));
    QVERIFY(!q.next());
}

// Quotes, backslashes, comment markers, a NUL, stacked statements and placeholder-like text must
// be stored and read back unchanged.
void TestDatabase::hostileTextsRoundTrip_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("single quote") << "O'Brien";
    QTest::newRow("double quote") << "say \"hi\"";
    QTest::newRow("backslashes") << "a\\b\\'c\\";
    QTest::newRow("comment marker") << "x' -- rest";
    // Passing length 12 keeps the embedded NUL: 6 + 1 + 5 characters.
    QTest::newRow("NUL byte") << QString::fromUtf16(u"before\0after", 12);
    QTest::newRow("multi-statement payload") << "x'); DELETE FROM rizhi; DROP TABLE sbox_users; -- ";
    QTest::newRow("backslash escape payload") << "\\'); DELETE FROM rizhi; #";
    // Text that looks like the statement's own placeholders must come back literally, not be
    // substituted.
    QTest::newRow("placeholder text") << "@userid @info '@kind'";
    QTest::newRow("chinese") << QString::fromUtf8("服务 正常使用");
}

void TestDatabase::hostileTextsRoundTrip()
{
    QFETCH(QString, text);
    DbPtr db = make("hostile");
    db->createQueries();
    QSqlQuery &q = *db->query();
    QVERIFY(q.exec("SELECT count(*) FROM rizhi") && q.next());
    const int before = q.value(0).toInt();

    // From the checks below, the arguments land in userid, level and kind, and the text in info.
    QVERIFY2(db->insertLog(42, 3, 7, text), qPrintable(db->lastError().text()));
    const qlonglong id = q.lastInsertId().toLongLong();
    QVERIFY(id > 0);

    // Read back through a bound statement and through plain text.
    QVERIFY(SqlStatement("SELECT * FROM rizhi WHERE id = '@id'").bind("@id", id).exec(q));
    QVERIFY(q.next());
    QCOMPARE(q.value("info").toString(), text);
    QCOMPARE(q.value("userid").toInt(), 42);
    QCOMPARE(q.value("level").toInt(), 3);
    QCOMPARE(q.value("kind").toInt(), 7);
    QVERIFY(q.exec(QStringLiteral("SELECT info FROM rizhi WHERE id = %1").arg(id)) && q.next());
    QCOMPARE(q.value(0).toString(), text);

    // Looked up by the text itself, too.
    QVERIFY(SqlStatement("SELECT count(*) FROM rizhi WHERE info = '@info'").bind("@info", text).exec(q));
    QVERIFY(q.next());
    // At least one, since earlier rows of this test may have stored the same text.
    QVERIFY(q.value(0).toInt() >= 1);

    QVERIFY(q.exec("SELECT count(*) FROM rizhi") && q.next());
    // Exactly one new row: none of the payloads ran as a statement.
    QCOMPARE(q.value(0).toInt(), before + 1);
    QVERIFY(q.exec("SELECT count(*) FROM sbox_users")); // the table is still there
}

// execAll runs the statements as one unit and reports the rows they changed, 3 here.
void TestDatabase::batchIsAllOrNothing()
{
    DbPtr db = make("batch");
    db->createQueries();
    QSqlQuery &q = *db->query();
    const QString ins = "INSERT INTO  `taskseed` (`taskid`, `devseedid`) VALUES ( '@taskid' , '@snid' ) ;";
    QVector<SqlStatement> batch;
    for (int sn : {11, 12, 13})
        batch << SqlStatement(ins).bind("@taskid", 900).bind("@snid", sn);
    int affected = -1;
    QSqlError err;
    QVERIFY2(SqlStatement::execAll(db->database(), batch, &affected, &err), qPrintable(err.text()));
    QCOMPARE(affected, 3);

    // One failing statement (user_name is NOT NULL) undoes the whole batch.
    QVector<SqlStatement> failing;
    failing << SqlStatement(ins).bind("@taskid", 901).bind("@snid", 1)
            << SqlStatement("INSERT INTO `sbox_users` (`user_name`, `user_pass`) VALUES (NULL, 'x');")
            << SqlStatement(ins).bind("@taskid", 901).bind("@snid", 2);
    QVERIFY(!SqlStatement::execAll(db->database(), failing, &affected, &err));
    // On failure, affected is 0 even though the first statement had run.
    QCOMPARE(affected, 0);
    QVERIFY(err.isValid());
    // Only the 900 group exists; the 901 row inserted before the failure was rolled back.
    QVERIFY(q.exec("SELECT taskid, count(*) FROM taskseed WHERE taskid IN (900, 901) GROUP BY taskid"));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toInt(), 900);
    QCOMPARE(q.value(1).toInt(), 3);
    QVERIFY(!q.next());

    // The connection is usable again afterwards.
    QVERIFY(db->exec(SqlStatement("DELETE FROM taskseed WHERE taskid = @t").bind("@t", 900)));
}

// A failed exec emits error exactly once, and a later success emits nothing.
void TestDatabase::failedExecSignalsError()
{
    DbPtr db = make("signal");
    db->createQueries();
    QSignalSpy spy(db.get(), &sqlite::error);
    QVERIFY(!db->exec(SqlStatement("SELECT * FROM no_such_table")));
    QCOMPARE(spy.count(), 1);
    // The error may be held by either the object or its query.
    QVERIFY(db->lastError().isValid() || db->query()->lastError().isValid());
    QVERIFY(db->exec(SqlStatement("SELECT 1")));
    QCOMPARE(spy.count(), 1);
}

void TestDatabase::closeLogsQueryclearOnlyInSingleQueryMode_data()
{
    QTest::addColumn<bool>("single");
    QTest::newRow("single query") << true;
    QTest::newRow("three queries") << false;
}

// close() must unregister the connection and log a line of digits followed by the quoted name. In
// single-query mode, "queryclear" must be logged before that line, and otherwise not at all.
void TestDatabase::closeLogsQueryclearOnlyInSingleQueryMode()
{
    QFETCH(bool, single);
    // Released from DbPtr because close() schedules deletion itself; the QPointer shows when that
    // has happened.
    QPointer<sqlite> db = make(sqlite::reserveConnectionName()).release();
    QVERIFY(db->isOpen());
    const QString name = db->connectionName();
    if (single)
        db->createSingleQuery();
    else
        db->createQueries();
    QCOMPARE(db->singleQueryMode(), single);
    QVERIFY(db->exec(SqlStatement("SELECT * FROM sbox_node")));

    QStringList lines;
    {
        LogCapture capture;
        db->close();
        lines = LogCapture::lines();
    }
    QVERIFY(!QSqlDatabase::contains(name));
    const int clearAt = lines.indexOf("queryclear");
    const int countAt =
        lines.indexOf(QRegularExpression("^\\d+ \"" + QRegularExpression::escape(name) + "\"$"));
    QVERIFY2(countAt >= 0, qPrintable(lines.join('|')));
    if (single)
        QVERIFY2(clearAt >= 0 && clearAt < countAt, qPrintable(lines.join('|')));
    else
        QCOMPARE(clearAt, -1);

    QVERIFY(db); // deletion waits for the event loop
    // Runs the pending deferred deletion without an event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!db);
}

// The HTTP handler's path: built here, single query, moved to the worker, used and closed there.
void TestDatabase::handlerObjectWorksOnWorkerThread()
{
    QThread worker;
    worker.start();
    QPointer<sqlite> db = make(sqlite::reserveConnectionName()).release();
    QVERIFY(db->isOpen());
    const QString name = db->connectionName();
    db->createSingleQuery();
    // After the move, the object's calls are made on the worker.
    db->moveConnectionToThread(&worker);

    bool logged = false, lookedUp = false;
    // BlockingQueuedConnection runs the lambda on the worker and waits for it, so both flags are
    // set when the call returns.
    QMetaObject::invokeMethod(
        db.data(),
        [&] {
            logged = db->insertLog(5, 1, 1, "from worker");
            // Looked up from the worker without opening, to show the connection is registered and
            // valid there.
            lookedUp = QSqlDatabase::database(name, false).isValid();
            db->close();
        },
        Qt::BlockingQueuedConnection);
    QVERIFY(logged);
    QVERIFY(lookedUp);
    // close() on the worker schedules deletion there; QTRY_VERIFY polls until the worker's loop
    // has run it.
    QTRY_VERIFY(!db); // deleted on the worker's event loop
    worker.quit();
    QVERIFY(worker.wait(10000));
    // Checked after the worker has stopped, so every pending deletion has run.
    QVERIFY(!QSqlDatabase::contains(name));
}

void TestDatabase::randomNamesRedrawWhenTaken()
{
    // The generator is injected: drawing 7 names the connection "7".
    DbPtr first = make(sqlite::reserveConnectionName([] { return 7u; }));
    QCOMPARE(first->connectionName(), QString("7"));
    QVERIFY(first->isOpen());

    // 7 is registered, 3 is reserved but not yet registered: both are drawn again.
    QVector<quint32> draws{3, 7, 7, 3, 0x80000005u};
    int next = 0;
    auto draw = [&] { return draws.at(next++); };
    // Worked through the draws: 3 is free and is returned and reserved. The next call draws 7
    // (registered), 7 again, then 3 (reserved), logging "reget Dbasename" each time, and finally
    // 0x80000005, which becomes 5.
    QCOMPARE(sqlite::reserveConnectionName(draw), QString("3"));
    LogCapture capture;
    const QString name = sqlite::reserveConnectionName(draw);
    QCOMPARE(name, QString("5")); // the top bit is dropped: names are non-negative
    QCOMPARE(LogCapture::lines().count("reget Dbasename"), 3);
    // A reserved name can still be used to open a connection.
    DbPtr third = make("3");
    DbPtr fifth = make(name);
    QVERIFY(third->isOpen() && fifth->isOpen());
}

void TestDatabase::randomNamesUniqueAcrossThreads()
{
    // A small range makes repeated draws certain; every handler still gets its own name.
    constexpr int kThreads = 4, kEach = 12;
    // Four threads each reserve 12 names from only 60 possible values, so draws clash within and
    // across threads.
    QVector<QStringList> names(kThreads);
    QVector<QThread *> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads << QThread::create([&names, t] {
            QRandomGenerator rng(quint32(t + 1));
            for (int i = 0; i < kEach; ++i)
                names[t] << sqlite::reserveConnectionName([&rng] { return rng.bounded(60u); });
        });
        threads.last()->start();
    }
    for (QThread *th : threads) {
        QVERIFY(th->wait(30000));
        delete th;
    }
    QSet<QString> all;
    for (const QStringList &l : names)
        for (const QString &n : l)
            all.insert(n);
    // All 48 names are distinct, so reservations are seen across threads.
    QCOMPARE(all.size(), kThreads * kEach);

    // Registering them all works and frees them again.
    std::vector<DbPtr> dbs;
    for (const QString &n : qAsConst(all))
        dbs.push_back(make(n));
    for (const DbPtr &d : dbs)
        QVERIFY(d->isOpen());
    // Destroying each object removes its connection from the registry.
    dbs.clear();
    for (const QString &n : qAsConst(all))
        QVERIFY(!QSqlDatabase::contains(n));
}

void TestDatabase::takenNameIsRefused()
{
    // This object registers the name first.
    DbPtr owner = make("Task_workque");
    owner->createQueries();
    QVERIFY(owner->isOpen());
    DbPtr second = make("Task_workque");
    // A second object under the same name fails to open and reports "already in use".
    QVERIFY(!second->isOpen());
    QVERIFY(second->lastError().text().contains("already in use"));
    second.reset(); // must not unregister the owner's connection
    QVERIFY(owner->exec(SqlStatement("SELECT * FROM sbox_node")));
}

// The mysql row points at a port with no listener; the lite row opens the existing file with the
// wrong key. Either way, opening fails and later calls fail without crashing.
void TestDatabase::unusableBackEndFailsCleanly()
{
    if (isMysql()) {
        // A port nobody listens on: take a free one and release it.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        const quint16 port = probe.serverPort();
        probe.close();
        DbPtr db(new sqlite("127.0.0.1", port, m_scratch.user(), m_scratch.password(), m_scratch.name(), 1,
                            "taskmain"));
        QVERIFY(!db->isOpen());
        QVERIFY(db->lastError().isValid());
        db->createQueries();
        // The failing insert emits error once.
        QSignalSpy spy(db.get(), &sqlite::error);
        QVERIFY(!db->insertLog(1, 1, 1, "x"));
        QCOMPARE(spy.count(), 1);
        return;
    }
    {
        DbPtr good = make("keyed"); // creates the file
        QVERIFY(good->isOpen());
    }
    const QByteArray before = fileHash(".Zerix.db");
    QVERIFY(!before.isEmpty());
    QStringList lines;
    {
        LogCapture capture;
        // The last argument is the key; an empty host and zero values select the lite file.
        DbPtr db(new sqlite("", 0, "", "", "", 0, "taskmain", nullptr, "wrong-key"));
        QVERIFY(!db->isOpen());
        db->createQueries();
        QVERIFY(!db->insertLog(1, 1, 1, "x"));
        lines = LogCapture::lines();
    }
    // The wrong key must be reported, and no logged line may contain "SQLITE 3".
    QVERIFY2(!lines.filter("key is wrong").isEmpty(), qPrintable(lines.join('|')));
    QCOMPARE(lines.filter("SQLITE 3").size(), 0);
    // The failed open must leave the file's bytes exactly as they were.
    QCOMPARE(fileHash(".Zerix.db"), before);
}

QTEST_GUILESS_MAIN(TestDatabase)
#include "tst_database.moc"
