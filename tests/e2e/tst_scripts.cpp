// The search scripts, the data relay and the demonstration pages of the real speakerd, in MySQL
// mode (MariaDB) and in lite mode: the shipped find.js, findsc.js and find.so find an account's
// files, devices and tasks by a name fragment and nothing for a wrong caller; the relay entry of
// a search is gone once fetched, and the relay's keys seen through a stand-in findsc.js beside a
// copy of the server; a script that overruns is cut off with what it printed and leaves no process
// behind; a missing script answers nothing; the pages escape what they reflect.

#include "schedule/sqlcipher/sqlcipherdriver.h"
#include "schedule/sqlite.h"
#include "tests/common/scratchdb.h"
#include "tests/common/testserver.h"
#include <QHostAddress> // before httpclient.h, which uses it

#include "tests/http/httpclient.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <algorithm>
#include <memory>

namespace {

// The fixture's two accounts. Only kOwner's rows should come back from a search. kOther also has a
// row whose file, device and task names all contain "bell", so a search that ignored the caller's
// id would show it.
const int kOwner = 501;
const int kOther = 502;
// Each token is stored as given in sbox_users. The searches send the owner's token with a space on
// each side and still expect success. The wrong-caller rows send a 39-character prefix and expect
// a refusal, so only the whole token matches.
const QByteArray kOwnerToken = "0123456789abcdef0123456789abcdef01234567";
const QByteArray kOtherToken = "89abcdef0123456789abcdef0123456789abcdef";
// Connection name used only in initTestCase to write the fixture into the lite server's file. It
// is removed again there.
const char kLiteConnection[] = "e2e-scripts-lite";
// The three search endpoints. They should answer alike, so the data functions give every path the
// basic rows and add the finer cases only for the first path.
const QString kPaths[] = {QStringLiteral("/user/fnkukei"), QStringLiteral("/user/fnckukei"),
                          QStringLiteral("/user/fnokukei")};

using Params = QList<QPair<QByteArray, QByteArray>>;

// Collects the "name" member of each object in a JSON array and sorts the result, so comparisons
// do not depend on row order. A value that is not an array gives an empty list.
QStringList names(const QJsonValue &list)
{
    QStringList out;
    for (const QJsonValue &v : list.toArray())
        out.append(v.toObject().value("name").toString());
    out.sort();
    return out;
}

// Counts the entries that contain text anywhere. It is used on Set-Cookie headers, so a cookie set
// twice counts 2, not 1.
int countWith(const QByteArrayList &list, const QByteArray &text)
{
    return int(
        std::count_if(list.cbegin(), list.cend(), [&](const QByteArray &b) { return b.contains(text); }));
}

// True only if the file opened and every byte was written. An existing file is truncated first.
bool writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

// Processes whose command line contains text (zombies have none and do not count).
QStringList processesWith(const QByteArray &text)
{
    QStringList found;
    // Walks the entries directly under /proc. Only all-digit names are processes, and the test's
    // own pid is left out.
    QDirIterator it(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        const QString dir = it.next();
        bool numeric = false;
        it.fileName().toInt(&numeric);
        if (!numeric || it.fileName().toInt() == QCoreApplication::applicationPid())
            continue;
        QFile f(dir + QStringLiteral("/cmdline"));
        // cmdline holds the arguments separated by NUL bytes, and contains() searches those raw
        // bytes. A process that exits before it is opened fails the open and is skipped.
        if (f.open(QIODevice::ReadOnly) && f.readAll().contains(text))
            found.append(it.fileName());
    }
    return found;
}

} // namespace

// Every test function runs once per global row, "mysql" then "lite". Each row is served by one
// long-lived speakerd started in initTestCase and shared by all functions.
class TstE2eScripts : public QObject {
    Q_OBJECT
private slots:
    void initTestCase_data();
    void initTestCase();
    void cleanupTestCase();
    void init();

