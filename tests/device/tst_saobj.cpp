// Device session over real loopback connections: command gating, device frames, stream
// arbitration, the media queue, the media-connect command and device-paced media writes.

#include "device/fortcpclient.h"
#include "device/medialink.h"
#include "device/saobj.h"
#include "device/statuspublisher.h"
#include "tests/device/loopbackpair.h"

#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

#include <functional>

namespace {

// Serial for the session and its control client in every case.
const QString kSn = QStringLiteral("0123456789abcdef0123456789abcdef");
// "K" announcing 10.0.0.5:6001.
const QByteArray kMediaConnect("K\x0a\x00\x00\x05\x17\x71", 7);

// Every chunk is filled with one character. A chunk can then be recognised by its fill on the
// media link, and a test can collect exactly 100 bytes for one chunk.
QByteArray chunk(char fill, int size = 100)
{
    return QByteArray(size, fill);
}

// Records what the session publishes; the Redis publisher itself is tested with its own suite.
class RecordingPublisher : public StatusPublisher {
public:
    // Each override appends one line in call order, so a case can compare the whole sequence of
    // publications.
    QStringList calls;
    void online_newdevices(const QString &sn, int kindsk, int vol, int, int, const QString &,
                           const QString &) override
    {
        // The seven-argument overload is recorded as "new7" with serial, kind and volume.
        calls << QStringLiteral("new7 %1 %2 %3").arg(sn).arg(kindsk).arg(vol);
    }
    void online_newdevices(const QString &sn, int kindsk, int vol, int, int, const QString &l_ip,
                           const QString &, const QString &date) override
    {
        // The eight-argument overload also records address and date. publishesOnlyWithRedisFlag
        // expects this one for a JSON device frame.
        calls << QStringLiteral("new8 %1 %2 %3 %4 %5").arg(sn).arg(kindsk).arg(vol).arg(l_ip, date);
    }
    void Set_sn_key_value(const QString &, const QString &key, const QVariant &value) override
    {
        // Recorded as key=value; the serial argument is ignored.
        calls << key + QLatin1Char('=') + value.toString();
    }
    void Warmingup_push(const QString &, const QString &) override { calls << QStringLiteral("up"); }
    void Warmingdown_push(const QString &, const QString &) override { calls << QStringLiteral("down"); }
    QStringList backsnlist(const QString &) override { return {}; }
};

} // namespace

// Lets a command, as a std::function on the session, be a QTest data column.
Q_DECLARE_METATYPE(std::function<int(SAobj *)>)

class tst_saobj : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void goingOnlineAsksForDeviceInfo();
    void commandsGatedOnOnlineAndInUse_data();
    void commandsGatedOnOnlineAndInUse();
    void switchesRecordedOnlyWhenSent();
    void listCommandsWaitWhileBusy();
    void deviceFrames();
    void publishesOnlyWithRedisFlag();

    void arbitration_data();
    void arbitration();
    void clearQueueOnlyForOwner();
    void activityCheckFreesIdleDevice();

    void mediaConnectSentOnceUntilRecheck();
    void queueOverflowDropsWholeQueue_data();
    void queueOverflowDropsWholeQueue();
    void pacingOneChunkInFlight();
    void keepAliveQueuedAndSkipped();
    void outOfUseDeviceGetsNoAudio();
    void secondMediaConnectionReplacesFirst();
    void controlDisconnectMidStreamLeavesNothing();

private:
    // Session online on a fresh control connection (heartbeat far away so reads stay clean).
    void bringOnline(int aryLen = 20, int check = 60000, int checkLen = 2000);
    // Attaches a fresh media connection; returns the device end.
    QTcpSocket *attachMedia();
    // Drains what the device's control end received so far.
    QByteArray controlBytes(int minBytes = 0, int timeoutMs = 200);

    QTcpServer *m_listener = nullptr;
    QObject *m_devices = nullptr;
    QObject *m_owner = nullptr;
    fortcpclient_table m_table;
    // QPointer, because the session is deleted with m_owner and a second bringOnline replaces it.
    QPointer<SAobj> m_session;
    // QPointer, so controlDisconnectMidStreamLeavesNothing can wait for the released client to be
    // deleted.
    QPointer<fortcpclient> m_control;
    // Device end of the current control connection, which controlBytes reads from.
    QTcpSocket *m_deviceControl = nullptr;
};

