/*
 * Checks that a handler's database connection, killed by the server between two requests on one
 * kept-alive client connection, is replaced so the next request still answers, and that requests
 * which never ask for a database open no named Qt SQL connection. The handler answers /id with the
 * server-side id from SELECT CONNECTION_ID(), so comparing ids shows whether a connection was
 * reused or replaced. initTestCase builds the scratch schema and the main connection object that
 * each test hands to its HttpTestServer before start(); cleanupTestCase drops the schema.
 */
#include <QSqlQuery>
#include <QtTest>

#include "http/httprequest.h"
#include "http/httpresponse.h"
#include "schedule/sqlite.h"
#include "schedule/sqlstatement.h"
#include "tests/common/scratchdb.h"
#include "tests/http/httpclient.h"
#include "tests/http/httptestserver.h"

// Each handler thread owns a MySQL connection; the server ending it (its wait_timeout, a restart,
// an operator's KILL) must cost no request.
class TstHttpDatabase : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void lostConnectionReopened();
    void requestsWithoutDatabaseOpenNone();

private:
    ScratchDb m_db{QStringLiteral("httpdb"), QStringLiteral("admin")};
    std::unique_ptr<sqlite> m_main;
    // Only /id touches request.database(); every other path answers at once, which is what
    // requestsWithoutDatabaseOpenNone relies on to see no connection opened.
    FunctionHandler m_handler{[](HttpRequest &request, HttpResponse &response) {
        if (request.getPath() != "/id") {
            response.write("no database", true);
            return;
        }
        sqlite *db = request.database();
        QSqlQuery *q = db ? db->query() : nullptr;
        // No database, no query object, a failed statement or no row all end in 500 "failed", so
        // the status comparison in the test catches each of them.
        if (!q || !SqlStatement(QStringLiteral("SELECT CONNECTION_ID()")).exec(*q) || !q->next()) {
            response.setStatus(500);
            response.write("failed", true);
            return;
        }
        response.write(q->value(0).toByteArray(), true);
    }};
};

void TstHttpDatabase::initTestCase()
{
    if (!m_db.configured())
        QSKIP("no MariaDB (tests/services.sh)");
    QVERIFY2(m_db.open(), qPrintable(m_db.lastError()));
    QVERIFY2(m_db.create(), qPrintable(m_db.lastError()));
    m_main = std::make_unique<sqlite>(m_db.host(), m_db.port(), m_db.user(), m_db.password(), m_db.name(), 1,
                                      QStringLiteral("testmain"));
    QVERIFY(m_main->isOpen());
}

void TstHttpDatabase::cleanupTestCase()
{
    m_main.reset();
    if (m_db.configured()) {
        m_db.drop();
        m_db.removeConnection();
    }
}

void TstHttpDatabase::lostConnectionReopened()
{
    // listenNow is false because start() hands the database to the listener only when it creates
    // it, so the field must be set first.
    HttpTestServer server(&m_handler, {}, false);
    server.database = m_main.get();
    QVERIFY(server.start());
    QTcpSocket client; // one kept-alive connection, so one handler and its one database object
    QVERIFY(connectLoopback(&client, server.port));
    client.write("GET /id HTTP/1.1\r\n\r\n");
    const HttpReply first = readReply(&client);
    QCOMPARE(first.status, 200);
    const qint64 firstId = first.body.toLongLong();
    QVERIFY(firstId > 0);

    // The wait until PROCESSLIST no longer lists the id makes sure the next request meets a
    // connection that is already dead, not one still closing.
    QVERIFY2(m_db.exec(QStringLiteral("KILL %1").arg(firstId)), qPrintable(m_db.lastError()));
    QTRY_COMPARE_WITH_TIMEOUT(
        m_db.value(QStringLiteral("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = %1")
                       .arg(firstId))
            .toInt(),
        0, 10000);
    // ignoreMessage also makes the test fail if the warning never comes, so the reconnect must go
    // through this logged path.
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression("database connection \\d+ lost, opening a new one"));
    client.write("GET /id HTTP/1.1\r\n\r\n");
    const HttpReply second = readReply(&client);
    QCOMPARE(second.status, 200);
    const qint64 secondId = second.body.toLongLong();
    QVERIFY(secondId > 0);
    // A different id proves a fresh connection was opened rather than the dead handle reused.
    QVERIFY(secondId != firstId);

    // A third request must see the same id: a healthy connection is not replaced on every request.
    client.write("GET /id HTTP/1.1\r\n\r\n"); // a live connection is kept
    QCOMPARE(readReply(&client).body.toLongLong(), secondId);
}

void TstHttpDatabase::requestsWithoutDatabaseOpenNone()
{
    HttpTestServer server(&m_handler, {}, false);
    server.database = m_main.get();
    QVERIFY(server.start());
    // Names before and after the request are compared, so any connection opened for a path that
    // does not ask for one shows up as an extra name.
    const QStringList before = QSqlDatabase::connectionNames();
    QCOMPARE(fetch(server.port, "GET /page HTTP/1.1\r\n\r\n").body, QByteArray("no database"));
    QCOMPARE(QSqlDatabase::connectionNames(), before);
}

QTEST_GUILESS_MAIN(TstHttpDatabase)
#include "tst_httpdatabase.moc"