    void searchFindsTheCallersRows_data();
    void searchFindsTheCallersRows();
    void wrongCallerFindsNothing_data();
    void wrongCallerFindsNothing();
    void relayEntryIsFetchedOnce();
    void relayKeysInTheRealServer();
    void overrunningScriptIsCutOff();
    void missingScriptAnswersNothing();
    void demonstrationPages_data();
    void demonstrationPages();
    void uploadedImageComesBack();
    void sessionRemembersItsStart();
    void staticDirectory();

private:
    // Set from the current global row in init, before each test function runs.
    bool mysql() const { return m_mysqlRow; }
    // Index 1 holds the MySQL-mode server and index 0 the lite one. init verifies that the pointer
    // for the current row is set before any test uses it.
    TestServer &srv() { return *m_srv[mysql() ? 1 : 0]; }
    // Tests whose behaviour does not depend on the database call this, so they run once, in the
    // lite row.
    void liteOnly()
    {
        if (mysql())
            QSKIP("the same in both modes; run in lite mode");
    }
    bool startServer(bool mysql);
    bool insertFixture(QSqlDatabase db);
    bool installShippedFindSo();
    HttpReply send(const QByteArray &method, const QByteArray &path, const QByteArray &body = QByteArray(),
                   const QByteArray &extraHeaders = QByteArray(), int timeoutMs = 40000);
    // A body that is not a JSON object parses to an empty object, so the field checks fail instead
    // of crashing.
    QJsonObject search(const QString &path, const Params &params)
    {
        return QJsonDocument::fromJson(send("POST", path.toLatin1(), formBody(params)).body).object();
    }

    ScratchDb m_scratch{QStringLiteral("speaker_e2escripts"), QStringLiteral("scripts-fixture")};
    // Set only after the scratch database was set up and filled. It gates the MySQL row, the
    // password check in the log, and dropping the database at the end.
    bool m_mysqlAvailable = false;
    bool m_mysqlRow = false;
    std::unique_ptr<TestServer> m_srv[2];
};

void TstE2eScripts::initTestCase_data()
{
    QTest::addColumn<bool>("mysql");
    QTest::newRow("mysql") << true;
    QTest::newRow("lite") << false;
}

// The server is stored in m_srv before it starts, so initTestCase can print its output even when
// start fails. Success needs three things: the ready line within 30 s, a log line naming the
// relay's port, and a web API that answers.
bool TstE2eScripts::startServer(bool asMysql)
{
    auto s = std::make_unique<TestServer>();
    s->set(QStringLiteral("dbk"), 0);
    if (asMysql)
        m_scratch.configure(*s);
    s->writeConfig();
    TestServer *raw = s.get();
    m_srv[asMysql ? 1 : 0] = std::move(s);
    if (!raw->start() || !raw->waitForOutput(QStringLiteral("speakerd: ready"), 30000))
        return false;
    // For example, a relay on port 9000 must have logged "RDDATAPORT Blind Well 9000".
    if (!raw->output().contains(QStringLiteral("RDDATAPORT Blind Well %1").arg(raw->port("RDDATAPORT"))))
        return false;
    return raw->waitForWebApi();
}

// Two accounts with a file, a device and a task whose names hold "bell", and a few others. File
// and device names are stored Base64-encoded, as the web API stores them.
bool TstE2eScripts::insertFixture(QSqlDatabase db)
{
    // One query is reused for every insert. run prepares it, binds the values in order, and logs
    // the statement and error of a failed execution.
    QSqlQuery q(db);
    auto run = [&](const QString &sql, const QVariantList &values) {
        if (!q.prepare(sql))
            return false;
        for (const QVariant &v : values)
            q.addBindValue(v);
        if (!q.exec()) {
            qWarning() << sql << q.lastError().text();
            return false;
        }
        return true;
    };
    // Encodes the C string's bytes. The umlaut name is UTF-8, so it is stored as the Base64 of its
    // UTF-8 bytes.
    auto b64 = [](const char *text) { return QString::fromLatin1(QByteArray(text).toBase64()); };
    // Both accounts go in first. The && chain stops at the first failed insert, so later rows are
    // not attempted.
    bool ok = run("INSERT INTO `sbox_users` (`id`, `user_name`, `user_pass`, `token`) VALUES (?, ?, 'x', ?)",
                  {kOwner, "owner", QString::fromLatin1(kOwnerToken)}) &&
              run("INSERT INTO `sbox_users` (`id`, `user_name`, `user_pass`, `token`) VALUES (?, ?, 'x', ?)",
                  {kOther, "other", QString::fromLatin1(kOtherToken)});
    // Of the owner's three rows, only the first has "bell" in all three names. The last row
    // belongs to kOther and matches "bell" everywhere.
    const struct {
        int user;
        const char *file;
        const char *device;
        const char *task;
    } rows[] = {{kOwner, "Bell song.mp3", "Hall bell", "Morning bell"},
                {kOwner, "Quiet.mp3", "Gate", "Evening 100%"},
                {kOwner, "Glocke l\xc3\xa4utet.mp3", "Yard", "Noon"},
                {kOther, "Other bell.mp3", "Other bell", "Other bell"}};
    // n runs from 1 to 4 and makes each row distinct. For n = 2 the url is "mp3/501/f2.mp3", the
    // device_seed is 32 'c' characters, userid_seed is "501s2" and start_time is 7200.
    int n = 0;
    for (const auto &r : rows) {
        ++n;
        ok = ok &&
             run("INSERT INTO `userfile` (`userid`, `filename`, `url`, `crl`) VALUES (?, ?, ?, 'c')",
                 {r.user, b64(r.file), QStringLiteral("mp3/%1/f%2.mp3").arg(r.user).arg(n)}) &&
             run("INSERT INTO `sbox_device_info` (`user_id`, `device_name`, `device_seed`, `userid_seed`) "
                 "VALUES (?, ?, ?, ?)",
                 {r.user, b64(r.device), QString(32, QLatin1Char('a' + n)),
                  QStringLiteral("%1s%2").arg(r.user).arg(n)}) &&
             run("INSERT INTO `task` (`userid`, `start_time`, `task_name`) VALUES (?, ?, ?)",
                 {r.user, 3600 * n, QString::fromUtf8(r.task)});
    }
    return ok;
}

