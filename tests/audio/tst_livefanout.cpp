// Live sources against an in-process device server: the hello handshake on both live-source
// listeners, the packets of a stream, its end, and the fan-out into online device sessions.

#include "audio/livefanout.h"
#include "audio/skyscraper.h"
#include "device/fortcpclient.h"
#include "device/saobj.h"
#include "device/severinit.h"
#include "tests/device/loopbackpair.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <memory>

namespace {

QByteArray helloJson(const QString &cmd, int ulevel, int plevel, const QStringList &sn)
{
    const QJsonObject o{{"cmd", cmd},       {"Umask", "tst"}, {"ulevel", ulevel},
                        {"plevel", plevel}, {"Umagic", 1},    {"snlist", QJsonArray::fromStringList(sn)}};
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

QByteArray framed(const QByteArray &json)
{
    return QByteArray::number(json.size()) + '\n' + json;
}

QByteArray pattern(int n, char seed)
{
    QByteArray b(n, Qt::Uninitialized);
    for (int i = 0; i < n; ++i)
        b[i] = char(seed + i * 13);
    return b;
}

const QString kSnA = QStringLiteral("000000000000000000000000000000aa");
const QString kSnB = QStringLiteral("000000000000000000000000000000bb");
const QString kSnC = QStringLiteral("000000000000000000000000000000cc");

} // namespace

class TstLiveFanout : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void badHelloIsRefused_data();
    void badHelloIsRefused();
    void splitHelloOnEitherListener_data();
    void splitHelloOnEitherListener();
    void wholePacketsThenEnd();
    void silentSourceAndSilentStreamAreDropped();
    void pausingSourceKeepsItsStream();
    void packetsReachSessionsAndEndClearsQueues();
    void higherUserLevelTakesTheDevices();
    void talkBackNeedsOneOnlineDevice();

private:
    QTcpSocket *source(int listener);
    QByteArray answer(QTcpSocket *s, int timeoutMs = 3000);
    SAobj *onlineSession(const QString &sn, QTcpSocket **deviceEnd = nullptr);

    std::unique_ptr<Severinit> m_server;
    std::unique_ptr<LiveFanout> m_fanout;
    std::unique_ptr<QObject> m_owner;      // sessions, control connections, test sockets
    std::unique_ptr<QTcpServer> m_control; // loopback pairs for control connections
    fortcpclient_table m_table;
};

void TstLiveFanout::init()
{
    DeviceServerConfig cfg;
    cfg.LocalIP = QStringLiteral("127.0.0.1");
    cfg.ASKEY = QStringLiteral("00112233445566778899aabbccddeeff");
    cfg.Netcross_Port0 = 0;
    cfg.DataPort = 0;
    cfg.DataPortBack2 = 0;
    cfg.PackSize = 2048;
    m_server = std::make_unique<Severinit>(cfg);
    QVERIFY(m_server->listen());
    m_fanout = std::make_unique<LiveFanout>(m_server.get());
    m_fanout->setHelloTimeout(3000);
    m_owner = std::make_unique<QObject>();
    m_control = std::make_unique<QTcpServer>();
    QVERIFY(m_control->listen(QHostAddress::LocalHost, 0));
}

void TstLiveFanout::cleanup()
{
    m_fanout.reset();
    m_owner.reset();
    m_server.reset();
    m_control.reset();
    m_table.clear();
}

QTcpSocket *TstLiveFanout::source(int listener)
{
    auto *s = new QTcpSocket(m_owner.get());
    s->connectToHost(QHostAddress::LocalHost,
                     listener == 1 ? m_server->liveSourcePort() : m_server->liveSourcePort2());
    return s->waitForConnected(3000) ? s : nullptr;
}

QByteArray TstLiveFanout::answer(QTcpSocket *s, int timeoutMs)
{
    QByteArray got;
    QElapsedTimer t;
    t.start();
    while (got.size() < 4 && t.elapsed() < timeoutMs) {
        QTest::qWait(5);
        got += s->read(4 - got.size());
    }
    return got;
}

SAobj *TstLiveFanout::onlineSession(const QString &sn, QTcpSocket **deviceEnd)
{
    auto *session = new SAobj(20, 60000, 1000000, sn, QString(), nullptr, 1, 0, 0, 0,
                              QStringLiteral("No Name"), m_owner.get());
    session->setServerAddress(QStringLiteral("127.0.0.1"));
    session->setMediaRecheckPeriod(60000);
    m_server->addSession(session);
    const LoopbackPair pair = makeLoopbackPair(*m_control, m_owner.get());
    if (!pair.ok())
        return nullptr;
    auto *ff = new fortcpclient(&m_table, pair.server, sn, m_owner.get(), 60000);
    m_table.insert(sn, ff);
    session->gonline(ff, 0);
    if (deviceEnd)
        *deviceEnd = pair.device;
    return session;
}

