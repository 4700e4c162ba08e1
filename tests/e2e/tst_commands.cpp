// The command interface of the real speakerd (media-only mode): the JSON command table over the
// length-framed and unframed command ports, the input event port and the operator tool, with
// simulated devices checking what actually reaches them on their control connections.

#include "tests/e2e/tst_commands.h"

#include "command/commandcodec.h"
#include "tests/common/serverkey.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

namespace {

SimDeviceOptions deviceOptions(TestServer &srv, quint32 index)
{
    SimDeviceOptions o;
    o.port = static_cast<quint16>(srv.port(QStringLiteral("DPort")));
    o.serial = SimDevice::serialFor("c0de", index);
    o.openMediaOnConnect = false;
    return o;
}

struct Exchange {
    QByteArray received;
    bool closedByServer = false;
};

// Connects, writes the segments with a pause between them, then collects what arrives until the
// server closes or waitMs passes. Runs the event loop throughout so the simulated devices in this
// process keep answering their server.
Exchange exchange(quint16 port, const QList<QByteArray> &segments, int waitMs = 5000, int pauseMs = 150)
{
    Exchange ex;
    QTcpSocket sock;
    QObject::connect(&sock, &QTcpSocket::readyRead, [&] { ex.received += sock.readAll(); });
    sock.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!QTest::qWaitFor([&] { return sock.state() == QAbstractSocket::ConnectedState; }, 3000))
        return ex;
    for (int i = 0; i < segments.size(); ++i) {
        if (i > 0)
            QTest::qWait(pauseMs);
        sock.write(segments.at(i));
        sock.flush();
    }
    ex.closedByServer =
        QTest::qWaitFor([&] { return sock.state() == QAbstractSocket::UnconnectedState; }, waitMs);
    ex.received += sock.readAll();
    return ex;
}

QByteArray withSerials(QByteArray text, const QString &a, const QString &b, const QString &u)
{
    return text.replace("@A", a.toLatin1()).replace("@B", b.toLatin1()).replace("@U", u.toLatin1());
}

QList<QByteArray> newCommands(const SimDevice &d, int from)
{
    return d.commands().mid(from);
}

} // namespace

void TstE2eCommands::initTestCase()
{
    m_srv = std::make_unique<TestServer>();
    m_srv->set(QStringLiteral("isonly_media"), true);
    m_srv->set(QStringLiteral("LocalIP"), QStringLiteral("127.0.0.1"));
    testkeys::useFixedKeys(*m_srv);
    m_srv->writeConfig();
    QVERIFY(m_srv->start());
    QVERIFY2(m_srv->waitForOutput(QStringLiteral("speakerd: ready")), qPrintable(m_srv->output()));

    m_a = std::make_unique<SimDevice>(deviceOptions(*m_srv, 1));
    m_b = std::make_unique<SimDevice>(deviceOptions(*m_srv, 2));
    SimDevice gone(deviceOptions(*m_srv, 3));
    m_offlineSn = gone.sn();
    m_a->start();
    m_b->start();
    gone.start();
    QTRY_COMPARE(m_a->devInfoRequests(), 1);
    QTRY_COMPARE(m_b->devInfoRequests(), 1);
    QTRY_COMPARE(gone.devInfoRequests(), 1);
    gone.stop();
    QVERIFY(m_srv->waitForOutput(QStringLiteral("off line \"") + m_offlineSn));
}

void TstE2eCommands::cleanupTestCase()
{
    m_a.reset();
    m_b.reset();
    if (m_srv) {
        QVERIFY2(m_srv->isRunning(), qPrintable(m_srv->output()));
        m_srv->stop();
        QVERIFY2(!m_srv->output().contains(QLatin1String("ERROR: AddressSanitizer")),
                 qPrintable(m_srv->output()));
        QVERIFY2(!m_srv->output().contains(QLatin1String("runtime error")), qPrintable(m_srv->output()));
    }
}