// Called from init before every test, so a test that rewrote or deleted find.so leaves the next
// one the built file. The old file is removed first because QFile::copy does not overwrite an
// existing target.
bool TstE2eScripts::installShippedFindSo()
{
    const QString target = srv().filePath(QStringLiteral("find.so"));
    QFile::remove(target);
    return QFile::copy(QStringLiteral(SPEAKER_BINARY_DIR "/app/find.so"), target);
}

void TstE2eScripts::initTestCase()
{
    QVERIFY2(QFileInfo::exists(QStringLiteral(SPEAKER_BINARY_DIR "/app/node_modules/mysql2/package.json")),
             "npm modules missing: run scripts/deps.sh");
    if (m_scratch.configured()) {
        QVERIFY2(m_scratch.setUp(), qPrintable(m_scratch.lastError()));
        QVERIFY(insertFixture(m_scratch.database()));
        m_mysqlAvailable = true;
        QVERIFY2(startServer(true), qPrintable(m_srv[1]->output()));
    }
    // The lite server is always started. The MySQL one starts only when the scratch database is
    // configured.
    QVERIFY2(startServer(false), qPrintable(m_srv[0]->output()));
    {
        // The server made the lite file at start; the fixture goes in beside it.
        registerSqlCipherDriver();
        // Opens the file the lite server created, through the SqlCipher driver with the server's
        // user name and default key, while the server is running.
        QSqlDatabase lite =
            QSqlDatabase::addDatabase(QLatin1String(SqlCipherDriver::kDriverName), kLiteConnection);
        lite.setDatabaseName(m_srv[0]->filePath(QLatin1String(sqlite::kLiteFile)));
        lite.setUserName(QStringLiteral("main"));
        lite.setPassword(QLatin1String(sqlite::kDefaultLiteKey));
        QVERIFY2(lite.open(), qPrintable(lite.lastError().text()));
        QVERIFY(insertFixture(lite));
        lite.close();
    }
    // Called after the block so the QSqlDatabase handle has been destroyed. removeDatabase must
    // not run while a handle to the connection still exists.
    QSqlDatabase::removeDatabase(kLiteConnection);
}

// The logs are checked before each server is reset, so the output is still there to read.
void TstE2eScripts::cleanupTestCase()
{
    for (auto &s : m_srv) {
        if (s) {
            // Neither the callers' tokens nor the database secrets reach the log.
            const QString log = s->output();
            QVERIFY(!log.contains(QString::fromLatin1(kOwnerToken)));
            QVERIFY(!log.contains(QLatin1String(sqlite::kDefaultLiteKey)));
            if (m_mysqlAvailable)
                QVERIFY(!log.contains(m_scratch.password()));
        }
        s.reset();
    }
    if (m_mysqlAvailable)
        m_scratch.drop();
    m_scratch.removeConnection();
}

