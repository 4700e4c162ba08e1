// Control connection: heartbeat, status frames versus session frames, leaving the connection table.

#include "device/fortcpclient.h"
#include "tests/device/loopbackpair.h"

#include <QEventLoop>
#include <QPointer>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

namespace {
// Serial every client in this suite is registered under. The stale-connection case registers two
// clients with it to model a device registering again.
const QString kSn = QStringLiteral("00112233445566778899aabbccddeeff");
// Heartbeat period short enough that several heartbeats reach the device well within the 5000 ms
// collect timeout. Only the cases that wait on the heartbeat itself use it.
constexpr int kShortHeartbeatMs = 40;
} // namespace

// Each slot runs between init and cleanup, so every case starts with a fresh listener, a fresh
// parent for clients and an empty table.
class tst_fortcpclient : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void silentDeviceKeepsGettingHeartbeats();
    void readsSplitIntoStatusAndBackdata_data();
    void readsSplitIntoStatusAndBackdata();
    void disconnectLeavesTableOnceAndReleases();
    void staleConnectionDoesNotTakeDeviceOffline();
    void heartbeatOnDeadSocketReleases();
    void writesRefusedOnceReleased();
    void readOverTheBoundClosesTheConnection();
    void departureDuringAFrameWaitsForTheFrame();

private:
    // A client for a fresh loopback pair, stored in the table under sn.
    fortcpclient *newClient(QTcpSocket **device, const QString &sn = kSn,
                            int heartbeatMs = fortcpclient::kDefaultHeartbeatMs);

    // Local listener that only serves to produce connected socket pairs. Port 0 lets the system
    // choose a free port.
    QTcpServer *m_listener = nullptr;
    // Parent of the device-side sockets, so cleanup deletes them together.
    QObject *m_devices = nullptr;
    // Parent of the clients. Deleting it deletes any client the case did not already see released.
    QObject *m_owner = nullptr;
    // Clients by serial, shared with each client by pointer. Cases read it to tell whether a
    // client has left.
    fortcpclient_table m_table;
};

void tst_fortcpclient::init()
{
    m_listener = new QTcpServer;
    // A failed listen aborts the case here, so newClient never works with a listener that is not
    // listening.
    QVERIFY(m_listener->listen(QHostAddress::LocalHost, 0));
    m_devices = new QObject;
    m_owner = new QObject;
    m_table.clear();
}

void tst_fortcpclient::cleanup()
{
    delete m_owner; // clients first: they refer to m_table, which outlives them
    delete m_devices;
    delete m_listener;
    // Entries of clients deleted through m_owner are dropped here, so no pointer to a deleted
    // client reaches the next case.
    m_table.clear();
}

// Returns nullptr, leaving *device untouched, when the pair could not be made. Every caller checks
// the result before touching device.
fortcpclient *tst_fortcpclient::newClient(QTcpSocket **device, const QString &sn, int heartbeatMs)
{
    const LoopbackPair pair = makeLoopbackPair(*m_listener, m_devices);
    if (!pair.ok())
        return nullptr;
    *device = pair.device;
    // The client gets the table pointer along with the server socket. The cases below show it
    // removing its own entry when it leaves.
    auto *client = new fortcpclient(&m_table, pair.server, sn, m_owner, heartbeatMs);
    // A second insert under the same serial makes the table point at the newer client, which
    // staleConnectionDoesNotTakeDeviceOffline checks before anything else.
    m_table.insert(sn, client);
    return client;
}

// The device writes nothing, yet the client must stay alive, keep its table entry and never report
// the serial gone. Meanwhile at least 16 bytes of repeated OK must reach the device within 5000
// ms.
void tst_fortcpclient::silentDeviceKeepsGettingHeartbeats()
{
    QTcpSocket *device = nullptr;
    QPointer<fortcpclient> client = newClient(&device, kSn, kShortHeartbeatMs);
    QVERIFY(client);
    QSignalSpy out(client.data(), &fortcpclient::sn_imoutline);

    const QByteArray got = collect(device, 4 * 4, 5000);
    QVERIFY2(got.startsWith("OKOKOKOKOKOKOKOK"), got.constData());
    QVERIFY(client);
    QVERIFY(client->isAlive());
    QCOMPARE(out.count(), 0);
    QCOMPARE(m_table.value(kSn), client.data());
}

