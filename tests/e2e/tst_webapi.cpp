// The web API of the real speakerd, in MySQL mode (MariaDB) and in lite mode, through a plain
// HTTP client: routing and method rules, uniapp bodies, accounts and tokens, the device
// endpoints' tables of answers, device commands reaching simulated devices, hostile texts, and
// many clients listing devices while a crowd of devices comes and goes.

#include "device/wireprotocol.h"
#include "tests/common/scratchdb.h"
#include "tests/common/serverkey.h"
#include "tests/common/testserver.h"
#include <QHostAddress> // before httpclient.h, which uses it

#include "tests/http/httpclient.h"
#include "tools/devsim/simdevice.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QUrl>
#include <QtTest>

#include <memory>

namespace {

using Params = QList<QPair<QByteArray, QByteArray>>;

// Turns a reply body into a JSON object. A body that is not a JSON object, such as "dbtest" or an
// empty body, gives an empty object, so a comparison against an expected object fails instead of
// crashing.
QJsonObject json(const HttpReply &r)
{
    return QJsonDocument::fromJson(r.body).object();
}

// Compact JSON text of an object, used only to build readable failure messages.
QString text(const QJsonObject &o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

} // namespace

// Every test function runs once for each global row, "mysql" and "lite". Both servers are started
// once in initTestCase and kept for the whole run, so accounts, tokens and devices from earlier
// tests stay on the server that later tests see.
class TstE2eWebApi : public QObject {
    Q_OBJECT
private slots:
    void initTestCase_data();
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void routingAndMethodRules_data();
    void routingAndMethodRules();
    void uniappBodies();
    void accountsAndTokens();
    void tokenSurvivesRestartOnlyWhenNewest();
    void schemaAndLegacySummaries();
    void deviceAnswers_data();
    void deviceAnswers();
    void deviceListsAndCommandsReachDevices();
    void hostileTexts_data();
    void hostileTexts();
    void manyClientsListWhileDevicesChurn();

private:
    // The global row now running, as init() stored it. srv(), httpPort(), caller() and the
    // expected answers all follow it.
    bool mysql() const { return m_mysqlRow; }
    // Slot 1 holds the MySQL server and slot 0 the lite one, the same indexing that startServer
    // and init use.
    TestServer &srv() { return *m_srv[mysql() ? 1 : 0]; }
    quint16 httpPort() { return srv().port(QStringLiteral("listener/port")); }
    bool startServer(bool mysql);
    HttpReply send(const QByteArray &method, const QByteArray &path, const QByteArray &body = QByteArray(),
                   const QByteArray &extraHeaders = QByteArray());
    // Sends the params as a form body and reads the reply as JSON; a non-JSON reply comes back as
    // an empty object.
    QJsonObject post(const QByteArray &path, const Params &params)
    {
        return json(send("POST", path, formBody(params)));
    }
    // A new account through the API; its id and token.
    int account(const QByteArray &name, const QByteArray &password, QByteArray *token);
    // The shared "caller"/"pw" account of the current mode; its id and token.
    int caller(QByteArray *token);
    // A simulated device on the current server's device port, with a "feed" serial. m_devices owns
    // it and cleanup() deletes it; with start false it stays offline.
    SimDevice *device(quint32 index, bool start = true);

