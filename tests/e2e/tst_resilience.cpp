// The real speakerd under a hostile client and an unlucky network: streams that never make a
// request, a device whose network vanishes without a FIN, and a thousand devices coming and
// going together, round after round.

#include "tests/common/netnspair.h"
#include "tests/common/testserver.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QProcess>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

namespace {

void configure(TestServer &srv)
{
    srv.set(QStringLiteral("isonly_media"), true);
    srv.announceMediaOnLoopback();
}

// One framed command on PS2; the reply body, or what arrived before the server closed.
QByteArray askPs2(quint16 port, const QByteArray &json)
{
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    if (!s.waitForConnected(3000))
        return QByteArray();
    s.write(QByteArray::number(json.size()) + '\n' + json);
    QByteArray got;
    for (QDeadlineTimer until(10000); s.state() == QAbstractSocket::ConnectedState && !until.hasExpired();) {
        s.waitForReadyRead(200);
        got += s.readAll();
    }
    got += s.readAll();
    return got.mid(got.indexOf('\n') + 1);
}

} // namespace

class TstE2eResilience : public QObject {
    Q_OBJECT
private slots:
    void streamWithoutARequestIsCut_data();
    void streamWithoutARequestIsCut();
    void vanishedDeviceGoesOffline();
    void memoryLevelsAcrossChurn();
};

void TstE2eResilience::streamWithoutARequestIsCut_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<QByteArray>("head");
    QTest::newRow("PS2, huge length") << QStringLiteral("PS2") << QByteArray("9999999999\n{\"");
    QTest::newRow("PS2, length not a number") << QStringLiteral("PS2") << QByteArray("abc\n{\"");
    QTest::newRow("PS2, length over the bound") << QStringLiteral("PS2") << QByteArray("1048577\n{\"");
    QTest::newRow("PS1") << QStringLiteral("PS1") << QByteArray("{\"");
}

// A client that streams 64 MiB where a request belongs: the server holds no more than its bound
// of it, closes that one connection with a log line and goes on serving.
void TstE2eResilience::streamWithoutARequestIsCut()
{
    QFETCH(QString, port);
    QFETCH(QByteArray, head);
    TestServer srv;
    configure(srv);
    srv.writeConfig();
    QVERIFY(srv.start());
    QVERIFY2(srv.waitForOutput(QStringLiteral("speakerd: ready")), qPrintable(srv.output()));
    QVERIFY(askPs2(srv.port(QStringLiteral("PS2")), R"({"mode":1001})").startsWith(R"({"list":[)"));
    const qint64 before = srv.residentKiB();

    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, srv.port(port));
    QVERIFY(s.waitForConnected(3000));
    s.write(head);
    const QByteArray chunk(1 << 16, 'x');
    qint64 sent = head.size();
    const qint64 total = 64LL << 20;
    QElapsedTimer clock;
    clock.start();
    while (sent < total && s.state() == QAbstractSocket::ConnectedState && clock.elapsed() < 60000) {
        if (s.bytesToWrite() < (1 << 20)) {
            s.write(chunk);
            sent += chunk.size();
        }
        s.waitForBytesWritten(50);
    }
    // The server ends the connection long before the stream ends.
    QTRY_COMPARE_WITH_TIMEOUT(s.state(), QAbstractSocket::UnconnectedState, 10000);
    QVERIFY2(sent < total / 2, qPrintable(QString::number(sent)));
    const qint64 after = srv.residentKiB();
    QVERIFY2(after - before < 32 * 1024,
             qPrintable(QStringLiteral("%1 KiB -> %2 KiB").arg(before).arg(after)));
    if (port == QLatin1String("PS2"))
        QVERIFY2(srv.waitForOutput(QStringLiteral("over maxCommandSize"), 5000),
                 qPrintable(srv.output().right(2000)));
    QVERIFY(srv.isRunning());
    QVERIFY(askPs2(srv.port(QStringLiteral("PS2")), R"({"mode":1001})").startsWith(R"({"list":[)"));
}

