// Live sources through the real speakerd (media-only) to simulated devices: what every device
// receives, on both live-source ports, the end of a stream, and a higher level taking over.

#include "tests/common/testserver.h"
#include "tools/devsim/simdevice.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

constexpr int kPack = 2048;

bool startServer(TestServer &srv)
{
    srv.set(QStringLiteral("isonly_media"), true);
    srv.announceMediaOnLoopback();
    srv.writeConfig();
    return srv.start() && srv.waitForOutput(QStringLiteral("speakerd: ready"), 10000);
}

using Fleet = std::vector<std::unique_ptr<SimDevice>>;

// count devices, alternately on both control ports, all online.
bool startFleet(Fleet &fleet, TestServer &srv, int count, quint32 base, bool autoRequest = true)
{
    for (int i = 0; i < count; ++i) {
        SimDeviceOptions o;
        o.port = srv.port(i % 2 ? QStringLiteral("DataPortBack3") : QStringLiteral("DPort"));
        o.serial = SimDevice::serialFor("11ee", base + quint32(i));
        o.autoRequestChunks = autoRequest;
        fleet.push_back(std::make_unique<SimDevice>(o));
        fleet.back()->start();
    }
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 10000) {
        bool all = true;
        for (const auto &d : fleet)
            all = all && d->devInfoRequests() > 0;
        if (all)
            return true;
        QTest::qWait(20);
    }
    return false;
}

QStringList serials(const Fleet &fleet)
{
    QStringList out;
    for (const auto &d : fleet)
        out << d->sn();
    return out;
}

QByteArray framedHello(int ulevel, const QStringList &sn)
{
    const QJsonObject o{{"cmd", "PLAYLIST"}, {"Umask", "e2e"}, {"ulevel", ulevel},
                        {"plevel", 5},       {"Umagic", 0},    {"snlist", QJsonArray::fromStringList(sn)}};
    const QByteArray json = QJsonDocument(o).toJson(QJsonDocument::Compact);
    return QByteArray::number(json.size()) + '\n' + json;
}

// A source connection that got "WELL".
std::unique_ptr<QTcpSocket> openSource(quint16 port, int ulevel, const QStringList &sn)
{
    auto s = std::make_unique<QTcpSocket>();
    s->connectToHost(QHostAddress::LocalHost, port);
    if (!s->waitForConnected(3000))
        return nullptr;
    s->write(framedHello(ulevel, sn));
    QByteArray answer;
    QElapsedTimer t;
    t.start();
    while (answer.size() < 4 && t.elapsed() < 3000) {
        QTest::qWait(5);
        answer += s->read(4 - answer.size());
    }
    return answer == "WELL" ? std::move(s) : nullptr;
}

// Writes data at about bytesPerSecond, keeping the event loop running.
void pace(QTcpSocket *s, const QByteArray &data, int bytesPerSecond)
{
    const int step = bytesPerSecond / 50;
    for (int off = 0; off < data.size(); off += step) {
        s->write(data.mid(off, step));
        s->flush();
        QTest::qWait(20);
    }
}

// The audio a device received, keep-alives left out.
QByteArray audioOf(const SimDevice &d)
{
    QByteArray out;
    for (const QByteArray &c : d.mediaChunks()) {
        if (c != "HELL")
            out += c;
    }
    return out;
}

QByteArray sha(const QByteArray &b)
{
    return QCryptographicHash::hash(b, QCryptographicHash::Sha1).toHex();
}

bool fleetReceived(const Fleet &fleet, qint64 bytes, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        bool all = true;
        for (const auto &d : fleet)
            all = all && audioOf(*d).size() >= bytes;
        if (all)
            return true;
        QTest::qWait(20);
    }
    return false;
}

} // namespace

class TstE2eLiveStream : public QObject {
    Q_OBJECT
private slots:
    void twentyDevicesGetTheSameBytes_data();
    void twentyDevicesGetTheSameBytes();
    void partialLastPacketIsDropped();
    void queuesAreClearedWhenTheSourceLeaves();
    void higherUserLevelTakesOver();
};

void TstE2eLiveStream::twentyDevicesGetTheSameBytes_data()
{
    QTest::addColumn<QString>("portKey");
    QTest::addColumn<bool>("useTool");
    QTest::newRow("DataPort, livesrc with an MP3") << QStringLiteral("DataPort") << true;
    QTest::newRow("DataPortBack2, raw bytes") << QStringLiteral("DataPortBack2") << false;
}