// Records the row for mysql() and srv(). It skips the MySQL row when no database was set up, and
// reinstalls the shipped find.so.
void TstE2eScripts::init()
{
    QFETCH_GLOBAL(bool, mysql);
    m_mysqlRow = mysql;
    if (mysql && !m_mysqlAvailable)
        QSKIP("no MariaDB: SPEAKER_TEST_MYSQL_* not set");
    QVERIFY(m_srv[mysql ? 1 : 0]);
    QVERIFY(installShippedFindSo());
}

HttpReply TstE2eScripts::send(const QByteArray &method, const QByteArray &path, const QByteArray &body,
                              const QByteArray &extraHeaders, int timeoutMs)
{
    return sendRequest(srv().port(QStringLiteral("listener/port")), method, path, body, extraHeaders,
                       timeoutMs);
}

// The expected lists are written in sorted order because names() sorts what the server returns.
void TstE2eScripts::searchFindsTheCallersRows_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("fragment");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("devices");
    QTest::addColumn<QStringList>("tasks");
    const QString utf8File = QStringLiteral("Glocke l\u00e4utet.mp3");
    for (const QString &path : kPaths) {
        const QByteArray p = path.toLatin1();
        // Mixed case still finds the owner's bell rows. kOther's "Other bell" rows must stay out.
        QTest::newRow(p + " bell, any case") << path << QByteArray("BeLL") << QStringList{"Bell song.mp3"}
                                             << QStringList{"Hall bell"} << QStringList{"Morning bell"};
        // The raw UTF-8 bytes of the fragment match the filename even though it is stored in
        // Base64. No device or task name contains them.
        QTest::newRow(p + " utf-8") << path << QByteArray("l\xc3\xa4ut") << QStringList{utf8File}
                                    << QStringList() << QStringList();
        // The three scripts share the search itself: the finer cases once.
        if (path != kPaths[0])
            continue;
        // An empty fragment returns all three of the owner's rows of each kind and none of
        // kOther's.
        QTest::newRow(p + " everything")
            << path << QByteArray() << QStringList{"Bell song.mp3", utf8File, "Quiet.mp3"}
            << QStringList{"Gate", "Hall bell", "Yard"}
            << QStringList{"Evening 100%", "Morning bell", "Noon"};
        // Wildcards of LIKE are plain characters in a fragment.
        QTest::newRow(p + " percent")
            << path << QByteArray("%") << QStringList() << QStringList() << QStringList{"Evening 100%"};
        // No fixture name contains an underscore. If it acted as a LIKE wildcard it would match
        // every row, so an empty result shows it is taken literally.
        QTest::newRow(p + " underscore")
            << path << QByteArray("_") << QStringList() << QStringList() << QStringList();
        // Quotes in the fragment are matched as text, so this always-true condition finds no rows.
        QTest::newRow(p + " quote") << path << QByteArray("' OR '1'='1") << QStringList() << QStringList()
                                    << QStringList();
    }
}

void TstE2eScripts::searchFindsTheCallersRows()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, fragment);
    QFETCH(QStringList, files);
    QFETCH(QStringList, devices);
    QFETCH(QStringList, tasks);
    const QJsonObject r = search(
        path, {{"id", QByteArray::number(kOwner)}, {"token", " " + kOwnerToken + " "}, {"name", fragment}});
    QVERIFY2(r.value("res").toBool(), QJsonDocument(r).toJson().constData());
    QCOMPARE(r.value("userid").toInt(), kOwner);
    QCOMPARE(r.value("info").toString(), QStringLiteral("SUC"));
    QCOMPARE(names(r.value("files")), files);
    QCOMPARE(names(r.value("devices")), devices);
    QCOMPARE(names(r.value("tasks")), tasks);
    // The reply must carry no sqlme member.
    QVERIFY(!r.contains("sqlme"));
    if (!devices.isEmpty())
        QCOMPARE(r.value("devices").toArray().first().toObject().value("sn").toString().size(), 32);
}