    // configured() decides whether the MySQL row runs at all; setUp() and drop() bracket the whole
    // run.
    ScratchDb m_scratch{QStringLiteral("speaker_e2eweb"), QStringLiteral("fixture")};
    bool m_mysqlAvailable = false;
    bool m_mysqlRow = false;
    // The MySQL slot stays null when no database is configured, and init() then skips those rows.
    std::unique_ptr<TestServer> m_srv[2];
    QList<SimDevice *> m_devices;
    // One (id, token) per mode, created on first use. cleanupTestCase also checks that none of
    // these tokens appears in a server log.
    QMap<bool, QPair<int, QByteArray>> m_callers;
    // Counter that keeps account names and device serials distinct across tests and rows on the
    // same server, e.g. "acct0" for the MySQL run and "acct1" for the lite run.
    int m_names = 0;
};

// The "mysql" row is added first, so each test runs against the MySQL server before the lite one.
void TstE2eWebApi::initTestCase_data()
{
    QTest::addColumn<bool>("mysql");
    QTest::newRow("mysql") << true;
    QTest::newRow("lite") << false;
}

// Builds the config with fixed keys and dbk 0, and adds the database settings only for MySQL. If
// start or "ready" fails, the server is dropped before it is stored, so the slot stays empty and
// the caller's failure message is empty. A server whose web API never answers is still stored, so
// its output can be printed.
bool TstE2eWebApi::startServer(bool asMysql)
{
    auto s = std::make_unique<TestServer>();
    s->announceMediaOnLoopback();
    testkeys::useFixedKeys(*s);
    s->set(QStringLiteral("dbk"), 0);
    if (asMysql)
        m_scratch.configure(*s);
    s->writeConfig();
    if (!s->start() || !s->waitForOutput(QStringLiteral("speakerd: ready"), 30000))
        return false;
    // The listener is up once it answers.
    const bool up = s->waitForWebApi();
    m_srv[asMysql ? 1 : 0] = std::move(s);
    return up;
}

// MySQL is optional and lite is not. A scratch database that is configured but fails setUp stops
// the whole test case before the lite server starts. m_mysqlAvailable is set before the start so
// that cleanupTestCase drops the database even when the server does not come up.
void TstE2eWebApi::initTestCase()
{
    if (m_scratch.configured()) {
        QVERIFY2(m_scratch.setUp(), qPrintable(m_scratch.lastError()));
        m_mysqlAvailable = true;
        QVERIFY2(startServer(true), qPrintable(m_srv[1] ? m_srv[1]->output() : QString()));
    }
    QVERIFY2(startServer(false), qPrintable(m_srv[0] ? m_srv[0]->output() : QString()));
}

// Each log is read before reset() destroys its server. Only the cached caller tokens and the
// server key are searched for, not the tokens of the other accounts the tests create.
void TstE2eWebApi::cleanupTestCase()
{
    for (auto &s : m_srv) {
        if (s) {
            // Tokens and passwords never reach the log.
            const QString log = s->output();
            // Tokens of both modes are searched in both logs.
            for (const auto &c : qAsConst(m_callers))
                QVERIFY(!log.contains(QString::fromLatin1(c.second)));
            QVERIFY(!log.contains(QString::fromLatin1(testkeys::serverKey())));
        }
        s.reset();
    }
    // The database is dropped only when setUp() ran; removeConnection() runs in every case.
    if (m_mysqlAvailable)
        m_scratch.drop();
    m_scratch.removeConnection();
}

// Takes the global row for this test. A MySQL row with no database is skipped, not failed, while
// the lite row still runs.
void TstE2eWebApi::init()
{
    QFETCH_GLOBAL(bool, mysql);
    m_mysqlRow = mysql;
    if (mysql && !m_mysqlAvailable)
        QSKIP("no MariaDB: SPEAKER_TEST_MYSQL_* not set");
    // Fails the row when its server never started.
    QVERIFY(m_srv[mysql ? 1 : 0]);
}

// Deletes every device made through device(), and also the churn crowd, which is appended to
// m_devices, so a failed test leaves no device connected for the next one.
void TstE2eWebApi::cleanup()
{
    qDeleteAll(m_devices);
    m_devices.clear();
}

// Each request goes to the current mode's listener with a 30 s timeout.
HttpReply TstE2eWebApi::send(const QByteArray &method, const QByteArray &path, const QByteArray &body,
                             const QByteArray &extraHeaders)
{
    return sendRequest(httpPort(), method, path, body, extraHeaders, 30000);
}

// Creating an account needs the server key. The token is written even on failure, and is then
// empty because the member is missing. The id is -1 whenever "res" is not true.
int TstE2eWebApi::account(const QByteArray &name, const QByteArray &password, QByteArray *token)
{
    const QJsonObject r =
        post("/user/adduser", {{"sskey", testkeys::serverKey()}, {"username", name}, {"passwd", password}});
    if (token)
        *token = r.value("token").toString().toLatin1();
    return r.value("res").toBool() ? r.value("userid").toInt() : -1;
}

// A failed first creation is cached too, as id -1, so later tests in that mode reuse the failed
// result instead of trying again.
int TstE2eWebApi::caller(QByteArray *token)
{
    if (!m_callers.contains(mysql())) {
        QByteArray t;
        const int id = account("caller", "pw", &t);
        m_callers.insert(mysql(), {id, t});
    }
    *token = m_callers.value(mysql()).second;
    return m_callers.value(mysql()).first;
}

// Callers pass 1 and 2 in MySQL mode and 11 and 12 in lite mode, so the two modes use different
// serials.
SimDevice *TstE2eWebApi::device(quint32 index, bool start)
{
    SimDeviceOptions o;
    o.port = srv().port(QStringLiteral("DPort"));
    o.serial = SimDevice::serialFor("feed", index);
    o.openMediaOnConnect = false;
    o.recordFrames = true;
    auto *d = new SimDevice(o);
    m_devices.append(d);
    if (start)
        d->start();
    return d;
}

// The body column is the exact expected reply body. Even "dbtest", the echoed method names and the
// empty body of an unknown path are served with status 200 and a JSON content type.
void TstE2eWebApi::routingAndMethodRules_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("POST /user/test") << QByteArray("POST") << QByteArray("/user/test")
                                     << QByteArray("dbtest");
    QTest::newRow("GET /user/listdev")
        << QByteArray("GET") << QByteArray("/user/listdev?id=1") << QByteArray("GET");
    QTest::newRow("PUT") << QByteArray("PUT") << QByteArray("/user/gtoken") << QByteArray("PUT");
    QTest::newRow("OPTIONS legacy path")
        << QByteArray("OPTIONS") << QByteArray("/checkuser.php") << QByteArray("OPTIONS");
    QTest::newRow("unknown POST path") << QByteArray("POST") << QByteArray("/user/nothing") << QByteArray();
}

// Only POST rows carry a body ("a=b"); the other methods send none.
void TstE2eWebApi::routingAndMethodRules()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, body);
    const HttpReply r = send(method, path, method == "POST" ? QByteArray("a=b") : QByteArray());
    QVERIFY(r.complete);
    QCOMPARE(r.status, 200);
    QCOMPARE(r.body, body);
    // The same two headers are expected for every row, including unknown paths and non-POST
    // methods.
    QCOMPARE(r.header("content-type"), QByteArray("application/json"));
    QCOMPARE(r.header("access-control-allow-origin"), QByteArray("*"));
}