// Every device receives the source's bytes, in order, minus the final partial packet.
void TstE2eLiveStream::twentyDevicesGetTheSameBytes()
{
    QFETCH(QString, portKey);
    QFETCH(bool, useTool);
    QByteArray source;
    QTemporaryDir tmp;
    if (useTool) {
        const QString sox = QStandardPaths::findExecutable(QStringLiteral("sox"));
        const QString lame = QStandardPaths::findExecutable(QStringLiteral("lame"));
        if (sox.isEmpty() || lame.isEmpty())
            QSKIP("sox and lame are needed to make the MP3");
        const QString wav = tmp.filePath(QStringLiteral("t.wav"));
        const QString mp3 = tmp.filePath(QStringLiteral("t.mp3"));
        QCOMPARE(QProcess::execute(sox, {"-n", "-r", "44100", "-c", "2", wav, "synth", "3", "sine", "440"}),
                 0);
        QCOMPARE(QProcess::execute(lame, {"--quiet", "-b", "128", wav, mp3}), 0);
        QFile f(mp3);
        QVERIFY(f.open(QIODevice::ReadOnly));
        source = f.readAll();
    } else {
        for (int i = 0; i < 40000; ++i)
            source.append(char((i * 31) ^ (i >> 8)));
    }
    TestServer srv;
    QVERIFY(startServer(srv));
    Fleet fleet;
    QVERIFY(startFleet(fleet, srv, 20, 1));
    const quint16 port = srv.port(portKey);

    if (useTool) {
        QProcess tool;
        tool.setProcessChannelMode(QProcess::MergedChannels);
        QStringList args{"--port", QString::number(port)};
        for (const QString &sn : serials(fleet))
            args << "--sn" << sn;
        args << tmp.filePath(QStringLiteral("t.mp3"));
        tool.start(QStringLiteral(LIVESRC_PATH), args);
        QVERIFY(tool.waitForStarted(5000));
        QTRY_COMPARE_WITH_TIMEOUT(tool.state(), QProcess::NotRunning, 20000);
        QVERIFY2(tool.exitCode() == 0, tool.readAll().constData());
    } else {
        auto s = openSource(port, 5, serials(fleet));
        QVERIFY(s);
        pace(s.get(), source, 32000);
        s->disconnectFromHost();
    }
    const int whole = source.size() / kPack * kPack;
    QVERIFY2(fleetReceived(fleet, whole, 15000), qPrintable(srv.output().right(2000)));
    QTRY_VERIFY_WITH_TIMEOUT(srv.output().contains(QLatin1String("clear que")), 5000);
    const QByteArray expected = sha(source.left(whole));
    for (const auto &d : fleet)
        QCOMPARE(sha(audioOf(*d)), expected);
}

// 5000 bytes with PackSize 2048: exactly two packets of 2048 bytes reach each device; the last
// 904 bytes never do, not even when the source leaves.
void TstE2eLiveStream::partialLastPacketIsDropped()
{
    TestServer srv;
    QVERIFY(startServer(srv));
    Fleet fleet;
    QVERIFY(startFleet(fleet, srv, 3, 100));
    auto s = openSource(srv.port(QStringLiteral("DataPort")), 5, serials(fleet));
    QVERIFY(s);
    s->write(QByteArray(5000, 'x'));
    s->flush();
    // Packets still queued when the source leaves are cleared, so the devices take theirs first.
    QVERIFY2(fleetReceived(fleet, 4096, 5000), qPrintable(srv.output().right(2000)));
    s->disconnectFromHost();
    QTRY_VERIFY_WITH_TIMEOUT(srv.output().contains(QLatin1String("Over;")), 5000);
    QTest::qWait(300);
    for (const auto &d : fleet) {
        QCOMPARE(d->chunks(), 2);
        QCOMPARE(audioOf(*d), QByteArray(4096, 'x'));
    }
}

// Packets still queued for a device when its source leaves are dropped: asking for more after
// that yields nothing.
void TstE2eLiveStream::queuesAreClearedWhenTheSourceLeaves()
{
    TestServer srv;
    QVERIFY(startServer(srv));
    Fleet fleet;
    QVERIFY(startFleet(fleet, srv, 2, 200, false));
    auto s = openSource(srv.port(QStringLiteral("DataPortBack2")), 5, serials(fleet));
    QVERIFY(s);
    s->write(QByteArray(5 * kPack, 'q'));
    s->flush();
    // The first packet goes out when the media connection attaches; four stay queued.
    for (const auto &d : fleet)
        QTRY_COMPARE_WITH_TIMEOUT(d->chunks(), 1, 5000);
    fleet[0]->requestChunk();
    QTRY_COMPARE(fleet[0]->chunks(), 2);
    s->disconnectFromHost();
    QTRY_VERIFY_WITH_TIMEOUT(srv.output().contains(QLatin1String("clear que")), 5000);
    for (const auto &d : fleet)
        d->requestChunk();
    QTest::qWait(500);
    QCOMPARE(fleet[0]->chunks(), 2);
    QCOMPARE(fleet[1]->chunks(), 1);
}

// A source with a higher ulevel takes the devices; from then on the lower source's packets are
// refused, so no device hears it again.
void TstE2eLiveStream::higherUserLevelTakesOver()
{
    TestServer srv;
    QVERIFY(startServer(srv));
    Fleet fleet;
    QVERIFY(startFleet(fleet, srv, 4, 300));
    auto low = openSource(srv.port(QStringLiteral("DataPort")), 5, serials(fleet));
    QVERIFY(low);
    pace(low.get(), QByteArray(10 * kPack, 'L'), 20000);
    auto high = openSource(srv.port(QStringLiteral("DataPortBack2")), 7, serials(fleet));
    QVERIFY(high);
    for (int i = 0; i < 10; ++i) {
        low->write(QByteArray(kPack, 'L'));
        high->write(QByteArray(kPack, 'H'));
        QTest::qWait(100);
    }
    QTest::qWait(300);
    for (const auto &d : fleet) {
        const QByteArray got = audioOf(*d);
        const int firstHigh = got.indexOf('H');
        QVERIFY2(got.startsWith('L') && firstHigh > 0, qPrintable(d->sn()));
        QCOMPARE(got.indexOf('L', firstHigh), -1);
        QCOMPARE(got.count('H'), 10 * kPack);
    }
}

QTEST_GUILESS_MAIN(TstE2eLiveStream)
#include "tst_livestream.moc"