// A read is a status frame only when it is exactly 4 bytes, and its last byte becomes lastStatus.
// Any other read passes whole to backdata and leaves lastStatus at its initial 0.
void tst_fortcpclient::readsSplitIntoStatusAndBackdata_data()
{
    QTest::addColumn<QByteArray>("read");
    QTest::addColumn<int>("status");     // expected last status value
    QTest::addColumn<bool>("toSession"); // whole read emitted as backdata

    QTest::newRow("status frame") << QByteArray("\x00\x00\x00\x05", 4) << 5 << false;
    // The last byte 0xff reads as -1, so the status value is taken as a signed char.
    QTest::newRow("status byte is signed") << QByteArray("\x00\x00\x00\xff", 4) << -1 << false;
    // The content does not matter, only the length: even a 4-byte read beginning with text is
    // taken as status.
    QTest::newRow("4 bytes starting UA1 are status") << QByteArray("UA1\x02", 4) << 2 << false;
    // Eight bytes are not split into two status frames; the whole read reaches the session
    // unchanged.
    QTest::newRow("two status frames in one read") << QByteArray("\0\0\0\x03\0\0\0\x04", 8) << 0 << true;
    QTest::newRow("next-chunk request") << QByteArray("MP__3") << 0 << true;
    QTest::newRow("3-byte alarm") << QByteArray("K11") << 0 << true;
}

// Status rows wait for lastStatus, then give backdata 20 ms to show nothing arrived. Session rows
// expect exactly one backdata carrying the read unchanged.
void tst_fortcpclient::readsSplitIntoStatusAndBackdata()
{
    QFETCH(QByteArray, read);
    QFETCH(int, status);
    QFETCH(bool, toSession);

    QTcpSocket *device = nullptr;
    fortcpclient *client = newClient(&device);
    QVERIFY(client);
    QSignalSpy back(client, &fortcpclient::backdata);

    device->write(read);
    device->flush();
    if (toSession) {
        QTRY_COMPARE(back.count(), 1);
        QCOMPARE(back.at(0).at(0).toByteArray(), read);
    } else {
        QTRY_COMPARE(client->lastStatus(), status);
        QTest::qWait(20);
        QCOMPARE(back.count(), 0);
    }
    // Checked in both branches; for session rows it proves lastStatus was left at 0.
    QCOMPARE(client->lastStatus(), status);
}

// A peer close must emit sn_imoutline exactly once with the serial, remove the entry, delete the
// client and finally delete its socket.
void tst_fortcpclient::disconnectLeavesTableOnceAndReleases()
{
    QTcpSocket *device = nullptr;
    QPointer<fortcpclient> client = newClient(&device);
    QVERIFY(client);
    // Taken before the close so the socket's deletion can still be watched after the client is
    // gone.
    QPointer<QTcpSocket> socket = client->socket();
    QSignalSpy out(client.data(), &fortcpclient::sn_imoutline);

    device->disconnectFromHost();
    // QPointer turns null only on deletion, so this waits for the deferred delete rather than just
    // the release.
    QTRY_VERIFY(!client); // released and deleted
    QCOMPARE(out.count(), 1);
    QCOMPARE(out.at(0).at(0).toString(), kSn);
    QVERIFY(!m_table.contains(kSn));
    QTRY_VERIFY(!socket);
}

// Once the table points at a newer client, the older client's departure must emit no sn_imoutline
// and must not touch the entry. The newer client must still write.
void tst_fortcpclient::staleConnectionDoesNotTakeDeviceOffline()
{
    QTcpSocket *oldDevice = nullptr;
    QPointer<fortcpclient> oldClient = newClient(&oldDevice);
    QTcpSocket *newDevice = nullptr;
    QPointer<fortcpclient> newClientPtr = newClient(&newDevice); // re-registration
    QVERIFY(oldClient && newClientPtr);
    QCOMPARE(m_table.value(kSn), newClientPtr.data());
    // Spies are made after both clients exist, so they count only what the disconnect causes.
    QSignalSpy oldOut(oldClient.data(), &fortcpclient::sn_imoutline);
    QSignalSpy newOut(newClientPtr.data(), &fortcpclient::sn_imoutline);

    oldDevice->disconnectFromHost();
    QTRY_VERIFY(!oldClient);
    // Gives any late signal 20 ms to arrive before the counts are checked.
    QTest::qWait(20);
    QCOMPARE(oldOut.count(), 0);
    QCOMPARE(newOut.count(), 0);
    QVERIFY(newClientPtr);
    QCOMPARE(m_table.value(kSn), newClientPtr.data());
    // Writedata returns the number of bytes written, 2 for "AR".
    QCOMPARE(newClientPtr->Writedata("AR"), 2);
    QCOMPARE(collect(newDevice, 2), QByteArray("AR"));
}