QByteArray TstE2eCommands::ps2(const QByteArray &json)
{
    const Exchange ex =
        exchange(static_cast<quint16>(m_srv->port(QStringLiteral("PS2"))), {cmd::frame(json)});
    return ex.received;
}

QString TstE2eCommands::serverKey() const
{
    return QString::fromLatin1(testkeys::serverKey());
}

void TstE2eCommands::protocolErrors_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("reply");
    QTest::newRow("5 not json") << QByteArray("{\"mode\":1001") << QByteArray("{\"info\":5,\"res\":false}");
    QTest::newRow("6 array") << QByteArray("[{\"mode\":1001}]") << QByteArray("{\"info\":6,\"res\":false}");
    QTest::newRow("6 empty object") << QByteArray("{}") << QByteArray("{\"info\":6,\"res\":false}");
    QTest::newRow("8 unknown") << QByteArray("{\"mode\":4242}")
                               << QByteArray("{\"OBJS\":{\"mode\":4242},\"info\":8,\"res\":false}");
    QTest::newRow("8 GETALLINFO without key")
        << QByteArray("{\"cmd\":\"GETALLINFO\"}")
        << QByteArray("{\"OBJS\":{\"cmd\":\"GETALLINFO\"},\"info\":8,\"res\":false}");
    QTest::newRow("8 GETALLINFO wrong key")
        << QByteArray("{\"cmd\":\"GETALLINFO\",\"sskey\":\"00\"}")
        << QByteArray("{\"OBJS\":{\"cmd\":\"GETALLINFO\",\"sskey\":\"00\"},\"info\":8,\"res\":false}");
    QTest::newRow("8 VOL without sn")
        << QByteArray("{\"cmd\":\"VOL\",\"vol\":3}")
        << QByteArray("{\"OBJS\":{\"cmd\":\"VOL\",\"vol\":3},\"info\":8,\"res\":false}");
}

void TstE2eCommands::protocolErrors()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, reply);
    QCOMPARE(ps2(request), cmd::frame(reply));
}

// LIST, its code, and GETALLINFO with the key derived from the configured hash key.
void TstE2eCommands::listings()
{
    const QByteArray list = cmd::replyBody(ps2("{\"cmd\":\"LIST\"}"));
    const QJsonObject obj = QJsonDocument::fromJson(list).object();
    QCOMPARE(obj.value("res").toBool(), true);
    const QJsonArray items = obj.value("list").toArray();
    QCOMPARE(items.size(), 3);
    QCOMPARE(items.at(0).toObject().value("sn").toString(), m_a->sn());
    QCOMPARE(items.at(1).toObject().value("sn").toString(), m_b->sn());
    QCOMPARE(items.at(2).toObject().value("sn").toString(), m_offlineSn);
    const QJsonObject a = items.at(0).toObject();
    QCOMPARE(a.value("status").toInt(), 1);
    QCOMPARE(a.value("l_ip").toString(), QStringLiteral("127.0.0.1"));
    QCOMPARE(a.value("r_ip").toString(), QStringLiteral("127.0.0.1"));
    QCOMPARE(a.value("vol").toInt(), 10);
    QCOMPARE(a.value("Mic_d").toInt(), 3);
    QCOMPARE(a.value("Mic_e").toInt(), 4);
    QCOMPARE(a.value("kind").toInt(), 1);
    QCOMPARE(items.at(2).toObject().value("status").toInt(), 0);
    QVERIFY(!list.contains(' '));

    QCOMPARE(ps2("{\"mode\":1001}"), ps2("{\"cmd\":\"LIST\"}"));
    QCOMPARE(ps2("{\"mode\":0,\"cmd\":\"LIST\"}"), ps2("{\"cmd\":\"LIST\"}"));
    QCOMPARE(ps2("{\"mode\":952737}"), ps2("{\"cmd\":\"LIST\"}"));
    QCOMPARE(ps2("{\"cmd\":\"GETALLINFO\",\"sskey\":\"" + serverKey().toLatin1() + "\"}"),
             ps2("{\"cmd\":\"LIST\"}"));
}

