// Device status in Redis, written by the real speakerd as simulated devices come, play, raise
// alarms and leave; groups read back from Redis; and a Redis server that is absent or dies.

#include "command/corecorss.h"
#include "redis/qtredis.h"
#include "tests/common/privateredis.h"
#include "tests/common/testserver.h"
#include "tools/devsim/simdevice.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QThread>
#include <QUuid>
#include <QtTest>

#include <memory>
#include <vector>

#include <sys/socket.h>

namespace {

struct RedisEnv {
    QString host;
    quint16 port = 0;
    QString password;
    bool ok = false;
};

RedisEnv redisEnv()
{
    RedisEnv e;
    e.host = qEnvironmentVariable("SPEAKER_TEST_REDIS_HOST");
    bool ok = false;
    e.port = quint16(qEnvironmentVariableIntValue("SPEAKER_TEST_REDIS_PORT", &ok));
    e.password = qEnvironmentVariable("SPEAKER_TEST_REDIS_PASSWORD");
    e.ok = ok && !e.host.isEmpty() && e.port > 0;
    return e;
}

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

bool startServer(TestServer &srv, const QString &host, quint16 port, const QString &password)
{
    srv.set(QStringLiteral("isonly_media"), true);
    srv.announceMediaOnLoopback();
    srv.set(QStringLiteral("EnableRedis"), true);
    srv.set(QStringLiteral("RedisIP"), host);
    srv.set(QStringLiteral("RedisPort"), port);
    srv.set(QStringLiteral("RedisAUTH"), password);
    srv.writeConfig();
    return srv.start() && srv.waitForOutput(QStringLiteral("speakerd: ready"), 15000);
}

using Fleet = std::vector<std::unique_ptr<SimDevice>>;

bool startFleet(Fleet &fleet, TestServer &srv, int count)
{
    // Serial numbers unique to this run: the Redis server is shared with other suites.
    const QByteArray prefix = QUuid::createUuid().toRfc4122().toHex().left(24);
    for (int i = 0; i < count; ++i) {
        SimDeviceOptions o;
        o.port = srv.port(QStringLiteral("DPort"));
        o.serial = SimDevice::serialFor(prefix, quint32(i));
        fleet.push_back(std::make_unique<SimDevice>(o));
        fleet.back()->start();
    }
    for (int waited = 0; waited < 10000; waited += 20) {
        bool all = true;
        for (const auto &d : fleet)
            all = all && d->devInfoRequests() > 0;
        if (all)
            return true;
        QTest::qWait(20);
    }
    return false;
}

// One framed command on PS2 from this thread (the server is another process); the reply body, or
// what arrived before the server closed or the time ran out.
QByteArray askPs2(quint16 port, const QByteArray &json, int timeoutMs = 10000)
{
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    if (!s.waitForConnected(3000))
        return QByteArray();
    s.write(QByteArray::number(json.size()) + '\n' + json);
    QByteArray got;
    QDeadlineTimer until(timeoutMs);
    while (s.state() == QAbstractSocket::ConnectedState && !until.hasExpired()) {
        s.waitForReadyRead(int(qMin<qint64>(200, until.remainingTime())));
        got += s.readAll();
    }
    got += s.readAll();
    const int nl = got.indexOf('\n');
    return nl < 0 ? got : got.mid(nl + 1);
}

QByteArray groupStop(const QString &group)
{
    return QJsonDocument(QJsonObject{{"mode", 9005}, {"group", group}}).toJson(QJsonDocument::Compact);
}

bool allGot(const Fleet &fleet, const QByteArray &command)
{
    for (const auto &d : fleet) {
        if (!d->commands().contains(command))
            return false;
    }
    return true;
}

// CPU seconds (user + system) the process has used so far.
double cpuSeconds(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray stat = f.readAll();
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / 100.0; // utime, stime
}

} // namespace

class TstE2eRedis : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void deviceHashesFollowTheDevices();
    void alarmFramesAndGroups();
    void redisDownAtStart();
    void redisKilledWhileRunning();
    void clientGoneDuringGroupLookup_data();
    void clientGoneDuringGroupLookup();
    void deviceDropsWhileItsPublishIsPending();
    void stalledRedisRecovers();

