/*
 * Starts the real server through TestServer with a written config and checks its log and its
 * database file after start-up. The lite case must come up on the encrypted SQLite back end and
 * leave a file without the plain SQLite header. The two unusable cases must still reach the ready
 * line while logging the failure. Each test keeps the same order: set values, writeConfig, start,
 * wait for the ready line, then read the output and stop.
 */
#include <QRegularExpression>
#include <QtTest>

#include <QCryptographicHash>
#include <QFile>
#include <QTcpServer>

#include "tests/common/testserver.h"

// The database steps of the real server's start-up.
namespace {

// Whether the server logged a line whose text (after time, level and category) is exactly text.
bool hasLine(const QString &out, const QString &text)
{
    // The text is escaped so its characters match literally, and MultilineOption anchors $ at each
    // line end: a line ending in ": true" matches hasLine(out, "true"), one ending in ": true!"
    // does not.
    return out.contains(QRegularExpression(QStringLiteral(": %1$").arg(QRegularExpression::escape(text)),
                                           QRegularExpression::MultilineOption));
}

} // namespace

class TestDbStartup : public QObject {
    Q_OBJECT
private slots:
    void liteModeWorksFromFirstStart();
    void unusableDatabaseStillServes_data();
    void unusableDatabaseStillServes();
};

void TestDbStartup::liteModeWorksFromFirstStart()
{
    TestServer server;
    server.set("dbk", 0);
    server.set("task_ip", "db.invalid"); // ignored in lite mode
    server.writeConfig();
    QVERIFY(server.start());
    QVERIFY2(server.waitForOutput("speakerd: ready"), qPrintable(server.output()));
    const QString out = server.output();
    QVERIFY(out.contains("init sqlite"));
    QVERIFY(out.contains("SQLITE 3"));
    // The same bare line reads false in both unusable cases below, so this checks that the
    // database came up usable.
    QVERIFY(hasLine(out, "true"));
    QVERIFY(out.contains("\"SQLITECIPHER\""));
    QVERIFY(out.contains("\"QMYSQL\""));
    server.stop();

    QFile f(server.filePath(".Zerix.db"));
    QVERIFY(f.open(QIODevice::ReadOnly));
    // A plain SQLite file begins with this 16-byte header, so its absence shows the file was
    // written encrypted.
    QVERIFY(!f.read(16).startsWith("SQLite format 3"));
}

void TestDbStartup::unusableDatabaseStillServes_data()
{
    QTest::addColumn<int>("dbk");
    QTest::newRow("mysql unreachable") << 1;
    QTest::newRow("lite file with another key") << 0;
}

void TestDbStartup::unusableDatabaseStillServes()
{
    QFETCH(int, dbk);
    TestServer server;
    QByteArray before;
    if (dbk == 0) {
        // A first run creates the file under the default key.
        server.writeConfig();
        QVERIFY(server.start());
        QVERIFY2(server.waitForOutput("speakerd: ready"), qPrintable(server.output()));
        server.stop();
        QFile f(server.filePath(".Zerix.db"));
        QVERIFY(f.open(QIODevice::ReadOnly));
        // Hashing the whole file lets the second run prove that a wrong key leaves it byte for
        // byte unchanged.
        before = QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha1);
        server.set("SqliteKey", "another-key");
    } else {
        // A free port that is released again: nothing listens there.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        const int port = probe.serverPort();
        probe.close();
        server.set("dbk", 1);
        server.set("task_ip", "127.0.0.1");
        server.set("sqltask_port", port);
    }
    // Called after the set calls so the second start reads the changed key or the dead MySQL
    // address.
    server.writeConfig();
    QVERIFY(server.start());
    QVERIFY2(server.waitForOutput("speakerd: ready"), qPrintable(server.output()));
    const QString out = server.output();
    QVERIFY2(hasLine(out, "false"), qPrintable(out));
    QVERIFY(!out.contains("SQLITE 3"));
    // A failed database must not stop the server.
    QVERIFY(server.isRunning());
    server.stop();
    if (dbk == 0) {
        QVERIFY(out.contains("key is wrong"));
        QFile f(server.filePath(".Zerix.db"));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha1), before);
    }
}

QTEST_GUILESS_MAIN(TestDbStartup)
#include "tst_dbstartup.moc"