// Request (@A, @B: online devices, @U: registered but offline) -> reply, and the commands that
// device A then receives on its control connection.
void TstE2eCommands::deviceCommands_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QList<QByteArray>>("atA");

    QTest::newRow("VOL 1") << QByteArray(R"({"cmd":"VOL","vol":1,"sn":"@A"})")
                           << QByteArray(R"({"info":"success","res":true})")
                           << QList<QByteArray>{QByteArray("SETVOL") + char(112)};
    QTest::newRow("VOL 23") << QByteArray(R"({"mode":1002,"vol":23,"sn":"@A"})")
                            << QByteArray(R"({"info":"success","res":true})")
                            << QList<QByteArray>{QByteArray("SETVOL") + char(20)};
    QTest::newRow("VOL 24") << QByteArray(R"({"cmd":"VOL","vol":24,"sn":"@A"})")
                            << QByteArray(R"({"info":"snorvolerror1","res":false})") << QList<QByteArray>{};
    QTest::newRow("VOL 0") << QByteArray(R"({"cmd":"VOL","vol":0,"sn":"@A"})")
                           << QByteArray(R"({"info":"snorvolerror1","res":false})") << QList<QByteArray>{};
    QTest::newRow("VOL_V 5") << QByteArray(R"({"cmd":"VOL_V","vol":5,"sn":"@A"})")
                             << QByteArray(R"({"info":"success","res":true})")
                             << QList<QByteArray>{QByteArray("V\x05")};
    QTest::newRow("VOL_V offline") << QByteArray(R"({"cmd":"VOL_V","vol":5,"sn":"@U"})")
                                   << QByteArray(R"({"info":"unline","res":false})") << QList<QByteArray>{};
    QTest::newRow("VOL_V 64") << QByteArray(R"({"cmd":"VOL_V","vol":64,"sn":"@A"})")
                              << QByteArray(R"({"info":"out_of_range","res":false})") << QList<QByteArray>{};
    QTest::newRow("VOL_S example")
        << QByteArray(R"({"mode":1009,"vols":5,"vol":5,"snlist":["@A","B"]})")
        << QByteArray(R"({"info":[{"res":1,"snke":"@A"},{"res":0,"snke":"B"}],"res":true})")
        << QList<QByteArray>{QByteArray("V\x05")};
    QTest::newRow("VOL_S without vol")
        << QByteArray(R"({"mode":1009,"vols":5,"snlist":["@A"]})")
        << QByteArray(R"({"info":[{"res":0,"snke":"@A"}],"res":true})") << QList<QByteArray>{};
    QTest::newRow("MIC_DE 2 3") << QByteArray(R"({"cmd":"MIC_DE","mic_d":2,"mic_e":3,"sn":"@A"})")
                                << QByteArray(R"({"info":"success","res":true})")
                                << QList<QByteArray>{QByteArray("M\x02\x03")};
    QTest::newRow("MIC_DE 8") << QByteArray(R"({"cmd":"MIC_DE","mic_d":8,"mic_e":3,"sn":"@A"})")
                              << QByteArray(R"({"info":"out_of_range","res":false})") << QList<QByteArray>{};
    QTest::newRow("DEBUG 1") << QByteArray(R"({"cmd":"DEBUG","dev_ks":1,"sn":"@A"})")
                             << QByteArray(R"({"info":"success","res":true})") << QList<QByteArray>{"IK"};
    QTest::newRow("DEBUG 0") << QByteArray(R"({"cmd":"DEBUG","dev_ks":0,"sn":"@A"})")
                             << QByteArray(R"({"info":"out_of_range2","res":false})") << QList<QByteArray>{};
    QTest::newRow("DEBUG text ks") << QByteArray(R"({"cmd":"DEBUG","dev_ks":"1","sn":"@A"})")
                                   << QByteArray(R"({"info":"out_of_range2","res":false})")
                                   << QList<QByteArray>{};
    QTest::newRow("GPIO 1") << QByteArray(R"({"cmd":"GPIO","dev_ks":1,"sn":"@A"})")
                            << QByteArray(R"({"info":"success90708","res":true})")
                            << QList<QByteArray>{"G00"};
    QTest::newRow("GPIO offline") << QByteArray(R"({"cmd":"GPIO","dev_ks":1,"sn":"@U"})") << QByteArray("{}")
                                  << QList<QByteArray>{};
    QTest::newRow("NEWIP") << QByteArray(R"({"cmd":"NEWIP","ip":"10.0.0.9","port":6001,"snlist":["@A"]})")
                           << QByteArray(R"({"info":"success","res":true})")
                           << QList<QByteArray>{QByteArray("Y\x0a\x00\x00\x09\x17\x71", 7)};
    QTest::newRow("PLAYTTS") << QByteArray(R"({"cmd":"PLAYTTS","ttstring":"aGk=","snlist":["@A"]})")
                             << QByteArray(R"({"res":true})") << QList<QByteArray>{"Xhi"};
    QTest::newRow("PLAYOFF raw")
        << QByteArray(R"({"cmd":"PLAYOFF","filelist":["a.mp3","b.mp3"],"snlist":["@A","x"]})")
        << QByteArray("WELL") << QList<QByteArray>{"A1YS5tcDM=|Yi5tcDM="};
    QTest::newRow("GPIO_132 bytes")
        << QByteArray(R"({"cmd":"GPIO_132","filelist":["f.mp3"],"snlist":["@A"]})") << QByteArray("WELL")
        << QList<QByteArray>{"A1" + QByteArray("f.mp3 && gpio132_on   && .mp3").toBase64()};
    QTest::newRow("GPIOS_133 bytes") << QByteArray(R"({"mode":18004,"filelist":["f.mp3"],"snlist":["@A"]})")
                                     << QByteArray("WELL")
                                     << QList<QByteArray>{
                                            "A1" + QByteArray("f.mp3 && gpio133_off   && .mp3").toBase64()};
    QTest::newRow("PLAYAS two files")
        << QByteArray(R"({"cmd":"PLAYAS","filelist":["a.mp3","b.mp3"],"snlist":["@A"]})")
        << QByteArray(R"({"info":"ufile_error","res":false})") << QList<QByteArray>{};
    QTest::newRow("PLAYAS a.wav") << QByteArray(R"({"cmd":"PLAYAS","filelist":["a.wav"],"snlist":["@A"]})")
                                  << QByteArray("WELL") << QList<QByteArray>{"AS"};
    QTest::newRow("PLAYAS offline refuses")
        << QByteArray(R"({"cmd":"PLAYAS","filelist":["a.mp3"],"snlist":["@U","@A"]})") << QByteArray("DISS")
        << QList<QByteArray>{};
    QTest::newRow("PLAYOFF_START") << QByteArray(
                                          R"({"cmd":"PLAYOFF_START","filelist":["u.mp3"],"snlist":["@A"]})")
                                   << QByteArray("{}") << QList<QByteArray>{"A4dS5tcDM="};
    QTest::newRow("FORCESTOP unknown too")
        << QByteArray(R"({"cmd":"FORCESTOP","snlist":["@A","nobody"]})")
        << QByteArray(R"({"info":"out_of_range","res":false})") << QList<QByteArray>{"A5"};
    QTest::newRow("FORCESTOP7") << QByteArray(R"({"cmd":"FORCESTOP7","snlist":["@A"]})") << QByteArray("WELL")
                                << QList<QByteArray>{"A7"};
    QTest::newRow("MDIFYCENTER") << QByteArray(
                                        R"({"cmd":"MDIFYCENTER","originurl":"cdn.example","snlist":["@A"]})")
                                 << QByteArray("{}") << QList<QByteArray>{"A0cdn.example"};
    QTest::newRow("ADD_TASK_G without weeks")
        << QByteArray(R"({"cmd":"ADD_TASK_G","taskid":1,"tasktime":2,"filelist":[],"snlist":["@A"]})")
        << QByteArray(R"({"OBJS":{"cmd":"ADD_TASK_G","filelist":[],"snlist":["@A"],"taskid":1,"tasktime":2},)"
                      R"("info":8,"res":false})")
        << QList<QByteArray>{};
    QTest::newRow("fetch by code")
        << QByteArray(R"({"mode":9527,"url":"http://h/f","md5":"m5","Path":"/p","snlist":["@A"]})")
        << QByteArray("{}") << QList<QByteArray>{"A#m5`http://h/f`/p"};
}

