// The device link in one process: the device server and the control listener on loopback ports,
// driven by simulated devices. Audio is queued by calling the session directly, since the
// command interface that would do so lives elsewhere.

#include "device/saobj.h"
#include "device/severinit.h"
#include "device/severlisten.h"
#include "device/statuspublisher.h"
#include "tools/devsim/simdevice.h"

#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

QStringList g_messages;
QtMessageHandler g_previousHandler = nullptr;

void captureMessages(QtMsgType type, const QMessageLogContext &context, const QString &msg)
{
    g_messages.append(msg);
    if (g_previousHandler)
        g_previousHandler(type, context, msg);
}

// Free loopback ports, held open together so that no two are the same.
QList<quint16> freePorts(int n)
{
    QList<quint16> ports;
    std::vector<std::unique_ptr<QTcpServer>> held;
    for (int i = 0; i < n; ++i) {
        auto server = std::make_unique<QTcpServer>();
        server->listen(QHostAddress::Any, 0);
        ports.append(server->serverPort());
        held.push_back(std::move(server));
    }
    return ports;
}

// Records what the device link publishes.
class RecordingPublisher : public StatusPublisher {
public:
    void online_newdevices(const QString &, int, int, int, int, const QString &, const QString &) override {}
    void online_newdevices(const QString &, int, int, int, int, const QString &, const QString &,
                           const QString &) override
    {
    }
    void Set_sn_key_value(const QString &sn, const QString &key, const QVariant &value) override
    {
        values.append(sn + QLatin1Char(' ') + key + QLatin1Char('=') + value.toString());
    }
    void Warmingup_push(const QString &, const QString &) override {}
    void Warmingdown_push(const QString &, const QString &) override {}
    QStringList backsnlist(const QString &) override { return {}; }
    QStringList values;
};

// Device server plus control listener on free ports; OPort0 equals the media port so that
// simulated devices follow "K" as it is.
struct Link {
    explicit Link(const QString &unuseFile = QStringLiteral("no-such-unuse.conf"),
                  sever_listen::Timings timings = shortTimings(), int aryLen = 20)
    {
        const QList<quint16> ports = freePorts(5);
        DeviceServerConfig config;
        config.LocalIP = QStringLiteral("127.0.0.1");
        config.Netcross_Port0 = ports[0];
        config.OPort0 = ports[0];
        config.DataPort = ports[1];
        config.DataPortBack2 = ports[2];
        config.AryLen = aryLen;
        config.Check_ = 600000; // no activity check during a test
        config.ASKEY = QStringLiteral("00112233445566778899aabbccddeeff");
        dPort = ports[3];
        server = std::make_unique<Severinit>(config);
        listener = std::make_unique<sever_listen>(3000, dPort, ports[4], unuseFile);
        // The ports were free a moment ago; losing one to another process breaks the suite.
        if (!server->listen() || !listener->listen())
            qFatal("Link: a free port could not be bound");
        listener->setTimings(timings);
        listener->set_svi(server.get());
    }
    ~Link()
    {
        listener.reset(); // owns the sessions the registry points at
        server.reset();
    }

    static sever_listen::Timings shortTimings()
    {
        sever_listen::Timings t;
        t.heartbeatMs = 200;
        t.firstReadTimeoutMs = 400;
        return t;
    }

    SimDeviceOptions device(quint32 index, bool controlPort2 = false) const
    {
        SimDeviceOptions o;
        o.port = controlPort2 ? listener->controlPort2() : listener->controlPort();
        o.serial = SimDevice::serialFor("5e55", index);
        return o;
    }

    SAobj *onlineSession(SimDevice &dev) const
    {
        SAobj *s = server->session(dev.sn());
        return s && s->isOnline() ? s : nullptr;
    }

    int dPort = 0;
    std::unique_ptr<Severinit> server;
    std::unique_ptr<sever_listen> listener;
};

QByteArray chunk(int i)
{
    return QByteArray("chunk-") + QByteArray::number(i) + QByteArray(40, 'x');
}

} // namespace

