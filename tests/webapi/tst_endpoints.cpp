// The users and devices endpoints on both back ends, called the way the controller calls them:
// identification, replies and error tokens, statements with hostile texts, the stored password
// hashes and the token table. Device commands are not delivered here (see the end-to-end suite);
// which devices a command names is read off a stand-in command port.

#include "peer/tokentable.h"
#include "schedule/schema.h"
#include "schedule/sqlcipher/sqlcipherdriver.h"
#include "schedule/sqlite.h"
#include "tests/common/scratchdb.h"
#include "webapi/credentials.h"
#include "webapi/devices.h"
#include "webapi/identify.h"
#include "webapi/playback.h"
#include "webapi/users.h"
#include "webapi/warnings.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QSemaphore>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <memory>
#include <utility>

using namespace api;

namespace {

const QByteArray kServerKey = "0123456789abcdef0123456789abcdef";
const QByteArray kSnA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const QByteArray kSnB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
const QByteArray kSnC = "cccccccccccccccccccccccccccccccc";

QJsonObject json(const QByteArray &body)
{
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &err);
    if (err.error != QJsonParseError::NoError)
        qWarning() << "not JSON:" << body;
    return doc.object();
}

// Whether MySQL keeps text in a column of this width: the schema's utf8 character set holds
// characters of up to three UTF-8 bytes.
bool mysqlHolds(const QByteArray &text, int width)
{
    const QString s = QString::fromUtf8(text.constData(), text.size());
    for (const QChar c : s) {
        if (c.isSurrogate())
            return false;
    }
    return s.size() <= width;
}

// The length-framed command port as the endpoints reach it, served on a thread of its own (an
// endpoint blocks while it waits for the reply): keeps each command's devices and answers
// {"res":true}.
class CommandCapture {
public:
    CommandCapture() : m_thread(QThread::create([this] { serve(); }))
    {
        m_thread->start();
        m_ready.acquire();
    }
    ~CommandCapture()
    {
        m_stop.storeRelease(1);
        m_thread->wait();
    }
    int port() const { return m_port; }
    // The devices of each command received since the last call: "snlist" joined with "|", or "sn".
    QStringList take()
    {
        QMutexLocker lock(&m_mutex);
        return std::exchange(m_commands, {});
    }

private:
    void serve()
    {
        QTcpServer srv;
        srv.listen(QHostAddress::LocalHost, 0);
        m_port = srv.serverPort();
        m_ready.release();
        while (!m_stop.loadAcquire()) {
            if (!srv.waitForNewConnection(20))
                continue;
            std::unique_ptr<QTcpSocket> s(srv.nextPendingConnection());
            QByteArray buf;
            QDeadlineTimer deadline(5000);
            while (s->waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())))) {
                buf += s->readAll();
                const int nl = buf.indexOf('\n');
                const int length = buf.left(qMax(nl, 0)).toInt();
                if (nl < 0 || buf.size() - nl - 1 < length)
                    continue;
                record(QJsonDocument::fromJson(buf.mid(nl + 1, length)).object());
                const QByteArray reply = R"({"res":true})";
                s->write(QByteArray::number(reply.size()) + '\n' + reply);
                s->waitForBytesWritten(1000);
                break;
            }
        }
    }
    void record(const QJsonObject &command)
    {
        QStringList sns;
        for (const QJsonValue &v : command.value("snlist").toArray())
            sns.append(v.toString());
        if (command.contains("sn"))
            sns.append(command.value("sn").toString());
        QMutexLocker lock(&m_mutex);
        m_commands.append(sns.join('|'));
    }

    std::unique_ptr<QThread> m_thread;
    QSemaphore m_ready;
    QAtomicInt m_stop;
    int m_port = 0;
    QMutex m_mutex; // guards m_commands
    QStringList m_commands;
};

} // namespace

class TstEndpoints : public QObject {
    Q_OBJECT
private slots:
    void initTestCase_data();
    void initTestCase();
    void cleanupTestCase();
    void init();

    void createAccount_data();
    void createAccount();
    void passwordsStoredAsSaltedHashes();
    void tokenReissueInvalidatesEarlierToken();
    void legacyPlainPasswordRehashedOnLogin();
    void checkAccountAndLegacySummaries();
    void loadSchema_data();
    void loadSchema();
    void tokenScheme_data();
    void tokenScheme();
    void addDevices_data();
    void addDevices();
    void deviceRowsOfOtherAccountsUntouched();
    void deviceCommandChecks_data();
    void deviceCommandChecks();
    void devicesOfOtherAccountsLeftOut_data();
    void devicesOfOtherAccountsLeftOut();
    void hostileTexts_data();
    void hostileTexts();
    void passwordEndpoints();
    void mysqlAccountsTableWidened();

private:
    QByteArray call(Endpoint e, const ParamMap &p) { return e(m_ctx, p); }
    QJsonObject callJson(Endpoint e, const ParamMap &p) { return json(call(e, p)); }
    // As an HTTP handler calls it: on a thread of its own, with its own connection (commands are
    // sent only off the main thread).
    QJsonObject callOnWorker(Endpoint e, const ParamMap &p);
    // One account per back end for tests that only need a caller (hashing is slow on purpose).
    int caller(QByteArray *token);
    // Accounts of the ownership tests: "owner" (devices A and C), "other" (device B), "admin".
    struct Owners {
        int owner = 0, other = 0, admin = 0;
        QByteArray ownerToken, adminToken;
    };
    Owners owners();
    // A fresh account; returns its id and token.
    int account(const QByteArray &name, const QByteArray &password, QByteArray *token = nullptr);
    QVariant value(const QString &sql);
    bool isMysql() const { return m_mysqlRow; }

    QTemporaryDir m_dir;
    ScratchDb m_scratch{QStringLiteral("speaker_webapi"), QStringLiteral("admin")};
    bool m_mysqlAvailable = false;
    bool m_mysqlRow = false;
    std::unique_ptr<sqlite> m_mysqlDb;
    std::unique_ptr<sqlite> m_liteDb;
    TokenTable m_tokens[2]; // one per back end: ids repeat across them
    ApiContext m_ctx;
    int m_names = 0;
    QMap<bool, QPair<int, QByteArray>> m_callers;
    QMap<bool, Owners> m_owners;
};

void TstEndpoints::initTestCase_data()
{
    QTest::addColumn<bool>("mysql");
    QTest::newRow("mysql") << true;
    QTest::newRow("lite") << false;
}