private:
    // speakerd on a private Redis with a fleet online and a group G holding every device.
    bool startOnPrivateRedis(PrivateRedis &redis, TestServer &srv, Fleet &fleet, int devices, QString *group);

    RedisEnv m_env;
    std::unique_ptr<QtRedis> m_redis; // the test's own view of the shared Redis server
};

void TstE2eRedis::initTestCase()
{
    m_env = redisEnv();
    if (!m_env.ok)
        QSKIP("SPEAKER_TEST_REDIS_* not set (tests/services.sh start)");
    m_redis = std::make_unique<QtRedis>(m_env.host, m_env.port);
    QVERIFY(m_redis->openConnection());
    QVERIFY(m_redis->auth(m_env.password));
}

// Hash fields after the device information arrives; STATUS follows ONLINE, PLAYING2, OFFLINE.
void TstE2eRedis::deviceHashesFollowTheDevices()
{
    TestServer srv;
    QVERIFY(startServer(srv, m_env.host, m_env.port, m_env.password));
    QVERIFY(srv.output().contains(QLatin1String("fuck_redis:AUTH: true")));
    Fleet fleet;
    QVERIFY(startFleet(fleet, srv, 3));
    for (const auto &d : fleet) {
        QTRY_VERIFY_WITH_TIMEOUT(m_redis->hget(d->sn(), "STATUS") == QLatin1String("ONLINE"), 5000);
        const QMap<QString, QVariant> h = m_redis->hgetall(d->sn());
        QCOMPARE(h.value("sn").toString(), d->sn());
        QCOMPARE(h.value("kindsk").toString(), QStringLiteral("1"));
        QCOMPARE(h.value("vol").toString(), QStringLiteral("10"));
        QCOMPARE(h.value("mic_d").toString(), QStringLiteral("3"));
        QCOMPARE(h.value("mic_e").toString(), QStringLiteral("4"));
        QCOMPARE(h.value("l_ip").toString(), QStringLiteral("127.0.0.1"));
        QCOMPARE(h.value("r_ip").toString(), QStringLiteral("127.0.0.1"));
        QCOMPARE(h.value("S_ip").toString(), QStringLiteral("127.0.0.1"));
        QCOMPARE(h.value("Line").toString(), QStringLiteral("Online"));
        QVERIFY(!h.value("Reg_Date").toString().contains(QLatin1Char(' ')));
    }
    QVERIFY(srv.output().contains(QLatin1String("REDIDSONLINE: 3")));

    // Device 0 plays a live stream.
    QTcpSocket src;
    src.connectToHost(QHostAddress::LocalHost, srv.port(QStringLiteral("DataPort")));
    QVERIFY(src.waitForConnected(3000));
    const QByteArray hello = QJsonDocument(QJsonObject{{"cmd", "PLAYLIST"},
                                                       {"Umask", "r"},
                                                       {"ulevel", 5},
                                                       {"plevel", 5},
                                                       {"Umagic", 0},
                                                       {"snlist", QJsonArray{fleet[0]->sn()}}})
                                 .toJson(QJsonDocument::Compact);
    src.write(QByteArray::number(hello.size()) + '\n' + hello);
    QByteArray answer;
    for (int waited = 0; answer.size() < 4 && waited < 5000; waited += 10) {
        QTest::qWait(10);
        answer += src.read(4 - answer.size());
    }
    QVERIFY2(answer == "WELL", qPrintable(srv.output().right(1500)));
    for (int i = 0; i < 40 && m_redis->hget(fleet[0]->sn(), "STATUS") != QLatin1String("PLAYING2"); ++i) {
        src.write(QByteArray(2048, 'p'));
        QTest::qWait(100);
    }
    QCOMPARE(m_redis->hget(fleet[0]->sn(), "STATUS"), QStringLiteral("PLAYING2"));
    QCOMPARE(m_redis->hget(fleet[1]->sn(), "STATUS"), QStringLiteral("ONLINE"));
    src.disconnectFromHost();

    // Device 1 leaves.
    fleet[1]->stop();
    QTRY_VERIFY_WITH_TIMEOUT(m_redis->hget(fleet[1]->sn(), "STATUS") == QLatin1String("OFFLINE"), 5000);
    QCOMPARE(m_redis->hget(fleet[1]->sn(), "Line"), QStringLiteral("Offline"));
    m_redis->del({fleet[0]->sn(), fleet[1]->sn(), fleet[2]->sn()});
}