class TstDeviceLink : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { g_previousHandler = qInstallMessageHandler(captureMessages); }
    void cleanupTestCase() { qInstallMessageHandler(g_previousHandler); }
    void init() { g_messages.clear(); }

    void registration_data();
    void registration();
    void badRegistration_data();
    void badRegistration();
    void reregistrationKeepsOneSession();
    void offlineOnDisconnect();
    void unuseList_data();
    void unuseList();
    void outOfUseDeviceGetsHeartbeatsOnly();
    void summaryLine_data();
    void summaryLine();
    void refreshPublishesStatus();
    void mediaConnectCommand();
    void mediaPacingOneChunkInFlight();
    void keepAliveSkipped();
    void queueOverflowAtAryLen_data();
    void queueOverflowAtAryLen();
    void arbitration_data();
    void arbitration();
    void mediaFirstRead_data();
    void mediaFirstRead();
    void secondMediaConnectionReplacesFirst();
    void disconnectMidStreamThenReconnect();
    void liveSourcePorts_data();
    void liveSourcePorts();
    void portThatCannotBind_data();
    void portThatCannotBind();
};

void TstDeviceLink::registration_data()
{
    QTest::addColumn<bool>("secondPort");
    QTest::newRow("DPort") << false;
    QTest::newRow("DataPortBack3") << true;
}

// Both control ports register a device the same way, record DPort + 2 as its UDP port, ask for
// its information and keep it alive with heartbeats.
void TstDeviceLink::registration()
{
    QFETCH(bool, secondPort);
    Link link;
    SimDeviceOptions o = link.device(1, secondPort);
    o.kind = 7;
    o.volume = 12;
    SimDevice dev(o);
    dev.start();
    QTRY_VERIFY(link.onlineSession(dev));
    SAobj *s = link.server->session(dev.sn());
    QCOMPARE(s->udpPort(), link.dPort + 2);
    QCOMPARE(s->peerAddress(), QStringLiteral("127.0.0.1"));
    QCOMPARE(s->serverAddress(), QStringLiteral("127.0.0.1"));
    QCOMPARE(s->deviceStatus(), 1);
    QTRY_COMPARE(dev.devInfoRequests(), 1);
    QTRY_COMPARE(s->kind(), 7); // from the device-information JSON
    QCOMPARE(s->volumeIndex(), 12);
    QTRY_VERIFY(dev.heartbeats() >= 2);
    QCOMPARE(link.listener->connectionTable().value(dev.sn())->sn(), dev.sn());
    QVERIFY(g_messages.contains(QStringLiteral("remotion com in \"127.0.0.1\" \"\" \"") + dev.sn() +
                                QLatin1Char('"')));
}

void TstDeviceLink::badRegistration_data()
{
    QTest::addColumn<QList<QByteArray>>("writes"); // written 150 ms apart
    const QByteArray frame = SimDevice::registrationFrame(SimDevice::serialFor("ba", 1), 5);
    QTest::newRow("17 bytes") << QList<QByteArray>{frame.left(17)};
    QTest::newRow("19 bytes") << QList<QByteArray>{frame + 'x'};
    QTest::newRow("frame and chunk request") << QList<QByteArray>{frame + "MP__3"};
    QTest::newRow("split 10 + 8") << QList<QByteArray>{frame.left(10), frame.mid(10)};
    QTest::newRow("silent") << QList<QByteArray>{};
}

// Anything but one 18-byte first read is refused: the server closes the connection and no
// session appears.
void TstDeviceLink::badRegistration()
{
    QFETCH(QList<QByteArray>, writes);
    Link link;
    QTcpSocket sock;
    sock.connectToHost(QStringLiteral("127.0.0.1"), link.listener->controlPort());
    QVERIFY(sock.waitForConnected(2000));
    for (const QByteArray &w : writes) {
        sock.write(w);
        QTest::qWait(150);
    }
    QTRY_COMPARE_WITH_TIMEOUT(sock.state(), QAbstractSocket::UnconnectedState, 3000);
    QVERIFY(link.server->registry().isEmpty());
    QVERIFY(link.listener->connectionTable().isEmpty());
}