void tst_saobj::init()
{
    m_listener = new QTcpServer;
    QVERIFY(m_listener->listen(QHostAddress::LocalHost, 0));
    m_devices = new QObject;
    m_owner = new QObject;
    m_table.clear();
}

void tst_saobj::cleanup()
{
    delete m_owner;
    delete m_devices;
    delete m_listener;
    m_table.clear();
    // Reset so the next case cannot read from a socket deleted with m_devices.
    m_deviceControl = nullptr;
}

void tst_saobj::bringOnline(int aryLen, int check, int checkLen)
{
    // The first three arguments are aryLen, check and checkLen, then the serial; m_owner is the
    // parent.
    m_session = new SAobj(aryLen, check, checkLen, kSn, QString(), nullptr, 1, 0, 0, 0,
                          QStringLiteral("No Name"), m_owner);
    m_session->setServerAddress(QStringLiteral("10.0.0.5"));
    m_session->setMediaPort(6001);
    // Periods of 60000 ms keep the recheck, keep-alive and restart timers from firing during a
    // case unless the case shortens them.
    m_session->setMediaRecheckPeriod(60000);
    m_session->setKeepAlivePeriod(60000);
    m_session->setStreamRestartDelay(60000);
    const LoopbackPair pair = makeLoopbackPair(*m_listener, m_devices);
    QVERIFY(pair.ok());
    m_deviceControl = pair.device;
    // A 60000 ms heartbeat keeps heartbeat bytes out of the command frames read from the control
    // end.
    m_control = new fortcpclient(&m_table, pair.server, kSn, m_owner, 60000);
    m_table.insert(kSn, m_control);
    // The control client's departure takes the session offline through goffline.
    connect(m_control.data(), &fortcpclient::sn_imoutline, m_session.data(), &SAobj::goffline);
    // Returns 0 when online; 3335 becomes the session's udp port.
    QCOMPARE(m_session->gonline(m_control, 3335), 0);
    // Going online sends the six-byte "JXXXXX" request. It is read here so every case starts with
    // an empty control end.
    QCOMPARE(controlBytes(6, 3000), QByteArray("JXXXXX"));
}

QTcpSocket *tst_saobj::attachMedia()
{
    const LoopbackPair pair = makeLoopbackPair(*m_listener, m_devices);
    if (!pair.ok())
        return nullptr;
    // The session takes the server end; cases watch the resulting link through mediaSocket().
    m_session->setmp3tcpsocket(pair.server);
    return pair.device;
}

QByteArray tst_saobj::controlBytes(int minBytes, int timeoutMs)
{
    // With the defaults, collects whatever arrives within 200 ms; cases use this to assert nothing
    // was sent.
    return collect(m_deviceControl, minBytes, timeoutMs);
}

void tst_saobj::goingOnlineAsksForDeviceInfo()
{
    bringOnline();
    QVERIFY(m_session->isOnline());
    // Online means device status 1.
    QCOMPARE(m_session->deviceStatus(), 1);
    QCOMPARE(m_session->udpPort(), 3335);
    QCOMPARE(m_session->statusText(), QStringLiteral("在线"));

    m_session->goffline();
    QVERIFY(!m_session->isOnline());
    QCOMPARE(m_session->deviceStatus(), 0);
    QCOMPARE(m_session->statusText(), QStringLiteral("掉线"));
    // Offline, get_devinfo sends nothing, which the empty read shows.
    m_session->get_devinfo(); // offline: nothing sent
    QCOMPARE(controlBytes(), QByteArray());
}