// The "from-header: uniapp" header makes the server read the body as JSON. A missing or unparsable
// body gives uni_error2, an empty object gives uni_error1, and any non-empty object is handled
// normally.
void TstE2eWebApi::uniappBodies()
{
    const QByteArray uni = "from-header: uniapp\r\nContent-Type: application/json\r\n";
    // This call has no Content-Type and no body, and still answers uni_error2.
    QCOMPARE(send("POST", "/user/test", QByteArray(), "from-header: uniapp\r\n").body,
             QByteArray("{\"res\":\"false\",\"info\":\"uni_error2\"}"));
    QCOMPARE(send("POST", "/user/test", "not json", uni).body,
             QByteArray("{\"res\":\"false\",\"info\":\"uni_error2\"}"));
    QCOMPARE(send("POST", "/user/test", "{}", uni).body,
             QByteArray("{\"res\":\"false\",\"info\":\"uni_error1\"}"));
    QCOMPARE(send("POST", "/user/test", "{\"a\":\"b\"}", uni).body, QByteArray("dbtest"));

    QByteArray token;
    const int id = caller(&token);
    const QByteArray login = "{\"username\":\"caller\",\"passwd\":\"pw\"}";
    // A JSON login to /user/checkuser.php resolves to the same id as the form-created caller.
    const QJsonObject checked = json(send("POST", "/user/checkuser.php", login, uni));
    QCOMPARE(checked.value("userid").toInt(), id);
    // Only numeric members: every value reads empty, so the id is 0 and unknown.
    const QJsonObject numeric =
        json(send("POST", "/user/redevname", "{\"id\":1,\"token\":2,\"devid\":3,\"newname\":4}", uni));
    QCOMPARE(numeric, QJsonObject({{"res", false}, {"code", -1}, {"info", "_FALSE5"}}));
    // The value must be exactly "uniapp": another case reads the query as usual.
    const QJsonObject notUni = json(send("POST", "/user/checkuser.php?username=caller&passwd=pw", login,
                                         "from-header: UniApp\r\nContent-Type: application/json\r\n"));
    QCOMPARE(notUni.value("userid").toInt(), id);
}

// A missing sskey gives ParER and a wrong one gives sskey_ER. The name sent with a space on each
// side is stored and returned without them.
void TstE2eWebApi::accountsAndTokens()
{
    const QByteArray name = "acct" + QByteArray::number(m_names++);
    QCOMPARE(post("/user/adduser", {{"sskey", "wrong"}, {"username", name}, {"passwd", "pw"}}),
             QJsonObject({{"res", false}, {"info", "sskey_ER"}}));
    QCOMPARE(post("/user/adduser", {{"username", name}, {"passwd", "pw"}}),
             QJsonObject({{"res", false}, {"info", "ParER"}}));
    const QJsonObject made = post(
        "/user/adduser",
        {{"sskey", testkeys::serverKey()}, {"username", " " + name + " "}, {"passwd", "pw"}, {"preid", "0"}});
    QCOMPARE(made.value("res").toBool(), true);
    QCOMPARE(made.value("username").toString(), QString::fromLatin1(name));
    const int id = made.value("userid").toInt();
    const QByteArray first = made.value("token").toString().toLatin1();
    // Tokens are exactly 40 lowercase hex characters.
    QVERIFY(QRegularExpression("^[0-9a-f]{40}$").match(QString::fromLatin1(first)).hasMatch());

    // A device call that works with any valid token in both modes: renaming a device id that
    // is not the caller's changes nothing and succeeds.
    auto rename = [&](const QByteArray &token) {
        return post(
            "/user/redevname",
            {{"id", QByteArray::number(id)}, {"token", token}, {"devid", "999999"}, {"newname", "n"}});
    };
    // Expected answers: ok carries the caller's id, and stale is what any token other than the
    // newest gets.
    const QJsonObject ok{{"res", true}, {"userid", id}, {"info", "SUC"}};
    const QJsonObject stale{{"res", false}, {"code", -2}, {"info", "_FALSE6"}};
    QCOMPARE(rename(first), ok);

    // Each gtoken issues a new token and only the newest one is accepted. After two calls, the
    // adduser token and the first gtoken token are both stale and only the third token passes.
    const QJsonObject g1 = post("/user/gtoken", {{"username", name}, {"passwd", "pw"}});
    QCOMPARE(g1.value("info").toString(), QString("SUC"));
    QCOMPARE(g1.value("master_id").toInt(), -1);
    const QByteArray second = g1.value("token").toString().toLatin1();
    const QJsonObject g2 = post("/user/gtoken", {{"username", name}, {"passwd", "pw"}});
    const QByteArray third = g2.value("token").toString().toLatin1();
    QVERIFY(first != second && second != third);
    QCOMPARE(rename(first), stale);
    QCOMPARE(rename(second), stale);
    QCOMPARE(rename(third), ok);
    // The password check is case-sensitive: "Pw" is refused where "pw" works.
    QCOMPARE(post("/user/gtoken", {{"username", name}, {"passwd", "Pw"}}),
             QJsonObject({{"res", false}, {"info", "ER_REJECT"}}));
    // A missing passwd gives its own route-specific ParER text.
    QCOMPARE(post("/user/gtoken", {{"username", name}}),
             QJsonObject({{"res", false}, {"info", "ParERuser_gtoken"}}));

    // checkuser.php returns the current newest token and issues no new one, since it still equals
    // third.
    const QJsonObject checked = post("/checkuser.php", {{"username", name}, {"passwd", "pw"}});
    QCOMPARE(checked.value("token").toString().toLatin1(), third);
    QCOMPARE(checked.value("userid").toInt(), id);
    // The /user/ prefixed form of the legacy path answers the same way.
    QCOMPARE(post("/user/checkuser.php", {{"username", name}, {"passwd", "x"}}),
             QJsonObject({{"res", false}, {"info", "ER_REJECT"}}));
}