// A device that registers again (old connection still up) keeps its session; the old
// connection is closed and its end does not take the device offline.
void TstDeviceLink::reregistrationKeepsOneSession()
{
    Link link;
    SimDevice first(link.device(2));
    first.start();
    QTRY_VERIFY(link.onlineSession(first));
    SAobj *session = link.server->session(first.sn());

    SimDevice second(link.device(2));
    QSignalSpy firstClosed(&first, &SimDevice::controlClosed);
    second.start();
    QTRY_COMPARE(second.devInfoRequests(), 1);
    QTRY_COMPARE(firstClosed.count(), 1);
    QTest::qWait(300);
    QCOMPARE(link.server->registry().size(), 1);
    QCOMPARE(link.server->session(first.sn()), session);
    QVERIFY(session->isOnline());
    QCOMPARE(link.listener->connectionTable().size(), 1);
    QCOMPARE(session->controlConnection(), link.listener->connectionTable().value(first.sn()));
    QVERIFY(session->set_vol_V(5) > 0);
    QTRY_VERIFY(second.commands().contains(QByteArray("V") + char(5)));

    second.stop();
    QTRY_VERIFY(!session->isOnline());
    QVERIFY(link.listener->connectionTable().isEmpty());
}

void TstDeviceLink::offlineOnDisconnect()
{
    Link link;
    SimDevice dev(link.device(3));
    dev.start();
    QTRY_VERIFY(link.onlineSession(dev));
    SAobj *s = link.server->session(dev.sn());
    dev.stop();
    QTRY_VERIFY(!s->isOnline());
    QCOMPARE(s->deviceStatus(), 0);
    QCOMPARE(s->set_vol_V(3), -99);
    QCOMPARE(link.server->registry().size(), 1); // sessions stay
    QVERIFY(g_messages.contains(QStringLiteral("off line \"") + dev.sn() + QLatin1Char('"')));
}

void TstDeviceLink::unuseList_data()
{
    QTest::addColumn<QByteArray>("content"); // null: no file
    QTest::addColumn<QStringList>("expected");
    const QString a = QStringLiteral("000102030405060708090a0b0c0d0e0f");
    QTest::newRow("missing") << QByteArray() << QStringList();
    QTest::newRow("array") << QByteArray("[\"" + a.toLatin1() + "\", \"ff\"]") << QStringList{a, "ff"};
    QTest::newRow("empty array") << QByteArray("[]") << QStringList();
    QTest::newRow("not JSON") << QByteArray("[\"abc\",") << QStringList();
    QTest::newRow("object") << QByteArray("{\"sn\":\"abc\"}") << QStringList();
    QTest::newRow("non-text entries") << QByteArray("[1, \"abc\", null]") << QStringList{"abc"};
}

void TstDeviceLink::unuseList()
{
    QFETCH(QByteArray, content);
    QFETCH(QStringList, expected);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("unuse.conf"));
    if (!content.isNull()) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    QCOMPARE(sever_listen::loadUnuseList(path), expected);
}

// A serial on the out-of-use list registers and keeps its heartbeats, but every command to it
// returns -99 and nothing but heartbeats reaches it, audio included.
void TstDeviceLink::outOfUseDeviceGetsHeartbeatsOnly()
{
    QTemporaryDir dir;
    const QString unuse = dir.filePath(QStringLiteral("unuse.conf"));
    SimDeviceOptions probe;
    probe.serial = SimDevice::serialFor("5e55", 4);
    {
        QFile f(unuse);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("[\"" + SimDevice(probe).sn().toLatin1() + "\"]");
    }
    Link link(unuse);
    SimDevice dev(link.device(4));
    dev.start();
    QTRY_VERIFY(link.onlineSession(dev));
    SAobj *s = link.server->session(dev.sn());
    QVERIFY(!s->isInUse());
    QCOMPARE(s->set_vol_V(5), -99);
    QCOMPARE(s->set_GPIO_ks(1), -99);
    s->send_mp3data_mut(QStringLiteral("t"), 1, QStringLiteral("u"), 1, 1, true, chunk(1));
    QTRY_VERIFY(dev.heartbeats() >= 3);
    QVERIFY2(dev.commands().isEmpty(), dev.commands().value(0).toHex().constData());

    // Registering again keeps it out of use.
    dev.start();
    QTRY_VERIFY(dev.heartbeats() >= 4);
    QVERIFY(s->isOnline());
    QVERIFY(!s->isInUse());
    QVERIFY(dev.commands().isEmpty());
}