void TstEndpoints::initTestCase()
{
    registerSqlCipherDriver();
    QVERIFY(m_dir.isValid());
    QVERIFY(QDir::setCurrent(m_dir.path())); // the lite file lives in the working directory
    m_liteDb = std::make_unique<sqlite>("none", 1, "", "", "", 0, "lite");
    QVERIFY2(m_liteDb->isOpen(), qPrintable(m_liteDb->lastError().text()));
    if (!m_scratch.configured())
        return;
    QVERIFY2(m_scratch.open(), qPrintable(m_scratch.lastError()));
    QVERIFY2(m_scratch.create(), qPrintable(m_scratch.lastError()));
    QVERIFY(m_scratch.use());
    QVERIFY2(m_scratch.loadSchema(), qPrintable(m_scratch.lastError()));
    m_mysqlDb = std::make_unique<sqlite>(m_scratch.host(), m_scratch.port(), m_scratch.user(),
                                         m_scratch.password(), m_scratch.name(), 1, "mysql");
    QVERIFY2(m_mysqlDb->isOpen(), qPrintable(m_mysqlDb->lastError().text()));
    m_mysqlAvailable = true;
}

void TstEndpoints::cleanupTestCase()
{
    m_mysqlDb.reset();
    m_liteDb.reset();
    if (m_mysqlAvailable)
        m_scratch.drop();
    m_scratch.removeConnection();
    QDir::setCurrent(QDir::tempPath());
}

void TstEndpoints::init()
{
    QFETCH_GLOBAL(bool, mysql);
    m_mysqlRow = mysql;
    if (mysql && !m_mysqlAvailable)
        QSKIP("no MariaDB: SPEAKER_TEST_MYSQL_* not set");
    m_ctx = ApiContext();
    m_ctx.lite = !mysql;
    m_ctx.db = mysql ? m_mysqlDb.get() : m_liteDb.get();
    m_ctx.serverKey = kServerKey;
    m_ctx.tokens = &m_tokens[mysql ? 1 : 0];
    m_ctx.method = "POST";
}

int TstEndpoints::account(const QByteArray &name, const QByteArray &password, QByteArray *token)
{
    const QJsonObject r =
        callJson(api::createAccount, {{"sskey", kServerKey}, {"username", name}, {"passwd", password}});
    if (token)
        *token = r.value("token").toString().toLatin1();
    return r.value("res").toBool() ? r.value("userid").toInt() : -1;
}

int TstEndpoints::caller(QByteArray *token)
{
    if (!m_callers.contains(m_mysqlRow)) {
        QByteArray t;
        const int id = account("caller", "pw", &t);
        m_callers.insert(m_mysqlRow, {id, t});
    }
    *token = m_callers.value(m_mysqlRow).second;
    return m_callers.value(m_mysqlRow).first;
}

QVariant TstEndpoints::value(const QString &sql)
{
    QSqlQuery q(m_ctx.database());
    if (!q.exec(sql) || !q.next())
        return QVariant();
    return q.value(0);
}

void TstEndpoints::createAccount_data()
{
    QTest::addColumn<ParamMap>("params");
    QTest::addColumn<QString>("info"); // empty: success
    QTest::addColumn<int>("masterId");

    const ParamMap base{{"sskey", kServerKey}, {"passwd", "pw"}};
    auto with = [&](std::initializer_list<std::pair<QByteArray, QByteArray>> extra, bool dropKey = false) {
        ParamMap p = base;
        for (const auto &e : extra)
            p.insert(e.first, e.second);
        if (dropKey)
            p.remove("sskey");
        return p;
    };
    QTest::newRow("no preid") << with({{"username", "u-a"}}) << QString() << -1;
    QTest::newRow("preid 0") << with({{"username", "u-b"}, {"preid", "0"}}) << QString() << -1;
    QTest::newRow("preid not a number") << with({{"username", "u-c"}, {"preid", "x7"}}) << QString() << -1;
    QTest::newRow("preid negative") << with({{"username", "u-d"}, {"preid", "-4"}}) << QString() << -1;
    QTest::newRow("preid 12") << with({{"username", "u-e"}, {"preid", "12"}}) << QString() << 12;
    QTest::newRow("missing sskey") << with({{"username", "u-f"}}, true) << "ParER" << 0;
    QTest::newRow("missing username") << base << "ParER" << 0;
    QTest::newRow("wrong sskey") << with({{"username", "u-g"}, {"sskey", kServerKey.toUpper()}}) << "sskey_ER"
                                 << 0;
    QTest::newRow("sskey with blank")
        << with({{"username", "u-h"}, {"sskey", kServerKey + " "}}) << "sskey_ER" << 0;
}

void TstEndpoints::createAccount()
{
    QFETCH(ParamMap, params);
    QFETCH(QString, info);
    QFETCH(int, masterId);
    const QJsonObject r = callJson(api::createAccount, params);
    if (!info.isEmpty()) {
        QCOMPARE(r, QJsonObject({{"res", false}, {"info", info}}));
        return;
    }
    QVERIFY(r.value("res").toBool());
    const int id = r.value("userid").toInt();
    const QByteArray token = r.value("token").toString().toLatin1();
    QCOMPARE(r.value("username").toString(), QString::fromUtf8(params.value("username")));
    QVERIFY(QRegularExpression("^[0-9a-f]{40}$").match(QString::fromLatin1(token)).hasMatch());
    QVERIFY(m_ctx.tokens->matches(id, token));
    QCOMPARE(value(QStringLiteral("SELECT master_id FROM sbox_users WHERE id = %1").arg(id)).toInt(),
             masterId);
    // The same name again is refused by the table's unique key.
    QCOMPARE(callJson(api::createAccount, params), QJsonObject({{"res", false}, {"info", "REID_ER"}}));
}

