// Live device state for handler threads: the same answer from the main thread (read directly)
// and from a worker thread (one blocking call into the main thread).

#include "device/saobj.h"
#include "device/severinit.h"
#include "webapi/devicesnapshot.h"

#include <QThread>
#include <QtTest>

#include <memory>

namespace {

// Sets the three port fields to 0 and leaves every other field of the server config at its
// default.
DeviceServerConfig freePorts()
{
    DeviceServerConfig c;
    c.Netcross_Port0 = 0;
    c.DataPort = 0;
    c.DataPortBack2 = 0;
    return c;
}

const QString kA = QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
const QString kB = QStringLiteral("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
const QString kUnknown = QStringLiteral("cccccccccccccccccccccccccccccccc");

} // namespace

class TstDeviceSnapshot : public QObject {
    Q_OBJECT
private slots:
    void sameAnswerOnEveryThread();
};

// The same query runs twice: once on the main thread and once on a worker thread. The worker's
// answer must match the direct one field by field.
void TstDeviceSnapshot::sameAnswerOnEveryThread()
{
    Severinit server(freePorts());
    auto *a = new SAobj(20, 3000, 10, kA, QString(), nullptr, 1, 0, 0, 0, QStringLiteral("a"), &server);
    auto *b = new SAobj(20, 3000, 10, kB, QString(), nullptr, 1, 0, 0, 0, QStringLiteral("b"), &server);
    a->setVolumeIndex(12);
    b->setInUse(false);
    server.addSession(a);
    server.addSession(b);
    DeviceSnapshot snapshot(&server);

    // The unknown serial sits in the middle so the check shows that results come back one per
    // asked serial, in the asked order, including serials that are not registered.
    const QStringList asked{kB, kUnknown, kA};
    const QVector<DeviceSnapshot::Device> direct = snapshot.devices(asked);
    QCOMPARE(direct.size(), 3);
    QCOMPARE(direct.at(0).sn, kB);
    QVERIFY(direct.at(0).registered && !direct.at(0).inUse);
    // b was set out of use before it was added, so it is still registered but reports status -2.
    QCOMPARE(direct.at(0).status, -2); // out of use
    QVERIFY(!direct.at(1).registered);
    QCOMPARE(direct.at(1).status, 0);
    QCOMPARE(direct.at(2).volume, 12);
    QVERIFY(!direct.at(2).online);
    QVERIFY(snapshot.onlineDevices().isEmpty()); // no session has gone online

    QVector<DeviceSnapshot::Device> fromWorker;
    // fromWorker is captured by reference and written by the worker. It is read only after
    // isFinished() is true. The worker's call blocks on the main thread, so the main thread must
    // keep handling events while it waits. QTRY_VERIFY_WITH_TIMEOUT does that between polls, where
    // a plain worker->wait() would stall both threads.
    std::unique_ptr<QThread> worker(QThread::create([&] { fromWorker = snapshot.devices(asked); }));
    worker->start();
    QTRY_VERIFY_WITH_TIMEOUT(worker->isFinished(), 10000); // the main thread's loop answers meanwhile
    // Only sn, registered, status and volume are compared; inUse and online are checked on the
    // direct answer alone.
    QCOMPARE(fromWorker.size(), direct.size());
    for (int i = 0; i < direct.size(); ++i) {
        QCOMPARE(fromWorker.at(i).sn, direct.at(i).sn);
        QCOMPARE(fromWorker.at(i).registered, direct.at(i).registered);
        QCOMPARE(fromWorker.at(i).status, direct.at(i).status);
        QCOMPARE(fromWorker.at(i).volume, direct.at(i).volume);
    }
}

QTEST_GUILESS_MAIN(TstDeviceSnapshot)
#include "tst_devicesnapshot.moc"