void TstDeviceLink::summaryLine_data()
{
    QTest::addColumn<bool>("redis");
    QTest::addColumn<QString>("line");
    QTest::newRow("no redis") << false << QStringLiteral("ONLINE: 1 1");
    QTest::newRow("redis") << true << QStringLiteral("REDIDSONLINE: 1");
}

// One device online, one out of use that went offline.
void TstDeviceLink::summaryLine()
{
    QFETCH(bool, redis);
    QFETCH(QString, line);
    QTemporaryDir dir;
    const QString unuse = dir.filePath(QStringLiteral("unuse.conf"));
    SimDeviceOptions probe;
    probe.serial = SimDevice::serialFor("5e55", 6);
    {
        QFile f(unuse);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("[\"" + SimDevice(probe).sn().toLatin1() + "\"]");
    }
    Link link(unuse);
    RecordingPublisher publisher;
    link.server->setStatusPublisher(&publisher);
    link.server->setRedisConnected(redis);
    SimDevice a(link.device(5));
    SimDevice b(link.device(6));
    a.start();
    b.start();
    QTRY_VERIFY(link.onlineSession(a) && link.onlineSession(b));
    b.stop();
    QTRY_VERIFY(!link.server->session(b.sn())->isOnline());
    g_messages.clear();
    link.server->printinfo();
    QCOMPARE(g_messages, QStringList{line});
    link.server->setStatusPublisher(nullptr);
}

void TstDeviceLink::refreshPublishesStatus()
{
    Link link;
    RecordingPublisher publisher;
    link.server->setStatusPublisher(&publisher);
    link.server->setRedisConnected(true);
    SimDeviceOptions o = link.device(7);
    o.openMediaOnConnect = false;
    SimDevice dev(o);
    SimDevice gone(link.device(8));
    dev.start();
    gone.start();
    QTRY_VERIFY(link.onlineSession(dev) && link.onlineSession(gone));
    gone.stop();
    QTRY_VERIFY(!link.server->session(gone.sn())->isOnline());
    SAobj *s = link.server->session(dev.sn());
    QCOMPARE(s->send_mp3data_mut(QStringLiteral("t"), 1, QStringLiteral("u"), 1, 1, true, chunk(1)), 0);
    link.server->reflushredis();
    QVERIFY(publisher.values.contains(gone.sn() + QStringLiteral(" STATUS=OFFLINE")));
    QCOMPARE(s->deviceStatus(), 1); // not playing until chunks reach the device
    QVERIFY(publisher.values.contains(dev.sn() + QStringLiteral(" STATUS=ONLINE")));
    link.server->setStatusPublisher(nullptr);
}