void TstEndpoints::passwordsStoredAsSaltedHashes()
{
    const QByteArray name = "hash-" + QByteArray::number(m_names++);
    const int a = account(name + "a", "same secret");
    const int b = account(name + "b", "same secret");
    QVERIFY(a > 0 && b > 0);
    const QByteArray storedA =
        value(QStringLiteral("SELECT user_pass FROM sbox_users WHERE id = %1").arg(a)).toByteArray();
    const QByteArray storedB =
        value(QStringLiteral("SELECT user_pass FROM sbox_users WHERE id = %1").arg(b)).toByteArray();
    QVERIFY(isPasswordHash(storedA));
    QVERIFY(!storedA.contains("same secret"));
    QVERIFY(storedA != storedB); // a salt of its own
    QCOMPARE(checkPassword("same secret", storedA), PasswordMatch::Yes);
    QCOMPARE(checkPassword("same secreT", storedA), PasswordMatch::No);
    QCOMPARE(checkPassword("same secret", "pbkdf2-sha256$1$$"), PasswordMatch::No);
    QCOMPARE(checkPassword("", ""), PasswordMatch::No);

    // A password with a trailing blank is stored with it; the token issue trims it and fails.
    const int c = account(name + "c", "blank ");
    QVERIFY(c > 0);
    QCOMPARE(callJson(issueToken, {{"username", name + "c"}, {"passwd", "blank "}}),
             QJsonObject({{"res", false}, {"info", "ER_REJECT"}}));
}

void TstEndpoints::tokenReissueInvalidatesEarlierToken()
{
    const QByteArray name = "tok-" + QByteArray::number(m_names++);
    QByteArray first;
    const int id = account(name, "pw", &first);
    QVERIFY(id > 0);
    const ParamMap login{{"username", " " + name + " "}, {"passwd", " pw\t"}};
    const QJsonObject r1 = callJson(issueToken, login);
    QCOMPARE(r1.value("info").toString(), QString("SUC"));
    QCOMPARE(r1.value("userid").toInt(), id);
    QCOMPARE(r1.value("master_id").toInt(), -1);
    const QByteArray second = r1.value("token").toString().toLatin1();
    const QJsonObject r2 = callJson(issueToken, login);
    const QByteArray third = r2.value("token").toString().toLatin1();
    QVERIFY(second != first && third != second);

    const ParamMap use{{"id", QByteArray::number(id)}};
    for (const QByteArray &stale : {first, second}) {
        ParamMap p = use;
        p.insert("token", stale);
        QCOMPARE(callJson(listDevices, p), QJsonObject({{"res", false}, {"code", -2}, {"info", "_FALSE6"}}));
    }
    ParamMap p = use;
    p.insert("token", third);
    QVERIFY(callJson(listDevices, p).value("res").toBool() || m_ctx.lite);
    QCOMPARE(value(QStringLiteral("SELECT token FROM sbox_users WHERE id = %1").arg(id)).toByteArray(),
             third);

    // A fresh table loaded from the database knows the newest token only.
    TokenTable reloaded;
    QVERIFY(reloaded.load(m_ctx.db));
    QVERIFY(reloaded.matches(id, third));
    QVERIFY(!reloaded.matches(id, second));

    QCOMPARE(callJson(issueToken, {{"username", name}}),
             QJsonObject({{"res", false}, {"info", "ParERuser_gtoken"}}));
    QCOMPARE(callJson(issueToken, {{"username", name}, {"passwd", "PW"}}),
             QJsonObject({{"res", false}, {"info", "ER_REJECT"}}));

    // A statement that cannot run: the statement text comes back in MySQL mode only, without
    // the password.
    m_ctx.db = nullptr;
    const QJsonObject failed = callJson(issueToken, {{"username", name}, {"passwd", "pw-secret"}});
    QCOMPARE(failed.value("info").toString(), QString("ER_EXE"));
    QCOMPARE(failed.contains("sqline"), isMysql());
    QVERIFY(failed.value("sqline").toString().contains(QString::fromLatin1(name)) || !isMysql());
    QVERIFY(!failed.value("sqline").toString().contains("pw-secret"));
}

void TstEndpoints::legacyPlainPasswordRehashedOnLogin()
{
    const QByteArray name = "legacy-" + QByteArray::number(m_names++);
    QSqlQuery q(m_ctx.database());
    QVERIFY(
        q.exec(QStringLiteral("INSERT INTO sbox_users (user_name, user_pass, master_id, token) VALUES ('%1', "
                              "'old pass', 3, 'none')")
                   .arg(QString::fromLatin1(name))));
    QCOMPARE(callJson(issueToken, {{"username", name}, {"passwd", "old pasS"}}).value("info").toString(),
             QString("ER_REJECT"));
    const QJsonObject r = callJson(issueToken, {{"username", name}, {"passwd", "old pass"}});
    QCOMPARE(r.value("info").toString(), QString("SUC"));
    QCOMPARE(r.value("master_id").toInt(), 3);
    const QByteArray stored = value(QStringLiteral("SELECT user_pass FROM sbox_users WHERE user_name = '%1'")
                                        .arg(QString::fromLatin1(name)))
                                  .toByteArray();
    QVERIFY(isPasswordHash(stored));
    QCOMPARE(callJson(issueToken, {{"username", name}, {"passwd", "old pass"}}).value("info").toString(),
             QString("SUC"));
}

void TstEndpoints::checkAccountAndLegacySummaries()
{
    const QByteArray name = "check-" + QByteArray::number(m_names++);
    QByteArray token;
    const int id = account(name, "pw", &token);
    QVERIFY(id > 0);
    const QJsonObject r = callJson(checkAccount, {{"username", name + " "}, {"passwd", "pw"}});
    QCOMPARE(r.value("res").toBool(), true);
    QCOMPARE(r.value("userid").toInt(), id);
    QCOMPARE(r.value("token").toString().toLatin1(), token);
    QCOMPARE(r.value("user_level").toInt(), 800);
    QCOMPARE(r.value("master_id").toInt(), -1);
    QCOMPARE(r.value("nickname").toString(), QString("nickname"));
    QVERIFY(r.contains("mask") && r.contains("beizhu") && r.contains("ctime"));
    QCOMPARE(r.value("info").toString(), QString("SUC"));
    QCOMPARE(callJson(checkAccount, {{"username", name}, {"passwd", "no"}}),
             QJsonObject({{"res", false}, {"info", "ER_REJECT"}}));
    QCOMPARE(callJson(checkAccount, {{"passwd", "pw"}}),
             QJsonObject({{"res", false}, {"info", "ParERuser_gtoken"}}));

    // A device of the account, name stored Base64-encoded, appears decoded in the summaries.
    QSqlQuery q(m_ctx.database());
    QVERIFY(q.exec(QStringLiteral("INSERT INTO sbox_device_info (user_id, device_name, device_seed, node_id, "
                                  "userid_seed, iswarning) VALUES (%1, '%2', '%3', 1, 'sum%1', 99)")
                       .arg(id)
                       .arg(toBase64Text(QString::fromUtf8("大厅")))
                       .arg(QString::fromLatin1(kSnA))));
    const ParamMap login{{"username", name}, {"passwd", "pw"}};
    for (Endpoint e : {accountSummary, accountSummaryWarning, accountDump}) {
        const QJsonObject s = callJson(e, login);
        QCOMPARE(s.value("res").toBool(), true);
        const QJsonObject user = s.value("user_info").toObject();
        QCOMPARE(user.value("user_name").toString(), QString::fromLatin1(name));
        QCOMPARE(user.value("id").toString(), QString::number(id));
        QCOMPARE(user.value("user_pass").toString(), QString()); // never the stored hash
        const QJsonObject node = s.value("node_info").toArray().at(0).toObject();
        QCOMPARE(node.value("id").toString(), QString("1"));
        const QJsonArray devs = node.value("devinfo").toArray();
        QCOMPARE(devs.size(), 1);
        QCOMPARE(devs.at(0).toObject().value("device_name").toString(), QString::fromUtf8("大厅"));
        QCOMPARE(devs.at(0).toObject().value("device_seed").toString(), QString::fromLatin1(kSnA));
        QCOMPARE(s.value("v").toInt(), e == accountDump ? 6 : 5);
        QCOMPARE(callJson(e, {{"username", name}, {"passwd", "bad"}}).value("res").toBool(), false);
        QCOMPARE(callJson(e, {{"username", name}}).value("res").toBool(), false);
    }
}