// Alarm input frames land in "Warmingup"/"Warmingdown"; a group list in Redis names the targets
// of a group command sent through the internal command client.
void TstE2eRedis::alarmFramesAndGroups()
{
    TestServer srv;
    QVERIFY(startServer(srv, m_env.host, m_env.port, m_env.password));
    Fleet fleet;
    QVERIFY(startFleet(fleet, srv, 3));
    QTRY_VERIFY_WITH_TIMEOUT(m_redis->hget(fleet[0]->sn(), "Line") == QLatin1String("Online"), 5000);

    fleet[0]->sendControl(QByteArray("K\x01"
                                     "1",
                                     3));
    fleet[1]->sendControl(QByteArray("K\x01"
                                     "0",
                                     3));
    auto listed = [this](const QString &list, const QString &sn) {
        for (const QString &e : m_redis->lrange(list, 0, 50)) {
            if (e.startsWith(sn + QLatin1Char('_')))
                return true;
        }
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(listed(QStringLiteral("Warmingup"), fleet[0]->sn()), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(listed(QStringLiteral("Warmingdown"), fleet[1]->sn()), 5000);
    QVERIFY(!listed(QStringLiteral("Warmingup"), fleet[1]->sn()));
    QVERIFY(!m_redis->hget(fleet[0]->sn(), "Warming").isEmpty());

    const QString group = QStringLiteral("G1-") + QUuid::createUuid().toString(QUuid::Id128);
    m_redis->rpush(group, fleet[0]->sn());
    m_redis->rpush(group, fleet[2]->sn());
    const int before1 = fleet[1]->commands().size();
    QByteArray reply = "x";
    const quint16 ps2 = srv.port(QStringLiteral("PS2"));
    QThread *worker = QThread::create([&reply, ps2, group] {
        Core_corss client(ps2);
        reply = client.send(QJsonObject{{"mode", 9005}, {"group", group}}, true);
    });
    worker->start();
    QTRY_VERIFY_WITH_TIMEOUT(worker->isFinished(), 10000);
    delete worker;
    QCOMPARE(reply, QByteArray("{}"));
    QTRY_VERIFY(fleet[0]->commands().contains("A5"));
    QTRY_VERIFY(fleet[2]->commands().contains("A5"));
    QTest::qWait(200);
    QVERIFY(!fleet[1]->commands().mid(before1).contains("A5"));
    m_redis->del({group, fleet[0]->sn(), fleet[1]->sn(), fleet[2]->sn()});
}

// Nothing listens on the Redis port: the server runs, unpublished, and says so.
void TstE2eRedis::redisDownAtStart()
{
    TestServer srv;
    QVERIFY(startServer(srv, QStringLiteral("127.0.0.1"), freePort(), QStringLiteral("x")));
    QVERIFY(srv.output().contains(QLatin1String("device status is not published")));
    Fleet fleet;
    QVERIFY(startFleet(fleet, srv, 2));
    QVERIFY(srv.waitForOutput(QStringLiteral("ONLINE: 2 0"), 5000));
    QVERIFY(srv.isRunning());
}

bool TstE2eRedis::startOnPrivateRedis(PrivateRedis &redis, TestServer &srv, Fleet &fleet, int devices,
                                      QString *group)
{
    if (!redis.start() || !startServer(srv, QStringLiteral("127.0.0.1"), redis.port(), redis.password()) ||
        !startFleet(fleet, srv, devices))
        return false;
    QtRedis fill(QStringLiteral("127.0.0.1"), redis.port());
    if (!fill.openConnection() || !fill.auth(redis.password()))
        return false;
    *group = QStringLiteral("G1");
    for (const auto &d : fleet)
        fill.rpush(*group, d->sn());
    return srv.waitForOutput(QStringLiteral("REDIDSONLINE: %1").arg(devices), 5000);
}

// A Redis server of its own, killed under the running speakerd: no crash, no busy loop, the log
// says publishing stopped, devices still come and go. Started again empty and refilled, it is
// picked up by itself and group commands reach the devices again.
void TstE2eRedis::redisKilledWhileRunning()
{
    PrivateRedis redis;
    if (!redis.installed())
        QSKIP("redis-server not installed");
    TestServer srv;
    Fleet fleet;
    QString group;
    QVERIFY2(startOnPrivateRedis(redis, srv, fleet, 2, &group), qPrintable(srv.output().right(2000)));

    redis.kill();
    QVERIFY(srv.waitForOutput(QStringLiteral("connection to Redis lost"), 5000));
    const qint64 pid = srv.process().processId();
    const double before = cpuSeconds(pid);
    fleet[0]->stop();
    SimDeviceOptions o = fleet[1]->options();
    o.serial = SimDevice::serialFor("77", 9);
    SimDevice late(o);
    late.start();
    QTRY_VERIFY_WITH_TIMEOUT(late.devInfoRequests() > 0, 5000);
    QTest::qWait(3000);
    const double used = cpuSeconds(pid) - before;
    QVERIFY2(used < 1.0, qPrintable(QString::number(used)));
    QVERIFY(srv.isRunning());

    QVERIFY(redis.start());
    QVERIFY2(srv.waitForOutput(QStringLiteral("connection to Redis is back"), 10000),
             qPrintable(srv.output().right(2000)));
    QtRedis fill(QStringLiteral("127.0.0.1"), redis.port());
    QVERIFY(fill.openConnection());
    QVERIFY(fill.auth(redis.password()));
    fill.rpush(group, fleet[1]->sn());
    fill.rpush(group, late.sn());
    QCOMPARE(askPs2(srv.port(QStringLiteral("PS2")), groupStop(group)), QByteArray("{}"));
    QTRY_VERIFY(fleet[1]->commands().contains("A5"));
    QTRY_VERIFY(late.commands().contains("A5"));
    // Device state is published into the new server again.
    QTRY_VERIFY_WITH_TIMEOUT(fill.hget(late.sn(), "STATUS") == QLatin1String("ONLINE"), 5000);
}

void TstE2eRedis::clientGoneDuringGroupLookup_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<bool>("halfClose"); // false: closes at once
    QTest::newRow("PS2, closes at once") << QStringLiteral("PS2") << false;
    QTest::newRow("PS2, half-closes") << QStringLiteral("PS2") << true;
    QTest::newRow("PS1, half-closes") << QStringLiteral("PS1") << true;
}

// A group command waits while its group is read from Redis; a client that goes away meanwhile
// must not take the server with it: the request ends, its reply is dropped, and the next client
// is served.
void TstE2eRedis::clientGoneDuringGroupLookup()
{
    QFETCH(QString, port);
    QFETCH(bool, halfClose);
    PrivateRedis redis;
    if (!redis.installed())
        QSKIP("redis-server not installed");
    TestServer srv;
    Fleet fleet;
    QString group;
    QVERIFY2(startOnPrivateRedis(redis, srv, fleet, 2, &group), qPrintable(srv.output().right(2000)));

    // A stopped Redis makes the lookup wait long enough for the close to arrive during it.
    redis.pause();
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, srv.port(port));
    QVERIFY(client.waitForConnected(3000));
    const QByteArray json = groupStop(group);
    client.write(port == QLatin1String("PS2") ? QByteArray::number(json.size()) + '\n' + json : json);
    QVERIFY(client.waitForBytesWritten(3000));
    if (halfClose)
        QCOMPARE(::shutdown(int(client.socketDescriptor()), SHUT_WR), 0);
    else
        client.abort();
    QTest::qWait(1000);
    redis.resume();

    if (halfClose) {
        // Whatever arrives, the server ends the connection.
        QTRY_VERIFY_WITH_TIMEOUT((client.readAll(), client.state() == QAbstractSocket::UnconnectedState),
                                 10000);
    }
    QTest::qWait(500);
    QVERIFY2(srv.isRunning(), qPrintable(srv.output().right(3000)));
    QVERIFY(askPs2(srv.port(QStringLiteral("PS2")), R"({"mode":1001})").startsWith(R"({"list":[)"));
    QTRY_VERIFY_WITH_TIMEOUT((askPs2(srv.port(QStringLiteral("PS2")), groupStop(group)), allGot(fleet, "A5")),
                             10000);
}