void tst_fortcpclient::heartbeatOnDeadSocketReleases()
{
    QTcpSocket *device = nullptr;
    QPointer<fortcpclient> client = newClient(&device, kSn, kShortHeartbeatMs);
    QVERIFY(client);
    QSignalSpy out(client.data(), &fortcpclient::sn_imoutline);

    // The socket dies without the client hearing about it; only the heartbeat can notice.
    client->socket()->disconnect(client);
    client->socket()->abort();
    QTRY_VERIFY(!client);
    QCOMPARE(out.count(), 1);
    QVERIFY(!m_table.contains(kSn));
}

void tst_fortcpclient::writesRefusedOnceReleased()
{
    QTcpSocket *device = nullptr;
    QPointer<fortcpclient> client = newClient(&device);
    QVERIFY(client);
    // While the client is live, sn_Writedata returns the byte count and the bytes reach the
    // device.
    QCOMPARE(client->sn_Writedata("JXXXXX"), 6);
    QCOMPARE(collect(device, 6), QByteArray("JXXXXX"));

    // The entry is gone right after release_self returns, while the client's deletion follows
    // later and is awaited below.
    client->release_self();
    QVERIFY(!m_table.contains(kSn));
    // After release both write paths return -1.
    QCOMPARE(client->Writedata("AR"), -1);
    QCOMPARE(client->sn_Writedata("AR"), -1);
    client->release_self(); // a second release is harmless
    QTRY_VERIFY(!client);
    // The device end becomes unconnected, so releasing also closed the server-side connection.
    QTRY_COMPARE(device->state(), QAbstractSocket::UnconnectedState);
}

// A device read larger than the bound is not a device speaking: the connection goes (the device
// leaves the table and is reported gone) and the socket never held more than the bound.
void tst_fortcpclient::readOverTheBoundClosesTheConnection()
{
    QTcpSocket *device = nullptr;
    QPointer<fortcpclient> client = newClient(&device);
    QVERIFY(client);
    // The socket's read buffer is capped at the bound plus one, 1001 for a bound of 1000.
    client->setMaxRead(1000);
    QCOMPARE(client->socket()->readBufferSize(), 1001);
    QSignalSpy frames(client.data(), &fortcpclient::backdata);
    QSignalSpy out(client.data(), &fortcpclient::sn_imoutline);
    // 999 bytes stay under the bound and arrive as one frame.
    device->write(QByteArray(999, 'U'));
    QTRY_COMPARE(frames.count(), 1);
    // Registered before the oversized write, so the expected warning is not reported as a failure.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("over maxCommandSize"));
    // 64 KiB, far over the bound of 1000.
    device->write(QByteArray(64 * 1024, 'x'));
    QTRY_COMPARE(out.count(), 1);
    QVERIFY(!m_table.contains(kSn));
    QTRY_VERIFY(!client);
    QTRY_COMPARE(device->state(), QAbstractSocket::UnconnectedState);
}

// A receiver of a frame may wait in a nested event loop (as a Redis read does), and the device may
// leave meanwhile: the client is released then, but deleted only once the frame's handling has
// returned into it.
void tst_fortcpclient::departureDuringAFrameWaitsForTheFrame()
{
    QTcpSocket *device = nullptr;
    QPointer<fortcpclient> client = newClient(&device);
    QVERIFY(client);
    QSignalSpy out(client.data(), &fortcpclient::sn_imoutline);
    bool aliveAfterWait = false;
    // The handler starts the device's disconnect, then spins a nested loop for 300 ms in which the
    // client is released. aliveAfterWait records whether the client still existed when that loop
    // returned.
    connect(client.data(), &fortcpclient::backdata, this, [&] {
        device->disconnectFromHost();
        QEventLoop wait;
        QTimer::singleShot(300, &wait, &QEventLoop::quit);
        wait.exec(); // sees the disconnect, and runs deferred deletions
        aliveAfterWait = !client.isNull();
    });
    // Eight bytes, so not a status frame; the read reaches backdata and starts the handler.
    device->write("UT1tasks");
    QTRY_COMPARE(out.count(), 1);
    QTRY_VERIFY(!client);
    // The client outlived the nested loop and was deleted only afterwards, once the handler had
    // returned.
    QVERIFY(aliveAfterWait);
}

// Creates a QCoreApplication, which gives sockets and timers an event loop without a GUI.
QTEST_GUILESS_MAIN(tst_fortcpclient)
#include "tst_fortcpclient.moc"