void TstE2eScripts::wrongCallerFindsNothing_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("id");
    QTest::addColumn<QByteArray>("token");
    QTest::addColumn<QJsonObject>("reply");
    const QJsonObject wrongToken{{"res", false}, {"code", -2}, {"info", "_FALSE6"}};
    for (const QString &path : kPaths) {
        const QByteArray p = path.toLatin1();
        const QByteArray owner = QByteArray::number(kOwner);
        QTest::newRow(p + " wrong token") << path << owner << QByteArray(40, '0') << wrongToken;
        if (path != kPaths[0])
            continue;
        QTest::newRow(p + " another account's token") << path << owner << kOtherToken << wrongToken;
        // A 39-character prefix of the right token is refused.
        QTest::newRow(p + " token cut short") << path << owner << kOwnerToken.left(39) << wrongToken;
        QTest::newRow(p + " unknown id") << path << QByteArray("999") << kOwnerToken
                                         << QJsonObject{{"res", false}, {"code", -1}, {"info", "_FALSE5"}};
        // With no token at all the expected reply has no "code" member.
        QTest::newRow(p + " no token")
            << path << owner << QByteArray() << QJsonObject{{"res", false}, {"info", "Parer"}};
    }
}

void TstE2eScripts::wrongCallerFindsNothing()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, id);
    QFETCH(QByteArray, token);
    QFETCH(QJsonObject, reply);
    Params params{{"id", id}, {"name", "bell"}};
    // The token parameter is left out entirely rather than sent empty, which gives the "no token"
    // row its own reply.
    if (!token.isEmpty())
        params.append({"token", token});
    // Whole objects are compared, so any extra member in the reply fails the row.
    QCOMPARE(search(path, params), reply);
}

// The script fetches the request's parameters from the relay; the entry is gone afterwards.
void TstE2eScripts::relayEntryIsFetchedOnce()
{
    const QJsonObject r =
        search(QStringLiteral("/user/fnckukei"),
               {{"id", QByteArray::number(kOwner)}, {"token", kOwnerToken}, {"name", "bell"}});
    QCOMPARE(names(r.value("files")), QStringList{"Bell song.mp3"});
    // After the search, keys 0 to 3 each give an empty reply and a closed connection. The entry
    // the script fetched is gone and no other entry was left behind.
    for (int key = 0; key < 4; ++key) {
        QTcpSocket socket;
        QVERIFY(connectLoopback(&socket, srv().port(QStringLiteral("RDDATAPORT"))));
        socket.write(QByteArray::number(key) + '\n');
        bool closed = false;
        QCOMPARE(readUntilClosed(&socket, 5000, &closed), QByteArray());
        QVERIFY(closed);
    }
}

// The relay inside the real server, seen through a findsc.js that only reports its key and leaves
// the fetch to the test: a key gives its data once, and entries parked after a fetch take the
// smallest free keys without overwriting one another.
void TstE2eScripts::relayKeysInTheRealServer()
{
    liteOnly();
    QTemporaryDir programDir;
    // The copied binary runs from a temporary directory with the findsc.js written next to it.
    // That script echoes the relay key, port and name it was given on stdin.
    const QString binary = programDir.filePath(QStringLiteral("speakerd"));
    QVERIFY(QFile::copy(QStringLiteral(SPEAKER_BINARY_DIR "/app/speakerd"), binary));
    QVERIFY(writeFile(
        programDir.filePath(QStringLiteral("findsc.js")),
        "let s = '';\n"
        "process.stdin.on('data', (d) => { s += d; });\n"
        "process.stdin.on('end', () => {\n"
        "    const o = JSON.parse(s);\n"
        "    process.stdout.write(JSON.stringify({ key: o.__key, port: o.__port, name: o.name }));\n"
        "});\n"));
    TestServer server(binary);
    server.writeConfig();
    QVERIFY(server.start());
    QVERIFY2(server.waitForOutput(QStringLiteral("speakerd: ready"), 30000), qPrintable(server.output()));
    const quint16 http = server.port(QStringLiteral("listener/port"));
    const quint16 relayPort = server.port(QStringLiteral("RDDATAPORT"));
    // Retries for up to 20 s until the web API answers "dbtest", so the first park does not race
    // the server's start.
    QVERIFY(QTest::qWaitFor([&] { return sendRequest(http, "POST", "/user/test", "a=b").body == "dbtest"; },
                            20000));

    // Gives the key only when the script saw the relay's own port and the name sent. Anything else
    // gives -1, which shows up in the comparisons.
    auto park = [&](const QByteArray &name) {
        const QJsonObject o =
            QJsonDocument::fromJson(sendRequest(http, "POST", "/user/fnckukei", "name=" + name).body)
                .object();
        return o.value("port").toInt() == relayPort && o.value("name").toString() == QLatin1String(name)
                   ? o.value("key").toInt(-1)
                   : -1;
    };
    // Sends the request as is and returns everything up to the close. "not connected" tells a
    // failed connect apart from an empty reply.
    auto take = [&](const QByteArray &request) {
        QTcpSocket socket;
        if (!connectLoopback(&socket, relayPort))
            return QByteArray("not connected");
        socket.write(request);
        return readUntilClosed(&socket, 5000);
    };
    auto parkedName = [&](int key) {
        return QJsonDocument::fromJson(take(QByteArray::number(key) + '\n'))
            .object()
            .value("name")
            .toString();
    };
    // The trace: a gets 0 and b gets 1. Fetching 0 frees it, so a second fetch of 0 is empty. c
    // takes the smallest free key, 0. d gets 2 because b still holds 1. Each entry then comes back
    // once.
    QCOMPARE(park("a"), 0);
    QCOMPARE(park("b"), 1);
    QCOMPARE(parkedName(0), QStringLiteral("a"));
    QCOMPARE(take("0\n"), QByteArray());
    QCOMPARE(park("c"), 0);
    QCOMPARE(park("d"), 2);
    QCOMPARE(parkedName(1), QStringLiteral("b"));
    QCOMPARE(parkedName(0), QStringLiteral("c"));
    QCOMPARE(parkedName(2), QStringLiteral("d"));
    // A request that is not a number reads as key 0.
    QCOMPARE(park("e"), 0);
    // "first" has no digits and no newline, and it still reads key 0 and returns e.
    QCOMPARE(QJsonDocument::fromJson(take("first")).object().value("name").toString(), QStringLiteral("e"));
}