void TstE2eCommands::deviceCommands()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, reply);
    QFETCH(QList<QByteArray>, atA);
    const QString u = m_offlineSn;
    request = withSerials(request, m_a->sn(), m_b->sn(), u);
    reply = withSerials(reply, m_a->sn(), m_b->sn(), u);

    const int beforeA = m_a->commands().size();
    const int beforeB = m_b->commands().size();
    const QByteArray got = ps2(request);
    QCOMPARE(cmd::replyBody(got), reply);
    if (reply != "WELL" && reply != "DISS")
        QCOMPARE(got, cmd::frame(reply));
    if (!atA.isEmpty())
        QTRY_COMPARE(m_a->commands().size(), beforeA + atA.size());
    QTest::qWait(100);
    QCOMPARE(newCommands(*m_a, beforeA), atA);
    QCOMPARE(m_b->commands().size(), beforeB);
}

// Rows 9, 10, 11 and 48 reach every online device (key order) and skip the offline one.
void TstE2eCommands::broadcastRows()
{
    struct Case {
        QByteArray request;
        QByteArray reply;
        QByteArray command;
    };
    const Case cases[] = {
        {R"({"cmd":"DEBUGALL","dev_ks":2})", R"({"info":"success90008","res":true})", "IS"},
        {R"({"cmd":"GPIOALL","dev_ks":1})", R"({"info":"success90718","res":true})", "G00"},
        {R"({"cmd":"GPIOALL","dev_ks":0})", R"({"info":"out_of_range90008","res":false})", ""},
        {R"({"cmd":"FUCKALL","cmdline":"echo hi"})", R"({"info":"success90008","res":true})",
         "A1" + QByteArray("echo hi").toBase64()},
        {R"({"mode":3527,"url":"u","paths":"p","md5":"m"})", R"({"info":"success9000800","res":true})",
         "A#m`u`p"},
    };
    for (const Case &c : cases) {
        const int beforeA = m_a->commands().size();
        const int beforeB = m_b->commands().size();
        QCOMPARE(cmd::replyBody(ps2(c.request)), c.reply);
        if (c.command.isEmpty()) {
            QTest::qWait(100);
            QCOMPARE(m_a->commands().size(), beforeA);
            continue;
        }
        QTRY_COMPARE(m_a->commands().size(), beforeA + 1);
        QTRY_COMPARE(m_b->commands().size(), beforeB + 1);
        QCOMPARE(m_a->commands().last(), c.command);
        QCOMPARE(m_b->commands().last(), c.command);
    }
}

