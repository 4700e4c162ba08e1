// Two real servers on loopback: the lower one joins the upper one as a virtual device through
// the forwarded-node commands, and mirrors commands and live audio onto its own devices.

#include "tests/e2e/tst_upstream.h"

#include "command/commandcodec.h"
#include "tests/common/testserver.h"
#include "tools/devsim/simdevice.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

namespace {

const QString kFseed = QStringLiteral("f00dfeed000000000000000000000001");

void configure(TestServer &srv)
{
    srv.set(QStringLiteral("isonly_media"), true);
    srv.announceMediaOnLoopback();
    srv.set(QStringLiteral("upstreamcdn"), QStringLiteral("http://cdn.up/"));
    srv.set(QStringLiteral("localcdn"), QStringLiteral("http://cdn.lo:8080/"));
}

// One framed request on the PS2 port; the framed reply (empty when none came).
QByteArray ps2(const TestServer &srv, const QByteArray &json)
{
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(srv.port(QStringLiteral("PS2"))));
    if (!s.waitForConnected(3000))
        return {};
    s.write(cmd::frame(json));
    QByteArray got;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 3000) {
        if (s.waitForReadyRead(100))
            got += s.readAll();
        const int nl = got.indexOf('\n');
        if (nl > 0 && got.size() - nl - 1 >= got.left(nl).toInt())
            break;
        if (!got.isEmpty() && nl < 0 && got.size() >= 4)
            break; // raw "WELL"/"DISS"
    }
    return got;
}

// Online flag of sn in the server's LIST (false when unknown).
bool listedOnline(const TestServer &srv, const QString &sn)
{
    const QByteArray reply = ps2(srv, R"({"cmd":"LIST"})");
    const QJsonArray list =
        QJsonDocument::fromJson(reply.mid(reply.indexOf('\n') + 1)).object().value("list").toArray();
    for (const QJsonValue &v : list) {
        const QJsonObject o = v.toObject();
        if (o.value("sn").toString() == sn)
            return o.value("status").toInt() > 0;
    }
    return false;
}

QJsonArray linkFile(const TestServer &srv)
{
    QFile f(srv.filePath(QStringLiteral("snupdatareload.json")));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(f.readAll()).array();
}

bool received(const SimDevice &d, const QByteArray &command)
{
    return d.commands().contains(command);
}

} // namespace