// The token table is loaded from the database at start: after a restart the newest token is
// the only one accepted.
void TstE2eWebApi::tokenSurvivesRestartOnlyWhenNewest()
{
    // The account gets token first at creation and second from gtoken. After the restart, only
    // second may pass.
    const QByteArray name = "restart" + QByteArray::number(m_names++);
    QByteArray first;
    const int id = account(name, "pw", &first);
    const QByteArray second =
        post("/user/gtoken", {{"username", name}, {"passwd", "pw"}}).value("token").toString().toLatin1();
    srv().stop();
    QVERIFY(srv().start());
    // The test waits for the request mapper, then polls /user/test until it echoes "dbtest", so
    // the renames below reach a fully started server.
    QVERIFY(srv().waitForOutput(QStringLiteral("RequestMapper: created"), 30000));
    QVERIFY(QTest::qWaitFor([&] { return send("POST", "/user/test", "a=b").body == "dbtest"; }, 20000));
    auto rename = [&](const QByteArray &token) {
        return post("/user/redevname",
                    {{"id", QByteArray::number(id)}, {"token", token}, {"devid", "0"}, {"newname", "n"}})
            .value("info")
            .toString();
    };
    // devid "0" belongs to no device, so the answer depends only on whether the token is accepted.
    QCOMPARE(rename(first), QString("_FALSE6"));
    QCOMPARE(rename(second), QString("SUC"));
}

// dbreset needs the server key in both modes. With a valid key, MySQL answers res true with a
// numeric info, while lite refuses with tp_ER.
void TstE2eWebApi::schemaAndLegacySummaries()
{
    QCOMPARE(post("/user/dbreset", {{"sskey", "x"}}), QJsonObject({{"res", false}, {"info", "sskey_ER"}}));
    QCOMPARE(post("/user/dbreset", {{"username", "x"}}), QJsonObject({{"res", false}, {"info", "ParER"}}));
    const QJsonObject reset = post("/user/dbreset", {{"sskey", testkeys::serverKey()}});
    if (mysql()) {
        QCOMPARE(reset.value("res").toBool(), true);
        QVERIFY(reset.value("info").isDouble());
    } else {
        QCOMPARE(reset, QJsonObject({{"res", false}, {"info", "tp_ER"}}));
    }

    const QByteArray name = "legacy" + QByteArray::number(m_names++);
    QByteArray token;
    const int id = account(name, "pw", &token);
    const Params login{{"username", name}, {"passwd", "pw"}};
    // Each of the six legacy summary paths must accept the login and describe the new account.
    for (const QByteArray &path :
         {QByteArray("/get_user_info.php"), QByteArray("/get_user_node.php"),
          QByteArray("/user/get_user_info.php"), QByteArray("/get_user_infonsp.php"),
          QByteArray("/user/get_user_infonsp.php"), QByteArray("/get_user_infoh.php")}) {
        const QJsonObject s = post(path, login);
        QVERIFY2(s.value("res").toBool(), path.constData());
        const QJsonObject user = s.value("user_info").toObject();
        // The id comes back as a string, the token is the one from creation, and user_pass is
        // always blanked.
        QCOMPARE(user.value("id").toString(), QString::number(id));
        QCOMPARE(user.value("token").toString().toLatin1(), token);
        QCOMPARE(user.value("user_pass").toString(), QString());
        QCOMPARE(s.value("node_info").toArray().size(), 1);
        // Only get_user_infoh.php reports version 6; the other five report 5.
        QCOMPARE(s.value("v").toInt(), path == "/get_user_infoh.php" ? 6 : 5);
        QCOMPARE(post(path, {{"username", name}, {"passwd", "wrong"}}).value("res").toBool(), false);
    }
}