void TstEndpoints::loadSchema_data()
{
    QTest::addColumn<QByteArray>("serverKey");
    QTest::addColumn<ParamMap>("params");
    QTest::addColumn<QString>("info"); // empty: runs the schema (MySQL) or "tp_ER" (lite)
    QTest::newRow("missing") << kServerKey << ParamMap{{"username", "x"}} << "ParER";
    QTest::newRow("wrong key") << kServerKey << ParamMap{{"sskey", "nope"}} << "sskey_ER";
    QTest::newRow("key with blank") << kServerKey << ParamMap{{"sskey", " " + kServerKey}} << "sskey_ER";
    QTest::newRow("empty server key never matches") << QByteArray() << ParamMap{{"sskey", ""}} << "sskey_ER";
    QTest::newRow("right key") << kServerKey << ParamMap{{"sskey", kServerKey}} << QString();
}

void TstEndpoints::loadSchema()
{
    QFETCH(QByteArray, serverKey);
    QFETCH(ParamMap, params);
    QFETCH(QString, info);
    m_ctx.serverKey = serverKey;
    const QJsonObject r = callJson(api::loadSchema, params);
    if (!info.isEmpty()) {
        QCOMPARE(r, QJsonObject({{"res", false}, {"info", info}}));
        return;
    }
    if (!isMysql()) {
        QCOMPARE(r, QJsonObject({{"res", false}, {"info", "tp_ER"}}));
        return;
    }
    QCOMPARE(r.value("res").toBool(), true);
    QVERIFY(r.value("info").isDouble()); // the affected-row count
    QCOMPARE(value("SELECT count(*) FROM sbox_node").toInt(), 1);
}

void TstEndpoints::tokenScheme_data()
{
    QTest::addColumn<QByteArray>("id");    // "@" stands for the account's id
    QTest::addColumn<QByteArray>("token"); // "@" stands for its token
    QTest::addColumn<bool>("dropToken");
    QTest::addColumn<QJsonObject>("reply"); // empty: accepted

    const QJsonObject unknown{{"res", false}, {"code", -1}, {"info", "_FALSE5"}};
    const QJsonObject wrong{{"res", false}, {"code", -2}, {"info", "_FALSE6"}};
    QTest::newRow("accepted") << QByteArray("@") << QByteArray("@") << false << QJsonObject();
    QTest::newRow("token with blanks") << QByteArray("@") << QByteArray(" @\n") << false << QJsonObject();
    QTest::newRow("missing token") << QByteArray("@") << QByteArray() << true
                                   << QJsonObject({{"res", false}, {"info", "Paruser"}});
    QTest::newRow("unknown id") << QByteArray("999999") << QByteArray("@") << false << unknown;
    QTest::newRow("id not a number") << QByteArray("abc") << QByteArray("@") << false << unknown;
    QTest::newRow("wrong token") << QByteArray("@") << QByteArray("0000000000000000000000000000000000000000")
                                 << false << wrong;
    QTest::newRow("token upper case") << QByteArray("@") << QByteArray("^") << false << wrong;
    QTest::newRow("empty token") << QByteArray("@") << QByteArray("") << false << wrong;
}

void TstEndpoints::tokenScheme()
{
    QFETCH(QByteArray, id);
    QFETCH(QByteArray, token);
    QFETCH(bool, dropToken);
    QFETCH(QJsonObject, reply);
    QByteArray realToken;
    const int realId = caller(&realToken);
    QVERIFY(realId > 0);
    ParamMap p{{"id", id.replace("@", QByteArray::number(realId))},
               {"token", token.replace("@", realToken).replace("^", realToken.toUpper())}};
    if (dropToken)
        p.remove("token");
    const Caller c = byToken(m_ctx, p, {"id", "token"}, ApiError::ParuserMissing);
    if (reply.isEmpty()) {
        QVERIFY(c.ok());
        QCOMPARE(c.userId, realId);
    } else {
        QCOMPARE(json(c.refusal), reply);
    }
}

void TstEndpoints::addDevices_data()
{
    QTest::addColumn<QByteArray>("sn");
    QTest::addColumn<QString>("info");
    QTest::newRow("ok") << kSnA + "|" + kSnB << "SUC";
    QTest::newRow("ok with blanks") << " " + kSnB + "|" + kSnA + " "
                                    << "SUC";
    QTest::newRow("64") << kSnA + kSnB << "_FALSE4";
    QTest::newRow("66") << kSnA + "||" + kSnB << "_FALSE4";
    QTest::newRow("65 without bar") << kSnA + "x" + kSnB << "_FALSE3";
    QTest::newRow("65 two bars") << kSnA.left(31) + "||" + kSnB << "_FALSE3";
    QTest::newRow("bar misplaced") << kSnA.left(31) + "|" + kSnB + "b"
                                   << "_FALSE2";
}

