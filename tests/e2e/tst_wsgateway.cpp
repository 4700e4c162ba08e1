// The WebSocket gateway of the real speakerd (lite mode, accounts in its encrypted file), with
// QWebSocket clients holding tokens from the web API: a request over several messages to the
// server's own live-source port, audio reaching simulated devices byte for byte, refused tokens
// (one replaced by a later /user/gtoken among them), bad lengths, the media side closing, and
// 200 clients leaving no descriptor behind; then the talk page in headless chromium with a fake
// microphone, talking to a simulated device. Last, speakerd on MariaDB: what an account's token
// lets it stream to (its own devices at up to its own levels; an administrator everything).

#include "schedule/sqlcipher/sqlcipherdriver.h"
#include "schedule/sqlite.h"
#include "schedule/sqlstatement.h"
#include "tests/common/scratchdb.h"
#include "tests/common/serverkey.h"
#include "tests/common/testserver.h"
#include "tests/common/webform.h"
#include <QHostAddress> // before httpclient.h, which uses it

#include "tests/http/httpclient.h"
#include "tools/devsim/simdevice.h"

#include <QCryptographicHash>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

constexpr int kPack = 2048;
constexpr int kUserWithoutToken = 12;
constexpr int kUnknownUser = 99;

// The accounts of one server, made through its web API.
struct Accounts {
    int talker = -1;
    QByteArray token;    // from /user/gtoken: the one the gateway accepts
    QByteArray replaced; // from /user/adduser, replaced by that gtoken
};

// The web API cannot make an account without a token; one made by an older console keeps the
// column's default. Written into the lite database file of the server's working directory
// before the server starts and loads its token table.
bool addAccountWithoutToken(const TestServer &srv)
{
    registerSqlCipherDriver();
    const QString before = QDir::currentPath();
    if (!QDir::setCurrent(srv.workDir()))
        return false;
    bool ok = false;
    {
        sqlite db(QString(), 0, QString(), QString(), QString(), 0, QStringLiteral("wsaccounts"));
        if (db.isOpen()) {
            QSqlQuery q(db.database());
            ok = SqlStatement("INSERT INTO `sbox_users` (`id`, `user_name`, `user_pass`) "
                              "VALUES (@id, 'quiet', 'pw')")
                     .bind("@id", kUserWithoutToken)
                     .exec(q);
        }
    }
    QDir::setCurrent(before);
    return ok;
}

// A form POST to the web API, the way a browser sends it; the JSON reply.
QJsonObject postForm(quint16 port, const QByteArray &path, const webform::Fields &fields)
{
    const QByteArray body = webform::urlEncoded(fields);
    const QByteArray req = "POST " + path +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                           QByteArray::number(body.size()) + "\r\n\r\n" + body;
    return QJsonDocument::fromJson(fetch(port, req, 30000).body).object();
}

QByteArray newToken(quint16 port, const QByteArray &name)
{
    return postForm(port, "/user/gtoken", {{"username", name}, {"passwd", "pw-" + name}})
        .value("token")
        .toString()
        .toLatin1();
}

// A new account through /user/adduser (server key in `sskey`), then a fresh token for it through
// /user/gtoken, as a client logging in gets one.
Accounts makeAccount(quint16 port, const QByteArray &name)
{
    Accounts a;
    const QJsonObject made =
        postForm(port, "/user/adduser",
                 {{"sskey", testkeys::serverKey()}, {"username", name}, {"passwd", "pw-" + name}});
    if (!made.value("res").toBool())
        return a;
    a.replaced = made.value("token").toString().toLatin1();
    a.token = newToken(port, name);
    if (a.token.size() == 40 && a.replaced.size() == 40 && a.token != a.replaced)
        a.talker = made.value("userid").toInt();
    return a;
}