// A script that would run for 40 s: the reply comes after about 30 s with what it printed so far,
// and neither the script nor what it started is left running.
void TstE2eScripts::overrunningScriptIsCutOff()
{
    liteOnly();
    const QByteArray marker = "40.4242";
    // find.so is filled with JavaScript that prints "partial" at once, starts a sleep whose
    // argument is the marker, and would print " late" only after 40 s. The marker makes the sleep
    // easy to find in /proc by its command line.
    QVERIFY(writeFile(srv().filePath(QStringLiteral("find.so")),
                      "process.stdout.write('partial');\n"
                      "require('child_process').spawn('sleep', ['" +
                          marker +
                          "'], {stdio: 'ignore'});\n"
                          "setTimeout(() => process.stdout.write(' late'), 40000);\n"));
    QElapsedTimer clock;
    clock.start();
    // The client waits up to 60 s, longer than the server's cut-off, so the reply's timing is the
    // server's own.
    const HttpReply r = send("POST", "/user/fnokukei", "id=1", QByteArray(), 60000);
    const qint64 took = clock.elapsed();
    QVERIFY(r.complete);
    QCOMPARE(r.body, QByteArray("partial"));
    // About 30 s with some slack. Under 29 s would mean the script was not allowed to run its
    // time; 38 s or more would mean the cut-off is late.
    QVERIFY2(took >= 29000 && took < 38000, qPrintable(QString::number(took)));
    // Checks both that the detached sleep is gone and that no process still has the script's path
    // on its command line.
    QTRY_VERIFY_WITH_TIMEOUT(processesWith(marker).isEmpty(), 5000);
    QVERIFY(processesWith(srv().filePath(QStringLiteral("find.so")).toLocal8Bit()).isEmpty());
}

void TstE2eScripts::missingScriptAnswersNothing()
{
    liteOnly();
    // init reinstalls find.so before the next test, so deleting it here affects only this test.
    QVERIFY(QFile::remove(srv().filePath(QStringLiteral("find.so"))));
    const HttpReply r = send("POST", "/user/fnokukei", "id=1&name=x");
    QVERIFY(r.complete);
    QCOMPARE(r.status, 200);
    QCOMPARE(r.body, QByteArray());
}