void TstEndpoints::addDevices()
{
    QFETCH(QByteArray, sn);
    QFETCH(QString, info);
    QByteArray token;
    const int id = account("dev-" + QByteArray::number(m_names++), "pw", &token);
    const ParamMap p{{"id", QByteArray::number(id)},
                     {"token", token},
                     {"sn", sn},
                     {"name", " Hall 1 "},
                     {"device_kind", "1"}};
    const QJsonObject r = callJson(api::addDevices, p);
    if (m_ctx.lite) {
        QCOMPARE(r, QJsonObject({{"res", false}, {"info", "no Need to add device on lite mode."}}));
        return;
    }
    if (info != "SUC") {
        QCOMPARE(r, QJsonObject({{"res", false}, {"info", info}}));
        return;
    }
    QCOMPARE(r, QJsonObject({{"res", true}, {"userid", id}, {"info", "SUC"}}));
    const QByteArray first = sn.trimmed().left(32);
    QSqlQuery q(m_ctx.database());
    QVERIFY(q.exec(QStringLiteral("SELECT * FROM sbox_device_info WHERE user_id = %1").arg(id)) && q.next());
    QCOMPARE(q.value("device_seed").toByteArray(), first);
    QCOMPARE(q.value("device_code").toByteArray(), sn.trimmed().mid(33));
    QCOMPARE(q.value("iswarning").toInt(), 99);
    QCOMPARE(q.value("kind").toInt(), 1);
    QCOMPARE(q.value("node_id").toInt(), 1);
    QCOMPARE(q.value("userid_seed").toString(), QString::number(id) + QString::fromLatin1(first));
    // A second device of the same account.
    ParamMap second = p;
    second.insert("sn", QByteArray(32, 'c') + "|" + kSnB);
    QCOMPARE(callJson(api::addDevices, second).value("info").toString(), QString("SUC"));
    // The same device twice is refused by the table's unique key.
    QCOMPARE(callJson(api::addDevices, second), QJsonObject({{"res", false}, {"info", "ER_EXE"}}));

    // Listed with the decoded name and zeros for a device that is not online.
    const QJsonObject list = callJson(listDevices, {{"id", QByteArray::number(id)}, {"token", token}});
    QCOMPARE(list.value("info").toString(), QString("SUC"));
    const QJsonArray devs = list.value("devlist").toArray();
    QCOMPARE(devs.size(), 2);
    const QJsonObject d = devs.at(0).toObject();
    QCOMPARE(d.value("device_name").toString(), QString("Hall 1"));
    QCOMPARE(d.value("device_seed").toString(), QString::fromLatin1(first));
    QCOMPARE(d.value("vol").toInt(-1), 0);
    QCOMPARE(d.value("status").toInt(-1), 0);
    QCOMPARE(d.value("debug").toInt(-1), 0);
    QVERIFY(!d.contains("voltage"));
    QVERIFY(!d.value("regTime").toString().isEmpty());
}

// Renaming, re-serialling and deleting touch only the caller's rows; EF tells.
void TstEndpoints::deviceRowsOfOtherAccountsUntouched()
{
    QByteArray tokenA, tokenB;
    const int a = account("own-a" + QByteArray::number(m_names), "pw", &tokenA);
    const int b = account("own-b" + QByteArray::number(m_names++), "pw", &tokenB);
    QSqlQuery q(m_ctx.database());
    QVERIFY(q.exec(QStringLiteral("INSERT INTO sbox_device_info (user_id, device_name, device_seed, node_id, "
                                  "userid_seed) VALUES (%1, 'b2xk', '%2', 1, 'own%1')")
                       .arg(a)
                       .arg(QString::fromLatin1(kSnA))));
    const int dev = q.lastInsertId().toInt();
    const auto as = [&](int id, const QByteArray &token, ParamMap p) {
        p.insert("id", QByteArray::number(id));
        p.insert("token", token);
        return p;
    };
    const QByteArray devId = QByteArray::number(dev);
    QCOMPARE(callJson(renameDevice, as(b, tokenB, {{"devid", devId}, {"newname", "x"}})),
             QJsonObject({{"res", true}, {"userid", b}, {"info", "SUC"}}));
    QCOMPARE(callJson(changeSerial, as(b, tokenB, {{"devid", devId}, {"newsn", "x"}})).value("res").toBool(),
             true);
    QCOMPARE(callJson(renameDevice, as(b, tokenB, {{"devid", devId}})),
             QJsonObject({{"res", false}, {"info", "ParERuser"}}));
    if (!m_ctx.lite) {
        QCOMPARE(callJson(deleteDevice, as(b, tokenB, {{"snid", devId}})),
                 QJsonObject({{"res", true}, {"userid", b}, {"EF", 0}, {"info", "SUC"}}));
    } else {
        QCOMPARE(callJson(deleteDevice, as(b, tokenB, {{"snid", devId}})),
                 QJsonObject({{"res", false}, {"info", "No Need to del device"}}));
    }
    QCOMPARE(
        value(QStringLiteral("SELECT device_name FROM sbox_device_info WHERE id = %1").arg(dev)).toString(),
        QString("b2xk"));
    QCOMPARE(value(QStringLiteral("SELECT device_seed FROM sbox_device_info WHERE id = %1").arg(dev))
                 .toByteArray(),
             kSnA);

    QCOMPARE(
        callJson(renameDevice, as(a, tokenA, {{"devid", devId}, {"newname", "new"}})).value("res").toBool(),
        true);
    QCOMPARE(
        value(QStringLiteral("SELECT device_name FROM sbox_device_info WHERE id = %1").arg(dev)).toString(),
        toBase64Text("new"));
    QCOMPARE(callJson(changeSerial, as(a, tokenA, {{"devid", devId}, {"newsn", kSnB}})).value("res").toBool(),
             true);
    QCOMPARE(value(QStringLiteral("SELECT device_seed FROM sbox_device_info WHERE id = %1").arg(dev))
                 .toByteArray(),
             kSnB);
    if (!m_ctx.lite) {
        QCOMPARE(callJson(deleteDevice, as(a, tokenA, {{"snid", devId}})).value("EF").toInt(), 1);
        QVERIFY(value(QStringLiteral("SELECT id FROM sbox_device_info WHERE id = %1").arg(dev)).isNull());
    }
}

