// The users and devices endpoints on both back ends, called the way the controller calls them:
// identification, replies and error tokens, statements with hostile texts, the stored password
// hashes and the token table. Device commands are not delivered here (see the end-to-end suite);
// which devices a command names is read off a stand-in command port.

#include "tests/webapi/tst_endpoints.h"

// Every test function runs once per global row. init() reads the "mysql" column to pick the back
// end.
void TstEndpoints::initTestCase_data()
{
    QTest::addColumn<bool>("mysql");
    QTest::newRow("mysql") << true;
    QTest::newRow("lite") << false;
}

// The lite database is always opened. The MySQL scratch database is opened, created, selected and
// given the schema only when it is configured. m_mysqlAvailable becomes true only after every one
// of those steps has passed.
void TstEndpoints::initTestCase()
{
    registerSqlCipherDriver();
    QVERIFY(m_dir.isValid());
    // The working directory must change before the lite database is constructed, because its file
    // is created there.
    QVERIFY(QDir::setCurrent(m_dir.path())); // the lite file lives in the working directory
    m_liteDb = std::make_unique<sqlite>("none", 1, "", "", "", 0, "lite");
    QVERIFY2(m_liteDb->isOpen(), qPrintable(m_liteDb->lastError().text()));
    // Without a MySQL configuration, the "mysql" rows are skipped in init().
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

// Both connections are closed before the scratch database is dropped and its connection removed.
// The working directory is then moved out of m_dir.
void TstEndpoints::cleanupTestCase()
{
    m_mysqlDb.reset();
    m_liteDb.reset();
    if (m_mysqlAvailable)
        m_scratch.drop();
    m_scratch.removeConnection();
    QDir::setCurrent(QDir::tempPath());
}

// Each test starts from a fresh ApiContext. Token tables are kept per back end (index 1 for MySQL,
// 0 for lite), so tokens issued earlier in the run persist within one back end and never mix
// across the two.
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

// Returns the new user id, or -1 when the reply's res is false. When token is given, it receives
// the issued token as Latin-1.
int TstEndpoints::account(const QByteArray &name, const QByteArray &password, QByteArray *token)
{
    const QJsonObject r =
        callJson(api::createAccount, {{"sskey", kServerKey}, {"username", name}, {"passwd", password}});
    if (token)
        *token = r.value("token").toString().toLatin1();
    return r.value("res").toBool() ? r.value("userid").toInt() : -1;
}

// The account named "caller" is created once per back end and cached in m_callers under
// m_mysqlRow. A second creation under the same name would be refused by the unique key.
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

// Returns the first column of the first row. The result is a null QVariant when the statement
// fails or yields no row.
QVariant TstEndpoints::value(const QString &sql)
{
    QSqlQuery q(m_ctx.database());
    if (!q.exec(sql) || !q.next())
        return QVariant();
    return q.value(0);
}

// masterId is the expected stored master_id on success. It is -1 whenever preid is absent, 0, not
// a number or negative, and 12 for preid 12. Error rows carry 0, which is never read.
void TstEndpoints::createAccount_data()
{
    QTest::addColumn<ParamMap>("params");
    QTest::addColumn<QString>("info"); // empty: success
    QTest::addColumn<int>("masterId");

    const ParamMap base{{"sskey", kServerKey}, {"passwd", "pw"}};
    // Builds a parameter map from base plus extras. insert replaces an existing key, so an extra
    // "sskey" overrides the right key. dropKey removes sskey entirely.
    auto with = [&](std::initializer_list<std::pair<QByteArray, QByteArray>> extra, bool dropKey = false) {
        ParamMap p = base;
        for (const auto &e : extra)
            p.insert(e.first, e.second);
        if (dropKey)
            p.remove("sskey");
        return p;
    };
    // Each row uses its own user name because every row of one back end shares one database, where
    // names are unique.
    QTest::newRow("no preid") << with({{"username", "u-a"}}) << QString() << -1;
    QTest::newRow("preid 0") << with({{"username", "u-b"}, {"preid", "0"}}) << QString() << -1;
    QTest::newRow("preid not a number") << with({{"username", "u-c"}, {"preid", "x7"}}) << QString() << -1;
    QTest::newRow("preid negative") << with({{"username", "u-d"}, {"preid", "-4"}}) << QString() << -1;
    QTest::newRow("preid 12") << with({{"username", "u-e"}, {"preid", "12"}}) << QString() << 12;
    QTest::newRow("missing sskey") << with({{"username", "u-f"}}, true) << "ParER" << 0;
    QTest::newRow("missing username") << base << "ParER" << 0;
    // The server key is matched exactly. Its upper-case form and the key with a trailing blank are
    // both refused with sskey_ER.
    QTest::newRow("wrong sskey") << with({{"username", "u-g"}, {"sskey", kServerKey.toUpper()}}) << "sskey_ER"
                                 << 0;
    QTest::newRow("sskey with blank")
        << with({{"username", "u-h"}, {"sskey", kServerKey + " "}}) << "sskey_ER" << 0;
}

// Error rows must return exactly res false plus the info token. Success rows check the echoed
// name, a token of 40 lowercase hex characters that the token table accepts, and the stored
// master_id. They then check that repeating the same call is refused.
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
    // m_names grows with every call, so each test and back end gets fresh account names.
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
    // A stored value with the hash prefix but empty parts does not match, and neither does an
    // empty password against an empty stored value.
    QCOMPARE(checkPassword("same secret", "pbkdf2-sha256$1$$"), PasswordMatch::No);
    QCOMPARE(checkPassword("", ""), PasswordMatch::No);

    // A password with a trailing blank is stored with it; the token issue trims it and fails.
    const int c = account(name + "c", "blank ");
    QVERIFY(c > 0);
    QCOMPARE(callJson(issueToken, {{"username", name + "c"}, {"passwd", "blank "}}),
             QJsonObject({{"res", false}, {"info", "ER_REJECT"}}));
}