void TstE2eScripts::demonstrationPages_data()
{
    QTest::addColumn<QByteArray>("request"); // method and path
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArrayList>("fragments");
    QTest::addColumn<QByteArrayList>("absent");
    // A header, a query value, a cookie and a Basic user name all carry markup. Each should come
    // back only in escaped form, and the encoded credentials must not be echoed.
    const QByteArray evil = "X-Evil: <script>alert(1)</script>\r\n";
    const QByteArray escaped = "&lt;script&gt;alert(1)&lt;/script&gt;";
    const QByteArray basic =
        "Authorization: Basic " + QByteArray("<script>bob:pa55-w0rd").toBase64() + "\r\n";
    QTest::newRow("dump") << QByteArray("POST /dump?q=%3Cscript%3Ealert(1)%3C%2Fscript%3E")
                          << evil + "Cookie: c=<i>\r\n" + basic << QByteArray("<script>body</script>") << 200
                          << QByteArrayList{"<b>Request:</b>",       "<p><b>Headers:</b>",
                                            "<p><b>Parameters:</b>", "<p><b>Cookies:</b>",
                                            "<p><b>Body:</b><br>",   "Method: POST",
                                            "Path: /dump",           "x-evil=" + escaped,
                                            "q=" + escaped,          "c=&lt;i&gt;",
                                            "&lt;script&gt;body"}
                          << QByteArrayList{"<script>", "<i>",
                                            QByteArray("<script>bob:pa55-w0rd").toBase64()};
    // German in Accept-Language picks the German text. No template directive such as {loop or
    // {header may be left in the output.
    QTest::newRow("template") << QByteArray("GET /template/%3Cx%3E")
                              << evil + "Accept-Language: de-DE,de;q=0.9\r\n"
                              << QByteArray() << 200
                              << QByteArrayList{"Pfad der Anfrage: /template/&lt;x&gt;",
                                                "<td>x-evil</td><td>" + escaped}
                              << QByteArrayList{"<script>", "{loop", "{header"};
    // A language with no translation falls back to English.
    QTest::newRow("template in English")
        << QByteArray("GET /template") << QByteArray("Accept-Language: fr\r\n") << QByteArray() << 200
        << QByteArrayList{"Request path: /template"} << QByteArrayList{};
    QTest::newRow("form") << QByteArray("GET /form") << QByteArray() << QByteArray() << 200
                          << QByteArrayList{"name=\"action\" value=\"show\"", "name=\"name\"",
                                            "name=\"city\""}
                          << QByteArrayList{};
    // Double quotes and apostrophes are escaped too, as &quot; and &#39;.
    QTest::newRow("form shown") << QByteArray("POST /form") << QByteArray()
                                << formBody({{"action", "show"},
                                             {"name", "<script>alert(1)</script>"},
                                             {"city", "\"<b>'"}})
                                << 200 << QByteArrayList{"Name = " + escaped, "City = &quot;&lt;b&gt;&#39;"}
                                << QByteArrayList{"<script>", "<b>"};
    QTest::newRow("file form") << QByteArray("GET /file") << QByteArray() << QByteArray() << 200
                               << QByteArrayList{"Upload a JPEG image file", "type=\"file\" name=\"file1\"",
                                                 "enctype=\"multipart/form-data\""}
                               << QByteArrayList{};
    // A plain form post with no multipart file gives "upload failed".
    QTest::newRow("file without upload")
        << QByteArray("POST /file") << QByteArray() << QByteArray("action=show") << 200
        << QByteArrayList{"upload failed"} << QByteArrayList{};
    QTest::newRow("login without credentials")
        << QByteArray("GET /login") << QByteArray() << QByteArray() << 401
        << QByteArrayList{"User is not logged in"} << QByteArrayList{};
    // Only the escaped user name appears. The password is in neither the page nor the log.
    QTest::newRow("login") << QByteArray("GET /login") << basic << QByteArray() << 200
                           << QByteArrayList{"You logged in as name=&lt;script&gt;bob with password="}
                           << QByteArrayList{"<script>", "pa55-w0rd"};
}

void TstE2eScripts::demonstrationPages()
{
    liteOnly();
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, headers);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QByteArrayList, fragments);
    QFETCH(QByteArrayList, absent);
    // The method and path are split at the first space: "GET /template/%3Cx%3E" gives "GET" and
    // "/template/%3Cx%3E".
    const int space = request.indexOf(' ');
    const HttpReply r = send(request.left(space), request.mid(space + 1), body, headers);
    QVERIFY(r.complete);
    QCOMPARE(r.status, status);
    // Every demonstration page, including the 401 one, declares HTML in UTF-8.
    QCOMPARE(r.header("content-type"), QByteArray("text/html; charset=UTF-8"));
    for (const QByteArray &f : fragments)
        QVERIFY2(r.body.contains(f), (f + "\nnot in\n" + r.body).constData());
    for (const QByteArray &f : absent)
        QVERIFY2(!r.body.contains(f), (f + "\nfound in\n" + r.body).constData());

    const QByteArray tag = QTest::currentDataTag();
    if (tag == "dump") {
        // The dump page sets each of its two cookies exactly once.
        QCOMPARE(countWith(r.setCookies, "firstCookie=hello"), 1);
        QCOMPARE(countWith(r.setCookies, "secondCookie=world"), 1);
    } else if (tag == "login without credentials") {
        QCOMPARE(r.header("www-authenticate"),
                 QByteArray("Basic realm=Please login with any name and password"));
    } else if (tag == "login") {
        // The log names the user and nothing else of the credentials.
        QVERIFY(srv().waitForOutput(QStringLiteral("Authorization request from \"<script>bob\"")));
        QVERIFY(!srv().output().contains(QStringLiteral("pa55-w0rd")));
    }
}