QByteArray requestFor(int user, const QByteArray &token, const QStringList &sn, int ulevel = 5)
{
    const QJsonObject o{{"userid", user},    {"token", QString::fromLatin1(token)},
                        {"cmd", "PLAYLIST"}, {"Umask", "talk"},
                        {"ulevel", ulevel},  {"plevel", 5},
                        {"Umagic", 0},       {"snlist", QJsonArray::fromStringList(sn)}};
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// One WebSocket client and everything it heard.
class Client : public QObject {
public:
    explicit Client(quint16 port)
    {
        connect(&ws, &QWebSocket::textMessageReceived, this, [this](const QString &t) { texts << t; });
        connect(&ws, &QWebSocket::disconnected, this, [this] { closed = true; });
        ws.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
    }
    bool waitOpen()
    {
        QElapsedTimer t;
        t.start();
        while (ws.state() != QAbstractSocket::ConnectedState && !closed && t.elapsed() < 10000)
            QTest::qWait(5);
        return ws.state() == QAbstractSocket::ConnectedState;
    }
    void send(const QString &t) { ws.sendTextMessage(t); }
    // The request in `pieces` messages, the length line with the first.
    void sendRequest(const QByteArray &req, int pieces = 1)
    {
        const int step = req.size() / pieces + 1;
        send(QString::number(req.size()) + '\n' + QString::fromUtf8(req.left(step)));
        for (int off = step; off < req.size(); off += step)
            send(QString::fromUtf8(req.mid(off, step)));
    }

    QWebSocket ws;
    QStringList texts;
    bool closed = false;
};

QByteArray audioOf(const SimDevice &d)
{
    QByteArray out;
    for (const QByteArray &c : d.mediaChunks()) {
        if (c != "HELL")
            out += c;
    }
    return out;
}

int openDescriptors(qint64 pid)
{
    return QDir(QStringLiteral("/proc/%1/fd").arg(pid))
        .entryList(QDir::NoDotAndDotDot | QDir::AllEntries)
        .size();
}

} // namespace

class TstE2eWsGateway : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void splitRequestStreamsToTwoDevices();
    void refusedRequestsOpenNoMedia_data();
    void refusedRequestsOpenNoMedia();
    void secondGtokenRefusesFirstToken();
    void badLengthsClose_data();
    void badLengthsClose();
    void mediaSideClosingClosesClient();
    void twoHundredClientsLeaveNothing();
    void talkPageReachesDevice();
    void accountRightsLimitTalk_data();
    void accountRightsLimitTalk();

private:
    bool startServer(TestServer &srv, Accounts *accounts, quint16 mediaPort = 0);
    int tokenChecks() { return m_srv->output().count(QLatin1String("wbsev token")); }

    // The MariaDB server and its accounts: "owner" and "neighbour" (user level 800, play level 5,
    // the defaults), "chief" (an administrator); made on first use.
    bool startMysqlServer();
    bool setUpMysqlServer();
    bool m_mysqlReady = false;
    int m_registeredDevices = 0;

    std::unique_ptr<TestServer> m_srv;
    Accounts m_accounts;
    quint16 m_wbport = 0;
    ScratchDb m_scratch{QStringLiteral("speaker_e2ews"), QStringLiteral("wsfixture")};
    std::unique_ptr<TestServer> m_mysqlSrv;
    QMap<QString, Accounts> m_mysqlAccounts;
};

// speakerd in lite mode with its HTTP listener and the "talker" account made through it; its
// gateway bridges to mediaPort, or to its own DataPort when 0.
bool TstE2eWsGateway::startServer(TestServer &srv, Accounts *accounts, quint16 mediaPort)
{
    srv.announceMediaOnLoopback();
    testkeys::useFixedKeys(srv);
    srv.set("dbk", 0);
    srv.set("Meida_ip", "127.0.0.1");
    srv.set("Meida_port", mediaPort ? mediaPort : srv.port("DataPort"));
    if (!srv.installDocroot())
        return false;
    srv.writeConfig();
    if (!addAccountWithoutToken(srv) || !srv.start())
        return false;
    if (!srv.waitForOutput(QStringLiteral("speakerd: ready"), 15000) ||
        !srv.output().contains(QStringLiteral("wbsev listener1 %1").arg(srv.port("wbport"))))
        return false;
    // The listener is up once it answers.
    const quint16 http = srv.port("listener/port");
    if (!QTest::qWaitFor(
            [&] {
                return fetch(http, "POST /user/test HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n").body ==
                       "dbtest";
            },
            20000))
        return false;
    *accounts = makeAccount(http, "talker");
    return accounts->talker > 0;
}

