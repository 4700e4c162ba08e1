/*
 * Exercises the fuck_redis publisher against a real Redis server named by the environment, reading
 * its writes back through the separate QtRedis connection in m_check. Each test connects its own
 * publisher and writes under fresh UUID serials. It then calls written(), whose read on the same
 * connection is answered only after all earlier writes, and checks the result. Created keys
 * collect in m_keys and are deleted together in cleanupTestCase, while alarm entries are removed
 * inside their own test. The last three tests cover a refused connection, a wrong password and a
 * killed and restarted server.
 */
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QtTest>

#include <ctime>

#include "redis/fuck_redis.h"
#include "redis/resp.h"
#include "tests/common/privateredis.h"
#include "tests/redis/redistestenv.h"

class TstPublisher : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void onlineWritesDeviceHash_data();
    void onlineWritesDeviceHash();
    void onlineTwiceIsListedOnceAndOverwrites();
    void setKeyValueWritesOneField_data();
    void setKeyValueWritesOneField();
    void alarmPushesKeepNewestFirst_data();
    void alarmPushesKeepNewestFirst();
    void backsnlistReadsListOnlyWhenNotEmpty_data();
    void backsnlistReadsListOnlyWhenNotEmpty();
    void redisDownAtStartPublishesNothing();
    void wrongPasswordKeepsConnectionButWritesNothing();
    void redisKilledWhileRunning();

private:
    // Gives null when try_connect fails, so every caller QVERIFYs the pointer first. The server
    // address set here is what the tests expect back in the S_ip field.
    std::unique_ptr<fuck_redis> connectedPublisher();
    // Writes go out without waiting; a lookup on the same connection is answered only after
    // every write sent before it, so once it returns they have all landed.
    static void written(fuck_redis &pub) { pub.backsnlist(uniqueKey("barrier")); }
    // Id128 form is 32 hex digits without braces or dashes, so each test writes to a hash no other
    // run touches.
    static QString newSerial();

    RedisTestEnv m_env;
    std::unique_ptr<QtRedis> m_check; // reads back what the publisher wrote
    // Keys are appended before the writes, so a test that fails midway still has its key deleted
    // at the end.
    QStringList m_keys;
};

QString TstPublisher::newSerial()
{
    return QUuid::createUuid().toString(QUuid::Id128);
}

std::unique_ptr<fuck_redis> TstPublisher::connectedPublisher()
{
    auto pub = std::make_unique<fuck_redis>();
    pub->setServerAddress(QStringLiteral("10.0.0.9"));
    if (!pub->try_connect(m_env.host, m_env.port, m_env.password))
        return nullptr;
    return pub;
}

void TstPublisher::initTestCase()
{
    m_env = RedisTestEnv::fromEnvironment();
    // QSKIP here skips the whole suite and leaves m_check null, which cleanupTestCase checks for.
    if (!m_env.ok)
        QSKIP("SPEAKER_TEST_REDIS_HOST/PORT/PASSWORD not set");
    m_check = std::make_unique<QtRedis>(m_env.host, m_env.port);
    QVERIFY(m_check->openConnection());
    QVERIFY(m_check->auth(m_env.password));
}

void TstPublisher::cleanupTestCase()
{
    if (m_check && !m_keys.isEmpty())
        m_check->del(m_keys);
}

void TstPublisher::onlineWritesDeviceHash_data()
{
    QTest::addColumn<bool>("withDate");
    QTest::addColumn<QString>("r_ip");
    // Without the date argument, no Reg_Date or Line field is expected.
    QTest::newRow("seven arguments") << false << "192.168.1.20";
    QTest::newRow("eight arguments") << true << "192.168.1.20";
    // A device-supplied value cannot add fields of its own or split into several arguments.
    QTest::newRow("hostile value stays one value") << true << "1.2.3.4\" Line \"Offline x";
}