// Placeholders in param values are swapped for the caller's id and token and the server key in
// deviceAnswers. The path "GET" is a marker for a query-string request instead of a POST path.
void TstE2eWebApi::deviceAnswers_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<Params>("params");         // "@id"/"@token" are the caller's
    QTest::addColumn<QJsonObject>("reply");     // MySQL mode
    QTest::addColumn<QJsonObject>("liteReply"); // empty: as in MySQL mode

    // A valid sn is a, then "|", then b: 65 characters with the bar at index 32.
    const QByteArray a(32, 'a'), b(32, 'b');
    const Params who{{"id", "@id"}, {"token", "@token"}};
    auto with = [&](Params extra) { return who + extra; };
    // A code of 0 leaves "code" out of the object entirely.
    auto err = [](const char *info, int code = 0) {
        QJsonObject o{{"res", false}, {"info", info}};
        if (code)
            o.insert("code", code);
        return o;
    };
    // An empty liteReply means the lite server must give the MySQL answer.
    const QJsonObject none;
    // In lite mode every deviceadd row, valid sn or not, gets this one refusal.
    const QJsonObject noAddLite = err("no Need to add device on lite mode.");
    QTest::newRow("add 64") << QByteArray("/user/deviceadd") << with({{"sn", a + b}, {"name", "n"}})
                            << err("_FALSE4") << noAddLite;
    QTest::newRow("add 66") << QByteArray("/user/deviceadd") << with({{"sn", a + "||" + b}, {"name", "n"}})
                            << err("_FALSE4") << noAddLite;
    QTest::newRow("add 65 no bar") << QByteArray("/user/deviceadd")
                                   << with({{"sn", a + "a" + b}, {"name", "n"}}) << err("_FALSE3")
                                   << noAddLite;
    // a + "a|" + b.left(31) is 65 characters, but the bar sits at index 33 instead of 32, which
    // gives _FALSE2.
    QTest::newRow("add bar misplaced")
        << QByteArray("/user/deviceadd") << with({{"sn", a + "a|" + b.left(31)}, {"name", "n"}})
        << err("_FALSE2") << noAddLite;
    QTest::newRow("add missing name") << QByteArray("/user/deviceadd") << with({{"sn", a + "|" + b}})
                                      << err("ParERuser_add_dev") << noAddLite;
    // An unknown id gives code -1 and a wrong token gives code -2.
    QTest::newRow("add unknown id") << QByteArray("/user/deviceadd")
                                    << Params{{"id", "987654"},
                                              {"token", "@token"},
                                              {"sn", a + "|" + b},
                                              {"name", "n"}}
                                    << err("_FALSE5", -1) << noAddLite;
    QTest::newRow("add wrong token") << QByteArray("/user/deviceadd")
                                     << Params{{"id", "@id"},
                                               {"token", "x"},
                                               {"sn", a + "|" + b},
                                               {"name", "n"}}
                                     << err("_FALSE6", -2) << noAddLite;
    // The lite server never checks this row, because deviceAnswers skips /user/listdev in lite
    // mode.
    QTest::newRow("list missing token")
        << QByteArray("/user/listdev") << Params{{"id", "@id"}} << err("Paruser") << none;
    QTest::newRow("del missing snid")
        << QByteArray("/user/deldevs") << who << err("ParERuser_add_dev") << err("No Need to del device");
    QTest::newRow("rename missing") << QByteArray("/user/redevname") << with({{"devid", "1"}})
                                    << err("ParERuser") << none;
    QTest::newRow("resn missing") << QByteArray("/user/resn") << with({{"newsn", a}}) << err("ParERuser")
                                  << none;
    // Entries of 31 characters make the list invalid, with code -1.
    QTest::newRow("vols bad list") << QByteArray("/user/editvols")
                                   << with({{"vol", "3"}, {"snlist", a.left(31) + "|" + b.left(31)}})
                                   << err("snlist_error", -1) << none;
    QTest::newRow("vols missing") << QByteArray("/user/editvols") << with({{"snlist", a}}) << err("Paruser")
                                  << none;
    // dsv 4 is out of range, code -3. The short-sn row below shows that a valid dsv does not
    // excuse a bad sn.
    QTest::newRow("debug 4") << QByteArray("/user/sndebug") << with({{"dsv", "4"}, {"sn", a}})
                             << err("Range ER", -3) << none;
    QTest::newRow("debug short sn") << QByteArray("/user/sndebug") << with({{"dsv", "1"}, {"sn", a.left(31)}})
                                    << err("snlist_error", -1) << none;
    // These two endpoints authenticate with sskey instead of id and token.
    QTest::newRow("enable wrong key")
        << QByteArray("/user/deviceenable") << Params{{"sskey", "nope"}, {"snlist", a}}
        << err("sskey_error", -2) << none;
    QTest::newRow("enable bad list") << QByteArray("/user/deviceenable")
                                     << Params{{"sskey", "@key"}, {"snlist", "x|y"}}
                                     << err("snlist_error", -1) << none;
    QTest::newRow("enable missing") << QByteArray("/user/deviceenable") << Params{{"snlist", a}}
                                    << err("Paruser") << none;
    // The trailing space in "Paruser " is part of the expected disable answer and differs from
    // enable's.
    QTest::newRow("disable missing") << QByteArray("/user/devicedisable") << Params{{"snlist", a}}
                                     << err("Paruser ") << none;
    // A wrong password on the web list gives a numeric info of 2.
    QTest::newRow("web list wrong password")
        << QByteArray("GET") << Params{{"username", "caller"}, {"passwd", "no"}}
        << QJsonObject({{"res", false}, {"info", 2}}) << none;
    QTest::newRow("cross add wrong password") << QByteArray("/add_user_devices_cross.php")
                                              << Params{{"username", "caller"}, {"passwd", "no"}, {"seed", a}}
                                              << QJsonObject({{"res", false}}) << none;
}

// QFETCH gives local copies, so the in-place replace below does not change the data table.
void TstE2eWebApi::deviceAnswers()
{
    QFETCH(QByteArray, path);
    QFETCH(Params, params);
    QFETCH(QJsonObject, reply);
    QFETCH(QJsonObject, liteReply);
    QByteArray token;
    const int id = caller(&token);
    for (auto &p : params) {
        p.second.replace("@id", QByteArray::number(id))
            .replace("@token", token)
            .replace("@key", testkeys::serverKey());
    }
    // The lite answer is used only on lite rows that define one.
    const QJsonObject expected = !mysql() && !liteReply.isEmpty() ? liteReply : reply;
    QJsonObject got;
    if (path == "GET") {
        QByteArray query;
        for (const auto &p : params)
            query += (query.isEmpty() ? "?" : "&") + p.first + "=" + p.second;
        got = json(send("GET", "/get_devicelistweb.php" + query));
    } else if (path == "/user/listdev" && !mysql()) {
        QSKIP("lite mode lists the online devices without identification");
    } else {
        got = post(path, params);
    }
    // The whole objects are compared, so an extra or missing member fails as surely as a wrong
    // value.
    QVERIFY2(got == expected, qPrintable(text(got) + " != " + text(expected)));
}