void TstE2eScripts::uploadedImageComesBack()
{
    liteOnly();
    // The image is 4 opening bytes, 100000 bytes of char(i * 7) and 2 closing bytes: 100006 bytes
    // in all. It is large enough to cross many reads.
    QByteArray image("\xff\xd8\xff\xe0", 4);
    for (int i = 0; i < 100000; ++i)
        image += char(i * 7);
    image += QByteArray("\xff\xd9", 2);
    const QByteArray boundary = "----speakerdTestBoundary";
    QByteArray body;
    // A multipart body with the action field, then the file part whose filename holds markup, then
    // the closing boundary with its trailing "--".
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"action\"\r\n\r\nshow\r\n";
    body += "--" + boundary +
            "\r\nContent-Disposition: form-data; name=\"file1\"; filename=\"<x>.jpg\"\r\n"
            "Content-Type: image/jpeg\r\n\r\n" +
            image + "\r\n";
    body += "--" + boundary + "--\r\n";
    const HttpReply r =
        send("POST", "/file", body, "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n");
    QVERIFY(r.complete);
    QCOMPARE(r.status, 200);
    // The upload comes back as the response body with image/jpeg and nosniff, and it is compared
    // byte for byte.
    QCOMPARE(r.header("content-type"), QByteArray("image/jpeg"));
    QCOMPARE(r.header("x-content-type-options"), QByteArray("nosniff"));
    QVERIFY(r.body == image);
}

void TstE2eScripts::sessionRemembersItsStart()
{
    liteOnly();
    const HttpReply first = send("GET", "/session");
    QCOMPARE(first.body, QByteArray("<html><body>New session started. Reload this page now.</body></html>"));
    QCOMPARE(countWith(first.setCookies, "sessionid="), 1);
    QByteArray cookie;
    for (const QByteArray &c : first.setCookies) {
        // Keeps only "sessionid=value", dropping the cookie's attributes after the first ';' so it
        // can be sent back in a Cookie header.
        if (c.startsWith("sessionid="))
            cookie = c.split(';').first();
    }
    const HttpReply again = send("GET", "/session", QByteArray(), "Cookie: " + cookie + "\r\n");
    QVERIFY2(again.body.startsWith("<html><body>Your session started "), again.body.constData());
    QVERIFY(again.body.endsWith("</body></html>"));
    // Another browser starts its own.
    QVERIFY(send("GET", "/session").body.contains("New session started"));
}

void TstE2eScripts::staticDirectory()
{
    liteOnly();
    const QString dir = srv().filePath(QStringLiteral("etc/docroot/static/"));
    // Passes whether the directory was removed or never existed, so the request below has to
    // create it.
    QVERIFY(QDir(dir).removeRecursively() || !QFileInfo::exists(dir));
    const HttpReply r = send("POST", "/user/fucktext", "a=b");
    QCOMPARE(r.header("content-type"), QByteArray("application/json"));
    const QJsonObject o = QJsonDocument::fromJson(r.body).object();
    // canonicalFilePath is empty for a path that does not exist, so two missing directories would
    // compare equal. The isDir check after this rules that out.
    QCOMPARE(QFileInfo(o.value("dirpath").toString()).canonicalFilePath(),
             QFileInfo(dir).canonicalFilePath());
    QVERIFY(QFileInfo(dir).isDir());
    // The "dir" member reports the system's temporary directory.
    QCOMPARE(o.value("dir").toString(), QDir::tempPath());
}

QTEST_MAIN(TstE2eScripts)
#include "tst_scripts.moc"
