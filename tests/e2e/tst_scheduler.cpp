// The scheduler inside the real speakerd (MySQL back end), seen from simulated devices: a timed
// task's play lists and their spacing, a start request and the task's running mark, and the
// device status rows written by the status poll.

#include "tests/common/scratchdb.h"
#include "tests/common/testserver.h"
#include "tools/devsim/simdevice.h"

#include <QElapsedTimer>
#include <QSqlQuery>
#include <QtTest>

#include <memory>

namespace {

// One play list or stop as a device saw it, with its arrival time.
struct Seen {
    QByteArray command;
    qint64 at;
};

// The entry of an "A1" play list: "url?len".
QString playEntry(const QByteArray &command)
{
    return QString::fromLocal8Bit(QByteArray::fromBase64(command.mid(2)));
}

} // namespace

class TstE2eScheduler : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void timedTaskPlaysListsInOrderThenStops();
    void startRequestMarksTaskAndDeviceRowsFollowPolls();
    void timedTaskRunsWhenMediaAddressIsNotLocalAddress();
    void lostDatabaseEndsTheServer();

private:
    void sql(const QString &text);
    QVariant value(const QString &text);
    int addTask(int startTime, int kind, int len, int jiange, const QList<int> &fileIds);
    void startServerAndDevices(const QString &mediaIp = QStringLiteral("127.0.0.1"));

    ScratchDb m_scratch{QStringLiteral("speaker_e2esched"), QStringLiteral("fixture")};
    std::unique_ptr<TestServer> m_srv;
    QList<SimDevice *> m_devices;
    QMap<SimDevice *, QList<Seen>> m_seen;
    QElapsedTimer m_clock;
};

void TstE2eScheduler::initTestCase()
{
    if (!m_scratch.configured())
        QSKIP("no MariaDB: SPEAKER_TEST_MYSQL_* not set");
    QVERIFY2(m_scratch.setUp(), qPrintable(m_scratch.lastError()));
    m_clock.start();
}

void TstE2eScheduler::cleanupTestCase()
{
    m_scratch.tearDown();
}

void TstE2eScheduler::init()
{
    QVERIFY2(m_scratch.clearTaskTables(), qPrintable(m_scratch.lastError()));
    sql("INSERT INTO userfile (id, userid, filename, url, len, crl) VALUES (1, 1, 'a', 'mp3/a.mp3', 1, ''), "
        "(2, 1, 'b', 'mp3/b.mp3', 1, '')");
}

void TstE2eScheduler::cleanup()
{
    qDeleteAll(m_devices);
    m_devices.clear();
    m_seen.clear();
    m_srv.reset();
}

void TstE2eScheduler::sql(const QString &text)
{
    QVERIFY2(m_scratch.exec(text), qPrintable(text + ": " + m_scratch.lastError()));
}

QVariant TstE2eScheduler::value(const QString &text)
{
    return m_scratch.value(text);
}

int TstE2eScheduler::addTask(int startTime, int kind, int len, int jiange, const QList<int> &fileIds)
{
    QSqlQuery q(m_scratch.database());
    q.prepare("INSERT INTO task (userid, start_time, task_name, nodeid, len, enable, week, kind, jiange) "
              "VALUES (1, ?, 'bell', 1, ?, 1, 1111111, ?, ?)");
    for (const QVariant &v : QVariantList{startTime, len, kind, jiange})
        q.addBindValue(v);
    if (!q.exec())
        return -1;
    const int id = q.lastInsertId().toInt();
    for (int dev = 1; dev <= m_devices.size(); ++dev)
        sql(QStringLiteral("INSERT INTO taskseed (taskid, devseedid) VALUES (%1, %2)").arg(id).arg(dev));
    for (int f : fileIds)
        sql(QStringLiteral("INSERT INTO taskfile (taskid, fileid) VALUES (%1, %2)").arg(id).arg(f));
    return id;
}