void TstLiveFanout::badHelloIsRefused_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("not JSON") << framed("{\"cmd\":\"PLAYLIST\"");
    QTest::newRow("missing Umagic") << framed(
        R"({"cmd":"PLAYLIST","Umask":"x","ulevel":5,"plevel":5,"snlist":[]})");
    QTest::newRow("unknown cmd") << framed(helloJson("PLAY", 5, 5, {kSnA}));
    QTest::newRow("ulevel 1000") << framed(helloJson("PLAYLIST", 1000, 5, {kSnA}));
    QTest::newRow("plevel 0") << framed(helloJson("PLAYLIST", 5, 0, {kSnA}));
    QTest::newRow("plevel 10") << framed(helloJson("PLAYLIST", 5, 10, {kSnA}));
    QTest::newRow("talk-back to two") << framed(helloJson("TALKBACK", 5, 5, {kSnA, kSnB}));
    QTest::newRow("talk-back to unknown device") << framed(helloJson("TALKBACK", 5, 5, {kSnA}));
    QTest::newRow("unframed JSON") << helloJson("PLAYLIST", 5, 5, {kSnA});
    QTest::newRow("zero length") << QByteArray("0\n{}");
    QTest::newRow("oversized length") << QByteArray("99999999\n{");
}

// Refused: "DISS", the connection is dropped and no stream exists.
void TstLiveFanout::badHelloIsRefused()
{
    QFETCH(QByteArray, bytes);
    QTcpSocket *s = source(1);
    QVERIFY(s);
    s->write(bytes);
    QCOMPARE(answer(s), QByteArray("DISS"));
    QTRY_COMPARE(s->state(), QAbstractSocket::UnconnectedState);
    QVERIFY(m_fanout->streamKeys().isEmpty());
}

void TstLiveFanout::splitHelloOnEitherListener_data()
{
    QTest::addColumn<int>("listener");
    QTest::newRow("DataPort") << 1;
    QTest::newRow("DataPortBack2") << 2;
}

// A hello split inside its length line and inside its JSON is assembled and accepted.
void TstLiveFanout::splitHelloOnEitherListener()
{
    QFETCH(int, listener);
    QTcpSocket *s = source(listener);
    QVERIFY(s);
    const QByteArray hello = framed(helloJson("PLAYLIST", 5, 5, {kSnA}));
    QVERIFY(hello.indexOf('\n') >= 2);
    for (const QByteArray &part : {hello.left(1), hello.mid(1, 10), hello.mid(11)}) {
        s->write(part);
        s->flush();
        QTest::qWait(30);
    }
    QCOMPARE(answer(s), QByteArray("WELL"));
    QCOMPARE(m_fanout->streamKeys().size(), 1);
    QVERIFY(m_fanout->streamKeys().first().startsWith(QLatin1String("_Skrscraper_")));
    QVERIFY(m_fanout->streamKeys().first().endsWith(QLatin1String("tst")));
}

// 5000 bytes (the first of them sent together with the hello) give two 2048-byte packets with the
// source's bytes; the last 904 bytes are dropped and the stream ends with the connection.
void TstLiveFanout::wholePacketsThenEnd()
{
    QSignalSpy started(m_fanout.get(), &LiveFanout::streamStarted);
    QSignalSpy ended(m_fanout.get(), &LiveFanout::streamEnded);
    QTcpSocket *s = source(1);
    QVERIFY(s);
    const QByteArray audio = pattern(5000, 3);
    s->write(framed(helloJson("PLAYLIST", 5, 5, {kSnA})) + audio.left(100));
    QTRY_COMPARE(started.count(), 1);
    Skyscraper *sky = m_fanout->stream(started.at(0).at(0).toString());
    QVERIFY(sky);
    QSignalSpy packets(sky, &Skyscraper::presentdata);
    QCOMPARE(answer(s), QByteArray("WELL"));
    s->write(audio.mid(100, 3000));
    s->flush();
    QTest::qWait(30);
    s->write(audio.mid(3100));
    s->disconnectFromHost();
    QTRY_COMPARE(ended.count(), 1);
    QCOMPARE(packets.count(), 2);
    QCOMPARE(packets.at(0).at(1).toByteArray(), audio.left(2048));
    QCOMPARE(packets.at(1).at(1).toByteArray(), audio.mid(2048, 2048));
    QCOMPARE(packets.at(0).at(3).toInt(), 5); // user level
    QCOMPARE(packets.at(0).at(6).toStringList(), QStringList{kSnA});
    QVERIFY(m_fanout->streamKeys().isEmpty());
}

// A connection that never completes its hello, and a stream whose source goes quiet, are dropped.
void TstLiveFanout::silentSourceAndSilentStreamAreDropped()
{
    m_fanout->setHelloTimeout(200);
    m_fanout->setIdleTimeout(300);
    QTcpSocket *mute = source(2);
    QVERIFY(mute);
    mute->write("12");
    QTRY_COMPARE_WITH_TIMEOUT(mute->state(), QAbstractSocket::UnconnectedState, 3000);

    QSignalSpy ended(m_fanout.get(), &LiveFanout::streamEnded);
    QTcpSocket *s = source(1);
    QVERIFY(s);
    s->write(framed(helloJson("PLAYLIST", 5, 5, {kSnA})));
    QCOMPARE(answer(s), QByteArray("WELL"));
    QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, 3000);
    QTRY_COMPARE_WITH_TIMEOUT(s->state(), QAbstractSocket::UnconnectedState, 3000);
}