// Each lambda returns the command's result, which must equal the frame's length when the command
// is sent.
void tst_saobj::commandsGatedOnOnlineAndInUse_data()
{
    QTest::addColumn<std::function<int(SAobj *)>>("command");
    QTest::addColumn<QByteArray>("frame");

    using F = std::function<int(SAobj *)>;
    QTest::newRow("set_vol_V") << F([](SAobj *s) { return s->set_vol_V(5); }) << QByteArray("V\x05");
    QTest::newRow("set_Mic_V") << F([](SAobj *s) { return s->set_Mic_V(3, 4); }) << QByteArray("M\x03\x04");
    QTest::newRow("set_debug_ks") << F([](SAobj *s) { return s->set_debug_ks(0); }) << QByteArray("IS");
    QTest::newRow("addMp3list") << F([](SAobj *s) { return s->addMp3list("YQ=="); }) << QByteArray("A1YQ==");
    QTest::newRow("remove_unlineTasklist")
        << F([](SAobj *s) { return s->remove_unlineTasklist(42); }) << QByteArray("AD42");
    QTest::newRow("push_ipinfo") << F([](SAobj *s) { return s->push_ipinfo("10.0.0.5", 6001); })
                                 << QByteArray("Y\x0a\x00\x00\x05\x17\x71", 7);
    QTest::newRow("dotbackconnect") << F([](SAobj *s) {
        // dotbackconnect returns a bool, mapped to 7 or -1 to fit the int column.
        return s->dotbackconnect("10.0.0.5", 6001) ? 7 : -1;
    }) << QByteArray("T\x0a\x00\x00\x05\x17\x71", 7);
    QTest::newRow("QT_test") << F([](SAobj *s) { return s->QT_test("raw"); }) << QByteArray("raw");
}

// Online and in use, the command returns the frame length and the device receives the frame. Out
// of use, and then offline, the same command returns a negative value and nothing more reaches the
// device.
void tst_saobj::commandsGatedOnOnlineAndInUse()
{
    QFETCH(std::function<int(SAobj *)>, command);
    QFETCH(QByteArray, frame);

    bringOnline();
    QCOMPARE(command(m_session), frame.size());
    QCOMPARE(controlBytes(frame.size(), 3000), frame);

    m_session->setInUse(false); // out of use: connection stays, commands refused
    QVERIFY(command(m_session) < 0);
    m_session->setInUse(true);
    m_session->goffline();
    QVERIFY(command(m_session) < 0);
    // Offline, wirteonlinecmd returns -99.
    QCOMPARE(m_session->wirteonlinecmd("AR"), -99);
    QCOMPARE(controlBytes(), QByteArray());
}

void tst_saobj::switchesRecordedOnlyWhenSent()
{
    bringOnline();
    // set_debug_ks(1) sends 2 bytes and set_GPIO_ks(2) sends 3; the control end receives them back
    // to back.
    QCOMPARE(m_session->set_debug_ks(1), 2);
    QCOMPARE(m_session->debugMode(), 1);
    QCOMPARE(m_session->set_GPIO_ks(2), 3);
    QCOMPARE(m_session->gpioState(), 1);
    QCOMPARE(controlBytes(5, 3000), QByteArray("IKG01"));

    m_session->setInUse(false);
    // Refused with -99, and the modes recorded before stay as they were.
    QCOMPARE(m_session->set_debug_ks(0), -99);
    QCOMPARE(m_session->debugMode(), 1);
    QCOMPARE(m_session->set_GPIO_ks(1), -99);
    QCOMPARE(m_session->gpioState(), 1);
}

void tst_saobj::listCommandsWaitWhileBusy()
{
    bringOnline();
    // Taking the device for a stream makes it busy. With no media link this also sends the 7-byte
    // media-connect request, drained on the next line.
    QCOMPARE(m_session->send_mp3data_mut("t", 1, "u", 5, 1, true, chunk('a')), 0);
    controlBytes(7, 3000); // the media-connect command
    QVERIFY(m_session->isBusy());
    // While busy, play-list commands return -99, while _AR still goes out.
    QCOMPARE(m_session->addMp3list("YQ=="), -99);
    QCOMPARE(m_session->addStreamlistback("http://x"), -99);
    QCOMPARE(m_session->Play_Mp3_url("http://x"), -99);
    QCOMPARE(m_session->_AR(), 2); // not a play list: goes through
    QCOMPARE(controlBytes(2, 3000), QByteArray("AR"));
}