// speakerd on MySQL with a window spanning the whole day, and two devices registered with it
// and listed in the device table.
void TstE2eScheduler::startServerAndDevices(const QString &mediaIp)
{
    m_srv = std::make_unique<TestServer>();
    TestServer &srv = *m_srv;
    srv.announceMediaOnLoopback();
    srv.set("Meida_ip", mediaIp);
    m_scratch.configure(srv);
    srv.set("taskstart", -1);
    srv.set("taskend", 86400);
    srv.set("preurl", "http://127.0.0.1/");
    srv.writeConfig();
    QVERIFY(srv.start());
    QTRY_VERIFY2_WITH_TIMEOUT(srv.output().contains(QLatin1String("speakerd: ready")),
                              qPrintable(srv.output()), 15000);
    QVERIFY2(srv.output().contains(QLatin1String("Node ADD:")), qPrintable(srv.output()));

    for (quint32 i = 1; i <= 2; ++i) {
        SimDeviceOptions o;
        o.port = quint16(srv.value("DPort").toInt());
        o.serial = SimDevice::serialFor("5c4ed0", i);
        auto *d = new SimDevice(o);
        m_devices << d;
        connect(d, &SimDevice::commandReceived, this, [this, d](const QByteArray &c) {
            if (c.startsWith("A1") || c.startsWith("A5"))
                m_seen[d].append({c, m_clock.elapsed()});
        });
        sql(QStringLiteral("INSERT INTO sbox_device_info (id, user_id, device_seed, userid_seed) VALUES (%1, "
                           "1, '%2', '1%2')")
                .arg(i)
                .arg(d->sn()));
        d->start();
    }
    for (SimDevice *d : qAsConst(m_devices))
        QTRY_VERIFY_WITH_TIMEOUT(d->online(), 10000);
}

// Due at second s: two files of 1 s, play mode 3, pause 1 s: A B A B A B two seconds apart,
// then the stop two seconds after the last play.
void TstE2eScheduler::timedTaskPlaysListsInOrderThenStops()
{
    startServerAndDevices();
    const QTime now = QTime::currentTime();
    const int due = now.msecsSinceStartOfDay() / 1000 + 3;
    if (due >= 86400 - 20)
        QSKIP("too close to midnight for a run to fit in the day");
    const int id = addTask(due, 3, 1000, 1, {1, 2});
    QVERIFY(id > 0);

    for (SimDevice *d : qAsConst(m_devices)) {
        QTRY_VERIFY2_WITH_TIMEOUT(!m_seen[d].isEmpty() && m_seen[d].last().command.startsWith("A5"),
                                  qPrintable(m_srv->output().right(3000)), 25000);
        const QList<Seen> &seen = m_seen[d];
        QStringList order;
        for (const Seen &s : seen)
            order << (s.command.startsWith("A5") ? QStringLiteral("stop") : playEntry(s.command));
        const QString a = QStringLiteral("http://127.0.0.1/mp3/a.mp3?1");
        const QString b = QStringLiteral("http://127.0.0.1/mp3/b.mp3?1");
        QCOMPARE(order, (QStringList{a, b, a, b, a, b, QStringLiteral("stop")}));
        for (int i = 1; i < seen.size(); ++i) {
            const qint64 gap = seen.at(i).at - seen.at(i - 1).at;
            QVERIFY2(gap > 1800 && gap < 2300,
                     qPrintable(QStringLiteral("gap %1 before entry %2").arg(gap).arg(i)));
        }
    }
    QTRY_COMPARE_WITH_TIMEOUT(value(QStringLiteral("SELECT statu FROM task WHERE id = %1").arg(id)).toInt(),
                              0, 5000);
}