void TstE2eWsGateway::initTestCase()
{
    m_srv = std::make_unique<TestServer>();
    QVERIFY2(startServer(*m_srv, &m_accounts), qPrintable(m_srv->output()));
    m_wbport = m_srv->port("wbport");
}

void TstE2eWsGateway::cleanupTestCase()
{
    m_srv.reset();
    m_mysqlSrv.reset();
    m_scratch.tearDown();
}

bool TstE2eWsGateway::startMysqlServer()
{
    if (m_mysqlSrv)
        return m_mysqlReady && m_mysqlSrv->isRunning();
    m_mysqlSrv = std::make_unique<TestServer>();
    m_mysqlReady = setUpMysqlServer();
    return m_mysqlReady;
}

bool TstE2eWsGateway::setUpMysqlServer()
{
    if (!m_scratch.setUp())
        return false;
    TestServer &srv = *m_mysqlSrv;
    srv.announceMediaOnLoopback();
    testkeys::useFixedKeys(srv);
    m_scratch.configure(srv);
    srv.set("Meida_ip", "127.0.0.1");
    srv.set("Meida_port", srv.port("DataPort"));
    srv.writeConfig();
    if (!srv.start() || !srv.waitForOutput(QStringLiteral("speakerd: ready"), 30000))
        return false;
    const quint16 http = srv.port("listener/port");
    if (!QTest::qWaitFor(
            [&] {
                return fetch(http, "POST /user/test HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n").body ==
                       "dbtest";
            },
            20000))
        return false;
    for (const char *name : {"owner", "neighbour", "chief"}) {
        const Accounts a = makeAccount(http, name);
        if (a.talker <= 0)
            return false;
        m_mysqlAccounts.insert(QString::fromLatin1(name), a);
    }
    // Made an administrator in the database while the server runs: the gateway reads the
    // account's rights when it checks a request.
    return m_scratch.exec(QStringLiteral("UPDATE sbox_users SET user_type = 1 WHERE id = %1")
                              .arg(m_mysqlAccounts.value("chief").talker));
}

void TstE2eWsGateway::accountRightsLimitTalk_data()
{
    // Every case has two devices of "owner" ("own1", "own2") and one of "neighbour" ("foreign"),
    // registered through /user/deviceadd after the server started.
    QTest::addColumn<QString>("account");
    QTest::addColumn<QStringList>("targets");
    QTest::addColumn<int>("ulevel");
    QTest::addColumn<int>("plevel");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QStringList>("hearing");
    QTest::addColumn<QString>("levels"); // of the stream the live-source port set up

    const QStringList own{"own1", "own2"};
    const QStringList all{"own1", "own2", "foreign"};
    QTest::newRow("own devices at own level") << "owner" << own << 800 << 5 << "WELL" << own << "800 5";
    QTest::newRow("own devices at a lower level") << "owner" << own << 300 << 2 << "WELL" << own << "300 2";
    QTest::newRow("higher level lowered to the account's")
        << "owner" << QStringList{"own1"} << 999 << 9 << "WELL" << QStringList{"own1"} << "800 5";
    QTest::newRow("foreign device left out") << "owner" << all << 800 << 5 << "WELL" << own << "800 5";
    QTest::newRow("only a foreign device refused")
        << "owner" << QStringList{"foreign"} << 800 << 5 << "PraseER1" << QStringList{} << QString();
    QTest::newRow("administrator acts on all at any level")
        << "chief" << all << 999 << 9 << "WELL" << all << "999 9";
}