void TstEndpoints::deviceCommandChecks_data()
{
    QTest::addColumn<int>("endpoint");    // 0 editvols, 1 sndebug, 2 deviceenable, 3 devicedisable
    QTest::addColumn<ParamMap>("params"); // "id"/"token" added for 0 and 1
    QTest::addColumn<QJsonObject>("reply");

    const QJsonObject ok{{"res", true}};
    const QJsonObject badList{{"res", false}, {"code", -1}, {"info", "snlist_error"}};
    const QByteArray sn31 = kSnA.left(31);
    QTest::newRow("vols ok") << 0 << ParamMap{{"vol", "5"}, {"snlist", kSnA + "|x|" + kSnC}} << ok;
    QTest::newRow("vols 31-char pieces")
        << 0 << ParamMap{{"vol", "5"}, {"snlist", sn31 + "|" + sn31}} << badList;
    QTest::newRow("vols empty list") << 0 << ParamMap{{"vol", "5"}, {"snlist", ""}} << badList;
    QTest::newRow("vols missing vol")
        << 0 << ParamMap{{"snlist", kSnA}} << QJsonObject({{"res", false}, {"info", "Paruser"}});
    QTest::newRow("debug 3") << 1 << ParamMap{{"dsv", "3"}, {"sn", kSnA}} << ok;
    QTest::newRow("debug -1") << 1 << ParamMap{{"dsv", "-1"}, {"sn", " " + kSnA + " "}} << ok;
    QTest::newRow("debug 4") << 1 << ParamMap{{"dsv", "4"}, {"sn", kSnA}}
                             << QJsonObject({{"res", false}, {"code", -3}, {"info", "Range ER"}});
    QTest::newRow("debug short sn") << 1 << ParamMap{{"dsv", "1"}, {"sn", sn31}} << badList;
    QTest::newRow("debug missing sn")
        << 1 << ParamMap{{"dsv", "1"}} << QJsonObject({{"res", false}, {"info", "Paruser"}});
    QTest::newRow("enable ok, key trimmed")
        << 2 << ParamMap{{"sskey", " " + kServerKey + " "}, {"snlist", kSnA}} << ok;
    QTest::newRow("enable wrong key") << 2 << ParamMap{{"sskey", "x"}, {"snlist", kSnA}}
                                      << QJsonObject({{"res", false}, {"code", -2}, {"info", "sskey_error"}});
    QTest::newRow("enable bad list") << 2 << ParamMap{{"sskey", kServerKey}, {"snlist", "abc"}} << badList;
    QTest::newRow("enable missing") << 2 << ParamMap{{"sskey", kServerKey}}
                                    << QJsonObject({{"res", false}, {"info", "Paruser"}});
    QTest::newRow("disable missing") << 3 << ParamMap{{"snlist", kSnA}}
                                     << QJsonObject({{"res", false}, {"info", "Paruser "}});
    QTest::newRow("disable ok") << 3 << ParamMap{{"sskey", kServerKey}, {"snlist", kSnA}} << ok;
}

void TstEndpoints::deviceCommandChecks()
{
    QFETCH(int, endpoint);
    QFETCH(ParamMap, params);
    QFETCH(QJsonObject, reply);
    const Endpoint e[] = {setVolumes, debugSwitch, enableDevices, disableDevices};
    if (endpoint < 2) {
        const Owners o = owners(); // devices A and C are the caller's
        params.insert("id", QByteArray::number(o.owner));
        params.insert("token", o.ownerToken);
    }
    m_ctx.ps2 = 1; // nothing listens there: the reply does not wait for delivery
    const QJsonObject got = callJson(e[endpoint], params);
    QVERIFY2(got == reply, QJsonDocument(got).toJson(QJsonDocument::Compact).constData());
}

QJsonObject TstEndpoints::callOnWorker(Endpoint e, const ParamMap &p)
{
    ApiContext ctx = m_ctx;
    QByteArray body;
    std::unique_ptr<QThread> worker(QThread::create([&] {
        const QString name = sqlite::reserveConnectionName();
        const auto db = m_mysqlRow
                            ? std::make_unique<sqlite>(m_scratch.host(), m_scratch.port(), m_scratch.user(),
                                                       m_scratch.password(), m_scratch.name(), 1, name)
                            : std::make_unique<sqlite>("none", 1, "", "", "", 0, name);
        ctx.db = db.get();
        body = e(ctx, p);
    }));
    worker->start();
    worker->wait();
    return json(body);
}

TstEndpoints::Owners TstEndpoints::owners()
{
    if (m_owners.contains(m_mysqlRow))
        return m_owners.value(m_mysqlRow);
    Owners o;
    o.owner = account("owner", "pw", &o.ownerToken);
    o.other = account("other", "pw");
    o.admin = account("admin", "pw", &o.adminToken);
    QSqlQuery q(m_ctx.database());
    for (const auto &row : {qMakePair(o.owner, kSnA), qMakePair(o.owner, kSnC), qMakePair(o.other, kSnB)}) {
        const QString sn = QString::fromLatin1(row.second);
        if (!q.exec(
                QStringLiteral("INSERT INTO sbox_device_info (user_id, device_name, device_seed, node_id, "
                               "userid_seed) VALUES (%1, 'eA==', '%2', 1, '%1%2')")
                    .arg(row.first)
                    .arg(sn)))
            qWarning() << q.lastError().text();
    }
    if (!q.exec(QStringLiteral("UPDATE sbox_users SET user_type = 1 WHERE id = %1").arg(o.admin)))
        qWarning() << q.lastError().text();
    m_owners.insert(m_mysqlRow, o);
    return o;
}

// Commands and warning settings reach only the caller's devices: another account's devices are
// left out of a list, and a request left without any device is refused with "snlist_error"
// before anything is sent or stored. An administrator, and every account in lite mode, acts on
// every device.
void TstEndpoints::devicesOfOtherAccountsLeftOut_data()
{
    QTest::addColumn<QString>("endpoint");
    QTest::addColumn<bool>("admin");        // called by the administrator instead of the owner
    QTest::addColumn<QByteArray>("listed"); // the devices named ("snlist", "sn" or a plan's snids)
    QTest::addColumn<QByteArray>("kept");   // those the owner acts on (MySQL mode)

    const QByteArray mixed = kSnA + "|" + kSnB + "|" + kSnC;
    const QByteArray own = kSnA + "|" + kSnC;
    for (const char *e :
         {"editvols", "urlplay", "urlq39play", "urlstop", "urlq39stop", "wplantadd", "startwarning"}) {
        const QString name = QString::fromLatin1(e);
        QTest::addRow("%s own", e) << name << false << kSnA << kSnA;
        QTest::addRow("%s foreign", e) << name << false << kSnB << QByteArray();
        QTest::addRow("%s mixed", e) << name << false << mixed << own;
        QTest::addRow("%s admin", e) << name << true << mixed << mixed;
    }
    for (const char *e : {"sndebug", "wplantrg", "wfilerg", "wfileunrg", "wfileforceunrg"}) {
        const QString name = QString::fromLatin1(e);
        QTest::addRow("%s own", e) << name << false << kSnC << kSnC;
        QTest::addRow("%s foreign", e) << name << false << kSnB << QByteArray();
        QTest::addRow("%s admin", e) << name << true << kSnB << kSnB;
    }
}

