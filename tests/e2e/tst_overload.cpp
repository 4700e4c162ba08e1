// The real speakerd against devices that misbehave in numbers or in time: a device that stops
// reading its media connection in the middle of a live stream, one device reconnecting a
// thousand times, and a thousand devices coming back at once after a server restart.

#include "tests/common/testserver.h"
#include "tools/devsim/simdevice.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void configure(TestServer &srv)
{
    srv.set(QStringLiteral("isonly_media"), true);
    srv.announceMediaOnLoopback();
    // The sanitizer's quarantine holds freed blocks back and would read as growth.
    QProcessEnvironment env = srv.process().processEnvironment();
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":quarantine_size_mb=0"));
    srv.process().setProcessEnvironment(env);
}

bool startServer(TestServer &srv)
{
    return srv.start() && srv.waitForOutput(QStringLiteral("speakerd: ready"), 15000);
}

// A media connection the test holds on a bare descriptor with a small receive buffer, registered
// for serial, that never reads what the server sends.
class DeafMedia {
public:
    DeafMedia(quint16 port, const QByteArray &serial)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int small = 4096;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            ::close(m_fd);
            m_fd = -1;
            return;
        }
        send(SimDevice::registrationFrame(serial, 10));
    }
    ~DeafMedia()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    DeafMedia(const DeafMedia &) = delete;
    DeafMedia &operator=(const DeafMedia &) = delete;

    bool ok() const { return m_fd >= 0; }
    bool send(const QByteArray &bytes)
    {
        return ::send(m_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL | MSG_DONTWAIT) ==
               bytes.size();
    }

private:
    int m_fd = -1;
};

} // namespace

class TstE2eOverload : public QObject {
    Q_OBJECT
private slots:
    void deviceThatStopsReadingMedia_data();
    void deviceThatStopsReadingMedia();
    void oneDeviceReconnectsAThousandTimes();
    void thousandDevicesReturnAfterRestart();
};

void TstE2eOverload::deviceThatStopsReadingMedia_data()
{
    QTest::addColumn<bool>("keepsAsking");
    // Reads nothing and asks for nothing: the server has one chunk in flight and keeps at most
    // its queue bound for the device.
    QTest::newRow("silent") << false;
    // Asks for chunk after chunk but reads none: every request releases a chunk, so what waits
    // for the device grows with the stream until the link's bound closes it.
    QTest::newRow("asks, never reads") << true;
}

// Two devices of one live stream; one of them stops reading its media connection. The other
// keeps receiving the stream at its pace and the server's memory stays where it was.
void TstE2eOverload::deviceThatStopsReadingMedia()
{
    QFETCH(bool, keepsAsking);
    TestServer srv;
    configure(srv);
    srv.writeConfig();
    QVERIFY(startServer(srv));

    SimDeviceOptions o;
    o.port = srv.port(QStringLiteral("DPort"));
    o.serial = SimDevice::serialFor("de0f", 1);
    o.recordFrames = false;
    SimDevice reader(o);
    o.serial = SimDevice::serialFor("de0f", 2);
    o.openMediaOnConnect = false; // its media connection is the deaf one below
    SimDevice deaf(o);
    reader.start();
    deaf.start();
    QTRY_VERIFY_WITH_TIMEOUT(reader.devInfoRequests() > 0 && deaf.devInfoRequests() > 0, 10000);

    QTcpSocket source;
    source.connectToHost(QHostAddress::LocalHost, srv.port(QStringLiteral("DataPort")));
    QVERIFY(source.waitForConnected(3000));
    const QJsonObject hello{{"cmd", "PLAYLIST"}, {"Umask", "deaf"},
                            {"ulevel", 5},       {"plevel", 5},
                            {"Umagic", 0},       {"snlist", QJsonArray{reader.sn(), deaf.sn()}}};
    const QByteArray json = QJsonDocument(hello).toJson(QJsonDocument::Compact);
    source.write(QByteArray::number(json.size()) + '\n' + json);
    QTRY_VERIFY(source.bytesAvailable() >= 4);
    QCOMPARE(source.read(4), QByteArray("WELL"));

    // 256 KB/s of stream, in 5 KB writes.
    QTimer feed;
    connect(&feed, &QTimer::timeout, &source, [&source] { source.write(QByteArray(5120, '\x55')); });
    feed.start(20);
    QTRY_VERIFY_WITH_TIMEOUT(deaf.mediaConnectRequests() > 0, 10000);
    DeafMedia media(srv.port(QStringLiteral("Netcross_Port0")), o.serial);
    QVERIFY(media.ok());
    QVERIFY2(srv.waitForOutput(QStringLiteral("Set Remote: \"%1\"").arg(deaf.sn()), 10000),
             qPrintable(srv.output().right(2000)));
    QTRY_VERIFY_WITH_TIMEOUT(reader.chunks() > 20, 10000);
    const qint64 before = srv.residentKiB();

    QTimer ask;
    connect(&ask, &QTimer::timeout, &ask, [&media] { media.send("MP__3"); });
    if (keepsAsking)
        ask.start(2);
    // The stream runs on: ten seconds for the silent device; for the asking one until the server
    // drops its media link (the kernel's dead-peer bound on a closed window, or the link's own
    // bound on what it keeps), at most 40 s.
    const QString dropped = QStringLiteral("mp3_disconnect  \"%1\"").arg(deaf.sn());
    QElapsedTimer clock;
    clock.start();
    int chunksBefore = reader.chunks();
    QList<int> perSecond;
    qint64 droppedAfter = -1;
    while (clock.elapsed() < (keepsAsking ? 40000 : 10000) && droppedAfter < 0) {
        QTest::qWait(1000);
        perSecond << reader.chunks() - chunksBefore;
        chunksBefore = reader.chunks();
        if (srv.output().contains(dropped))
            droppedAfter = clock.elapsed();
    }
    ask.stop();
    const qint64 after = srv.residentKiB();
    qInfo() << "reader's chunks per second:" << perSecond << "; server KiB" << before << "->" << after
            << "; deaf device's media link dropped after" << droppedAfter << "ms"
            << (droppedAfter < 0                                         ? "(kept)"
                : srv.output().contains(QLatin1String("reads nothing,")) ? "(by its bound)"
                                                                         : "(by the kernel)");
    for (int n : qAsConst(perSecond))
        QVERIFY2(n > 0, "the reading device went without audio for a second");
    QVERIFY2(after - before < 16 * 1024,
             qPrintable(QStringLiteral("%1 KiB -> %2 KiB").arg(before).arg(after)));
    if (keepsAsking)
        QVERIFY2(droppedAfter >= 0, "the server kept the link of a device that reads nothing");
    QVERIFY(srv.isRunning());
    QVERIFY(reader.online());
}