// A device frame that publishes (here a task list report) while Redis does not answer, and the
// device gone right after it: the server does not wait on Redis inside the device's read, so the
// device's departure finds nothing of its connection in use; the write lands once Redis is back.
void TstE2eRedis::deviceDropsWhileItsPublishIsPending()
{
    PrivateRedis redis;
    if (!redis.installed())
        QSKIP("redis-server not installed");
    TestServer srv;
    Fleet fleet;
    QString group;
    QVERIFY2(startOnPrivateRedis(redis, srv, fleet, 1, &group), qPrintable(srv.output().right(2000)));

    // A device of the test's own making, so that its last frame surely leaves before its close.
    const QByteArray serial = SimDevice::serialFor("d0d0", 1);
    const QString sn = QString::fromLatin1(serial.toHex());
    QTcpSocket device;
    device.connectToHost(QHostAddress::LocalHost, srv.port(QStringLiteral("DPort")));
    QVERIFY(device.waitForConnected(3000));
    device.write(SimDevice::registrationFrame(serial, 10));
    QByteArray heard;
    QTRY_VERIFY_WITH_TIMEOUT((heard += device.readAll()).contains("JXXXXX"), 5000);

    redis.pause();
    device.write("UT1tasks-of-0");
    QVERIFY(device.waitForBytesWritten(3000));
    device.readAll();
    device.disconnectFromHost();
    QVERIFY(srv.waitForOutput(QStringLiteral("off line \"") + sn, 5000));
    QTest::qWait(500);
    redis.resume();
    QVERIFY2(srv.isRunning(), qPrintable(srv.output().right(3000)));

    QtRedis check(QStringLiteral("127.0.0.1"), redis.port());
    QVERIFY(check.openConnection());
    QVERIFY(check.auth(redis.password()));
    QTRY_COMPARE_WITH_TIMEOUT(check.hget(sn, "Task_list"), QStringLiteral("tasks-of-0"), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(check.hget(sn, "Line"), QStringLiteral("Offline"), 5000);
    QVERIFY(askPs2(srv.port(QStringLiteral("PS2")), R"({"mode":1001})").contains(sn.toLatin1()));
}

// Redis stopped for five seconds: the server answers meanwhile without waiting on it for ever,
// keeps its client, and once Redis answers again group commands reach the devices within ten
// seconds.
void TstE2eRedis::stalledRedisRecovers()
{
    PrivateRedis redis;
    if (!redis.installed())
        QSKIP("redis-server not installed");
    TestServer srv;
    Fleet fleet;
    QString group;
    QVERIFY2(startOnPrivateRedis(redis, srv, fleet, 2, &group), qPrintable(srv.output().right(2000)));
    const quint16 ps2 = srv.port(QStringLiteral("PS2"));

    redis.pause();
    QElapsedTimer stalled;
    stalled.start();
    // The lookup gives up after its bound; the group then names nobody.
    QCOMPARE(askPs2(ps2, groupStop(group), 8000), QByteArray("{}"));
    QVERIFY2(stalled.elapsed() < 5000, qPrintable(QString::number(stalled.elapsed())));
    QVERIFY(!allGot(fleet, "A5"));
    QTest::qWait(int(qMax<qint64>(0, 5000 - stalled.elapsed())));
    redis.resume();

    QElapsedTimer back;
    back.start();
    while (!allGot(fleet, "A5") && back.elapsed() < 10000) {
        askPs2(ps2, groupStop(group), 3000);
        QTest::qWait(200);
    }
    QVERIFY2(allGot(fleet, "A5"), qPrintable(srv.output().right(3000)));
    QVERIFY(!srv.output().contains(QLatin1String("connection to Redis lost")));
}

QTEST_GUILESS_MAIN(TstE2eRedis)
#include "tst_redis.moc"