void TstEndpoints::devicesOfOtherAccountsLeftOut()
{
    QFETCH(QString, endpoint);
    QFETCH(bool, admin);
    QFETCH(QByteArray, listed);
    QFETCH(QByteArray, kept);
    const Owners o = owners();
    // Lite mode registers no device to an account: every account keeps every device.
    if (admin || m_ctx.lite)
        kept = listed;
    const int id = admin ? o.admin : o.owner;
    ParamMap p{{"id", QByteArray::number(id)}, {"token", admin ? o.adminToken : o.ownerToken}};
    CommandCapture port;
    m_ctx.ps2 = port.port();

    const QJsonObject refused{{"res", false}, {"code", -1}, {"info", "snlist_error"}};
    const QJsonObject sent{{"res", true}};
    // Without a live device state every device reads as unknown: the warning settings stop there,
    // after the ownership check, and send nothing.
    const QJsonObject unknown{{"res", false}, {"code", -1}, {"info", "unline_error"}};
    QJsonObject passed = sent;
    bool sends = true;
    QSqlQuery q(m_ctx.database());
    int plan = 0;
    if (endpoint.startsWith("wplantrg") || endpoint == "startwarning") {
        QVERIFY2(q.exec(QStringLiteral("INSERT INTO warningplant (snids, url, name, userid) VALUES ('%1', "
                                       "'http://a/b.mp3', 'p', %2)")
                            .arg(QString::fromLatin1(listed))
                            .arg(id)),
                 qPrintable(q.lastError().text()));
        plan = q.lastInsertId().toInt();
    }
    const ParamMap list{{"snlist", listed}};
    const ParamMap one{{"sn", listed}, {"dname", "d"}, {"fb", "1"}};
    const QMap<QString, QPair<Endpoint, ParamMap>> calls{
        {"editvols", {setVolumes, {{"vol", "4"}, {"snlist", listed}}}},
        {"urlplay", {urlPlay, {{"url", "http://a/b.mp3"}, {"snlist", listed}}}},
        {"urlq39play", {urlStreamPlay, {{"url", "http://a/b.mp3"}, {"snlist", listed}}}},
        {"urlstop", {urlStop, list}},
        {"urlq39stop", {urlStreamStop, list}},
        {"sndebug", {debugSwitch, {{"dsv", "1"}, {"sn", listed}}}},
        {"wplantadd", {addWarningPlan, {{"url", "u"}, {"plantname", "n"}, {"snlist", listed}}}},
        {"startwarning", {startWarning, {}}},
        {"wplantrg", {registerPlan, {{"pltid", QByteArray::number(plan)}}}},
        {"wfilerg", {registerFile, {{"url", "u"}, {"filename", "f"}}}},
        {"wfileunrg", {unregister, {{"rgid", "1"}}}},
        {"wfileforceunrg", {forceClear, {}}},
    };
    const Endpoint e = calls.value(endpoint).first;
    p.insert(calls.value(endpoint).second);
    if (endpoint.startsWith("wf") || endpoint == "wplantrg") {
        p.insert(one);
        passed = unknown;
        sends = false;
    } else if (endpoint == "wplantadd") {
        passed = {{"res", true}, {"info", "done"}};
        sends = false;
    } else if (endpoint == "startwarning") {
        p = {{"pltid", QByteArray::number(plan)}}; // fetched by a device, without identification
    }
    const auto plans = [&] {
        return value(QStringLiteral("SELECT COUNT(*) FROM warningplant WHERE userid = %1").arg(id)).toInt();
    };
    const int plansBefore = plans();

    const QJsonObject got = callOnWorker(e, p);
    const QJsonObject expected = kept.isEmpty() ? refused : passed;
    QVERIFY2(got == expected, QJsonDocument(got).toJson(QJsonDocument::Compact).constData());
    // The endpoints that send wait for the reply, so the command has arrived by now.
    const QStringList commands = port.take();
    QCOMPARE(commands, sends && !kept.isEmpty() ? QStringList{QString::fromLatin1(kept)} : QStringList());
    if (endpoint == "wplantadd") {
        QCOMPARE(plans(), plansBefore + (kept.isEmpty() ? 0 : 1));
        if (!kept.isEmpty())
            QCOMPARE(value(QStringLiteral("SELECT snids FROM warningplant WHERE userid = %1 ORDER BY id DESC")
                               .arg(id))
                         .toByteArray(),
                     kept);
    }
}

void TstEndpoints::hostileTexts_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("quotes") << QByteArray("a'b\"c'); DROP TABLE sbox_users; --");
    QTest::newRow("backslashes") << QByteArray("\\'\\\\x\\");
    QTest::newRow("percent") << QByteArray("100% _ %s %n");
    QTest::newRow("NUL") << QByteArray("a\0b", 3);
    QTest::newRow("2000 chars") << QByteArray(2000, 'n');
    QTest::newRow("UTF-8") << QByteArray("\xe5\xb9\xbf\xe6\x92\xad \xc3\xa9");
    QTest::newRow("UTF-8 beyond 3 bytes") << QByteArray("\xf0\x9f\x94\x8a");
}