void TstPublisher::onlineWritesDeviceHash()
{
    QFETCH(bool, withDate);
    QFETCH(QString, r_ip);
    auto pub = connectedPublisher();
    QVERIFY(pub);
    const QString sn = newSerial();
    m_keys << sn;

    if (withDate)
        pub->online_newdevices(sn, 3, 12, 4, 5, "192.168.1.10", r_ip, "2024-05-06 07:08:09");
    else
        pub->online_newdevices(sn, 3, 12, 4, 5, "192.168.1.10", r_ip);
    written(*pub);

    QMap<QString, QVariant> expected{{"sn", sn},     {"kindsk", "3"},     {"vol", "12"},
                                     {"mic_d", "4"}, {"mic_e", "5"},      {"l_ip", "192.168.1.10"},
                                     {"r_ip", r_ip}, {"S_ip", "10.0.0.9"}};
    if (withDate) {
        // The space between date and time is stored as a dash, so "2024-05-06 07:08:09" becomes
        // "2024-05-06-07:08:09".
        expected.insert("Reg_Date", "2024-05-06-07:08:09");
        expected.insert("Line", "Online");
    }
    const QMap<QString, QVariant> actual = m_check->hgetall(sn);
    // Comparing key lists catches any extra field. The value loop catches an overwritten one, such
    // as Line no longer reading Online in the hostile row.
    QCOMPARE(actual.keys(), expected.keys());
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        QCOMPARE(actual.value(it.key()).toString(), it.value().toString());
}

void TstPublisher::onlineTwiceIsListedOnceAndOverwrites()
{
    auto pub = connectedPublisher();
    QVERIFY(pub);
    const QString sn = newSerial();
    const QString other = newSerial();
    m_keys << sn << other;

    pub->online_newdevices(sn, 1, 10, 1, 1, "10.1.1.1", "10.2.2.2", "2024-01-01 00:00:00");
    pub->Set_sn_key_value(sn, "Task_list", "kept");
    pub->online_newdevices(other, 1, 3, 1, 1, "10.1.1.2", "10.2.2.3");
    pub->online_newdevices(sn, 2, 20, 6, 7, "10.1.1.5", "10.2.2.6");
    written(*pub);

    // sn came online twice but is listed once, in first-seen order, while record(sn) holds the
    // values of the latest call.
    QCOMPARE(pub->onlineSerials(), (QStringList{sn, other}));
    QCOMPARE(pub->record(sn).vol, 20);
    QCOMPARE(pub->record(sn).l_ip, QStringLiteral("10.1.1.5"));
    const QMap<QString, QVariant> hash = m_check->hgetall(sn);
    QCOMPARE(hash.value("vol").toString(), QStringLiteral("20"));
    QCOMPARE(hash.value("kindsk").toString(), QStringLiteral("2"));
    QCOMPARE(hash.value("l_ip").toString(), QStringLiteral("10.1.1.5"));
    // Field by field: what the second call does not name is left as it was.
    QCOMPARE(hash.value("Task_list").toString(), QStringLiteral("kept"));
    // The first call's date survives because the second call was made without one.
    QCOMPARE(hash.value("Reg_Date").toString(), QStringLiteral("2024-01-01-00:00:00"));
}

void TstPublisher::setKeyValueWritesOneField_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("stored");
    // Values are stored as text: 17 becomes "17", and an empty QString still creates the field,
    // which hexists confirms.
    QTest::newRow("integer") << QVariant(17) << "17";
    QTest::newRow("text with spaces")
        << QVariant("2024-05-06 07:08:09 device") << "2024-05-06 07:08:09 device";
    QTest::newRow("utf-8 text") << QVariant(QString::fromUtf8("\xe6\x8e\x89\xe7\xba\xbf"))
                                << QString::fromUtf8("\xe6\x8e\x89\xe7\xba\xbf");
    QTest::newRow("empty") << QVariant(QString()) << "";
}

void TstPublisher::setKeyValueWritesOneField()
{
    QFETCH(QVariant, value);
    QFETCH(QString, stored);
    auto pub = connectedPublisher();
    QVERIFY(pub);
    const QString sn = newSerial();
    m_keys << sn;
    pub->Set_sn_key_value(sn, "STATUS", value);
    written(*pub);
    QVERIFY(m_check->hexists(sn, "STATUS"));
    QCOMPARE(m_check->hget(sn, "STATUS"), stored);
    // A length of 1 shows that only the named field was written, with no device fields added.
    QCOMPARE(m_check->hlen(sn), 1);
}

void TstPublisher::alarmPushesKeepNewestFirst_data()
{
    QTest::addColumn<QString>("list");
    QTest::newRow("Warmingup") << "Warmingup";
    QTest::newRow("Warmingdown") << "Warmingdown";
}