void tst_saobj::deviceFrames()
{
    bringOnline();
    QSignalSpy alarm(m_session.data(), &SAobj::sn_get_kg_back);
    QSignalSpy vol(m_session.data(), &SAobj::sn_set_vol_back);
    QSignalSpy info(m_session.data(), &SAobj::sn_get_devinfo_back);

    // Device JSON without "debug": mode 2; values stored, newlines removed.
    m_deviceControl->write(
        R"(J{"kind":7,"vol":9,"Mic_d":2,"Mic_e":3,"l_ip":"10.1.1.1\n","Date":"2024-01-01"})");
    // This frame crosses the socket, so the case waits for it. The frames below are fed straight
    // into sn_onlinebackdata and take effect before it returns.
    QTRY_COMPARE(m_session->kind(), 7);
    QCOMPARE(m_session->volumeIndex(), 9);
    QCOMPARE(m_session->micD(), 2);
    QCOMPARE(m_session->micE(), 3);
    QCOMPARE(m_session->deviceAddress(), QStringLiteral("10.1.1.1"));
    QCOMPARE(m_session->debugMode(), 2);
    // A frame that is not JSON gives res false and leaves the stored kind unchanged.
    QCOMPARE(m_session->dido("Jnot json").value("res").toBool(), false);
    QCOMPARE(m_session->kind(), 7);

    m_session->sn_onlinebackdata("K11");
    QCOMPARE(alarm.count(), 1);
    // Arguments 1 and 2 carry the frame's second and third bytes.
    QCOMPARE(alarm.at(0).at(1).value<char>(), '1');
    QCOMPARE(alarm.at(0).at(2).value<char>(), '1');
    m_session->sn_onlinebackdata("K110"); // not 3 bytes: no alarm
    QCOMPARE(alarm.count(), 1);

    // The first byte, 0x20, is reported as argument 1 of the volume signal.
    m_session->sn_onlinebackdata("\x20xVOL");
    QCOMPARE(vol.count(), 1);
    QCOMPARE(vol.at(0).at(1).value<ulong>(), 0x20ul);

    // The whole frame is kept verbatim.
    m_session->sn_onlinebackdata("YV|2|15");
    QCOMPARE(m_session->xhstatus(), QByteArray("YV|2|15"));

    // "UA2" followed by a path sets file play status 1, "UA1" resets it, and "UV" followed by
    // digits sets the version.
    m_session->sn_onlinebackdata("UA2/mnt/a.mp3");
    QCOMPARE(m_session->filePlayStatus(), 1);
    m_session->sn_onlinebackdata("UA1");
    QCOMPARE(m_session->filePlayStatus(), 0);
    m_session->sn_onlinebackdata("UV123");
    QCOMPARE(m_session->version(), 123);

    // A short frame ending in "DEIF" is ignored, a full one decoded.
    m_session->sn_onlinebackdata("xxDEIF");
    QCOMPARE(info.count(), 0);
    // 41 bytes plus "DEIF" make a 45-byte frame; byte 39 is set so it is not all zeros.
    QByteArray deif(41, '\0');
    deif[39] = 12;
    m_session->sn_onlinebackdata(deif + "DEIF");
    QCOMPARE(info.count(), 1);
    QCOMPARE(info.at(0).at(0).toString(), kSn);

    // "UD1" asks for the time: the session answers "AM" + 6 bytes.
    m_session->sn_onlinebackdata("UD1");
    const QByteArray am = controlBytes(8, 3000);
    QCOMPARE(am.size(), 8);
    QVERIFY(am.startsWith("AM"));
    // The third byte is the year counted from 1970.
    QCOMPARE(int(am.at(2)), QDate::currentDate().year() - 1970);
}

void tst_saobj::publishesOnlyWithRedisFlag()
{
    RecordingPublisher pub;
    bringOnline();
    // The publisher is set before the flag, so this first volume change publishes nothing.
    m_session->setStatusPublisher(&pub);
    m_session->set_vol_V(4);
    QVERIFY(pub.calls.isEmpty());

    m_session->setRedis(true);
    m_session->set_vol_V(4);
    m_session->sn_onlinebackdata("K10");
    m_session->sn_onlinebackdata(R"(J{"kind":2,"vol":6,"l_ip":"a","Date":"d"})");
    m_session->goffline();
    // With the flag on, exactly five publications appear in order: volume, the alarm as Warming=
    // plus down, the JSON frame as new8, and going offline as Line=Offline.
    QCOMPARE(pub.calls.size(), 5);
    QCOMPARE(pub.calls.at(0), QStringLiteral("vol=4"));
    QVERIFY(pub.calls.at(1).startsWith(QStringLiteral("Warming=")));
    QCOMPARE(pub.calls.at(2), QStringLiteral("down"));
    QCOMPARE(pub.calls.at(3), QStringLiteral("new8 %1 2 6 a d").arg(kSn));
    QCOMPARE(pub.calls.at(4), QStringLiteral("Line=Offline"));
}