// Audio for a device without a media connection sends "K" with LocalIP and OPort0, once per
// recheck period.
void TstDeviceLink::mediaConnectCommand()
{
    sever_listen::Timings t = Link::shortTimings();
    t.mediaRecheckMs = 300;
    Link link(QStringLiteral("none"), t);
    SimDeviceOptions o = link.device(9);
    o.openMediaOnConnect = false;
    SimDevice dev(o);
    dev.start();
    QTRY_VERIFY(link.onlineSession(dev));
    SAobj *s = link.server->session(dev.sn());
    QCOMPARE(s->send_mp3data_mut(QStringLiteral("t"), 1, QStringLiteral("u"), 1, 1, true, chunk(1)), 0);
    const quint16 port = link.server->mediaPort();
    const QByteArray expected = QByteArray("K\x7f\x00\x00\x01", 5) + char(port >> 8) + char(port & 0xff);
    QTRY_COMPARE(dev.mediaConnectRequests(), 1);
    QVERIFY(dev.commands().contains(expected));
    QCOMPARE(s->send_mp3data_mut(QStringLiteral("t"), 1, QStringLiteral("u"), 1, 1, true, chunk(2)), 0);
    QTest::qWait(100);
    QCOMPARE(dev.mediaConnectRequests(), 1); // still waiting for the first
    QTest::qWait(400);
    QCOMPARE(s->send_mp3data_mut(QStringLiteral("t"), 1, QStringLiteral("u"), 1, 1, true, chunk(3)), 0);
    QTRY_COMPARE(dev.mediaConnectRequests(), 2);
}

// The device follows "K", registers its media connection and receives the queued chunks one at a
// time, each only after asking for it.
void TstDeviceLink::mediaPacingOneChunkInFlight()
{
    Link link;
    SimDeviceOptions o = link.device(10);
    o.autoRequestChunks = false;
    SimDevice dev(o);
    dev.start();
    QTRY_VERIFY(link.onlineSession(dev));
    SAobj *s = link.server->session(dev.sn());
    for (int i = 1; i <= 3; ++i)
        QCOMPARE(s->send_mp3data_mut(QStringLiteral("t"), 1, QStringLiteral("u"), 1, 1, true, chunk(i)), 0);
    QTRY_VERIFY(s->isMediaConnected());
    QTRY_COMPARE(dev.chunks(), 1);
    QTest::qWait(300);
    QCOMPARE(dev.mediaChunks(), QList<QByteArray>{chunk(1)}); // nothing more until asked
    dev.requestChunk();
    QTRY_COMPARE(dev.chunks(), 2);
    dev.requestChunk();
    QTRY_COMPARE(dev.chunks(), 3);
    dev.requestChunk(); // queue empty: the request clears the in-flight mark
    QTRY_COMPARE(s->inFlight(), 0);
    QCOMPARE(s->send_mp3data_mut(QStringLiteral("t"), 1, QStringLiteral("u"), 1, 1, true, chunk(4)), 0);
    QTRY_COMPARE(dev.chunks(), 4);
    QCOMPARE(dev.mediaChunks(), (QList<QByteArray>{chunk(1), chunk(2), chunk(3), chunk(4)}));
    QCOMPARE(s->deviceStatus(), 2);
}

// A keep-alive queued before two real chunks is skipped by the next 5-byte request.
void TstDeviceLink::keepAliveSkipped()
{
    Link link;
    SimDeviceOptions o = link.device(11);
    o.autoRequestChunks = false;
    SimDevice dev(o);
    dev.start();
    QTRY_VERIFY(link.onlineSession(dev));
    SAobj *s = link.server->session(dev.sn());
    QCOMPARE(s->send_mp3data_mut(QStringLiteral("t"), 1, QStringLiteral("u"), 1, 1, true, chunk(1)), 0);
    QTRY_COMPARE(dev.chunks(), 1); // in flight
    s->mp3heat_();
    s->send_mp3data_mut(QStringLiteral("t"), 1, QStringLiteral("u"), 1, 1, true, chunk(2));
    s->send_mp3data_mut(QStringLiteral("t"), 1, QStringLiteral("u"), 1, 1, true, chunk(3));
    QCOMPARE(s->queueLength(), 3);
    dev.requestChunk();
    QTRY_COMPARE(dev.chunks(), 2);
    QCOMPARE(dev.mediaChunks().last(), chunk(2));
    QCOMPARE(dev.keepAlives(), 0);
    QCOMPARE(s->queueLength(), 1);
}