void TstPublisher::alarmPushesKeepNewestFirst()
{
    QFETCH(QString, list);
    auto pub = connectedPublisher();
    QVERIFY(pub);
    const QString sn = newSerial();
    // t2 is one second after t1.
    const QString t1 = "2024-05-06:07:08:09", t2 = "2024-05-06:07:08:10";
    if (list == "Warmingup") {
        pub->Warmingup_push(sn, t1);
        pub->Warmingup_push(sn, t2);
    } else {
        pub->Warmingdown_push(sn, t1);
        pub->Warmingdown_push(sn, t2);
    }
    written(*pub);
    // The lists are shared by every device; look only at this device's entries.
    QStringList mine;
    const QStringList all = m_check->lrange(list, 0, -1);
    for (const QString &entry : all)
        if (entry.startsWith(sn))
            mine << entry;
    // Each push goes to the head of the list, so the later t2 entry comes first. Entries have the
    // form serial, underscore, time.
    QCOMPARE(mine, (QStringList{sn + "_" + t2, sn + "_" + t1}));
    // A count of 0 removes every match. The shared lists are not in m_keys, so this test cleans up
    // its own entries.
    m_check->lrem(list, 0, sn + "_" + t1);
    m_check->lrem(list, 0, sn + "_" + t2);
}

void TstPublisher::backsnlistReadsListOnlyWhenNotEmpty_data()
{
    QTest::addColumn<QStringList>("members");
    QTest::newRow("missing list") << QStringList();
    QTest::newRow("group with devices") << QStringList{"aa01", "bb02", "cc03"};
}

// Watched with MONITOR on a second connection: LLEN always, LRANGE only for a non-empty list.
void TstPublisher::backsnlistReadsListOnlyWhenNotEmpty()
{
    QFETCH(QStringList, members);
    auto pub = connectedPublisher();
    QVERIFY(pub);
    const QString group = uniqueKey("group");
    m_keys << group;
    // rpush keeps insertion order, so the list reads back exactly as members.
    for (const QString &m : members)
        m_check->rpush(group, m);

    QTcpSocket monitor;
    monitor.connectToHost(m_env.host, m_env.port);
    QVERIFY(monitor.waitForConnected(3000));
    // AUTH and MONITOR go in one write. Waiting for both +OK replies ensures the monitor is active
    // before the publisher acts.
    monitor.write(resp::encodeCommand({"AUTH", m_env.password}) + resp::encodeCommand({"MONITOR"}));
    QByteArray seen;
    while (seen.count("+OK\r\n") < 2 && monitor.waitForReadyRead(3000))
        seen += monitor.readAll();
    QVERIFY(seen.startsWith("+OK\r\n+OK\r\n"));

    QCOMPARE(pub->backsnlist(group), members);

    const QString marker = uniqueKey("marker");
    // This EXISTS is sent only after backsnlist returned. Once its marker shows in the monitor
    // stream, every earlier command from the publisher is there too.
    m_check->exists(marker);
    // The monitor's lines arrived while the publisher waited; take what is buffered first.
    seen = monitor.readAll();
    while (!seen.contains(marker.toUtf8()) && monitor.waitForReadyRead(3000))
        seen += monitor.readAll();
    QVERIFY(seen.contains(marker.toUtf8()));
    // MONITOR prints each argument in double quotes, so matching the quoted name avoids hits on
    // longer keys that merely start with it.
    const QByteArray quoted = "\"" + group.toUtf8() + "\"";
    QVERIFY(seen.contains("\"LLEN\" " + quoted));
    // For the missing list LLEN answers 0, and no LRANGE is expected.
    QCOMPARE(seen.contains("\"LRANGE\" " + quoted), !members.isEmpty());
}

void TstPublisher::redisDownAtStartPublishesNothing()
{
    fuck_redis pub;
    QElapsedTimer clock;
    clock.start();
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("cannot connect"));
    // The probe server has already closed, so the connection is refused and try_connect must fail
    // in under a second.
    QVERIFY(!pub.try_connect(QStringLiteral("127.0.0.1"), unusedLoopbackPort(), m_env.password));
    QVERIFY(clock.elapsed() < 1000);
    QVERIFY(!pub.isConnected());

    const QString sn = newSerial();
    clock.restart();
    // On a publisher that never connected, these calls must all return within 100 ms in total.
    pub.online_newdevices(sn, 1, 1, 1, 1, "a", "b", "c");
    pub.Set_sn_key_value(sn, "Line", "Online");
    pub.Warmingup_push(sn, "t");
    QVERIFY(pub.backsnlist(sn).isEmpty());
    QVERIFY(clock.elapsed() < 100);
    // The serial is still recorded locally even though nothing reached the server, as the exists
    // check below shows.
    QCOMPARE(pub.onlineSerials(), QStringList{sn});
    QVERIFY(!m_check->exists(sn));
}