// These rows mirror the arbiter table through the session, adding the tcp flag and the queue
// length after the offer.
void tst_saobj::arbitration_data()
{
    QTest::addColumn<int>("ownerLevel"); // -1: device free
    QTest::addColumn<int>("ownerKind");
    QTest::addColumn<int>("level");
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("task"); // the owner is task 1
    QTest::addColumn<bool>("istcp");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("ownerAfter");
    QTest::addColumn<int>("queueAfter"); // the owner queued 2 chunks before the offer

    // The device was free, so only the new chunk is queued.
    QTest::newRow("free device taken") << -1 << 0 << 5 << 1 << 2 << true << 0 << 2 << 1;
    QTest::newRow("lower level refused") << 5 << 1 << 3 << 1 << 2 << true << -3 << 1 << 2;
    QTest::newRow("higher level takes over") << 5 << 1 << 7 << 1 << 2 << true << 0 << 2 << 1;
    QTest::newRow("higher level takes over at lower kind") << 5 << 3 << 7 << 1 << 2 << true << 0 << 2 << 1;
    QTest::newRow("same level and kind, other task") << 5 << 1 << 5 << 1 << 2 << true << -6 << 1 << 2;
    QTest::newRow("same level, lower kind") << 5 << 3 << 5 << 1 << 1 << true << -6 << 1 << 2;
    QTest::newRow("same level, higher kind takes over") << 5 << 1 << 5 << 3 << 2 << true << 0 << 2 << 1;
    // The owner's own chunk joins its queue, giving 3.
    QTest::newRow("owner keeps queueing") << 5 << 1 << 5 << 1 << 1 << true << 0 << 1 << 3;
    // A non-tcp source is refused with -1, and the owner and queue stay as they were.
    QTest::newRow("not a tcp source") << 5 << 1 << 5 << 1 << 1 << false << -1 << 1 << 2;
}

void tst_saobj::arbitration()
{
    QFETCH(int, ownerLevel);
    QFETCH(int, ownerKind);
    QFETCH(int, level);
    QFETCH(int, kind);
    QFETCH(int, task);
    QFETCH(bool, istcp);
    QFETCH(int, result);
    QFETCH(int, ownerAfter);
    QFETCH(int, queueAfter);

    bringOnline(); // no media connection: accepted chunks stay queued
    if (ownerLevel >= 0) {
        QCOMPARE(m_session->send_mp3data_mut("own", 1, "u1", ownerLevel, ownerKind, true, chunk('a')), 0);
        QCOMPARE(m_session->send_mp3data_mut("own", 1, "u1", ownerLevel, ownerKind, true, chunk('b')), 0);
        QCOMPARE(m_session->queueLength(), 2);
    }
    QCOMPARE(m_session->send_mp3data_mut("new", task, "u2", level, kind, istcp, chunk('c')), result);
    QCOMPARE(m_session->currentTaskId(), ownerAfter);
    // When the device was free, the queue holds only the offered chunk.
    QCOMPARE(m_session->queueLength(), ownerLevel >= 0 ? queueAfter : 1);
    QVERIFY(m_session->isBusy());
    // The status text shows the owning source's name.
    QCOMPARE(m_session->statusText(), ownerAfter == 1 ? QStringLiteral("own") : QStringLiteral("new"));

    // Offline sessions refuse with -1 once arbitration has passed.
    m_session->goffline();
    // Offline, even a claim that arbitration would admit returns -1.
    QCOMPARE(m_session->send_mp3data_mut("new", ownerAfter, "u", 9, 9, true, chunk('d')), -1);
}

void tst_saobj::clearQueueOnlyForOwner()
{
    bringOnline();
    QCOMPARE(m_session->send_mp3data_mut("t", 4, "u", 5, 1, true, chunk('a')), 0);
    // Task 3 is not the owner, so the queue stays; clearing with the owner's task 4 empties it.
    m_session->clear_que(3);
    QCOMPARE(m_session->queueLength(), 1);
    m_session->clear_que(4);
    QCOMPARE(m_session->queueLength(), 0);
}