void TstDeviceLink::queueOverflowAtAryLen_data()
{
    QTest::addColumn<bool>("media");
    QTest::addColumn<int>("held"); // chunks the queue holds before the next one empties it
    // A chunk in flight, AryLen queued behind it: the next chunk is one too many.
    QTest::newRow("media attached") << true << 20;
    // "K" sent and unanswered: the queue is given up once it reaches AryLen.
    QTest::newRow("waiting for media") << false << 19;
}

void TstDeviceLink::queueOverflowAtAryLen()
{
    QFETCH(bool, media);
    QFETCH(int, held);
    Link link(QStringLiteral("none"), Link::shortTimings(), 20);
    SimDeviceOptions o = link.device(12);
    o.openMediaOnConnect = media;
    o.autoRequestChunks = false;
    SimDevice dev(o);
    dev.start();
    QTRY_VERIFY(link.onlineSession(dev));
    SAobj *s = link.server->session(dev.sn());
    int next = 1;
    if (media) {
        QCOMPARE(s->send_mp3data_mut(QStringLiteral("t"), 1, QStringLiteral("u"), 1, 1, true, chunk(next++)),
                 0);
        QTRY_COMPARE(dev.chunks(), 1);
    }
    for (int i = 0; i < held; ++i)
        QCOMPARE(s->send_mp3data_mut(QStringLiteral("t"), 1, QStringLiteral("u"), 1, 1, true, chunk(next++)),
                 0);
    QCOMPARE(s->queueLength(), held);
    s->send_mp3data_mut(QStringLiteral("t"), 1, QStringLiteral("u"), 1, 1, true, chunk(next++));
    QCOMPARE(s->queueLength(), 0); // the whole queue is dropped, never a part
}

void TstDeviceLink::arbitration_data()
{
    // The owner sends one chunk first; then the contender sends one.
    QTest::addColumn<int>("ownerLevel");
    QTest::addColumn<int>("ownerKind");
    QTest::addColumn<int>("level");
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("task"); // the owner's task is 1
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("queued");
    QTest::newRow("lower level refused") << 5 << 1 << 3 << 1 << 2 << -3 << 1;
    QTest::newRow("higher level takes over, queue emptied") << 5 << 1 << 7 << 1 << 2 << 0 << 1;
    QTest::newRow("same level and kind, other task") << 5 << 1 << 5 << 1 << 2 << -6 << 1;
    QTest::newRow("same level and kind, same task") << 5 << 1 << 5 << 1 << 1 << 0 << 2;
    QTest::newRow("same level, higher kind takes over") << 5 << 1 << 5 << 3 << 2 << 0 << 1;
    QTest::newRow("same level, lower kind refused") << 5 << 3 << 5 << 1 << 2 << -6 << 1;
}

void TstDeviceLink::arbitration()
{
    QFETCH(int, ownerLevel);
    QFETCH(int, ownerKind);
    QFETCH(int, level);
    QFETCH(int, kind);
    QFETCH(int, task);
    QFETCH(int, result);
    QFETCH(int, queued);
    Link link;
    SimDeviceOptions o = link.device(13);
    o.openMediaOnConnect = false;
    SimDevice dev(o);
    dev.start();
    QTRY_VERIFY(link.onlineSession(dev));
    SAobj *s = link.server->session(dev.sn());
    QCOMPARE(s->send_mp3data_mut(QStringLiteral("owner"), 1, QStringLiteral("a"), ownerLevel, ownerKind, true,
                                 chunk(1)),
             0);
    QCOMPARE(
        s->send_mp3data_mut(QStringLiteral("other"), task, QStringLiteral("b"), level, kind, true, chunk(2)),
        result);
    QCOMPARE(s->queueLength(), queued);
    QCOMPARE(s->currentTaskId(), result == 0 ? task : 1);
}

void TstDeviceLink::mediaFirstRead_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("knownSerial");
    QTest::addColumn<bool>("attached");
    QTest::newRow("17 bytes") << 17 << true << false;
    QTest::newRow("19 bytes") << 19 << true << false;
    QTest::newRow("unknown serial") << 18 << false << false;
    QTest::newRow("known serial") << 18 << true << true;
}

