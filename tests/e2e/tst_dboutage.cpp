// MariaDB stopped and started again while timed tasks are due: a private server of this suite
// (never the one other suites share), speakerd scheduling on it, and a bell due every few
// seconds before, during and after the outage. What counts is the bells due while the database
// was up: none of them may be missed. Bells due while it was down cannot ring (the tasks are in
// the database) and are not counted.
//
// speakerd runs as its service does: started again 5 s after it ends with a failure
// (Restart=on-failure, RestartSec=5 in packaging/speakerd.service.in).

#include "tests/common/privatemariadb.h"
#include "tests/common/scratchdb.h"
#include "tests/common/testserver.h"
#include "tools/devsim/simdevice.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QSqlError>
#include <QSqlQuery>
#include <QtTest>

#include <memory>

namespace {

constexpr int kRestartDelayMs = 5000;

struct Bell {
    int fileId = 0;
    qint64 dueMs = 0; // on the suite's clock
};

} // namespace

class TstE2eDbOutage : public QObject {
    Q_OBJECT
private slots:
    void bellsDueWhileTheDatabaseIsUpAllRing();

private:
    // Starts speakerd again kRestartDelayMs after it ended, as the service manager would.
    void supervise(TestServer &srv);
    void runFor(TestServer &srv, qint64 untilMs);

    QElapsedTimer m_clock;
    qint64 m_endedAt = -1;
    int m_restarts = 0;
};

void TstE2eDbOutage::supervise(TestServer &srv)
{
    if (srv.isRunning()) {
        m_endedAt = -1;
        return;
    }
    if (m_endedAt < 0) {
        m_endedAt = m_clock.elapsed();
        return;
    }
    if (m_clock.elapsed() - m_endedAt >= kRestartDelayMs) {
        m_endedAt = -1;
        ++m_restarts;
        srv.start();
    }
}

void TstE2eDbOutage::runFor(TestServer &srv, qint64 untilMs)
{
    while (m_clock.elapsed() < untilMs) {
        supervise(srv);
        QTest::qWait(50);
        srv.output();
    }
}