void TstE2eUpstream::lowerServerMirrorsUpperServer()
{
    TestServer upper;
    configure(upper);
    upper.writeConfig();
    QVERIFY(upper.start());
    QVERIFY2(upper.waitForOutput(QStringLiteral("speakerd: ready")), qPrintable(upper.output()));

    TestServer lower;
    configure(lower);
    lower.writeConfig();
    QVERIFY(lower.start());
    QVERIFY2(lower.waitForOutput(QStringLiteral("speakerd: ready")), qPrintable(lower.output()));

    SimDeviceOptions o;
    o.port = static_cast<quint16>(lower.port(QStringLiteral("DPort")));
    o.serial = SimDevice::serialFor("0e2e", 1);
    SimDevice a(o);
    o.serial = SimDevice::serialFor("0e2e", 2);
    SimDevice b(o);
    a.start();
    b.start();
    QTRY_VERIFY(a.online() && b.online());

    // ADD_FDEV: the lower server registers on the upper one as Fseed.
    const QByteArray add =
        QStringLiteral(
            R"({"cmd":"ADD_FDEV","seed":"%1","snlist":["%2","%3"],"level":5,"Fip":"127.0.0.1","Fport":%4})")
            .arg(kFseed, a.sn(), b.sn())
            .arg(upper.port(QStringLiteral("DPort")))
            .toLatin1();
    QCOMPARE(ps2(lower, add), QByteArray("2\n{}"));
    QTRY_VERIFY_WITH_TIMEOUT(listedOnline(upper, kFseed), 10000);
    QJsonArray file = linkFile(lower);
    QCOMPARE(file.size(), 1);
    QJsonObject link = file.at(0).toObject();
    QCOMPARE(link.value("Fseed").toString(), kFseed);
    QCOMPARE(link.value("Fip").toString(), QStringLiteral("127.0.0.1"));
    QCOMPARE(link.value("Fport3333").toInt(), upper.port(QStringLiteral("DPort")));
    QCOMPARE(link.value("level").toInt(), 5);
    QCOMPARE(link.value("skyport2").toInt(), lower.port(QStringLiteral("DataPort")));
    QCOMPARE(link.value("localseedlist").toArray(), QJsonArray({a.sn(), b.sn()}));

    // VOL_V and PLAYOFF to Fseed on the upper server reach both local devices; the play list
    // comes with the local CDN prefix.
    QVERIFY(ps2(upper, QStringLiteral(R"({"cmd":"VOL_V","sn":"%1","vol":20})").arg(kFseed).toLatin1())
                .contains("success"));
    QTRY_VERIFY(received(a, QByteArray("V\x14")) && received(b, QByteArray("V\x14")));
    QCOMPARE(
        ps2(upper, QStringLiteral(R"({"cmd":"PLAYOFF","snlist":["%1"],"filelist":["http://cdn.up/a.mp3"]})")
                       .arg(kFseed)
                       .toLatin1()),
        QByteArray("WELL"));
    const QByteArray a1 = "A1" + QByteArray("http://cdn.lo:8080/a.mp3").toBase64();
    QTRY_VERIFY(received(a, a1) && received(b, a1));

    // A live source on the upper server addressed to Fseed plays on the local devices.
    {
        QTcpSocket src;
        src.connectToHost(QHostAddress::LocalHost,
                          static_cast<quint16>(upper.port(QStringLiteral("DataPort"))));
        QVERIFY(src.waitForConnected(3000));
        const QJsonObject hello{{"cmd", "PLAYLIST"}, {"Umask", "e2e"}, {"ulevel", 5},
                                {"plevel", 5},       {"Umagic", 0},    {"snlist", QJsonArray{kFseed}}};
        src.write(cmd::frame(QJsonDocument(hello).toJson(QJsonDocument::Compact)));
        QTRY_VERIFY(src.bytesAvailable() >= 4);
        QCOMPARE(src.read(4), QByteArray("WELL"));
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 15000 && (a.chunks() == 0 || b.chunks() == 0)) {
            src.write(QByteArray(2048, '\x55'));
            QTest::qWait(40);
        }
        QVERIFY2(a.chunks() > 0 && b.chunks() > 0, qPrintable(lower.output().right(3000)));
    }

    // The upper server goes away and comes back: the link is back within the 30 s retry.
    upper.stop();
    QTest::qWait(500);
    QVERIFY(upper.start());
    QVERIFY2(upper.waitForOutput(QStringLiteral("speakerd: ready")), qPrintable(upper.output()));
    QTRY_VERIFY_WITH_TIMEOUT(listedOnline(upper, kFseed), 35000);
    QCOMPARE(linkFile(lower).size(), 1);

    // EDT_FDEV narrows the local list, DEL_FDEV removes the link; the file follows.
    QCOMPARE(ps2(lower, QStringLiteral(R"({"cmd":"EDT_FDEV","seed":"%1","snlist":["%2"]})")
                            .arg(kFseed, a.sn())
                            .toLatin1()),
             QByteArray("2\n{}"));
    file = linkFile(lower);
    QCOMPARE(file.size(), 1);
    QCOMPARE(file.at(0).toObject().value("localseedlist").toArray(), QJsonArray({a.sn()}));
    const int beforeB = b.commands().size();
    ps2(upper, QStringLiteral(R"({"cmd":"VOL_V","sn":"%1","vol":9})").arg(kFseed).toLatin1());
    QTRY_VERIFY(received(a, QByteArray("V\x09")));
    QCOMPARE(b.commands().size(), beforeB);

    QCOMPARE(ps2(lower, QStringLiteral(R"({"cmd":"DEL_FDEV","seed":"%1"})").arg(kFseed).toLatin1()),
             QByteArray("2\n{}"));
    QCOMPARE(linkFile(lower).size(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!listedOnline(upper, kFseed), 15000);
}

QTEST_GUILESS_MAIN(TstE2eUpstream)