void tst_saobj::activityCheckFreesIdleDevice()
{
    bringOnline(20, 60000, 3);
    QCOMPARE(m_session->send_mp3data_mut("t", 1, "u", 5, 1, true, chunk('a')), 0);
    // A new task counts as playing for one period (counter 100 >= Check_len) ...
    m_session->timeout();
    // Each check resets the packet counter.
    QCOMPARE(m_session->packetCounter(), 0);
    QVERIFY(m_session->isBusy());
    QCOMPARE(m_session->queueLength(), 1);
    // ... and too few chunks in the next period free the device and drop its queue.
    m_session->send_mp3data_mut("t", 1, "u", 5, 1, true, chunk('a'));
    m_session->timeout();
    QVERIFY(!m_session->isBusy());
    QCOMPARE(m_session->deviceStatus(), 1);
    QCOMPARE(m_session->statusText(), QStringLiteral("空闲"));
    QCOMPARE(m_session->queueLength(), 0);
    // A free device goes to any source again.
    QCOMPARE(m_session->send_mp3data_mut("t2", 2, "u", 1, 0, true, chunk('b')), 0);
    QCOMPARE(m_session->currentTaskId(), 2);

    // The check runs by itself every Check_ ms while online, and stops offline.
    m_session->goffline();
    // Replaces m_session and m_control; the old session stays a child of m_owner until cleanup.
    // Check at 20 ms lets the timer run on its own.
    bringOnline(20, 20, 3);
    m_session->send_mp3data_mut("t", 1, "u", 5, 1, true, chunk('a'));
    QTRY_VERIFY(!m_session->isBusy());
    m_session->send_mp3data_mut("t", 1, "u", 5, 1, true, chunk('a'));
    m_session->goffline();
    QTest::qWait(100);
    // The chunk pushed before going offline left the device busy; after 100 ms it is still busy,
    // because the timer stopped.
    QVERIFY(m_session->isBusy());
}

void tst_saobj::mediaConnectSentOnceUntilRecheck()
{
    bringOnline();
    // 50 ms, so the wait for a media link runs out within the case.
    m_session->setMediaRecheckPeriod(50);
    m_session->send_mp3data_mut("t", 1, "u", 5, 1, true, chunk('a'));
    m_session->send_mp3data_mut("t", 1, "u", 5, 1, true, chunk('b'));
    QCOMPARE(controlBytes(7, 3000), kMediaConnect);
    QCOMPARE(controlBytes(0, 30), QByteArray()); // no second request while waiting
    // Further requests are held back until the recheck period passes.
    QVERIFY(!m_session->connectAllowed());

    // No media link within the recheck period: the next chunk asks again.
    QTRY_VERIFY(m_session->connectAllowed());
    m_session->send_mp3data_mut("t", 1, "u", 5, 1, true, chunk('c'));
    QCOMPARE(controlBytes(7, 3000), kMediaConnect);

    // A link arrives: no further requests, the oldest chunk is written at once.
    QTcpSocket *media = attachMedia();
    QVERIFY(media);
    // The oldest queued chunk goes first once the link arrives, so chunks pushed while waiting are
    // kept in order.
    QCOMPARE(collect(media, 100), chunk('a'));
    m_session->send_mp3data_mut("t", 1, "u", 5, 1, true, chunk('d'));
    // With a link attached, new chunks send nothing on the control end.
    QCOMPARE(controlBytes(0, 50), QByteArray());
}

void tst_saobj::queueOverflowDropsWholeQueue_data()
{
    QTest::addColumn<bool>("withMedia");
    QTest::addColumn<int>("dropAt"); // push that empties the queue

    // With a media link one chunk is in flight and the queue holds AryLen more; without one the
    // queue is dropped when it reaches AryLen.
    QTest::newRow("media link, chunk in flight") << true << 22;
    QTest::newRow("no media link") << false << 20;
}