void TstE2eCommands::groupFormSnlistWins()
{
    const int beforeA = m_a->commands().size();
    const int beforeB = m_b->commands().size();
    // No Redis: a group names nobody.
    QCOMPARE(ps2(R"({"mode":9005,"group":"G1"})"), QByteArray("2\n{}"));
    QCOMPARE(ps2(R"({"mode":9005,"group":"G1","snlist":[")" + m_a->sn().toLatin1() + "\"]}"),
             QByteArray("2\n{}"));
    QTRY_COMPARE(m_a->commands().size(), beforeA + 1);
    QCOMPARE(m_a->commands().last(), QByteArray("A5"));
    QCOMPARE(ps2(R"({"mode":9005,"group":7,"snlist":"x"})"),
             QByteArray("35\n{\"info\":\"Data_error_7\",\"res\":false}"));
    QTest::qWait(100);
    QCOMPARE(m_b->commands().size(), beforeB);
}

void TstE2eCommands::useingDisableTwice()
{
    const QString path = m_srv->filePath(QStringLiteral("unuse.conf"));
    const QByteArray sn = m_a->sn().toLatin1();
    const QByteArray disable = R"({"cmd":"useing_disable","snlist":[")" + sn + "\"]}";
    auto statusOfA = [this] {
        const QJsonObject obj = QJsonDocument::fromJson(cmd::replyBody(ps2(R"({"cmd":"LIST"})"))).object();
        return obj.value("list").toArray().at(0).toObject().value("status").toInt();
    };

    QCOMPARE(ps2(disable), QByteArray("2\n{}"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray written = f.readAll();
    f.close();
    QCOMPARE(QJsonDocument::fromJson(written).array(), QJsonArray({m_a->sn()}));
    QVERIFY(written.contains('\n')); // indented form
    QCOMPARE(statusOfA(), -2);
    // Out of use: commands reach nothing.
    const int before = m_a->commands().size();
    QCOMPARE(cmd::replyBody(ps2(R"({"cmd":"VOL_V","vol":5,"sn":")" + sn + "\"}")),
             QByteArray(R"({"info":"unline","res":false})"));

    // The second time nothing is added: the file (replaced by a marker here) is not written.
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("marker");
    f.close();
    QCOMPARE(ps2(disable), QByteArray("2\n{}"));
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("marker"));
    f.close();

    QCOMPARE(ps2(R"({"cmd":"useing_enable","snlist":[")" + sn + "\"]}"), QByteArray("2\n{}"));
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(QJsonDocument::fromJson(f.readAll()).array(), QJsonArray());
    f.close();
    QCOMPARE(statusOfA(), 1);
    QCOMPARE(m_a->commands().size(), before);
}