void TstE2eScheduler::startRequestMarksTaskAndDeviceRowsFollowPolls()
{
    startServerAndDevices();
    const int id = addTask(0, 1, 1000, 2, {1}); // one play of A, then a 2 s pause
    sql(QStringLiteral("INSERT INTO taskpop (taskid, status, kind, info) VALUES (%1, 1, 1, 'webstart')")
            .arg(id));
    SimDevice *d = m_devices.first();
    QTRY_VERIFY_WITH_TIMEOUT(!m_seen[d].isEmpty(), 5000);
    QVERIFY(m_seen[d].first().command.startsWith("A1"));
    QTRY_COMPARE_WITH_TIMEOUT(value(QStringLiteral("SELECT statu FROM task WHERE id = %1").arg(id)).toInt(),
                              1, 3000);
    QCOMPARE(value("SELECT status FROM taskpop").toInt(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(m_seen[d].last().command.startsWith("A5"), 6000);
    QTRY_COMPARE_WITH_TIMEOUT(value(QStringLiteral("SELECT statu FROM task WHERE id = %1").arg(id)).toInt(),
                              0, 3000);

    // The status poll (every 5171 ms) fills the device rows from the listing.
    QTRY_VERIFY_WITH_TIMEOUT(
        value(QStringLiteral("SELECT status FROM sbox_device_info WHERE device_seed = '%1'").arg(d->sn()))
                .toInt() >= 1,
        15000);
    QVERIFY2(m_srv->output().contains(QLatin1String("update")), "statements ran through the pending list");
}

// LocalIP and Meida_ip differ: the node row names the server by its media address, and a timed
// task on it still plays.
void TstE2eScheduler::timedTaskRunsWhenMediaAddressIsNotLocalAddress()
{
    startServerAndDevices(QStringLiteral("127.0.0.2"));
    QCOMPARE(value("SELECT nodeip FROM sbox_node WHERE id = 1").toString(), QStringLiteral("127.0.0.2"));
    const int due = QTime::currentTime().msecsSinceStartOfDay() / 1000 + 2;
    if (due >= 86400 - 5)
        QSKIP("too close to midnight");
    const int id = addTask(due, 1, 1000, 100, {1});
    QVERIFY(id > 0);
    for (SimDevice *d : qAsConst(m_devices))
        QTRY_VERIFY2_WITH_TIMEOUT(!m_seen[d].isEmpty(), qPrintable(m_srv->output().right(3000)), 8000);
    QVERIFY(m_seen[m_devices.first()].first().command.startsWith("A1"));
    QTRY_COMPARE_WITH_TIMEOUT(value(QStringLiteral("SELECT statu FROM task WHERE id = %1").arg(id)).toInt(),
                              1, 3000);
}

// The scheduler's connection dies and a new one is refused: the server logs the loss and ends
// with a failure status. The server runs as an account of its own, dropped to refuse the reconnect.
void TstE2eScheduler::lostDatabaseEndsTheServer()
{
    const QString user = QStringLiteral("lost_%1").arg(QCoreApplication::applicationPid());
    const QString account = QStringLiteral("'%1'@'%2'").arg(user, m_scratch.host());
    sql(QStringLiteral("CREATE USER %1 IDENTIFIED BY 'lost-pw'").arg(account));
    sql(QStringLiteral("GRANT ALL PRIVILEGES ON `%1`.* TO %2").arg(m_scratch.name(), account));

    m_srv = std::make_unique<TestServer>();
    TestServer &srv = *m_srv;
    m_scratch.configure(srv);
    srv.set("task_username", user);
    srv.set("task_passwd", "lost-pw");
    srv.writeConfig();
    QVERIFY(srv.start());
    const bool ready = srv.waitForOutput(QStringLiteral("speakerd: ready"), 15000);
    sql(QStringLiteral("DROP USER %1").arg(account));
    QVERIFY2(ready, qPrintable(srv.output()));

    QSqlQuery ids(m_scratch.database());
    QVERIFY(ids.exec(
        QStringLiteral("SELECT ID FROM information_schema.PROCESSLIST WHERE USER = '%1'").arg(user)));
    int killed = 0;
    while (ids.next())
        killed += m_scratch.exec(QStringLiteral("KILL %1").arg(ids.value(0).toLongLong())) ? 1 : 0;
    QVERIFY(killed > 0);

    QVERIFY2(srv.process().waitForFinished(15000), qPrintable(srv.output()));
    QVERIFY2(srv.output().contains(QLatin1String("Task_workque: database lost")), qPrintable(srv.output()));
    QCOMPARE(srv.process().exitStatus(), QProcess::NormalExit);
    QVERIFY(srv.process().exitCode() != 0);
}

QTEST_GUILESS_MAIN(TstE2eScheduler)
#include "tst_scheduler.moc"