void tst_saobj::queueOverflowDropsWholeQueue()
{
    QFETCH(bool, withMedia);
    QFETCH(int, dropAt);

    bringOnline(20);
    QTcpSocket *media = nullptr;
    if (withMedia) {
        media = attachMedia();
        QVERIFY(media);
    }
    // Pushes dropAt-1 chunks. With a link, the first goes out and 20 stay queued after 21 pushes;
    // without one, 19 stay queued after 19 pushes.
    for (int i = 1; i < dropAt; ++i)
        QCOMPARE(m_session->send_mp3data_mut("t", 1, "u", 5, 1, true, chunk(char('A' + i % 26))), 0);
    QCOMPARE(m_session->queueLength(), withMedia ? 20 : 19);
    // The overflowing push still returns 0, but leaves the queue empty.
    QCOMPARE(m_session->send_mp3data_mut("t", 1, "u", 5, 1, true, chunk('z')), 0);
    QCOMPARE(m_session->queueLength(), 0);
    if (media)
        QCOMPARE(collectFor(media, 50).size(), 100); // only the chunk in flight went out
}

void tst_saobj::pacingOneChunkInFlight()
{
    bringOnline();
    QTcpSocket *media = attachMedia();
    QVERIFY(media);
    QVERIFY(m_session->isMediaConnected());
    for (char c : {'a', 'b', 'c', 'd'})
        QCOMPARE(m_session->send_mp3data_mut("t", 1, "u", 5, 1, true, chunk(c)), 0);

    QCOMPARE(collect(media, 100), chunk('a'));
    QCOMPARE(collectFor(media, 50), QByteArray()); // waits for the device to ask
    // Status 2 while a stream is being fed to the device.
    QCOMPARE(m_session->deviceStatus(), 2);

    // A 5-byte read on the media link asks for the next chunk.
    media->write("?????"); // 5-byte media request
    QCOMPARE(collect(media, 100), chunk('b'));
    QCOMPARE(collectFor(media, 30), QByteArray());

    // A request arriving on the control connection also releases the next chunk onto the media
    // link.
    m_deviceControl->write("MP__3"); // request on the control connection
    QCOMPARE(collect(media, 100), chunk('c'));

    // A read of any other length clears the in-flight mark without sending anything.
    media->write("??????"); // any other media read: nothing in flight any more
    QTRY_COMPARE(m_session->inFlight(), 0);
    QCOMPARE(m_session->queueLength(), 1);
    // With nothing in flight, pushing 'e' sends the oldest queued chunk 'd' and queues 'e'.
    m_session->send_mp3data_mut("t", 1, "u", 5, 1, true, chunk('e'));
    QCOMPARE(collect(media, 100), chunk('d'));

    media->write("?????");
    QCOMPARE(collect(media, 100), chunk('e'));
    media->write("?????"); // queue empty: next pushed chunk goes out at once
    QTRY_COMPARE(m_session->inFlight(), 0);
    m_session->send_mp3data_mut("t", 1, "u", 5, 1, true, chunk('f'));
    QCOMPARE(collect(media, 100), chunk('f'));
}

void tst_saobj::keepAliveQueuedAndSkipped()
{
    bringOnline();
    QTcpSocket *media = attachMedia();
    QVERIFY(media);
    QVERIFY(m_session->isMediaConnected());

    // Idle link: the keep-alive goes straight out.
    m_session->mp3heat_();
    // "HELL" is the 4-byte keep-alive; with nothing in flight it goes out at once.
    QCOMPARE(collect(media, 4), QByteArray("HELL"));
    media->write("?????");
    QTRY_COMPARE(m_session->inFlight(), 0);

    // With a chunk in flight, queued keep-alives are skipped when the device asks.
    m_session->send_mp3data_mut("t", 1, "u", 5, 1, true, chunk('x'));
    QCOMPARE(collect(media, 100), chunk('x'));
    m_session->mp3heat_();
    m_session->mp3heat_();
    m_session->send_mp3data_mut("t", 1, "u", 5, 1, true, chunk('a'));
    m_session->send_mp3data_mut("t", 1, "u", 5, 1, true, chunk('b'));
    // Two keep-alives and two chunks queued behind the chunk in flight.
    QCOMPARE(m_session->queueLength(), 4);
    media->write("?????");
    // The request skips both queued keep-alives and sends 'a', leaving only 'b'.
    QCOMPARE(collect(media, 100), chunk('a'));
    QCOMPARE(m_session->queueLength(), 1);

    // The timer keeps the link alive without help.
    m_session->setKeepAlivePeriod(30);
    media->write("?????");
    QCOMPARE(collect(media, 100), chunk('b'));
    media->write("?????");
    QCOMPARE(collect(media, 4, 3000), QByteArray("HELL"));
}