// Through the server's own live-source port to simulated devices: the devices that hear the
// audio and the levels of the stream show what the gateway let through.
void TstE2eWsGateway::accountRightsLimitTalk()
{
    QFETCH(QString, account);
    QFETCH(QStringList, targets);
    QFETCH(int, ulevel);
    QFETCH(int, plevel);
    QFETCH(QString, answer);
    QFETCH(QStringList, hearing);
    QFETCH(QString, levels);
    if (!m_scratch.configured())
        QSKIP("no MariaDB: SPEAKER_TEST_MYSQL_* not set");
    QVERIFY2(startMysqlServer(),
             qPrintable(m_scratch.lastError() + (m_mysqlSrv ? m_mysqlSrv->output() : QString())));
    TestServer &srv = *m_mysqlSrv;
    const quint16 http = srv.port("listener/port");

    // Fresh devices for every case, so no earlier stream holds them.
    QMap<QString, std::shared_ptr<SimDevice>> devices;
    for (const char *label : {"own1", "own2", "foreign"}) {
        SimDeviceOptions o;
        o.port = srv.port("DPort");
        o.serial = SimDevice::serialFor("5eca", quint32(++m_registeredDevices));
        auto d = std::make_shared<SimDevice>(o);
        const Accounts &holder =
            m_mysqlAccounts[QLatin1String(label) == QLatin1String("foreign") ? "neighbour" : "owner"];
        const QJsonObject added = postForm(http, "/user/deviceadd",
                                           {{"id", QByteArray::number(holder.talker)},
                                            {"token", holder.token},
                                            {"sn", d->sn().toLatin1() + '|' + QByteArray(32, 'c')},
                                            {"name", label}});
        QVERIFY2(added.value("res").toBool(), QJsonDocument(added).toJson().constData());
        d->start();
        devices.insert(QString::fromLatin1(label), d);
    }
    for (const auto &d : qAsConst(devices))
        QTRY_VERIFY_WITH_TIMEOUT(d->devInfoRequests() > 0, 10000);

    QStringList sn;
    for (const QString &t : targets)
        sn << devices.value(t)->sn();
    const Accounts &who = m_mysqlAccounts[account];
    const int streamsBefore = srv.output().count(QLatin1String("Sky: stream"));
    Client c(srv.port("wbport"));
    QVERIFY(c.waitOpen());
    const QJsonObject o{{"userid", who.talker}, {"token", QString::fromLatin1(who.token)},
                        {"cmd", "PLAYLIST"},    {"Umask", "talk"},
                        {"ulevel", ulevel},     {"plevel", plevel},
                        {"Umagic", 0},          {"snlist", QJsonArray::fromStringList(sn)}};
    c.sendRequest(QJsonDocument(o).toJson(QJsonDocument::Compact));
    QTRY_COMPARE_WITH_TIMEOUT(c.texts, QStringList{answer}, 10000);
    // The server's output arrives here in its own time.
    if (hearing.isEmpty()) {
        QTRY_VERIFY_WITH_TIMEOUT(srv.output().contains(QLatin1String(" snlist_error")), 5000);
        QCOMPARE(srv.output().count(QLatin1String("Sky: stream")), streamsBefore);
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(srv.output().count(QLatin1String("Sky: stream")), streamsBefore + 1, 5000);
    const QString out = srv.output();
    const int at = out.lastIndexOf(QLatin1String("Sky: stream"));
    QVERIFY2(out.mid(at, out.indexOf('\n', at) - at)
                 .contains(QStringLiteral("levels %1 targets %2").arg(levels).arg(hearing.size())),
             qPrintable(out.mid(at, 200)));

    QByteArray audio;
    for (int i = 0; i < 4 * kPack; ++i)
        audio.append(char((i * 37) ^ (i >> 7)));
    for (int off = 0; off < audio.size(); off += 1500) {
        c.send(QString::fromLatin1(audio.mid(off, 1500).toBase64()));
        QTest::qWait(10);
    }
    for (const QString &h : hearing)
        QTRY_COMPARE_WITH_TIMEOUT(audioOf(*devices.value(h)), audio, 15000);
    // The packets went to every target at once: a device left out has had its chance.
    for (auto it = devices.cbegin(); it != devices.cend(); ++it) {
        if (!hearing.contains(it.key()))
            QVERIFY2(audioOf(*it.value()).isEmpty(), qPrintable(it.key()));
    }
    c.ws.close();
    QTRY_VERIFY_WITH_TIMEOUT(c.closed, 5000);
}

// A request over three messages passes one token check; "WELL" is relayed; Base64 sent before it
// is not forwarded; the chunks after it reach both devices byte for byte. Neither the token nor
// the request shows in the server's output.
void TstE2eWsGateway::splitRequestStreamsToTwoDevices()
{
    std::vector<std::unique_ptr<SimDevice>> devices;
    QStringList sn;
    for (quint32 i = 1; i <= 2; ++i) {
        SimDeviceOptions o;
        o.port = m_srv->port("DPort");
        o.serial = SimDevice::serialFor("3b5a", i);
        devices.push_back(std::make_unique<SimDevice>(o));
        devices.back()->start();
        sn << devices.back()->sn();
    }
    for (const auto &d : devices)
        QTRY_VERIFY_WITH_TIMEOUT(d->devInfoRequests() > 0, 10000);

    const int checksBefore = tokenChecks();
    Client c(m_wbport);
    QVERIFY(c.waitOpen());
    const QByteArray req = requestFor(m_accounts.talker, m_accounts.token, sn);
    c.sendRequest(req, 3);
    // Sent at once: the media connection cannot have answered yet.
    c.send(QString::fromLatin1(QByteArray(3 * kPack, 'E').toBase64()));
    QTRY_COMPARE_WITH_TIMEOUT(c.texts, QStringList{"WELL"}, 10000);
    QCOMPARE(tokenChecks(), checksBefore + 1);

    QByteArray audio;
    for (int i = 0; i < 12 * kPack; ++i)
        audio.append(char((i * 131) ^ (i >> 9)));
    for (int off = 0; off < audio.size(); off += 1500) {
        c.send(QString::fromLatin1(audio.mid(off, 1500).toBase64()));
        QTest::qWait(10);
    }
    for (const auto &d : devices)
        QTRY_VERIFY2_WITH_TIMEOUT(audioOf(*d).size() >= audio.size(), qPrintable(m_srv->output().right(2000)),
                                  15000);
    const QByteArray expected = QCryptographicHash::hash(audio, QCryptographicHash::Sha1);
    for (const auto &d : devices)
        QCOMPARE(QCryptographicHash::hash(audioOf(*d), QCryptographicHash::Sha1), expected);

    c.ws.close();
    QTRY_VERIFY_WITH_TIMEOUT(m_srv->output().contains(QLatin1String("clear que")), 5000);
    const QString out = m_srv->output();
    QVERIFY(!out.contains(QLatin1String(m_accounts.token)));
    QVERIFY(!out.contains(QLatin1String("\"Umask\"")));
}

void TstE2eWsGateway::refusedRequestsOpenNoMedia_data()
{
    // The request is made once the server and its accounts exist: "talker", "unknown" (an id no
    // account has) or "quiet" (an account without a token) as the user; "replaced" (the token
    // /user/adduser gave, replaced by the one from /user/gtoken), "current", a literal token or
    // none at all (empty) as the token.
    QTest::addColumn<QString>("user");
    QTest::addColumn<QByteArray>("token");
    QTest::addColumn<int>("pieces");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("info");
    QTest::newRow("replaced token, one message") << "talker" << QByteArray("replaced") << 1 << "PraseER1"
                                                 << "token_overrtime";
    QTest::newRow("replaced token, three messages") << "talker" << QByteArray("replaced") << 3 << "PraseER"
                                                    << "token_overrtime";
    QTest::newRow("unknown user") << "unknown" << QByteArray("current") << 1 << "PraseER1"
                                  << "no_userid";
    QTest::newRow("account without a token") << "quiet" << QByteArray("none") << 2 << "PraseER"
                                             << "no_userid";
    QTest::newRow("no token") << "talker" << QByteArray() << 1 << "PraseER1"
                              << "no_userid_or_no_token";
}

// Refused requests are answered, the client stays connected and no media connection opens: a
// server whose gateway bridges to a port of this test sees only the later accepted client.
void TstE2eWsGateway::refusedRequestsOpenNoMedia()
{
    QFETCH(QString, user);
    QFETCH(QByteArray, token);
    QFETCH(int, pieces);
    QFETCH(QString, answer);
    QFETCH(QString, info);
    QTcpServer media;
    QVERIFY(media.listen(QHostAddress::LocalHost, 0));
    TestServer srv;
    Accounts accounts;
    QVERIFY2(startServer(srv, &accounts, media.serverPort()), qPrintable(srv.output()));

    const int id = user == "talker" ? accounts.talker : user == "quiet" ? kUserWithoutToken : kUnknownUser;
    QByteArray request;
    if (token.isEmpty())
        request = "{\"userid\":" + QByteArray::number(id) + ",\"cmd\":\"PLAYLIST\"}";
    else
        request = requestFor(id,
                             token == "replaced"  ? accounts.replaced
                             : token == "current" ? accounts.token
                                                  : token,
                             {});

    Client refused(srv.port("wbport"));
    QVERIFY(refused.waitOpen());
    refused.sendRequest(request, pieces);
    QTRY_COMPARE_WITH_TIMEOUT(refused.texts, QStringList{answer}, 10000);
    QVERIFY2(srv.output().contains(QLatin1String("wbsev token")), qPrintable(srv.output()));
    QVERIFY(srv.output().contains(" " + info));

    Client accepted(srv.port("wbport"));
    QVERIFY(accepted.waitOpen());
    const QByteArray good = requestFor(accounts.talker, accounts.token, {});
    accepted.sendRequest(good);
    QTRY_VERIFY_WITH_TIMEOUT(media.hasPendingConnections(), 10000);
    std::unique_ptr<QTcpSocket> first(media.nextPendingConnection());
    const QByteArray frame = QByteArray::number(good.size()) + '\n' + good;
    QByteArray got;
    QTRY_VERIFY_WITH_TIMEOUT((got += first->readAll()).size() >= frame.size(), 10000);
    QCOMPARE(got, frame);
    QVERIFY(!media.hasPendingConnections());
    QVERIFY(!refused.closed);
}

// The gateway reads the token table the web API writes: a token that worked stops working the
// moment a second /user/gtoken of the same account replaces it, and the new one works.
void TstE2eWsGateway::secondGtokenRefusesFirstToken()
{
    const quint16 http = m_srv->port("listener/port");
    const Accounts a = makeAccount(http, "relogin");
    QVERIFY(a.talker > 0);
    auto talk = [&](const QByteArray &token) {
        auto c = std::make_unique<Client>(m_wbport);
        if (c->waitOpen())
            c->sendRequest(requestFor(a.talker, token, {QStringLiteral("00000000000000000000000000000003")}));
        return c;
    };
    const auto before = talk(a.token);
    QTRY_COMPARE_WITH_TIMEOUT(before->texts, QStringList{"WELL"}, 10000);

    const QByteArray second = newToken(http, "relogin");
    QCOMPARE(second.size(), 40);
    QVERIFY(second != a.token);
    const auto stale = talk(a.token);
    QTRY_COMPARE_WITH_TIMEOUT(stale->texts, QStringList{"PraseER1"}, 10000);
    QVERIFY(!stale->closed);
    const auto fresh = talk(second);
    QTRY_COMPARE_WITH_TIMEOUT(fresh->texts, QStringList{"WELL"}, 10000);
    QVERIFY(!m_srv->output().contains(QLatin1String(second)));

    // Gone before the next cases count clients.
    const int leftBefore = m_srv->output().count(QLatin1String("ppgetout"));
    for (Client *c : {before.get(), stale.get(), fresh.get()})
        c->ws.close();
    QTRY_COMPARE_WITH_TIMEOUT(m_srv->output().count(QLatin1String("ppgetout")) - leftBefore, 3, 10000);
}

void TstE2eWsGateway::badLengthsClose_data()
{
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QStringList>("answers");
    const QString req = QString::fromUtf8(requestFor(m_accounts.talker, m_accounts.token, {}));
    QTest::newRow("length 0") << QStringList{"0\n" + req} << QStringList{};
    QTest::newRow("more than announced")
        << QStringList{QStringLiteral("%1\n").arg(req.size() - 1) + req} << QStringList{"PraseER2"};
    QTest::newRow("overshoot in the second message")
        << QStringList{QStringLiteral("%1\n").arg(req.size()) + req.left(10), req.mid(10) + "x"}
        << QStringList{"PraseER2"};
    QTest::newRow("above 64 KiB") << QStringList{"65537\n" + req} << QStringList{"PraseER2"};
}

void TstE2eWsGateway::badLengthsClose()
{
    QFETCH(QStringList, messages);
    QFETCH(QStringList, answers);
    const int checksBefore = tokenChecks();
    Client c(m_wbport);
    QVERIFY(c.waitOpen());
    for (const QString &m : messages)
        c.send(m);
    QTRY_VERIFY_WITH_TIMEOUT(c.closed, 5000);
    QCOMPARE(int(c.ws.closeCode()), int(QWebSocketProtocol::CloseCodeNormal));
    QCOMPARE(c.texts, answers);
    QCOMPARE(tokenChecks(), checksBefore);
}

// The live-source port refuses the hello (user level out of range) and drops the connection:
// the client hears "DISS" and is closed.
void TstE2eWsGateway::mediaSideClosingClosesClient()
{
    Client c(m_wbport);
    QVERIFY(c.waitOpen());
    c.sendRequest(requestFor(m_accounts.talker, m_accounts.token,
                             {QStringLiteral("00000000000000000000000000000001")}, 1000));
    QTRY_VERIFY_WITH_TIMEOUT(c.closed, 10000);
    QCOMPARE(c.texts, QStringList{"DISS"});
    QCOMPARE(int(c.ws.closeCode()), int(QWebSocketProtocol::CloseCodeNormal));
}

// 200 clients, every other one streaming to the live-source port, connect and leave (closing or
// cutting the connection): every client leaves the map and the server holds as many descriptors
// as before.
void TstE2eWsGateway::twoHundredClientsLeaveNothing()
{
    const qint64 pid = m_srv->process().processId();
    const int fdsBefore = openDescriptors(pid);
    const int leftBefore = m_srv->output().count(QLatin1String("ppgetout"));
    const QByteArray req =
        requestFor(m_accounts.talker, m_accounts.token, {QStringLiteral("00000000000000000000000000000002")});
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 200; ++i) {
        clients.push_back(std::make_unique<Client>(m_wbport));
        if (i % 25 == 24) {
            for (auto &c : clients)
                QVERIFY(c->waitOpen());
        }
    }
    for (size_t i = 0; i < clients.size(); i += 2)
        clients[i]->sendRequest(req);
    for (size_t i = 0; i < clients.size(); i += 2)
        QTRY_COMPARE_WITH_TIMEOUT(clients[i]->texts, QStringList{"WELL"}, 10000);
    QVERIFY(openDescriptors(pid) >= fdsBefore + 300);
    for (size_t i = 0; i < clients.size(); ++i) {
        if (i % 3)
            clients[i]->ws.close();
        else
            clients[i]->ws.abort();
    }
    QTRY_COMPARE_WITH_TIMEOUT(m_srv->output().count(QLatin1String("ppgetout")) - leftBefore, 200, 20000);
    // Connections of earlier tests may still be closing at the start, so the count may end lower.
    QTRY_VERIFY_WITH_TIMEOUT(openDescriptors(pid) <= fdsBefore, 10000);
}