// Registered devices listed with their live state, lite mode's online list without
// identification, and volume, debug and use-switch commands arriving at the devices.
void TstE2eWebApi::deviceListsAndCommandsReachDevices()
{
    QByteArray token;
    const int id = caller(&token);
    const QByteArray uid = QByteArray::number(id);
    // Lite rows use serials 11 and 12 instead of 1 and 2. off is never started, so it stays
    // registered but offline.
    SimDevice *on = device(1 + (mysql() ? 0 : 10));
    SimDevice *off = device(2 + (mysql() ? 0 : 10), false);
    QVERIFY(QTest::qWaitFor([&] { return on->online(); }, 10000));
    const QByteArray onSn = on->sn().toLatin1(), offSn = off->sn().toLatin1();

    // /user/olist needs no identification and lists the online devices, each by "seed".
    auto olist = [&] { return post("/user/olist", {}).value("devlist").toArray(); };
    QVERIFY(QTest::qWaitFor(
        [&] {
            const QJsonArray l = olist();
            for (const QJsonValue &v : l) {
                if (v.toObject().value("seed").toString().toLatin1() == onSn)
                    return true;
            }
            return false;
        },
        10000));

    if (mysql()) {
        for (SimDevice *d : {on, off}) {
            // Each sn is the device serial plus "|" and 32 'c' characters. The name ends with the
            // serial's last four characters, which is checked at the end of this block.
            const QJsonObject r =
                post("/user/deviceadd", {{"id", uid},
                                         {"token", token},
                                         {"sn", d->sn().toLatin1() + "|" + QByteArray(32, 'c')},
                                         {"name", "dev " + d->sn().toLatin1().right(4)}});
            QCOMPARE(r.value("info").toString(), QString("SUC"));
        }
        const QJsonObject list = post("/user/listdev", {{"id", uid}, {"token", token}});
        QCOMPARE(list.value("info").toString(), QString("SUC"));
        QMap<QByteArray, QJsonObject> bySn;
        for (const QJsonValue &v : list.value("devlist").toArray())
            bySn.insert(v.toObject().value("device_seed").toString().toLatin1(), v.toObject());
        QVERIFY(bySn.contains(onSn) && bySn.contains(offSn));
        QCOMPARE(bySn[onSn].value("vol").toInt(), 10);   // the registration's volume
        QCOMPARE(bySn[onSn].value("status").toInt(), 1); // online and idle
        QVERIFY(bySn[onSn].contains("voltage"));
        // The -1 defaults make a missing member fail instead of reading as 0.
        QCOMPARE(bySn[offSn].value("status").toInt(-1), 0);
        QCOMPARE(bySn[offSn].value("vol").toInt(-1), 0);
        QVERIFY(!bySn[offSn].contains("voltage"));
        QCOMPARE(bySn[onSn].value("device_name").toString(), "dev " + on->sn().right(4));

        // The web list accepts the plain username and password; info 0 with both registered
        // devices.
        const QJsonObject web = json(send("GET", "/get_devicelistweb.php?username=caller&passwd=pw"));
        QCOMPARE(web.value("info").toInt(-1), 0);
        QCOMPARE(web.value("dataJson").toArray().size(), 2);
    } else {
        // Lite mode: the online list, also without identification.
        const QJsonObject list = post("/user/listdev", {});
        QCOMPARE(list.value("info").toString(), QString("SUC"));
        bool found = false;
        for (const QJsonValue &v : list.value("devlist").toArray())
            found = found || v.toObject().value("seed").toString().toLatin1() == onSn;
        QVERIFY(found);
    }

    // Volume: the device gets "V" with the level.
    const QByteArray volFrame = wire::setVolVFrame(7);
    QCOMPARE(
        post("/user/editvols", {{"id", uid}, {"token", token}, {"vol", "7"}, {"snlist", onSn + "|" + offSn}}),
        QJsonObject({{"res", true}}));
    QVERIFY(QTest::qWaitFor([&] { return on->commands().contains(volFrame); }, 10000));
    // Debug switch 1.
    QCOMPARE(post("/user/sndebug", {{"id", uid}, {"token", token}, {"dsv", "1"}, {"sn", onSn}}),
             QJsonObject({{"res", true}}));
    QVERIFY(QTest::qWaitFor([&] { return on->commands().contains(wire::debugFrame(1)); }, 10000));

    // Use switch: out of use shows as -2 and the device takes no commands; back in use again.
    QCOMPARE(post("/user/devicedisable", {{"sskey", " " + testkeys::serverKey()}, {"snlist", onSn}}),
             QJsonObject({{"res", true}}));
    auto statusOf = [&]() {
        for (const QJsonValue &v : olist()) {
            if (v.toObject().value("seed").toString().toLatin1() == onSn)
                return v.toObject().value("status").toInt();
        }
        // 99 marks a device absent from the online list, so neither wait below can pass by
        // accident.
        return 99;
    };
    QVERIFY(QTest::qWaitFor([&] { return statusOf() == -2; }, 10000));
    // While the device is disabled, sndebug still answers res true. The frame must not arrive,
    // which is checked after re-enabling by looking only at commands received since this point.
    const int before = on->commands().size();
    QCOMPARE(post("/user/sndebug", {{"id", uid}, {"token", token}, {"dsv", "2"}, {"sn", onSn}}),
             QJsonObject({{"res", true}}));
    QCOMPARE(post("/user/deviceenable", {{"sskey", testkeys::serverKey()}, {"snlist", onSn}}),
             QJsonObject({{"res", true}}));
    QVERIFY(QTest::qWaitFor([&] { return statusOf() == 1; }, 10000));
    QVERIFY(!on->commands().mid(before).contains(wire::debugFrame(2)));
    QCOMPARE(post("/user/sndebug", {{"id", uid}, {"token", token}, {"dsv", "2"}, {"sn", onSn}}),
             QJsonObject({{"res", true}}));
    QVERIFY(QTest::qWaitFor([&] { return on->commands().contains(wire::debugFrame(2)); }, 10000));
}

// The NUL row is given an explicit length of 3, so the byte after "n" is kept.
void TstE2eWebApi::hostileTexts_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("quotes") << QByteArray("o'k\"; DELETE FROM sbox_users; --");
    QTest::newRow("backslashes") << QByteArray("\\\\'\\");
    QTest::newRow("percent") << QByteArray("%%_%27%00");
    QTest::newRow("NUL") << QByteArray("n\0l", 3);
    QTest::newRow("2000 chars") << QByteArray(2000, 'w');
}