void tst_saobj::outOfUseDeviceGetsNoAudio()
{
    bringOnline();
    QTcpSocket *media = attachMedia();
    QVERIFY(media);
    m_session->setInUse(false);
    // Out of use, the chunk is still accepted with 0, but the device's request gets nothing.
    QCOMPARE(m_session->send_mp3data_mut("t", 1, "u", 5, 1, true, chunk('a')), 0);
    media->write("?????");
    QCOMPARE(collectFor(media, 80), QByteArray());
    // Commands are refused with -99 while the control connection stays up.
    QCOMPARE(m_session->_AR(), -99);
    QCOMPARE(controlBytes(), QByteArray());
    QVERIFY(m_session->isOnline());
}

void tst_saobj::secondMediaConnectionReplacesFirst()
{
    bringOnline();
    QTcpSocket *first = attachMedia();
    QVERIFY(first);
    QPointer<MediaLink> firstServer = m_session->mediaSocket();
    QTcpSocket *second = attachMedia();
    QVERIFY(second);
    // Attaching a second link closes and deletes the first.
    QTRY_VERIFY(!firstServer); // closed and deleted
    QTRY_COMPARE(first->state(), QAbstractSocket::UnconnectedState);
    QVERIFY(m_session->isMediaConnected());

    // The old link's end changes nothing; the new one carries the audio.
    QCOMPARE(m_session->send_mp3data_mut("t", 1, "u", 5, 1, true, chunk('a')), 0);
    QCOMPARE(collect(second, 100), chunk('a'));

    // Device drops the link: detached, and the next chunk asks for a new one.
    QPointer<MediaLink> secondServer = m_session->mediaSocket();
    second->disconnectFromHost();
    QTRY_VERIFY(!m_session->isMediaConnected());
    QTRY_VERIFY(!secondServer);
    // Losing the link allows a new request, so the next chunk sends the media-connect command.
    QVERIFY(m_session->connectAllowed());
    m_session->send_mp3data_mut("t", 1, "u", 5, 1, true, chunk('b'));
    QCOMPARE(controlBytes(7, 3000), kMediaConnect);
}

void tst_saobj::controlDisconnectMidStreamLeavesNothing()
{
    bringOnline();
    QTcpSocket *media = attachMedia();
    QVERIFY(media);
    for (char c : {'a', 'b', 'c'})
        m_session->send_mp3data_mut("t", 1, "u", 5, 1, true, chunk(c));
    QCOMPARE(collect(media, 100), chunk('a'));

    m_deviceControl->disconnectFromHost();
    // The control client is released and deleted. The session goes offline, drops its queue and
    // forgets the control connection.
    QTRY_VERIFY(!m_control); // control connection released
    QVERIFY(!m_session->isOnline());
    QCOMPARE(m_session->queueLength(), 0);
    QVERIFY(!m_session->controlConnection());
    QCOMPARE(m_session->wirteonlinecmd("AR"), -99);
    media->write("?????"); // the stale media link gets nothing
    QCOMPARE(collectFor(media, 50), QByteArray());

    // The device comes back: same session, stale media link closed, fresh state.
    const LoopbackPair pair = makeLoopbackPair(*m_listener, m_devices);
    QVERIFY(pair.ok());
    m_deviceControl = pair.device;
    m_control = new fortcpclient(&m_table, pair.server, kSn, m_owner, 60000);
    m_table.insert(kSn, m_control);
    // The same session goes online again on the new control client. It closes the stale media link
    // and, with no link, asks for a new one on the next chunk.
    m_session->gonline(m_control, 3335);
    QCOMPARE(controlBytes(6, 3000), QByteArray("JXXXXX"));
    QTRY_COMPARE(media->state(), QAbstractSocket::UnconnectedState);
    QVERIFY(!m_session->mediaSocket());
    QCOMPARE(m_session->send_mp3data_mut("t", 1, "u", 5, 1, true, chunk('d')), 0);
    QCOMPARE(controlBytes(7, 3000), kMediaConnect);
}

// Creates a QCoreApplication so sockets and timers run without a GUI.
QTEST_GUILESS_MAIN(tst_saobj)
#include "tst_saobj.moc"