void TstE2eDbOutage::bellsDueWhileTheDatabaseIsUpAllRing()
{
    PrivateMariaDb maria;
    if (!maria.installed())
        QSKIP("mariadbd, mariadb-install-db or mariadb not installed");
    QVERIFY2(maria.start(), qPrintable(maria.why()));
    qputenv("SPEAKER_TEST_MYSQL_HOST", maria.host().toUtf8());
    qputenv("SPEAKER_TEST_MYSQL_PORT", QByteArray::number(maria.port()));
    qputenv("SPEAKER_TEST_MYSQL_USER", maria.user().toUtf8());
    qputenv("SPEAKER_TEST_MYSQL_PASSWORD", maria.password().toUtf8());
    ScratchDb db(QStringLiteral("speaker_outage"), QStringLiteral("fixture"));
    QVERIFY2(db.setUp(), qPrintable(db.lastError()));
    auto dropDb = qScopeGuard([&db] { db.tearDown(); });

    TestServer srv;
    srv.announceMediaOnLoopback();
    srv.set("Meida_ip", "127.0.0.1");
    db.configure(srv);
    srv.set("taskstart", -1);
    srv.set("taskend", 86400);
    srv.set("preurl", "http://127.0.0.1/");
    srv.writeConfig();

    SimDeviceOptions o;
    o.port = srv.port(QStringLiteral("DPort"));
    o.serial = SimDevice::serialFor("db0a", 1);
    o.reconnectDelayMs = 500;
    SimDevice device(o);
    QVERIFY(db.exec(QStringLiteral("INSERT INTO sbox_device_info (id, user_id, device_seed, userid_seed) "
                                   "VALUES (1, 1, '%1', '1%1')")
                        .arg(device.sn())));

    // A bell every 2 s from 6 s to 36 s, each with a file of its own, so each can be told apart.
    const QDateTime start = QDateTime::currentDateTime();
    const int startSecond = start.time().msecsSinceStartOfDay() / 1000;
    if (startSecond > 86400 - 120)
        QSKIP("too close to midnight for the run to fit in the day");
    m_clock.start();
    const qint64 offsetMs = start.time().msec(); // suite clock at the start of startSecond: -offsetMs
    QList<Bell> bells;
    for (int k = 1; k <= 16; ++k) {
        const int at = startSecond + 4 + 2 * k;
        Bell b;
        b.fileId = k;
        b.dueMs = qint64(at - startSecond) * 1000 - offsetMs;
        bells << b;
        QSqlQuery q(db.database());
        q.prepare("INSERT INTO task (userid, start_time, task_name, nodeid, len, enable, week, kind, jiange) "
                  "VALUES (1, ?, 'bell', 1, 1000, 1, 1111111, 1, 1)");
        q.addBindValue(at);
        QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
        const int id = q.lastInsertId().toInt();
        QVERIFY(db.exec(QStringLiteral("INSERT INTO userfile (id, userid, filename, url, len, crl) VALUES "
                                       "(%1, 1, 'b%1', 'mp3/b%1.mp3', 1, '')")
                            .arg(k)));
        QVERIFY(db.exec(QStringLiteral("INSERT INTO taskseed (taskid, devseedid) VALUES (%1, 1)").arg(id)));
        QVERIFY(db.exec(QStringLiteral("INSERT INTO taskfile (taskid, fileid) VALUES (%1, %1)").arg(id, k)));
    }
    db.removeConnection(); // the suite's own connection would only see the outage too

    QMap<int, qint64> rang; // file id -> suite time of its play list
    connect(&device, &SimDevice::commandReceived, this, [&](const QByteArray &c) {
        if (!c.startsWith("A1"))
            return;
        const QByteArray entry = QByteArray::fromBase64(c.mid(2));
        const int from = entry.indexOf("/b") + 2;
        const int id = entry.mid(from, entry.indexOf(".mp3") - from).toInt();
        if (!rang.contains(id))
            rang.insert(id, m_clock.elapsed());
    });
    QVERIFY(srv.start());
    QVERIFY2(srv.waitForOutput(QStringLiteral("speakerd: ready"), 15000), qPrintable(srv.output()));
    device.start();
    QTRY_VERIFY_WITH_TIMEOUT(device.online(), 10000);

    // Up until 12 s, down for 10 s, then up to the last bell and a little after it.
    runFor(srv, 12000);
    const qint64 downAt = m_clock.elapsed();
    maria.stop();
    const qint64 stoppedAt = m_clock.elapsed();
    runFor(srv, 22000);
    const qint64 restartAt = m_clock.elapsed();
    QVERIFY2(maria.start(), qPrintable(maria.why()));
    const qint64 upAgainAt = m_clock.elapsed();
    runFor(srv, bells.last().dueMs + 4000);

    int missed = 0;
    int dueWhileUp = 0;
    QStringList missedDue;
    for (const Bell &b : qAsConst(bells)) {
        // The stop and the start take time: a bell due while either ran counts as due while down.
        const bool up = b.dueMs < downAt || b.dueMs >= upAgainAt;
        if (!up)
            continue;
        ++dueWhileUp;
        if (!rang.contains(b.fileId)) {
            ++missed;
            missedDue << QString::number(b.dueMs);
        }
    }
    qInfo() << "database down" << downAt << "ms (stopped at" << stoppedAt << "), started again" << restartAt
            << "ms, up at" << upAgainAt << "ms; speakerd restarted" << m_restarts
            << "times; bells due while up" << dueWhileUp << ", missed" << missed << missedDue << "; rang"
            << rang.size() << "of" << bells.size();
    QVERIFY2(missed == 0, qPrintable(srv.output().right(3000)));
}

QTEST_GUILESS_MAIN(TstE2eDbOutage)
#include "tst_dboutage.moc"