// Every text parameter either stored and read back exactly or refused with its token.
void TstE2eWebApi::hostileTexts()
{
    QFETCH(QByteArray, text);
    // In MySQL mode names over 45 bytes are refused; lite mode stores any length. Here only the
    // 2000-character row exceeds 45.
    const bool fits = !mysql() || text.size() <= 45;
    QByteArray token;
    const QJsonObject made =
        post("/user/adduser", {{"sskey", testkeys::serverKey()}, {"username", text}, {"passwd", text}});
    if (!fits) {
        // A refused text must give exactly REID_ER, not a partial success.
        QCOMPARE(made, QJsonObject({{"res", false}, {"info", "REID_ER"}}));
    } else {
        QVERIFY2(made.value("res").toBool(), qPrintable(::text(made)));
        QCOMPARE(made.value("username").toString().toUtf8(), text);
        // The same text works as username and password for gtoken and for the legacy summary.
        const QJsonObject g = post("/user/gtoken", {{"username", text}, {"passwd", text}});
        QCOMPARE(g.value("userid").toInt(), made.value("userid").toInt());
        const QJsonObject s = post("/get_user_info.php", {{"username", text}, {"passwd", text}});
        QCOMPARE(s.value("user_info").toObject().value("user_name").toString().toUtf8(), text);
    }
    // The account table is still whole.
    QByteArray callerToken;
    // After every hostile text, the caller must still log in with its id.
    const int id = caller(&callerToken);
    QCOMPARE(post("/user/checkuser.php", {{"username", "caller"}, {"passwd", "pw"}}).value("userid").toInt(),
             id);

    if (!mysql())
        return; // devices are added in MySQL mode only
    const QByteArray uid = QByteArray::number(id);
    // The counter is padded on the left with 'd' to 32 characters, e.g. 7 gives 31 'd's and then
    // "7", so every run registers a new sn.
    const QByteArray sn = QByteArray::number(m_names++).rightJustified(32, 'd');
    // The device-name limit applies to the base64 form. The 32-byte quotes row encodes to 44
    // characters and succeeds; the 2000-character row encodes to 2668 and gives ER_EXE.
    QCOMPARE(
        post("/user/deviceadd",
             {{"id", uid}, {"token", callerToken}, {"sn", sn + "|" + QByteArray(32, 'e')}, {"name", text}})
            .value("info")
            .toString(),
        QString(text.toBase64().size() <= 45 ? "SUC" : "ER_EXE"));
    if (text.toBase64().size() > 45)
        return;
    const QJsonArray list =
        post("/user/listdev", {{"id", uid}, {"token", callerToken}}).value("devlist").toArray();
    bool found = false;
    for (const QJsonValue &v : list) {
        if (v.toObject().value("device_seed").toString().toLatin1() == sn) {
            // The stored name must come back decoded, byte for byte.
            QCOMPARE(v.toObject().value("device_name").toString().toUtf8(), text);
            found = true;
        }
    }
    QVERIFY(found);
}

