// Peers of the real speakerd whose network vanishes without a FIN (their end of a veth pair set
// down inside network namespaces of this test): a live source in the middle of a stream and an
// upper server this server is linked to. The server notices within its dead-peer bound (15 s
// without an acknowledgement, keep-alive probes on idle connections), ends what the peer was
// doing, and the upstream link comes back once the path does.

#include "tests/common/netnspair.h"
#include "tests/common/testserver.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>

namespace {

const QString kFseed = QStringLiteral("f00dfeed0000000000000000000000a1");

// Time the kernel and the server have to notice a dead peer: the 15 s bound, plus a keep-alive
// period before the first probe, plus slack for a loaded machine.
constexpr int kNoticeMs = 30000;

void configure(TestServer &srv, const char *address)
{
    srv.set(QStringLiteral("isonly_media"), true);
    srv.set(QStringLiteral("LocalIP"), QString::fromLatin1(address));
}

int occurrences(TestServer &srv, const QString &text)
{
    return srv.output().count(text);
}

bool waitForCount(TestServer &srv, const QString &text, int count, int timeoutMs)
{
    QDeadlineTimer until(timeoutMs);
    while (occurrences(srv, text) < count) {
        if (!srv.isRunning() || until.hasExpired())
            return occurrences(srv, text) >= count;
        srv.process().waitForReadyRead(200);
    }
    return true;
}

} // namespace

class TstE2eNetFaults : public QObject {
    Q_OBJECT
private slots:
    void vanishedLiveSourceEndsItsStream();
    void vanishedUpperServerIsRelinked();
};

// A live source streaming from the other namespace goes silent mid-stream: the server drops its
// connection and ends the stream, instead of holding its devices for a quarter of an hour.
void TstE2eNetFaults::vanishedLiveSourceEndsItsStream()
{
    NetnsPair net;
    if (!net.ok)
        QSKIP(qPrintable(QStringLiteral("no network namespaces here: ") + net.why));

    TestServer srv(net.ipTool());
    configure(srv, NetnsPair::kServerAddress);
    srv.writeConfig();
    QVERIFY(srv.start(net.inServer(QStringLiteral(SPEAKERD_PATH))));
    QVERIFY2(srv.waitForOutput(QStringLiteral("speakerd: ready")), qPrintable(srv.output()));

    // Bytes the packetiser cuts into packets; their content does not matter to the server.
    const QString audio = srv.filePath(QStringLiteral("source.mp3"));
    {
        QFile f(audio);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(64 * 1024, '\x55'));
    }
    QProcess source;
    source.setProcessChannelMode(QProcess::MergedChannels);
    source.start(net.ipTool(), net.inPeer(QStringLiteral(LIVESRC_PATH),
                                          {"--host", QString::fromLatin1(NetnsPair::kServerAddress), "--port",
                                           QString::number(srv.port(QStringLiteral("DataPort"))), "--sn",
                                           QStringLiteral("11ee0000000000000000000000000001"), "--bitrate",
                                           "64", "--loop", "600", audio}));
    QVERIFY(source.waitForStarted(5000));
    QVERIFY2(srv.waitForOutput(QStringLiteral("Sky: stream"), 10000), qPrintable(srv.output().right(2000)));
    QVERIFY(!srv.output().contains(QLatin1String("Over;")));

    QVERIFY2(net.cutPeer(), qPrintable(net.why));
    QElapsedTimer clock;
    clock.start();
    QVERIFY2(srv.waitForOutput(QStringLiteral("Over;"), kNoticeMs), qPrintable(srv.output().right(2000)));
    qInfo() << "stream of the vanished source ended after" << clock.elapsed() << "ms";
    QVERIFY(srv.isRunning());
    source.kill();
    source.waitForFinished(5000);
}

// This server is linked to an upper server in the other namespace (from its link file, as after
// a restart). The path between them goes away: both sides drop the link within the bound; when
// the path is back, the link is made again without anyone's help.
void TstE2eNetFaults::vanishedUpperServerIsRelinked()
{
    NetnsPair net;
    if (!net.ok)
        QSKIP(qPrintable(QStringLiteral("no network namespaces here: ") + net.why));

    TestServer upper(net.ipTool());
    configure(upper, NetnsPair::kPeerAddress);
    upper.writeConfig();
    QVERIFY(upper.start(net.inPeer(QStringLiteral(SPEAKERD_PATH))));
    QVERIFY2(upper.waitForOutput(QStringLiteral("speakerd: ready")), qPrintable(upper.output()));

    TestServer lower(net.ipTool());
    configure(lower, NetnsPair::kServerAddress);
    const QJsonObject link{{"Fseed", kFseed},
                           {"Fip", QString::fromLatin1(NetnsPair::kPeerAddress)},
                           {"Fport3333", upper.port(QStringLiteral("DPort"))},
                           {"level", 5},
                           {"skyport2", lower.port(QStringLiteral("DataPort"))},
                           {"localseedlist", QJsonArray{}}};
    {
        QFile f(lower.filePath(QStringLiteral("snupdatareload.json")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QJsonDocument(QJsonArray{link}).toJson());
    }
    lower.writeConfig();
    QVERIFY(lower.start(net.inServer(QStringLiteral(SPEAKERD_PATH))));
    QVERIFY2(lower.waitForOutput(QStringLiteral("speakerd: ready")), qPrintable(lower.output()));

    const QString linked = QStringLiteral("sck 连接成功");
    QVERIFY2(waitForCount(lower, linked, 1, 15000), qPrintable(lower.output().right(2000)));
    // The upper server has the link as one of its devices.
    QVERIFY2(upper.waitForOutput(QStringLiteral("ONLINE: 1 0"), 15000),
             qPrintable(upper.output().right(2000)));

    QVERIFY2(net.cutPeer(), qPrintable(net.why));
    QElapsedTimer clock;
    clock.start();
    QVERIFY2(lower.waitForOutput(QStringLiteral("QVinit::error"), kNoticeMs),
             qPrintable(lower.output().right(2000)));
    const qint64 lowerNoticed = clock.elapsed();
    QVERIFY2(upper.waitForOutput(QStringLiteral("off line \"%1\"").arg(kFseed), kNoticeMs),
             qPrintable(upper.output().right(2000)));
    const qint64 upperNoticed = clock.elapsed();
    qInfo() << "link dropped after" << lowerNoticed << "ms below," << upperNoticed << "ms above";

    // The retry comes every 30 s; a connect begun while the path was down must not hold it up.
    QVERIFY2(net.restorePeer(), qPrintable(net.why));
    clock.restart();
    QVERIFY2(waitForCount(lower, linked, 2, 75000), qPrintable(lower.output().right(3000)));
    qInfo() << "link made again" << clock.elapsed() << "ms after the path came back";
    QVERIFY(lower.isRunning());
    QVERIFY(upper.isRunning());
}

QTEST_GUILESS_MAIN(TstE2eNetFaults)
#include "tst_netfaults.moc"