// A device whose network goes away without a word (its link set down in a network namespace of
// this test) is reported offline within about twenty seconds, not after the kernel's quarter of
// an hour of retransmissions.
void TstE2eResilience::vanishedDeviceGoesOffline()
{
    NetnsPair net;
    if (!net.ok)
        QSKIP(qPrintable(QStringLiteral("no network namespaces here: ") + net.why));

    TestServer srv(net.ipTool());
    configure(srv);
    srv.set(QStringLiteral("LocalIP"), QString::fromLatin1(NetnsPair::kServerAddress));
    srv.writeConfig();
    QVERIFY(srv.start(net.inServer(QStringLiteral(SPEAKERD_PATH))));
    QVERIFY2(srv.waitForOutput(QStringLiteral("speakerd: ready")), qPrintable(srv.output()));

    QProcess device;
    device.setProcessChannelMode(QProcess::MergedChannels);
    device.start(net.ipTool(), net.inPeer(QStringLiteral(DEVSIM_PATH),
                                          {"--host", QString::fromLatin1(NetnsPair::kServerAddress), "--port",
                                           QString::number(srv.port(QStringLiteral("DPort"))), "--count", "1",
                                           "--reconnect", "-1", "--report", "0"}));
    QVERIFY(device.waitForStarted(5000));
    QTRY_COMPARE_WITH_TIMEOUT(srv.lastSummary(), QStringLiteral("ONLINE: 1 0"), 10000);

    QVERIFY2(net.cutPeer(), qPrintable(net.why));
    QElapsedTimer clock;
    clock.start();
    QVERIFY2(srv.waitForOutput(QStringLiteral("off line \""), 40000), qPrintable(srv.output().right(2000)));
    const qint64 elapsed = clock.elapsed();
    qInfo() << "offline after" << elapsed << "ms";
    QVERIFY2(elapsed < 21000, qPrintable(QString::number(elapsed)));
    QTRY_COMPARE_WITH_TIMEOUT(srv.lastSummary(), QStringLiteral("ONLINE: 0 0"), 5000);
    device.kill();
    device.waitForFinished(5000);
}

// A thousand devices connect and all leave together, fifteen times with the same serial numbers:
// resident memory grows in the first round (the sessions) and then stays where it is.
void TstE2eResilience::memoryLevelsAcrossChurn()
{
    const int devices = 1000;
    const int rounds = 15;
    TestServer srv;
    configure(srv);
    srv.writeConfig();
    // The sanitizer's allocator holds freed blocks back (its quarantine) and would show growth
    // that is not the server's. (Under the sanitizer the C library's heap is not used at all, so
    // what this shows there is growth of memory the server still holds; a release build shows
    // the C library keeping freed pages too, which the server now gives back after churn.)
    QProcessEnvironment env = srv.process().processEnvironment();
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":quarantine_size_mb=0"));
    srv.process().setProcessEnvironment(env);
    QVERIFY(srv.start());
    QVERIFY2(srv.waitForOutput(QStringLiteral("speakerd: ready")), qPrintable(srv.output()));

    QList<qint64> rss;
    for (int round = 0; round < rounds; ++round) {
        QProcess fleet;
        fleet.setProcessChannelMode(QProcess::MergedChannels);
        fleet.start(QStringLiteral(DEVSIM_PATH),
                    {"--port", QString::number(srv.port(QStringLiteral("DPort"))), "--count",
                     QString::number(devices), "--serial-prefix", "c4a1", "--reconnect", "-1", "--report",
                     "0"});
        QVERIFY(fleet.waitForStarted(5000));
        QTRY_COMPARE_WITH_TIMEOUT(srv.lastSummary(), QStringLiteral("ONLINE: %1 0").arg(devices), 60000);
        fleet.terminate();
        QVERIFY(fleet.waitForFinished(20000));
        QTRY_COMPARE_WITH_TIMEOUT(srv.lastSummary(), QStringLiteral("ONLINE: 0 0"), 20000);
        // Freed connection memory goes back to the system a few seconds after a burst of closes.
        QTest::qWait(4000);
        rss << srv.residentKiB();
    }
    qInfo() << "resident KiB after each round:" << rss;
    // Whatever the first rounds settle at, the last ones hold no more.
    const qint64 settled = qMax(rss.at(1), rss.at(2));
    QVERIFY2(rss.last() - settled < 3 * 1024,
             qPrintable(QStringLiteral("%1 KiB -> %2 KiB").arg(settled).arg(rss.last())));
}

QTEST_GUILESS_MAIN(TstE2eResilience)
#include "tst_resilience.moc"