// Three tokens come out for one account: one at creation, then one for each of two reissues. Only
// the newest passes the token check, both in the live table and in a table freshly loaded from the
// database.
void TstEndpoints::tokenReissueInvalidatesEarlierToken()
{
    const QByteArray name = "tok-" + QByteArray::number(m_names++);
    QByteArray first;
    const int id = account(name, "pw", &first);
    QVERIFY(id > 0);
    // Blanks around the user name and a blank and tab around the password are trimmed before
    // matching, so " pw\t" logs in with the stored "pw".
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
    // In lite mode res is not required; what matters there is that the call gets past the token
    // check that refused the stale tokens.
    QVERIFY(callJson(listDevices, p).value("res").toBool() || m_ctx.lite);
    QCOMPARE(value(QStringLiteral("SELECT token FROM sbox_users WHERE id = %1").arg(id)).toByteArray(),
             third);

    // A fresh table loaded from the database knows the newest token only.
    TokenTable reloaded;
    QVERIFY(reloaded.load(m_ctx.db));
    QVERIFY(reloaded.matches(id, third));
    QVERIFY(!reloaded.matches(id, second));

    // A missing password is a parameter error (ParERuser_gtoken), while a password of the wrong
    // case is ER_REJECT.
    QCOMPARE(callJson(issueToken, {{"username", name}}),
             QJsonObject({{"res", false}, {"info", "ParERuser_gtoken"}}));
    QCOMPARE(callJson(issueToken, {{"username", name}, {"passwd", "PW"}}),
             QJsonObject({{"res", false}, {"info", "ER_REJECT"}}));

    // A statement that cannot run: the statement text comes back in MySQL mode only, without
    // the password.
    m_ctx.db = nullptr;
    // m_ctx.db stays null for the rest of this test only; init() rebuilds the context before the
    // next one.
    const QJsonObject failed = callJson(issueToken, {{"username", name}, {"passwd", "pw-secret"}});
    QCOMPARE(failed.value("info").toString(), QString("ER_EXE"));
    QCOMPARE(failed.contains("sqline"), isMysql());
    QVERIFY(failed.value("sqline").toString().contains(QString::fromLatin1(name)) || !isMysql());
    QVERIFY(!failed.value("sqline").toString().contains("pw-secret"));
}

// A row is inserted directly with a plain-text password and master_id 3. A wrong-case password is
// rejected. The right one logs in and replaces the stored value with a hash, and the next login
// then succeeds against that hash.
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