void TstDeviceLink::mediaFirstRead()
{
    QFETCH(int, size);
    QFETCH(bool, knownSerial);
    QFETCH(bool, attached);
    Link link;
    SimDeviceOptions o = link.device(14);
    o.openMediaOnConnect = false;
    SimDevice dev(o);
    dev.start();
    QTRY_VERIFY(link.onlineSession(dev));
    SAobj *s = link.server->session(dev.sn());
    QTcpSocket media;
    media.connectToHost(QStringLiteral("127.0.0.1"), link.server->mediaPort());
    QVERIFY(media.waitForConnected(2000));
    const QByteArray serial = knownSerial ? o.serial : SimDevice::serialFor("0bad", 1);
    media.write((SimDevice::registrationFrame(serial, 1) + "xx").left(size));
    if (attached) {
        QTRY_VERIFY(s->isMediaConnected());
        QCOMPARE(media.state(), QAbstractSocket::ConnectedState);
    } else {
        QTRY_COMPARE(media.state(), QAbstractSocket::UnconnectedState);
        QVERIFY(!s->isMediaConnected());
    }
}

// A second media connection for the same device replaces the first, which the server closes.
void TstDeviceLink::secondMediaConnectionReplacesFirst()
{
    Link link;
    SimDeviceOptions o = link.device(15);
    o.openMediaOnConnect = false;
    SimDevice dev(o);
    dev.start();
    QTRY_VERIFY(link.onlineSession(dev));
    SAobj *s = link.server->session(dev.sn());
    SimDevice other(o); // the same serial, used for its media side only
    dev.openMedia(QStringLiteral("127.0.0.1"), link.server->mediaPort());
    QTRY_VERIFY(s->isMediaConnected());
    QSignalSpy firstClosed(&dev, &SimDevice::mediaClosed);
    other.openMedia(QStringLiteral("127.0.0.1"), link.server->mediaPort());
    QTRY_COMPARE(firstClosed.count(), 1);
    QVERIFY(other.mediaConnected());
    QVERIFY(s->isMediaConnected());
    QCOMPARE(s->send_mp3data_mut(QStringLiteral("t"), 1, QStringLiteral("u"), 1, 1, true, chunk(1)), 0);
    QTRY_COMPARE(other.chunks(), 1);
}

// A device that vanishes while chunks flow leaves a clean session that works again after it
// comes back.
void TstDeviceLink::disconnectMidStreamThenReconnect()
{
    Link link;
    SimDeviceOptions o = link.device(16);
    o.chunkRequestDelayMs = 20;
    SimDevice dev(o);
    dev.start();
    QTRY_VERIFY(link.onlineSession(dev));
    SAobj *s = link.server->session(dev.sn());
    for (int i = 1; i <= 5; ++i)
        s->send_mp3data_mut(QStringLiteral("t"), 1, QStringLiteral("u"), 1, 1, true, chunk(i));
    QTRY_VERIFY(dev.chunks() >= 1);
    dev.stop();
    QTRY_VERIFY(!s->isOnline());
    QTRY_VERIFY(!s->isMediaConnected());
    for (int i = 6; i <= 8; ++i)
        QCOMPARE(s->send_mp3data_mut(QStringLiteral("t"), 1, QStringLiteral("u"), 1, 1, true, chunk(i)), -1);

    SimDevice back(o);
    back.start();
    QTRY_VERIFY(link.onlineSession(back));
    QCOMPARE(link.server->registry().size(), 1);
    QCOMPARE(s->send_mp3data_mut(QStringLiteral("t"), 1, QStringLiteral("u"), 1, 1, true, chunk(9)), 0);
    QTRY_VERIFY(s->isMediaConnected());
    QTRY_VERIFY(back.mediaChunks().contains(chunk(9)));
}