void TstE2eCommands::framedPort_data()
{
    QTest::addColumn<QList<QByteArray>>("segments");
    QTest::addColumn<bool>("answered");
    QTest::newRow("one segment") << QList<QByteArray>{"13\n{\"mode\":1001}"} << true;
    QTest::newRow("split after two body bytes") << QList<QByteArray>{"13\n{\"", "mode\":1001}"} << true;
    QTest::newRow("split after newline") << QList<QByteArray>{"13\n", "{\"mode\":1001}"} << false;
    QTest::newRow("zero length") << QList<QByteArray>{"0\n{}"} << false;
    QTest::newRow("no header") << QList<QByteArray>{"{\"mode\":1001}"} << false;
}

void TstE2eCommands::framedPort()
{
    QFETCH(QList<QByteArray>, segments);
    QFETCH(bool, answered);
    const Exchange ex =
        exchange(static_cast<quint16>(m_srv->port(QStringLiteral("PS2"))), segments, answered ? 5000 : 600);
    if (!answered) {
        QVERIFY(ex.received.isEmpty());
        QVERIFY(!ex.closedByServer); // silent, and left open until the client goes
        return;
    }
    QVERIFY(ex.closedByServer);
    QCOMPARE(ex.received, ps2("{\"cmd\":\"LIST\"}"));
    QVERIFY(cmd::replyBody(ex.received).startsWith("{\"list\":["));
}

// Clients that stop half-way or lie about the length get nothing and cost nothing.
void TstE2eCommands::framedPortSilentCasesKeepServing()
{
    const quint16 port = static_cast<quint16>(m_srv->port(QStringLiteral("PS2")));
    QCOMPARE(exchange(port, {"500\n{\"mode\":1001}"}, 300).received, QByteArray());
    QCOMPARE(exchange(port, {"13\n"}, 300).received, QByteArray());
    QCOMPARE(exchange(port, {"1"}, 300).received, QByteArray());
    QCOMPARE(exchange(port, {"99999999999999999999999\n{}"}, 300).received, QByteArray());
    // Bytes beyond the announced length travel with the request (and spoil it here).
    QCOMPARE(exchange(port, {"2\n{}x"}).received, QByteArray("22\n{\"info\":5,\"res\":false}"));
    QVERIFY(m_srv->isRunning());
    QVERIFY(cmd::replyBody(ps2("{\"mode\":1001}")).startsWith("{\"list\":["));
}