// checkAccount trims the user name ("name " matches) and returns the account's current token and
// defaults: user_level 800, master_id -1 and nickname "nickname".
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
    // The device row has node_id 1 and iswarning 99. userid_seed is built from the account id so
    // that it is unique per account.
    QVERIFY(q.exec(QStringLiteral("INSERT INTO sbox_device_info (user_id, device_name, device_seed, node_id, "
                                  "userid_seed, iswarning) VALUES (%1, '%2', '%3', 1, 'sum%1', 99)")
                       .arg(id)
                       .arg(toBase64Text(QString::fromUtf8("大厅")))
                       .arg(QString::fromLatin1(kSnA))));
    const ParamMap login{{"username", name}, {"passwd", "pw"}};
    // The three summary endpoints share one layout and differ only in v (6 for accountDump, 5 for
    // the others). Each one refuses a wrong or missing password.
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

// The "empty server key" row sets the configured key to empty and sends an empty sskey. It must
// still be refused, so an empty key never opens the endpoint.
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

// The row's server key replaces the one set in init() for this test only.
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
    // The schema already ran in initTestCase and runs again here, yet sbox_node still has exactly
    // one row.
    QVERIFY(r.value("info").isDouble()); // the affected-row count
    QCOMPARE(value("SELECT count(*) FROM sbox_node").toInt(), 1);
}