void TstDeviceLink::liveSourcePorts_data()
{
    QTest::addColumn<int>("listener");
    QTest::newRow("DataPort") << 1;
    QTest::newRow("DataPortBack2") << 2;
}

// Both live-source ports accept and hand the connection over; without a receiver the
// connection is held open.
void TstDeviceLink::liveSourcePorts()
{
    QFETCH(int, listener);
    Link link;
    const quint16 port = listener == 1 ? link.server->liveSourcePort() : link.server->liveSourcePort2();
    QVERIFY(port != 0);

    QTcpSocket held;
    held.connectToHost(QStringLiteral("127.0.0.1"), port);
    QVERIFY(held.waitForConnected(2000));
    held.write("5\nhello");
    QTest::qWait(200);
    QCOMPARE(held.state(), QAbstractSocket::ConnectedState);

    QList<int> seen;
    QPointer<QTcpSocket> handed;
    connect(link.server.get(), &Severinit::liveSourceConnected, this, [&](QTcpSocket *sock, int index) {
        seen.append(index);
        handed = sock;
    });
    QTcpSocket source;
    source.connectToHost(QStringLiteral("127.0.0.1"), port);
    QVERIFY(source.waitForConnected(2000));
    QTRY_COMPARE(seen, QList<int>{listener});
    QVERIFY(handed);
}

void TstDeviceLink::portThatCannotBind_data()
{
    QTest::addColumn<int>("taken"); // index into the five ports below
    QTest::addColumn<bool>("serverListens");
    QTest::addColumn<int>("failed"); // sever_listen::Listener, when the server listens
    QTest::newRow("Netcross_Port0") << 0 << false << 0;
    QTest::newRow("DataPort") << 1 << true << int(sever_listen::Listener::None);
    QTest::newRow("DataPortBack2") << 2 << true << int(sever_listen::Listener::None);
    QTest::newRow("DPort") << 3 << true << int(sever_listen::Listener::DPort);
    QTest::newRow("DataPortBack3") << 4 << true << int(sever_listen::Listener::DataPortBack3);
}

// A port already taken is reported to the caller, which decides: the media and both control
// ports fail listen() with the reason, a live-source port is only left closed.
void TstDeviceLink::portThatCannotBind()
{
    QFETCH(int, taken);
    QFETCH(bool, serverListens);
    QFETCH(int, failed);
    const QList<quint16> ports = freePorts(5);
    QTcpServer squatter;
    QVERIFY(squatter.listen(QHostAddress::Any, ports[taken]));

    DeviceServerConfig config;
    config.Netcross_Port0 = ports[0];
    config.DataPort = ports[1];
    config.DataPortBack2 = ports[2];
    Severinit server(config);
    QCOMPARE(server.listen(), serverListens);
    if (!serverListens) {
        QVERIFY(!server.errorString().isEmpty());
        QCOMPARE(server.mediaPort(), quint16(0));
        return;
    }
    QVERIFY(server.errorString().isEmpty());
    QCOMPARE(server.mediaPort(), ports[0]);
    QCOMPARE(server.liveSourcePort(), taken == 1 ? quint16(0) : ports[1]);
    QCOMPARE(server.liveSourcePort2(), taken == 2 ? quint16(0) : ports[2]);

    sever_listen listener(3000, ports[3], ports[4], QStringLiteral("no-such-unuse.conf"));
    const auto which = sever_listen::Listener(failed);
    QCOMPARE(listener.listen(), which == sever_listen::Listener::None);
    QCOMPARE(listener.failedListener(), which);
    QCOMPARE(listener.errorString().isEmpty(), which == sever_listen::Listener::None);
    QCOMPARE(listener.controlPort(), which == sever_listen::Listener::DPort ? quint16(0) : ports[3]);
    // The listeners open in order: the second is not tried after the first failed.
    QCOMPARE(listener.controlPort2(), which == sever_listen::Listener::None ? ports[4] : quint16(0));
}

QTEST_GUILESS_MAIN(TstDeviceLink)
#include "tst_devicelink.moc"