// Every text parameter of these endpoints is stored and read back exactly, or refused with the
// endpoint's own token (a value longer than its column in MySQL); never executed.
void TstEndpoints::hostileTexts()
{
    QFETCH(QByteArray, text);
    const int before = value("SELECT count(*) FROM sbox_users").toInt();
    const QJsonObject created =
        callJson(api::createAccount, {{"sskey", kServerKey}, {"username", text}, {"passwd", text}});
    const bool fits = !isMysql() || mysqlHolds(text, 45);
    if (!fits) {
        QCOMPARE(created, QJsonObject({{"res", false}, {"info", "REID_ER"}}));
    } else {
        QVERIFY2(created.value("res").toBool(), created.value("info").toString().toLatin1());
        QCOMPARE(created.value("username").toString().toUtf8(), text.trimmed());
        const QJsonObject login = callJson(checkAccount, {{"username", text}, {"passwd", text}});
        QCOMPARE(login.value("userid").toInt(), created.value("userid").toInt());
        const QJsonObject summary = callJson(accountSummary, {{"username", text}, {"passwd", text}});
        QCOMPARE(summary.value("user_info").toObject().value("user_name").toString().toUtf8(), text);
    }
    QCOMPARE(value("SELECT count(*) FROM sbox_users").toInt(), before + (fits ? 1 : 0));

    // Device names travel Base64-encoded; serial numbers as sent.
    QByteArray token;
    const int id = account("hostile-" + QByteArray::number(m_names++), "pw", &token);
    QSqlQuery q(m_ctx.database());
    QVERIFY(q.exec(QStringLiteral("INSERT INTO sbox_device_info (user_id, device_name, device_seed, node_id, "
                                  "userid_seed) VALUES (%1, 'eA==', '%2', 1, 'hostile%1')")
                       .arg(id)
                       .arg(QString::fromLatin1(kSnA))));
    const QByteArray dev = q.lastInsertId().toByteArray();
    const ParamMap who{{"id", QByteArray::number(id)}, {"token", token}, {"devid", dev}};
    ParamMap rename = who;
    rename.insert("newname", text);
    const QJsonObject renamed = callJson(renameDevice, rename);
    const bool nameFits = !isMysql() || text.toBase64().size() <= 45;
    QCOMPARE(renamed.value("info").toString(), QString(nameFits ? "SUC" : "ER_EXE"));
    ParamMap resn = who;
    resn.insert("newsn", text);
    const bool snFits = !isMysql() || mysqlHolds(text, 45);
    QCOMPARE(callJson(changeSerial, resn).value("info").toString(), QString(snFits ? "SUC" : "ER_EXE"));
    if (!isMysql()) {
        // Lite mode lists the online devices only; read the row itself.
        QCOMPARE(fromBase64Text(value(QStringLiteral("SELECT device_name FROM sbox_device_info WHERE id = %1")
                                          .arg(QString::fromLatin1(dev))))
                     .toUtf8(),
                 text);
        QCOMPARE(value(QStringLiteral("SELECT device_seed FROM sbox_device_info WHERE id = %1")
                           .arg(QString::fromLatin1(dev)))
                     .toString()
                     .toUtf8(),
                 text);
        return;
    }
    const QJsonObject list = callJson(listDevices, {{"id", QByteArray::number(id)}, {"token", token}});
    const QJsonObject d = list.value("devlist").toArray().at(0).toObject();
    QCOMPARE(d.value("device_name").toString().toUtf8(), nameFits ? text : QByteArray("x"));
    QCOMPARE(d.value("device_seed").toString().toUtf8(), snFits ? text : kSnA);
    QCOMPARE(value("SELECT count(*) FROM sbox_node").toInt(), 1);
}

void TstEndpoints::passwordEndpoints()
{
    const QByteArray name = "web-" + QByteArray::number(m_names++);
    const int id = account(name, "pw");
    QVERIFY(id > 0);
    const QByteArray seed = "cccccccccccccccccccccccccccccccc";
    const ParamMap add{{"username", name},          {"passwd", "pw"},        {"seed", seed},
                       {"device_name", "bG9iYnk="}, {"device_code", "code"}, {"nodeid", "1"}};
    QCOMPARE(callJson(addDeviceByPassword, add), QJsonObject({{"res", true}}));
    ParamMap wrong = add;
    wrong.insert("passwd", "PW");
    QCOMPARE(callJson(addDeviceByPassword, wrong), QJsonObject({{"res", false}}));
    // The same seed again collides with the unique userid_seed.
    QCOMPARE(callJson(addDeviceByPassword, add), QJsonObject({{"res", false}}));

    m_ctx.method = "GET";
    const QJsonObject web = callJson(deviceListWeb, {{"username", name}, {"passwd", "pw"}});
    QCOMPARE(web.value("res").toBool(), true);
    QCOMPARE(web.value("info").toInt(-1), 0);
    const QJsonArray data = web.value("dataJson").toArray();
    QCOMPARE(data.size(), 1);
    const QJsonObject d = data.at(0).toObject();
    QCOMPARE(d.value("seed").toString(), QString::fromLatin1(seed));
    QCOMPARE(d.value("name").toString(), QString("lobby"));
    QCOMPARE(d.value("tag").toString(), QString("tg1"));
    QCOMPARE(d.value("iswarning").toString(), QString("99"));
    QCOMPARE(d.value("node_name").toString(), QString::fromUtf8("服务"));
    QCOMPARE(callJson(deviceListWeb, {{"username", name}, {"passwd", "x"}}),
             QJsonObject({{"res", false}, {"info", 2}}));
}

// A table made by the earlier script keeps its 45-character password column until upgraded; its
// plain passwords are hashed on the first login after that.
void TstEndpoints::mysqlAccountsTableWidened()
{
    if (!isMysql())
        QSKIP("MySQL only");
    QSqlDatabase db = m_ctx.database();
    QSqlQuery q(db);
    QVERIFY(q.exec("DELETE FROM sbox_users"));
    QVERIFY2(q.exec("ALTER TABLE sbox_users MODIFY user_pass varchar(45) NOT NULL"),
             qPrintable(q.lastError().text()));
    QVERIFY(q.exec("INSERT INTO sbox_users (user_name, user_pass) VALUES ('old-timer', 'plain')"));
    const QString width =
        QStringLiteral("SELECT CHARACTER_MAXIMUM_LENGTH FROM information_schema.COLUMNS WHERE "
                       "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'sbox_users' AND COLUMN_NAME = "
                       "'user_pass'");
    QCOMPARE(value(width).toInt(), 45);
    QSqlError err;
    QVERIFY2(schema::upgradeMysql(db, &err), qPrintable(err.text()));
    QCOMPARE(value(width).toInt(), 255);
    QVERIFY2(schema::upgradeMysql(db, &err), qPrintable(err.text())); // again: nothing to do
    QCOMPARE(callJson(issueToken, {{"username", "old-timer"}, {"passwd", "plain"}}).value("info").toString(),
             QString("SUC"));
    QVERIFY(isPasswordHash(
        value("SELECT user_pass FROM sbox_users WHERE user_name = 'old-timer'").toByteArray()));
    QVERIFY(account("wide-" + QByteArray::number(m_names++), "pw") > 0);
}

QTEST_GUILESS_MAIN(TstEndpoints)
#include "tst_endpoints.moc"