// The same device connects, registers and leaves a thousand times in a row: the server ends with
// the descriptors it had and its memory where it settled.
void TstE2eOverload::oneDeviceReconnectsAThousandTimes()
{
    TestServer srv;
    configure(srv);
    srv.writeConfig();
    QVERIFY(startServer(srv));

    SimDeviceOptions o;
    o.port = srv.port(QStringLiteral("DPort"));
    o.serial = SimDevice::serialFor("4ec0", 1);
    o.recordFrames = false;
    SimDevice device(o);
    const auto cycle = [&device] {
        QSignalSpy asked(&device, &SimDevice::commandReceived);
        device.start();
        const bool spoke = asked.wait(5000);
        device.stop();
        return spoke;
    };
    const auto settled = [&] {
        // The last close reaches the server and the summary says so.
        QTRY_COMPARE_WITH_TIMEOUT(srv.lastSummary(), QStringLiteral("ONLINE: 0 0"), 10000);
    };

    for (int i = 0; i < 20; ++i)
        QVERIFY(cycle());
    settled();
    const int fdsBefore = srv.openDescriptors();
    const qint64 rssBefore = srv.residentKiB();

    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 1000; ++i)
        QVERIFY2(cycle(),
                 qPrintable(QStringLiteral("reconnect %1: %2").arg(i).arg(srv.output().right(1000))));
    const qint64 took = clock.elapsed();
    settled();
    QTRY_VERIFY_WITH_TIMEOUT(srv.openDescriptors() <= fdsBefore, 10000);
    const int fdsAfter = srv.openDescriptors();
    const qint64 rssAfter = srv.residentKiB();
    qInfo() << "1000 reconnects in" << took << "ms; descriptors" << fdsBefore << "->" << fdsAfter << "; KiB"
            << rssBefore << "->" << rssAfter;
    QCOMPARE(fdsAfter, fdsBefore);
    // Every cycle was a connection of its own on the server's side.
    QVERIFY(srv.output().count(
                QStringLiteral("remotion com in \"127.0.0.1\" \"\" \"%1\"").arg(device.sn())) >= 1020);
    QVERIFY2(rssAfter - rssBefore < 4 * 1024,
             qPrintable(QStringLiteral("%1 -> %2 KiB").arg(rssBefore).arg(rssAfter)));
}

// A thousand devices online; the server restarts on the same ports. Every device reconnects at
// the same moment (2 s after the loss) and all are online again within the bound.
void TstE2eOverload::thousandDevicesReturnAfterRestart()
{
    const int devices = 1000;
    TestServer srv;
    configure(srv);
    srv.writeConfig();
    QVERIFY(startServer(srv));
    QProcess fleet;
    fleet.setProcessChannelMode(QProcess::MergedChannels);
    fleet.start(QStringLiteral(DEVSIM_PATH), {"--port", QString::number(srv.port(QStringLiteral("DPort"))),
                                              "--count", QString::number(devices), "--serial-prefix", "4e57",
                                              "--reconnect", "2000", "--report", "0"});
    QVERIFY(fleet.waitForStarted(5000));
    auto stopFleet = qScopeGuard([&fleet] {
        fleet.terminate();
        if (!fleet.waitForFinished(20000))
            fleet.kill();
    });
    const QString all = QStringLiteral("ONLINE: %1 0").arg(devices);
    QTRY_COMPARE_WITH_TIMEOUT(srv.lastSummary(), all, 60000);

    srv.stop();
    QElapsedTimer clock;
    clock.start();
    QVERIFY(startServer(srv));
    const qint64 ready = clock.elapsed();
    QTRY_COMPARE_WITH_TIMEOUT(srv.lastSummary(), all, 60000);
    qInfo() << "after the restart: ready in" << ready << "ms, all" << devices << "devices online after"
            << clock.elapsed() << "ms (summary every 1.6 s)";
    QVERIFY(srv.isRunning());
}

QTEST_GUILESS_MAIN(TstE2eOverload)
#include "tst_overload.moc"
