// The device link of the real speakerd (media-only mode), driven by simulated devices.

#include "tests/common/testserver.h"
#include "tools/devsim/simdevice.h"

#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

namespace {

// Every test here calls this before writeConfig(), so the media-only switch and the loopback media
// announcement are in the config file the server reads when it starts.
void configure(TestServer &srv)
{
    srv.set(QStringLiteral("isonly_media"), true);
    srv.announceMediaOnLoopback();
}

// Builds options for a device that connects to the port the server's config gives under portKey,
// with a serial made from the "e2e0" prefix and the index; devicesOnBothPortsAndSummary relies on
// equal indexes giving equal serials.
SimDeviceOptions deviceOn(const TestServer &srv, const QString &portKey, quint32 index)
{
    SimDeviceOptions o;
    o.port = srv.port(portKey);
    o.serial = SimDevice::serialFor("e2e0", index);
    return o;
}

} // namespace

class TstE2eDeviceLink : public QObject {
    Q_OBJECT

private slots:
    void devicesOnBothPortsAndSummary();
    void badRegistrationIsDropped();
    void listenerThatCannotBindEndsTheProcess_data();
    void listenerThatCannotBindEndsTheProcess();
    void devsimToolBringsDevicesOnline();
};

// Registration on both control ports, the out-of-use list, heartbeats, re-registration and
// offline, as the summary line and the devices see them.
void TstE2eDeviceLink::devicesOnBothPortsAndSummary()
{
    TestServer srv;
    configure(srv);
    // A device built only to learn the serial that index 3 gives, so it can be listed in
    // unuse.conf before the server starts; the device started later with index 3 must get the same
    // serial to be treated as out of use.
    const QString unusedSn = SimDevice(deviceOn(srv, QStringLiteral("DPort"), 3)).sn();
    {
        QFile f(srv.filePath(QStringLiteral("unuse.conf")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The file holds a JSON array with that single serial.
        f.write("[\"" + unusedSn.toLatin1() + "\"]");
    }
    srv.writeConfig();
    QVERIFY(srv.start());
    QTRY_VERIFY2_WITH_TIMEOUT(srv.output().contains(QLatin1String("speakerd: ready")),
                              qPrintable(srv.output()), 10000);
    // Before any device connects, the summary must already read zero online.
    QTRY_COMPARE_WITH_TIMEOUT(srv.lastSummary(), QStringLiteral("ONLINE: 0 0"), 5000);

    SimDevice a(deviceOn(srv, QStringLiteral("DPort"), 1));
    SimDevice b(deviceOn(srv, QStringLiteral("DataPortBack3"), 2));
    SimDevice unused(deviceOn(srv, QStringLiteral("DPort"), 3));
    a.start();
    b.start();
    unused.start();
    // Three devices across the two control ports, one of them the out-of-use serial, give this
    // summary.
    QTRY_COMPARE_WITH_TIMEOUT(srv.lastSummary(), QStringLiteral("ONLINE: 3 1"), 5000);
    // Each registered device is asked for its info exactly once; QTRY_COMPARE waits with its
    // default timeout.
    QTRY_COMPARE(a.devInfoRequests(), 1);
    QTRY_COMPARE(b.devInfoRequests(), 1);

    // Heartbeats every 5 s reach every device, the out-of-use one included, which gets nothing else.
    QTRY_VERIFY_WITH_TIMEOUT(a.heartbeats() >= 1 && b.heartbeats() >= 1 && unused.heartbeats() >= 1, 7000);
    QVERIFY(unused.commands().isEmpty());

    // Registering again keeps one session: the old connection is closed, the count stays.
    SimDevice again(deviceOn(srv, QStringLiteral("DataPortBack3"), 1));
    // The spy exists before the second registration starts, so the close of a's connection cannot
    // happen unseen. The new device reuses index 1, so it registers a's serial, this time on the
    // other port.
    QSignalSpy oldClosed(&a, &SimDevice::controlClosed);
    again.start();
    QTRY_COMPARE(again.devInfoRequests(), 1);
    QTRY_COMPARE(oldClosed.count(), 1);
    // A fixed wait gives the server time to print a changed summary; QCOMPARE then checks the
    // count as it stands, without retrying.
    QTest::qWait(1700);
    QCOMPARE(srv.lastSummary(), QStringLiteral("ONLINE: 3 1"));

    // Offline on disconnect.
    again.stop();
    unused.stop();
    // After the re-registered device and the out-of-use one leave, this summary must follow.
    QTRY_COMPARE_WITH_TIMEOUT(srv.lastSummary(), QStringLiteral("ONLINE: 1 1"), 5000);
    // The offline line names a's serial, because the device that left shares a's serial.
    QVERIFY(srv.output().contains(QStringLiteral("off line \"") + a.sn()));
    QVERIFY(srv.isRunning());
}

void TstE2eDeviceLink::badRegistrationIsDropped()
{
    TestServer srv;
    configure(srv);
    srv.writeConfig();
    QVERIFY(srv.start());
    // Waits for this output line before connecting, so the raw socket below does not race the
    // listener.
    QTRY_VERIFY_WITH_TIMEOUT(srv.output().contains(QLatin1String("Remotion :")), 10000);
    QTcpSocket sock;
    sock.connectToHost(QStringLiteral("127.0.0.1"), srv.port(QStringLiteral("DPort")));
    QVERIFY(sock.waitForConnected(3000));
    // Seventeen bytes of one repeated value, not a registration; the server must close the
    // connection on it.
    sock.write(QByteArray(17, '\x11'));
    QTRY_COMPARE_WITH_TIMEOUT(sock.state(), QAbstractSocket::UnconnectedState, 3000);
    QTRY_COMPARE_WITH_TIMEOUT(srv.lastSummary(), QStringLiteral("ONLINE: 0 0"), 5000);
    // Dropping a bad registration must not end the server.
    QVERIFY(srv.isRunning());
}

void TstE2eDeviceLink::listenerThatCannotBindEndsTheProcess_data()
{
    // Each row pairs a port key from the config with the tag the server must print when that port
    // is already taken.
    QTest::addColumn<QString>("portKey");
    QTest::addColumn<QString>("tag");
    QTest::newRow("media") << QStringLiteral("Netcross_Port0") << QStringLiteral("exit er5");
    QTest::newRow("DPort") << QStringLiteral("DPort") << QStringLiteral("exit er2s");
    QTest::newRow("DataPortBack3") << QStringLiteral("DataPortBack3") << QStringLiteral("exit er1");
}

// A control or media port already taken ends the server with its tag and a failure status.
void TstE2eDeviceLink::listenerThatCannotBindEndsTheProcess()
{
    QFETCH(QString, portKey);
    QFETCH(QString, tag);
    TestServer srv;
    configure(srv);
    srv.writeConfig();
    // The squatter listens on the same port on every address and lives for the whole test, so the
    // server's listener cannot bind it.
    QTcpServer squatter;
    QVERIFY(squatter.listen(QHostAddress::Any, srv.port(portKey)));
    QVERIFY(srv.start());
    // The server must end by itself within 10 s; nothing here stops it.
    QVERIFY(srv.process().waitForFinished(10000));
    QVERIFY2(srv.output().contains(tag), qPrintable(srv.output()));
    // A normal exit with a nonzero code: the server ends on purpose with a failure status, not by
    // crashing.
    QCOMPARE(srv.process().exitStatus(), QProcess::NormalExit);
    QVERIFY(srv.process().exitCode() != 0);
}

// The operator tool: devices come online, the server's summary and the tool's report agree.
void TstE2eDeviceLink::devsimToolBringsDevicesOnline()
{
    TestServer srv;
    configure(srv);
    srv.writeConfig();
    QVERIFY(srv.start());
    QTRY_VERIFY_WITH_TIMEOUT(srv.output().contains(QLatin1String("Remotion :")), 10000);

    QProcess tool;
    // Merged channels so readAll() below also sees what the tool writes to stderr.
    tool.setProcessChannelMode(QProcess::MergedChannels);
    // Fifty devices against DPort for a duration of 4, with report 0; the tool must end by itself
    // for the checks below.
    tool.start(QStringLiteral(DEVSIM_PATH),
               {QStringLiteral("--port"), QString::number(srv.port(QStringLiteral("DPort"))),
                QStringLiteral("--count"), QStringLiteral("50"), QStringLiteral("--duration"),
                QStringLiteral("4"), QStringLiteral("--report"), QStringLiteral("0")});
    QVERIFY(tool.waitForStarted(5000));
    // The server must count all fifty online while the tool still runs.
    QTRY_COMPARE_WITH_TIMEOUT(srv.lastSummary(), QStringLiteral("ONLINE: 50 0"), 8000);
    QTRY_COMPARE_WITH_TIMEOUT(tool.state(), QProcess::NotRunning, 10000);
    // Read only after the tool has ended, so the whole report is there.
    const QString report = QString::fromUtf8(tool.readAll());
    QCOMPARE(tool.exitCode(), 0);
    QVERIFY2(report.contains(QLatin1String("devices: 50 connected: 50 online: 50")), qPrintable(report));
}

QTEST_GUILESS_MAIN(TstE2eDeviceLink)
#include "tst_devicelink.moc"