void TstEndpoints::tokenScheme_data()
{
    // In id and token, "@" is replaced with the caller's real id or token, and "^" with the token
    // in upper case.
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

// byToken is checked directly instead of through an endpoint. It either accepts, giving the
// caller's id, or refuses with the row's reply. A missing token key gives Paruser from the
// ParuserMissing argument, while an empty token is treated as a wrong one (_FALSE6).
void TstEndpoints::tokenScheme()
{
    QFETCH(QByteArray, id);
    QFETCH(QByteArray, token);
    QFETCH(bool, dropToken);
    QFETCH(QJsonObject, reply);
    QByteArray realToken;
    const int realId = caller(&realToken);
    QVERIFY(realId > 0);
    // replace edits id and token in place. "@" is substituted first, and a token is lowercase hex,
    // so the later "^" pass cannot hit characters it inserted. For example, " @\n" becomes the
    // real token with a leading blank and a trailing newline, and it is still accepted.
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

void TstEndpoints::hostileTexts_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("quotes") << QByteArray("a'b\"c'); DROP TABLE sbox_users; --");
    QTest::newRow("backslashes") << QByteArray("\\'\\\\x\\");
    QTest::newRow("percent") << QByteArray("100% _ %s %n");
    // The explicit length 3 keeps the embedded NUL that a plain C-string constructor would stop
    // at.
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
    // Lite stores any text. In MySQL a text fits only when mysqlHolds allows it for a 45-wide
    // column; otherwise creation fails with REID_ER and no row is added.
    const bool fits = !isMysql() || mysqlHolds(text, 45);
    if (!fits) {
        QCOMPARE(created, QJsonObject({{"res", false}, {"info", "REID_ER"}}));
    } else {
        QVERIFY2(created.value("res").toBool(), created.value("info").toString().toLatin1());
        // The reply echoes the trimmed name. Logging in and reading the summary with the untrimmed
        // text must still reach the same account.
        QCOMPARE(created.value("username").toString().toUtf8(), text.trimmed());
        const QJsonObject login = callJson(checkAccount, {{"username", text}, {"passwd", text}});
        QCOMPARE(login.value("userid").toInt(), created.value("userid").toInt());
        const QJsonObject summary = callJson(accountSummary, {{"username", text}, {"passwd", text}});
        QCOMPARE(summary.value("user_info").toObject().value("user_name").toString().toUtf8(), text);
    }
    // The user count grows by exactly one when the text fits and stays the same when it is
    // refused.
    QCOMPARE(value("SELECT count(*) FROM sbox_users").toInt(), before + (fits ? 1 : 0));

    // Device names travel Base64-encoded; serial numbers as sent.
    QByteArray token;
    const int id = account("hostile-" + QByteArray::number(m_names++), "pw", &token);
    QSqlQuery q(m_ctx.database());
    QVERIFY(q.exec(QStringLiteral("INSERT INTO sbox_device_info (user_id, device_name, device_seed, node_id, "
                                  "userid_seed) VALUES (%1, 'eA==', '%2', 1, 'hostile%1')")
                       .arg(id)
                       .arg(QString::fromLatin1(kSnA))));
    // The new device's id, as text, is what the devid parameter expects.
    const QByteArray dev = q.lastInsertId().toByteArray();
    const ParamMap who{{"id", QByteArray::number(id)}, {"token", token}, {"devid", dev}};
    ParamMap rename = who;
    rename.insert("newname", text);
    const QJsonObject renamed = callJson(renameDevice, rename);
    // The name is stored Base64-encoded, so its encoded length is what must fit. For example, the
    // 2000-character row encodes to 2668 characters and fails in MySQL, while the 4-byte UTF-8 row
    // encodes to 8 and fits.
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
    // MySQL mode reads the values back through the device list for this account, which holds only
    // the one inserted device.
    const QJsonObject list = callJson(listDevices, {{"id", QByteArray::number(id)}, {"token", token}});
    const QJsonObject d = list.value("devlist").toArray().at(0).toObject();
    // A failed rename or serial change leaves the inserted values, listed as "x" and kSnA.
    QCOMPARE(d.value("device_name").toString().toUtf8(), nameFits ? text : QByteArray("x"));
    QCOMPARE(d.value("device_seed").toString().toUtf8(), snFits ? text : kSnA);
    // No hostile text changed any other table; the single node row is still there.
    QCOMPARE(value("SELECT count(*) FROM sbox_node").toInt(), 1);
}

// A device is added by user name and password. A wrong-case password is refused, and so is the
// same seed again. The web list, read with GET, then shows the one device with its decoded name.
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

    // The method stays GET for the rest of this test; init() sets POST again for the next.
    m_ctx.method = "GET";
    const QJsonObject web = callJson(deviceListWeb, {{"username", name}, {"passwd", "pw"}});
    QCOMPARE(web.value("res").toBool(), true);
    QCOMPARE(web.value("info").toInt(-1), 0);
    const QJsonArray data = web.value("dataJson").toArray();
    QCOMPARE(data.size(), 1);
    const QJsonObject d = data.at(0).toObject();
    QCOMPARE(d.value("seed").toString(), QString::fromLatin1(seed));
    QCOMPARE(d.value("name").toString(), QString("lobby"));
    // tag, iswarning and node_name were not sent when the device was added; the listing supplies
    // them.
    QCOMPARE(d.value("tag").toString(), QString("tg1"));
    QCOMPARE(d.value("iswarning").toString(), QString("99"));
    QCOMPARE(d.value("node_name").toString(), QString::fromUtf8("服务"));
    // A wrong password here is refused with a numeric info (2), not a text token.
    QCOMPARE(callJson(deviceListWeb, {{"username", name}, {"passwd", "x"}}),
             QJsonObject({{"res", false}, {"info", 2}}));
}

// A table made by the earlier script keeps its 45-character password column until upgraded; its
// plain passwords are hashed on the first login after that.
void TstEndpoints::mysqlAccountsTableWidened()
{
    // Only the MySQL row runs this test, because it alters the table's column width.
    if (!isMysql())
        QSKIP("MySQL only");
    QSqlDatabase db = m_ctx.database();
    QSqlQuery q(db);
    QVERIFY(q.exec("DELETE FROM sbox_users"));
    // The table is emptied, and the password column is narrowed back to 45 characters with one
    // plain-text account, to recreate a table from the earlier script.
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
    // A second upgrade on an already widened column must succeed and change nothing.
    QVERIFY2(schema::upgradeMysql(db, &err), qPrintable(err.text())); // again: nothing to do
    QCOMPARE(callJson(issueToken, {{"username", "old-timer"}, {"passwd", "plain"}}).value("info").toString(),
             QString("SUC"));
    QVERIFY(isPasswordHash(
        value("SELECT user_pass FROM sbox_users WHERE user_name = 'old-timer'").toByteArray()));
    // New accounts store full hashes, which only fit because the column is now 255 wide.
    QVERIFY(account("wide-" + QByteArray::number(m_names++), "pw") > 0);
}

QTEST_GUILESS_MAIN(TstEndpoints)