// The talk page, served by the server itself and driven by tests/browser/talk.mjs in Debian's
// chromium with a fake microphone: its MP3 reaches a simulated device exactly as the page sent it
// (whole packets, up to the moment the page stopped).
void TstE2eWsGateway::talkPageReachesDevice()
{
    const QString browserDir = QStringLiteral(SPEAKER_SOURCE_DIR "/tests/browser");
    const QString page = QStringLiteral("http://127.0.0.1:%1/talk.html").arg(m_srv->port("listener/port"));
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    if (node.isEmpty() || !QFile::exists(QStringLiteral("/usr/bin/chromium")) ||
        !QFile::exists(browserDir + "/node_modules/playwright-core") ||
        !QFile::exists(QStringLiteral(SPEAKER_SOURCE_DIR "/docroot/js/vendor/lamejs.js")))
        QSKIP("node, chromium, playwright-core or the vendored encoder missing: run scripts/deps.sh test");

    SimDeviceOptions o;
    o.port = m_srv->port("DPort");
    o.serial = SimDevice::serialFor("7a1c", 1);
    SimDevice device(o);
    device.start();
    QTRY_VERIFY_WITH_TIMEOUT(device.devInfoRequests() > 0, 10000);

    QTemporaryDir tmp;
    const QString sent = tmp.filePath(QStringLiteral("sent.mp3"));
    QProcess browser;
    browser.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    browser.start(node, {browserDir + "/talk.mjs", "--url", page, "--wsport", QString::number(m_wbport),
                         "--user", QString::number(m_accounts.talker), "--token",
                         QString::fromLatin1(m_accounts.token), "--sn", device.sn(), "--out", sent});
    QVERIFY(browser.waitForStarted(10000));
    QByteArray said;
    QTRY_VERIFY2_WITH_TIMEOUT((said += browser.readAllStandardOutput()).contains("LIVE") ||
                                  said.contains("ERROR") || browser.state() == QProcess::NotRunning,
                              said.constData(), 60000);
    QVERIFY2(said.contains("LIVE"), said.constData());
    // A few seconds of speech at 64 kbit/s.
    QTRY_VERIFY2_WITH_TIMEOUT(audioOf(device).size() >= 8 * kPack, qPrintable(m_srv->output().right(2000)),
                              30000);
    browser.write("stop\n");
    QTRY_VERIFY2_WITH_TIMEOUT((said += browser.readAllStandardOutput()).contains("STOPPED") ||
                                  browser.state() == QProcess::NotRunning,
                              said.constData(), 20000);
    QVERIFY(browser.waitForFinished(20000));
    said += browser.readAllStandardOutput();
    QVERIFY2(browser.exitCode() == 0, said.constData());

    QFile f(sent);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray mp3 = f.readAll();
    const QByteArray got = audioOf(device);
    QVERIFY(got.size() >= 8 * kPack);
    QVERIFY2(mp3.startsWith(got),
             qPrintable(QStringLiteral("%1 of %2 bytes").arg(got.size()).arg(mp3.size())));
    // The stream starts on an MP3 frame: 11 sync bits.
    QCOMPARE(quint8(got.at(0)), quint8(0xff));
    QCOMPARE(quint8(got.at(1)) & 0xe0, 0xe0);
}

QTEST_GUILESS_MAIN(TstE2eWsGateway)
#include "tst_wsgateway.moc"