// Many clients list the caller's devices while a crowd of devices connects and disconnects (in
// lite mode the same path lists the online devices). Every answer must be whole and agree with
// what a device can be at that moment; devices that never connect always show zeros.
void TstE2eWebApi::manyClientsListWhileDevicesChurn()
{
    // 200 clients × 3 requests gives the 600 answers waited for below.
    const int devices = 1000;
    const int clients = 200;
    const int requestsPerClient = 3;
    const int listed = 100; // devices registered to the caller (half of them never connect)

    QByteArray token;
    const int id = caller(&token);
    // Removes the caller's rows left by earlier tests, so the MySQL list holds exactly the
    // `listed` rows inserted here.
    if (mysql()) {
        QSqlQuery q(m_scratch.database());
        QVERIFY(q.exec(QStringLiteral("DELETE FROM sbox_device_info WHERE user_id = %1").arg(id)));
    }
    SimDeviceOptions base;
    base.port = srv().port(QStringLiteral("DPort"));
    base.openMediaOnConnect = false;
    base.recordFrames = false;
    QList<SimDevice *> crowd;
    for (int i = 0; i < devices; ++i) {
        SimDeviceOptions o = base;
        o.serial = SimDevice::serialFor("c0ffee", quint32(i));
        crowd.append(new SimDevice(o));
    }
    // Adding the crowd to m_devices lets cleanup() delete it even when a check below fails.
    m_devices += crowd;
    QSet<QString> neverOnline;
    if (mysql()) {
        QSqlQuery q(m_scratch.database());
        // Only indices below `listed` are registered: 50 even crowd devices and 50 "dead" serials.
        for (int i = 0; i < listed; ++i) {
            // Rows with an even index name a device of the crowd, rows with an odd one a serial
            // number that never connects.
            const QString sn = i % 2 == 0
                                   ? crowd.at(i)->sn()
                                   : QString::fromLatin1(SimDevice::serialFor("dead", quint32(i)).toHex());
            if (i % 2)
                neverOnline.insert(sn);
            QVERIFY(q.exec(
                QStringLiteral("INSERT INTO sbox_device_info (user_id, device_name, device_seed, node_id, "
                               "userid_seed) VALUES (%1, 'ZA==', '%2', 1, 'load%3')")
                    .arg(id)
                    .arg(sn)
                    .arg(i)));
        }
    }

    // Devices come and go in waves while the clients ask.
    int wave = 0;
    // Each wave toggles every other device. Even devices start first; wave 1 starts the odd ones,
    // wave 2 stops the even ones, wave 3 stops the odd ones, wave 4 starts the even ones, and so
    // on every 700 ms.
    QTimer churn;
    connect(&churn, &QTimer::timeout, this, [&] {
        ++wave;
        for (int i = wave % 2; i < crowd.size(); i += 2) {
            if (crowd.at(i)->controlConnected())
                crowd.at(i)->stop();
            else
                crowd.at(i)->start();
        }
    });
    for (int i = 0; i < crowd.size(); i += 2)
        crowd.at(i)->start();
    churn.start(700);

    // One slot per client. buf gathers the reply until the server closes, and done counts the
    // answers that were not busy refusals.
    struct Client {
        QTcpSocket *socket = nullptr;
        QByteArray buf;
        int done = 0;
    };
    const QByteArray body = formBody({{"id", QByteArray::number(id)}, {"token", token}});
    // Connection: close makes the server end each reply by closing, so the reply is parsed only in
    // the disconnected handler.
    const QByteArray request = "POST /user/listdev HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: "
                               "application/x-www-form-urlencoded\r\nContent-Length: " +
                               QByteArray::number(body.size()) + "\r\n\r\n" + body;
    QVector<Client> pool(clients);
    int answered = 0, busy = 0;
    QStringList faults;
    // Swaps in a new socket for slot c. Repeat calls are queued from the old socket's disconnected
    // handler, so deleting that socket here never happens inside its own signal.
    std::function<void(int)> ask = [&](int c) {
        Client &cl = pool[c];
        delete cl.socket;
        cl.buf.clear();
        cl.socket = new QTcpSocket;
        QTcpSocket *s = cl.socket;
        connect(s, &QTcpSocket::connected, s, [s, &request] { s->write(request); });
        connect(s, &QTcpSocket::readyRead, s, [s, &cl] { cl.buf += s->readAll(); });
        connect(s, &QTcpSocket::disconnected, s, [&, c, s] {
            Client &me = pool[c];
            me.buf += s->readAll();
            int used = 0;
            const HttpReply r = parseReply(me.buf, true, false, &used);
            // A 503 leaves done unchanged, so the client keeps asking until it has three real
            // answers.
            if (r.status == 503) {
                ++busy; // every handler busy: ask again
            } else {
                const QJsonObject o = QJsonDocument::fromJson(r.body).object();
                const QJsonArray l = o.value("devlist").toArray();
                // MySQL must list exactly the `listed` rows, whatever their state; lite lists only
                // online devices, so no more than the crowd.
                if (r.status != 200 || o.value("info").toString() != "SUC" ||
                    (mysql() ? l.size() != listed : l.size() > devices))
                    faults << QString::fromUtf8(r.raw.left(200));
                for (const QJsonValue &v : l) {
                    const QJsonObject d = v.toObject();
                    const int status = d.value("status").toInt(-9);
                    // The online list has only online devices, each with its voltage.
                    const bool online = d.contains("voltage");
                    // Every lite entry must be online and carry a serial from the crowd.
                    if (!mysql() && (!online || !d.value("seed").toString().startsWith("c0ffee")))
                        faults << text(d);
                    // Online entries must report volume 10 and status 1 or 2; offline ones must
                    // show zero status, volume and debug.
                    const bool ok = online ? (d.value("vol").toInt() == 10 && (status == 1 || status == 2))
                                           : (status == 0 && d.value("vol").toInt(-1) == 0 &&
                                              d.value("debug").toInt(-1) == 0);
                    // A "dead" serial shown online is a fault. In lite mode device_seed is absent
                    // and reads empty, so this part never matches there.
                    if (!ok || (online && neverOnline.contains(d.value("device_seed").toString())))
                        faults << text(d);
                }
                ++answered;
                ++me.done;
            }
            // The next request is queued rather than made here, inside the socket's own signal.
            if (me.done < requestsPerClient)
                QMetaObject::invokeMethod(
                    this, [&ask, c] { ask(c); }, Qt::QueuedConnection);
        });
        s->connectToHost(QHostAddress::LocalHost, httpPort());
    };
    for (int c = 0; c < clients; ++c)
        ask(c);
    // Stops early once more than 20 faults have been collected; otherwise it waits up to 240 s for
    // all answers.
    const bool finished = QTest::qWaitFor(
        [&] { return answered == clients * requestsPerClient || faults.size() > 20; }, 240000);
    churn.stop();
    for (Client &cl : pool)
        delete cl.socket;
    QVERIFY2(faults.isEmpty(), qPrintable(faults.mid(0, 5).join("\n")));
    QVERIFY2(finished,
             qPrintable(QStringLiteral("%1 of %2 answered").arg(answered).arg(clients * requestsPerClient)));
    qInfo() << "answers:" << answered << "refused while busy:" << busy << "churn waves:" << wave;
    QVERIFY(srv().isRunning());

    // Settled: every churning device online again and listed so.
    for (int i = 0; i < listed; i += 2) {
        if (!crowd.at(i)->controlConnected())
            crowd.at(i)->start();
    }
    QVERIFY(QTest::qWaitFor(
        [&] {
            int online = 0;
            for (int i = 0; i < listed; i += 2)
                online += crowd.at(i)->online() ? 1 : 0;
            // `listed` / 2 is 50, the number of registered devices that ever connect.
            return online == listed / 2;
        },
        30000));
    // Polls until every registered crowd device shows a voltage. MySQL must also show exactly 50
    // online, so no "dead" row may appear online; lite can list other crowd devices, so only
    // containment is checked there.
    QVERIFY(QTest::qWaitFor(
        [&] {
            const QJsonArray l = post("/user/listdev", {{"id", QByteArray::number(id)}, {"token", token}})
                                     .value("devlist")
                                     .toArray();
            QSet<QString> online;
            for (const QJsonValue &v : l) {
                const QJsonObject d = v.toObject();
                if (d.contains("voltage"))
                    online.insert(mysql() ? d.value("device_seed").toString() : d.value("seed").toString());
            }
            for (int i = 0; i < listed; i += 2) {
                if (!online.contains(crowd.at(i)->sn()))
                    return false;
            }
            return !mysql() || online.size() == listed / 2;
        },
        30000));
}

// Runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(TstE2eWebApi)
#include "tst_webapi.moc"