// Authentication failure is only logged; the connection stays open and writes are refused.
// (Redis 7 itself closes an unauthenticated connection that sends a command of more than ten
// arguments, as the device hash is; the publisher then logs the loss and stops.)
void TstPublisher::wrongPasswordKeepsConnectionButWritesNothing()
{
    fuck_redis pub;
    QTest::ignoreMessage(QtInfoMsg, "fuck_redis:AUTH: false");
    QVERIFY(pub.try_connect(m_env.host, m_env.port, QStringLiteral("not-the-password")));
    QVERIFY(pub.isConnected());
    const QString sn = newSerial();
    QTest::ignoreMessage(QtInfoMsg, QRegularExpression("HMSET.*false"));
    // This uses the seven-argument form; the refused HMSET is only logged.
    pub.online_newdevices(sn, 1, 1, 1, 1, "a", "b");
    QVERIFY(pub.backsnlist(sn).isEmpty());
    QVERIFY(!m_check->exists(sn));
}

// A private redis-server that the test kills and starts again, empty: the publisher notices the
// loss, logs it once, returns at once from every call meanwhile without spinning, and picks the
// new server up by itself (authenticated), logging that once too.
void TstPublisher::redisKilledWhileRunning()
{
    PrivateRedis server;
    // PrivateRedis needs a redis-server binary; without one the test is skipped rather than
    // failed.
    if (!server.installed())
        QSKIP("redis-server not installed");
    QVERIFY(server.start());

    fuck_redis pub;
    QVERIFY(pub.try_connect(QStringLiteral("127.0.0.1"), server.port(), QStringLiteral("kill-me")));
    const QString sn = newSerial();
    pub.online_newdevices(sn, 1, 5, 1, 1, "a", "b");
    pub.Warmingup_push(sn, "t");
    // The private server starts empty, so Warmingup holds only this test's entry.
    QCOMPARE(pub.backsnlist("Warmingup"), QStringList{sn + "_t"});

    QTest::ignoreMessage(QtWarningMsg,
                         "fuck_redis: connection to Redis lost, device status is no longer published");
    server.kill();
    // QTRY_VERIFY runs the event loop, which lets the publisher observe the disconnect.
    QTRY_VERIFY(!pub.isConnected());

    QElapsedTimer clock;
    clock.start();
    // 400 calls in under 200 ms show that each call returns at once while disconnected.
    for (int i = 0; i < 100; ++i) {
        pub.online_newdevices(sn, 1, 5, 1, 1, "a", "b", "d");
        pub.Set_sn_key_value(sn, "STATUS", "ONLINE");
        pub.Warmingdown_push(sn, "t");
        QVERIFY(pub.backsnlist("Warmingup").isEmpty());
    }
    QVERIFY(clock.elapsed() < 200);

    // Retrying with back-off costs next to nothing.
    const std::clock_t cpuBefore = std::clock();
    QTest::qWait(1000);
    const double cpuSeconds = double(std::clock() - cpuBefore) / CLOCKS_PER_SEC;
    QVERIFY2(cpuSeconds < 0.3, qPrintable(QString::number(cpuSeconds)));
    // The server has not been restarted yet, so the publisher must still report no connection.
    QVERIFY(!pub.isConnected());

    // Started again, empty, on the same port: picked up within the longest back-off step.
    QTest::ignoreMessage(QtInfoMsg, "fuck_redis:AUTH: true");
    QTest::ignoreMessage(QtWarningMsg,
                         "fuck_redis: connection to Redis is back, device status is published again");
    QVERIFY(server.start());
    // The 8-second bound covers the longest back-off step before the publisher reconnects by
    // itself.
    QTRY_VERIFY_WITH_TIMEOUT(pub.isConnected(), 8000);
    QtRedis check(QStringLiteral("127.0.0.1"), server.port());
    QVERIFY(check.openConnection());
    QVERIFY(check.auth(QStringLiteral("kill-me")));
    // The restarted server is empty, and writes made during the outage are not replayed.
    QVERIFY(!check.exists(sn));
    pub.Set_sn_key_value(sn, "STATUS", "ONLINE");
    // The list is filled from the checker and read through the publisher, which shows the new
    // connection is authenticated.
    check.rpush(QStringLiteral("G1"), sn);
    QCOMPARE(pub.backsnlist(QStringLiteral("G1")), QStringList{sn});
    QCOMPARE(check.hget(sn, QStringLiteral("STATUS")), QStringLiteral("ONLINE"));
    server.kill();
}

QTEST_GUILESS_MAIN(TstPublisher)
#include "tst_publisher.moc"