// Unless an idle bound is set, a source that pauses keeps its stream for as long as its
// connection lasts, and goes on where it stopped.
void TstLiveFanout::pausingSourceKeepsItsStream()
{
    QSignalSpy ended(m_fanout.get(), &LiveFanout::streamEnded);
    QSignalSpy started(m_fanout.get(), &LiveFanout::streamStarted);
    QTcpSocket *s = source(1);
    QVERIFY(s);
    s->write(framed(helloJson("PLAYLIST", 5, 5, {kSnA})));
    QCOMPARE(answer(s), QByteArray("WELL"));
    QTRY_COMPARE(started.count(), 1);
    Skyscraper *stream = m_fanout->stream(started.at(0).at(0).toString());
    QVERIFY(stream);
    // No timer to outwait: the stream ends with its connection and nothing else.
    QCOMPARE(stream->idleTimeout(), 0);
    s->disconnectFromHost();
    QTRY_COMPARE(ended.count(), 1);
}

// Every packet goes to every registered target (unknown serial numbers are skipped); the end of
// the stream clears what is still queued.
void TstLiveFanout::packetsReachSessionsAndEndClearsQueues()
{
    SAobj *a = onlineSession(kSnA);
    SAobj *b = onlineSession(kSnB);
    QVERIFY(a && b);
    QSignalSpy ended(m_fanout.get(), &LiveFanout::streamEnded);
    QTcpSocket *s = source(1);
    QVERIFY(s);
    s->write(framed(helloJson("PLAYLIST", 5, 5, {kSnA, kSnC, kSnB})));
    QCOMPARE(answer(s), QByteArray("WELL"));
    s->write(pattern(3 * 2048 + 10, 1));
    // No media connection: the packets wait in the queues.
    QTRY_COMPARE(a->queueLength(), 3);
    QTRY_COMPARE(b->queueLength(), 3);
    // A listed device that registers while the stream runs gets the packets from then on.
    SAobj *c = onlineSession(kSnC);
    QVERIFY(c);
    s->write(pattern(2 * 2048 - 10, 2));
    QTRY_COMPARE(a->queueLength(), 5);
    QTRY_COMPARE(c->queueLength(), 2);
    QCOMPARE(b->queueLength(), 5);
    QVERIFY(a->isBusy());
    QCOMPARE(a->currentLevel(), 5);
    const int task = a->currentTaskId();
    QCOMPARE(b->currentTaskId(), task);
    s->disconnectFromHost();
    QTRY_COMPARE(ended.count(), 1);
    QCOMPARE(a->queueLength(), 0);
    QCOMPARE(b->queueLength(), 0);
    QCOMPARE(c->queueLength(), 0);
}

// A source with a higher user level takes the devices; the lower one's packets are refused.
void TstLiveFanout::higherUserLevelTakesTheDevices()
{
    SAobj *a = onlineSession(kSnA);
    QVERIFY(a);
    QTcpSocket *low = source(1);
    QTcpSocket *high = source(2);
    QVERIFY(low && high);
    low->write(framed(helloJson("PLAYLIST", 5, 5, {kSnA})));
    QCOMPARE(answer(low), QByteArray("WELL"));
    low->write(pattern(2 * 2048, 1));
    QTRY_COMPARE(a->queueLength(), 2);
    high->write(framed(helloJson("PLAYLIST", 7, 5, {kSnA})));
    QCOMPARE(answer(high), QByteArray("WELL"));
    high->write(pattern(2048, 2));
    QTRY_COMPARE(a->currentLevel(), 7);
    QTRY_COMPARE(a->queueLength(), 1);
    low->write(pattern(2 * 2048, 1));
    QTest::qWait(100);
    QCOMPARE(a->queueLength(), 1);
    // The lower stream ending does not clear the queue of the stream that owns the device.
    low->disconnectFromHost();
    QTest::qWait(100);
    QCOMPARE(a->queueLength(), 1);
}

// Talk-back: one registered, online device, which is told where to connect back ("T" frame).
void TstLiveFanout::talkBackNeedsOneOnlineDevice()
{
    QTcpSocket *device = nullptr;
    SAobj *a = onlineSession(kSnA, &device);
    QVERIFY(a && device);
    QTRY_VERIFY(device->bytesAvailable() >= 6); // "JXXXXX"
    device->readAll();
    QTcpSocket *s = source(1);
    QVERIFY(s);
    s->write(framed(helloJson("TALKBACK", 5, 5, {kSnA})));
    QCOMPARE(answer(s), QByteArray("WELL"));
    QTRY_VERIFY(device->bytesAvailable() >= 7);
    QCOMPARE(device->readAll(), QByteArray("T\x7f\x00\x00\x01\x00\x00", 7));

    a->goffline();
    QTcpSocket *again = source(1);
    QVERIFY(again);
    again->write(framed(helloJson("TALKBACK", 5, 5, {kSnA})));
    QCOMPARE(answer(again), QByteArray("DISS"));
}

QTEST_GUILESS_MAIN(TstLiveFanout)
#include "tst_livefanout.moc"