void TstE2eCommands::unframedPort_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("reply");
    QTest::newRow("listing") << QByteArray("{\"mode\":1001}") << QByteArray();
    QTest::newRow("raw WELL") << QByteArray(R"({"cmd":"PLAYOFF","snlist":[],"filelist":[]})")
                              << QByteArray("WELL\r\n");
    QTest::newRow("not json") << QByteArray("hello") << QByteArray("22\n{\"info\":5,\"res\":false}\r\n");
}

void TstE2eCommands::unframedPort()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, reply);
    if (reply.isEmpty())
        reply = ps2(request) + "\r\n";
    const Exchange ex = exchange(static_cast<quint16>(m_srv->port(QStringLiteral("PS1"))), {request});
    QVERIFY(ex.closedByServer);
    QCOMPARE(ex.received, reply);

    // 1 MB of garbage: the first read is answered (code 5) or the connection is reset while the
    // rest is still arriving; either way the server keeps serving.
    const Exchange junk =
        exchange(static_cast<quint16>(m_srv->port(QStringLiteral("PS1"))), {QByteArray(1 << 20, '\x07')});
    QVERIFY(junk.closedByServer);
    QVERIFY(junk.received.isEmpty() || junk.received == "22\n{\"info\":5,\"res\":false}\r\n");
    QVERIFY(cmd::replyBody(ps2("{\"mode\":1001}")).startsWith("{\"list\":["));
}

void TstE2eCommands::inputEvents()
{
    const quint16 port = static_cast<quint16>(m_srv->port(QStringLiteral("BjPort")));
    QTcpSocket follower;
    QTcpSocket other;
    QByteArray got;
    QByteArray gotOther;
    connect(&follower, &QTcpSocket::readyRead, this, [&] { got += follower.readAll(); });
    connect(&other, &QTcpSocket::readyRead, this, [&] { gotOther += other.readAll(); });
    const QByteArray sub = R"({"skn":"t1","snlist":[")" + m_a->sn().toLatin1() + "\"]}";
    follower.connectToHost(QStringLiteral("127.0.0.1"), port);
    follower.write(sub);
    other.connectToHost(QStringLiteral("127.0.0.1"), port);
    other.write(R"({"skn":"t2","snlist":[")" + m_b->sn().toLatin1() + "\"]}");
    QTRY_COMPARE(got, QByteArray(R"({"obj":)") + sub + R"(,"res":true})");
    QTRY_VERIFY(!gotOther.isEmpty());
    got.clear();
    gotOther.clear();

    m_a->sendControl(QByteArray("K\x02\x31", 3));
    QTRY_COMPARE(got, QByteArray(R"({"Chanel":2,"Status":49,"seed":")") + m_a->sn().toLatin1() + "\"}");
    QTest::qWait(100);
    QVERIFY(gotOther.isEmpty());

    got.clear();
    follower.write("anything");
    QTRY_COMPARE(got, QByteArray("FUCK"));
    QCOMPARE(follower.state(), QAbstractSocket::ConnectedState);

    // After the follower leaves, events for its device go nowhere and break nothing.
    follower.disconnectFromHost();
    QTest::qWait(100);
    m_a->sendControl(QByteArray("K\x02\x30", 3));
    QTest::qWait(100);
    QVERIFY(m_srv->isRunning());
}

void TstE2eCommands::inputEventRefusals_data()
{
    QTest::addColumn<QByteArray>("subscription");
    QTest::addColumn<QByteArray>("reply");
    QTest::newRow("no snlist") << QByteArray(R"({"skn":"t3"})") << QByteArray(R"({"info":3,"res":false})");
    QTest::newRow("not json") << QByteArray("subscribe me") << QByteArray(R"({"info":4,"res":false})");
}

void TstE2eCommands::inputEventRefusals()
{
    QFETCH(QByteArray, subscription);
    QFETCH(QByteArray, reply);
    QTcpSocket sock;
    QByteArray got;
    connect(&sock, &QTcpSocket::readyRead, this, [&] { got += sock.readAll(); });
    sock.connectToHost(QStringLiteral("127.0.0.1"),
                       static_cast<quint16>(m_srv->port(QStringLiteral("BjPort"))));
    sock.write(subscription);
    QTRY_COMPARE(got, reply);
    m_a->sendControl(QByteArray("K\x01\x31", 3));
    QTest::qWait(150);
    QCOMPARE(got, reply); // no events
    // The refusal does not end the connection: it stays open and answers like any other.
    QCOMPARE(sock.state(), QAbstractSocket::ConnectedState);
    sock.write("again");
    QTRY_COMPARE(got, reply + "FUCK");
    QCOMPARE(sock.state(), QAbstractSocket::ConnectedState);
}

void TstE2eCommands::speakerctlTool()
{
    QProcess tool;
    tool.start(QStringLiteral(SPEAKERCTL_PATH),
               {QStringLiteral("--port"), QString::number(m_srv->port(QStringLiteral("PS2"))),
                QStringLiteral("{\"cmd\":\"LIST\"}")});
    QVERIFY(tool.waitForStarted(5000));
    QTRY_COMPARE_WITH_TIMEOUT(tool.state(), QProcess::NotRunning, 10000);
    QCOMPARE(tool.exitCode(), 0);
    const QByteArray out = tool.readAllStandardOutput().trimmed();
    QCOMPARE(out, cmd::replyBody(ps2("{\"cmd\":\"LIST\"}")));

    tool.start(QStringLiteral(SPEAKERCTL_PATH),
               {QStringLiteral("--port"), QStringLiteral("1"), QStringLiteral("{\"cmd\":\"LIST\"}")});
    QVERIFY(tool.waitForFinished(10000));
    QVERIFY(tool.exitCode() != 0);
}

void TstE2eCommands::portThatCannotBind_data()
{
    QTest::addColumn<QString>("portKey");
    QTest::addColumn<QString>("tag");
    QTest::addColumn<bool>("fatal");
    QTest::newRow("PS1") << QStringLiteral("PS1") << QStringLiteral("exit er3") << true;
    QTest::newRow("PS2") << QStringLiteral("PS2") << QStringLiteral("exit er6") << true;
    QTest::newRow("BjPort") << QStringLiteral("BjPort") << QStringLiteral("fcr_init: false") << false;
}

// A command port that cannot bind ends the server with a failure status; the input event port
// is optional and only logged.
void TstE2eCommands::portThatCannotBind()
{
    QFETCH(QString, portKey);
    QFETCH(QString, tag);
    QFETCH(bool, fatal);
    TestServer srv;
    srv.set(QStringLiteral("isonly_media"), true);
    srv.writeConfig();
    QTcpServer squatter;
    QVERIFY(squatter.listen(QHostAddress::AnyIPv4, static_cast<quint16>(srv.port(portKey))));
    QVERIFY(srv.start());
    QVERIFY2(srv.waitForOutput(tag), qPrintable(srv.output()));
    if (fatal) {
        QVERIFY(srv.process().waitForFinished(10000));
        QCOMPARE(srv.process().exitStatus(), QProcess::NormalExit);
        QVERIFY(srv.process().exitCode() != 0);
        return;
    }
    QVERIFY(srv.waitForOutput(QStringLiteral("speakerd: ready")));
    const Exchange ex =
        exchange(static_cast<quint16>(srv.port(QStringLiteral("PS2"))), {"13\n{\"mode\":1001}"});
    QCOMPARE(ex.received, QByteArray("22\n{\"list\":[],\"res\":true}"));
}

QTEST_GUILESS_MAIN(TstE2eCommands)
