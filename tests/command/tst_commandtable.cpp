// The command table in process: a real device server whose registry holds sessions without a
// control connection (registered, offline), so every reply is decided by the table itself.
// Device traffic is covered end to end in tests/e2e/tst_commands.cpp.

#include "tests/command/tst_commandtable.h"
#include "command/commandcodec.h"
#include "command/commandtable.h"
#include "device/saobj.h"
#include "device/severinit.h"
#include "device/statuspublisher.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkDatagram>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>

#include <climits>

namespace {

// Two 32-character serial numbers registered by init(). kA is session 0 and kB is session 1, and
// the listings expect them in that order.
const QString kA = QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
const QString kB = QStringLiteral("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");

// Groups as the status publisher would resolve them.
class FixedGroups : public StatusPublisher {
public:
    // Maps a group name to the serials backsnlist returns for it. A name that is absent yields an
    // empty list through QMap::value.
    QMap<QString, QStringList> groups;
    // Holds every name backsnlist was asked for, in call order. groupResolution uses it to prove
    // whether a request resolved its group at all.
    QStringList asked;

    // The push and set overrides do nothing, because the replies checked here depend only on what
    // backsnlist returns.
    void online_newdevices(const QString &, int, int, int, int, const QString &, const QString &) override {}
    void online_newdevices(const QString &, int, int, int, int, const QString &, const QString &,
                           const QString &) override
    {
    }
    void Set_sn_key_value(const QString &, const QString &, const QVariant &) override {}
    void Warmingup_push(const QString &, const QString &) override {}
    void Warmingdown_push(const QString &, const QString &) override {}
    QStringList backsnlist(const QString &zname) override
    {
        asked.append(zname);
        return groups.value(zname);
    }
};

// Records each call instead of acting on it, so forwardedNodes can check exactly what the table
// handed over and in what order.
class RecordingNodeLink : public ForwardedNodeLink {
public:
    // One entry per addNode call; the empty-snlist case relies on no entry being added.
    QList<ForwardedNode> added;
    QList<QPair<QString, QStringList>> localLists;
    QStringList removed;
    void addNode(const ForwardedNode &node) override { added.append(node); }
    void setLocalList(const QString &seed, const QStringList &list) override
    {
        localLists.append({seed, list});
    }
    void removeNode(const QString &seed) override { removed.append(seed); }
};

// All three ports are zeroed, as in the port tests. keyedListing relies on this ASKEY giving a
// non-empty serverKey(), whereas a two-character key gives an empty one.
DeviceServerConfig freePorts()
{
    DeviceServerConfig c;
    c.Netcross_Port0 = 0;
    c.DataPort = 0;
    c.DataPortBack2 = 0;
    c.ASKEY = QStringLiteral("5c0e7a19d2b84f63a1e9c47d08b2f365");
    return c;
}

} // namespace

// Runs before each test function, so every function gets a fresh server, table and pair of
// registered sessions that have no control connection.
void TstCommandTable::init()
{
    m_server = new Severinit(freePorts());
    // m_dir is a member and outlives single test functions, so a file left by an earlier
    // inUseListFile run is removed. The in-use list then starts empty on disk.
    m_server->setUnuseFile(m_dir.filePath(QStringLiteral("unuse.conf")));
    QFile::remove(m_server->unuseFile());
    m_table = new CommandTable(m_server);
    // Monitor port 0 sends no copies; only monitoringCopy points the table at a real socket.
    m_table->setMonitorPort(0);
    m_server->setCommandExecutor(m_table);
    for (const QString &sn : {kA, kB}) {
        // The sessions are owned by m_sessions rather than by the server. Later tests may append
        // more sessions, and cleanup deletes them all.
        auto *s = new SAobj(20, 3000, 10, sn, QString(), nullptr, 1, 0, 0, 0);
        m_sessions.append(s);
        m_server->addSession(s);
    }
}

// The table was built on the server pointer, so it goes first. Sessions are deleted only after the
// server that registered them is gone.
void TstCommandTable::cleanup()
{
    delete m_table;
    delete m_server;
    qDeleteAll(m_sessions);
    m_sessions.clear();
}

// Request -> reply body (framed replies compared after their length line).
void TstCommandTable::replies_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("reply");
    // Latin-1 bytes of kA, spliced into request bodies below.
    const QByteArray a = kA.toLatin1();

    // protocol errors
    QTest::newRow("not json") << QByteArray("{\"mode\":") << QByteArray(R"({"info":5,"res":false})");
    // Empty and unparsable input both answer info 5. Valid JSON that is not a usable request
    // object, such as an array or {}, answers info 6.
    QTest::newRow("empty request") << QByteArray() << QByteArray(R"({"info":5,"res":false})");
    QTest::newRow("array") << QByteArray("[1,2]") << QByteArray(R"({"info":6,"res":false})");
    QTest::newRow("empty object") << QByteArray("{}") << QByteArray(R"({"info":6,"res":false})");
    // An unmatched request is echoed under OBJS with info 8. The echo is re-serialised with sorted
    // keys, so 1e300 comes back as 1e+300.
    QTest::newRow("unknown name") << QByteArray(R"({"cmd":"NOPE"})")
                                  << QByteArray(R"({"OBJS":{"cmd":"NOPE"},"info":8,"res":false})");
    // mode must be a JSON number; the text "1001" is not matched to the listing row that the
    // number 1001 reaches.
    QTest::newRow("mode as text") << QByteArray(R"({"mode":"1001"})")
                                  << QByteArray(R"({"OBJS":{"mode":"1001"},"info":8,"res":false})");
    QTest::newRow("huge mode") << QByteArray(R"({"mode":1e300})")
                               << QByteArray(R"({"OBJS":{"mode":1e+300},"info":8,"res":false})");
    // Every named field except one is present, yet the request still gets info 8. No row is chosen
    // unless all of its fields are present.
    QTest::newRow("missing field skips the row")
        << QByteArray(R"({"cmd":"ADD_TASK_G","group":"G","taskid":1,"tasktime":2,"filelist":[]})")
        << QByteArray(R"({"OBJS":{"cmd":"ADD_TASK_G","filelist":[],"group":"G","taskid":1,"tasktime":2},)"
                      R"("info":8,"res":false})");

    // names, codes and the presence rule
    QTest::newRow("mode 0 and LIST") << QByteArray(R"({"mode":0,"cmd":"LIST"})")
                                     << QByteArray(); // filled below: listing
    // Levels 24 and 0 and a text level all give the same snorvolerror1, before presence is
    // considered.
    QTest::newRow("VOL 24") << QByteArray(R"({"cmd":"VOL","vol":24,"sn":")" + a + "\"}")
                            << QByteArray(R"({"info":"snorvolerror1","res":false})");
    QTest::newRow("VOL 0") << QByteArray(R"({"cmd":"VOL","vol":0,"sn":")" + a + "\"}")
                           << QByteArray(R"({"info":"snorvolerror1","res":false})");
    QTest::newRow("VOL text level") << QByteArray(R"({"cmd":"VOL","vol":"5","sn":")" + a + "\"}")
                                    << QByteArray(R"({"info":"snorvolerror1","res":false})");
    // With an in-range level, code 1002 answers success even though the session has no connection.
    QTest::newRow("VOL offline device") << QByteArray(R"({"mode":1002,"vol":1,"sn":")" + a + "\"}")
                                        << QByteArray(R"({"info":"success","res":true})");
    // VOL_V checks range before presence. Level 5 on the offline kA gives unline, while 64 on the
    // same device gives out_of_range.
    QTest::newRow("VOL_V offline") << QByteArray(R"({"cmd":"VOL_V","vol":5,"sn":")" + a + "\"}")
                                   << QByteArray(R"({"info":"unline","res":false})");
    QTest::newRow("VOL_V 64") << QByteArray(R"({"cmd":"VOL_V","vol":64,"sn":")" + a + "\"}")
                              << QByteArray(R"({"info":"out_of_range","res":false})");
    // Each target gets its own res. Without vol, kA gets 0. With vol 5, kA gets -1 and the
    // unregistered "B" gets 0.
    QTest::newRow("VOL_S without vol")
        << QByteArray(R"({"mode":1009,"vols":5,"snlist":[")" + a + "\"]}")
        << QByteArray(R"({"info":[{"res":0,"snke":")" + a + R"("}],"res":true})");
    QTest::newRow("VOL_S offline and unknown")
        << QByteArray(R"({"mode":1009,"vols":5,"vol":5,"snlist":[")" + a + R"(","B"]})")
        << QByteArray(R"({"info":[{"res":-1,"snke":")" + a + R"("},{"res":0,"snke":"B"}],"res":true})");
    // Results keep input order. The non-string 7 becomes "", spaces are dropped from "a b\"c", and
    // an empty serial stays empty.
    QTest::newRow("VOL_S odd targets")
        << QByteArray(R"({"mode":1009,"vols":5,"vol":5,"snlist":[7,"a b\"c",""]})")
        << QByteArray(R"({"info":[{"res":0,"snke":""},{"res":0,"snke":"ab\"c"},)"
                      R"({"res":0,"snke":""}],"res":true})");
    QTest::newRow("VOL_S empty snlist") << QByteArray(R"({"mode":1009,"vols":5,"vol":5,"snlist":[]})")
                                        << QByteArray(R"({"info":[],"res":true})");
    // A non-array snlist yields a bare {} rather than an empty result list.
    QTest::newRow("VOL_S snlist not array")
        << QByteArray(R"({"mode":1009,"vols":5,"snlist":"x"})") << QByteArray("{}");
    QTest::newRow("MIC_DE 8") << QByteArray(R"({"cmd":"MIC_DE","mic_d":8,"mic_e":1,"sn":")" + a + "\"}")
                              << QByteArray(R"({"info":"out_of_range","res":false})");
    QTest::newRow("DEBUG 0") << QByteArray(R"({"cmd":"DEBUG","dev_ks":0,"sn":")" + a + "\"}")
                             << QByteArray(R"({"info":"out_of_range2","res":false})");
    // DEBUG and DEBUGALL refuse dev_ks 0 with different info strings.
    QTest::newRow("DEBUGALL 0") << QByteArray(R"({"cmd":"DEBUGALL","dev_ks":0})")
                                << QByteArray(R"({"info":"out_of_range90008","res":false})");
    // Broadcast rows with no connected device answer {}.
    QTest::newRow("DEBUGALL nobody online")
        << QByteArray(R"({"cmd":"DEBUGALL","dev_ks":1})") << QByteArray("{}");
    QTest::newRow("FUCKALL nobody online")
        << QByteArray(R"({"cmd":"FUCKALL","cmdline":"ls"})") << QByteArray("{}");
    // GPIO separates a known but offline serial, which answers {}, from an unregistered one, which
    // answers out_of_range.
    QTest::newRow("GPIO offline") << QByteArray(R"({"cmd":"GPIO","dev_ks":1,"sn":")" + a + "\"}")
                                  << QByteArray("{}");
    QTest::newRow("GPIO unknown") << QByteArray(R"({"cmd":"GPIO","dev_ks":1,"sn":"x"})")
                                  << QByteArray(R"({"info":"out_of_range","res":false})");
    QTest::newRow("PLAYTTS snlist not array") << QByteArray(R"({"cmd":"PLAYTTS","snlist":{},"ttstring":""})")
                                              << QByteArray(R"({"info":"Data_error_7","res":false})");
    // One unregistered serial refuses the whole FORCESTOP even though kA is registered.
    QTest::newRow("FORCESTOP one unknown")
        << QByteArray(R"({"cmd":"FORCESTOP","snlist":[")" + a + R"(","x"]})")
        << QByteArray(R"({"info":"out_of_range","res":false})");
    QTest::newRow("FORCESTOP all known")
        << QByteArray(R"({"cmd":"FORCESTOP","snlist":[")" + a + "\"]}") << QByteArray("{}");
    // Some rows answer with a raw token instead of JSON: WELL for unregistered targets, and DISS
    // from PLAYAS on an offline device.
    QTest::newRow("PLAYOFF nobody registered")
        << QByteArray(R"({"cmd":"PLAYOFF","snlist":["x"],"filelist":["a"]})") << QByteArray("WELL");
    QTest::newRow("GPIO_132 snlist not array")
        << QByteArray(R"({"cmd":"GPIO_132","snlist":1,"filelist":["a"]})")
        << QByteArray(R"({"info":"Data_error_7","res":false})");
    // The file count is refused before any target is looked at, since snlist here is empty.
    QTest::newRow("PLAYAS two files")
        << QByteArray(R"({"cmd":"PLAYAS","snlist":[],"filelist":["a.mp3","b.mp3"]})")
        << QByteArray(R"({"info":"ufile_error","res":false})");
    QTest::newRow("PLAYAS offline device refuses")
        << QByteArray(R"({"cmd":"PLAYAS","snlist":[")" + a + R"("],"filelist":["a.mp3"]})")
        << QByteArray("DISS");
    // PLAYAS needs either an array snlist or a string group; with neither it answers Data_error_7.
    QTest::newRow("PLAYAS neither form")
        << QByteArray(R"({"cmd":"PLAYAS","snlist":1,"group":2,"filelist":["a"]})")
        << QByteArray(R"({"info":"Data_error_7","res":false})");
    QTest::newRow("FORCESTOP7 unknown target")
        << QByteArray(R"({"cmd":"FORCESTOP7","snlist":["x"]})") << QByteArray("WELL");
    // Code 3527 is reachable only by numeric mode. The same number given as cmd is treated as an
    // unknown name and echoed with info 8.
    QTest::newRow("code-only row") << QByteArray(R"({"mode":3527,"url":"u","paths":"p","md5":"m"})")
                                   << QByteArray("{}");
    QTest::newRow("code-only row has no name")
        << QByteArray(R"({"cmd":"3527","url":"u","paths":"p","md5":"m"})")
        << QByteArray(R"({"OBJS":{"cmd":"3527","md5":"m","paths":"p","url":"u"},)"
                      R"("info":8,"res":false})");
    QTest::newRow("useing_disable empty")
        << QByteArray(R"({"cmd":"useing_disable","snlist":[]})") << QByteArray("{}");
    // With no status publisher set, the group names nobody and the reply is {}.
    QTest::newRow("ListGroup") << QByteArray(R"({"cmd":"ListGroup","group":"G"})") << QByteArray("{}");
}

// An empty expected reply marks the listing row. Its content depends on session state, so only res
// and the count of two devices are checked.
void TstCommandTable::replies()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, reply);
    if (reply.isEmpty()) {
        const QJsonObject obj = QJsonDocument::fromJson(run(request)).object();
        QCOMPARE(obj.value("res").toBool(), true);
        QCOMPARE(obj.value("list").toArray().size(), 2);
        return;
    }
    QCOMPARE(run(request), reply);
}

// GETALLINFO lists only when sskey equals serverKey() exactly. An absent, upper-cased or
// non-string key gets info 8, while code 952737 lists without any key.
void TstCommandTable::keyedListing()
{
    const QString key = m_server->serverKey();
    QVERIFY(!key.isEmpty());
    auto listed = [this](const QByteArray &req) {
        return QJsonDocument::fromJson(run(req)).object().value("list").toArray().size();
    };
    QCOMPARE(listed(R"({"cmd":"GETALLINFO","sskey":")" + key.toLatin1() + "\"}"), 2);
    QCOMPARE(listed(R"({"mode":952737})"), 2);
    QVERIFY(run(R"({"cmd":"GETALLINFO"})").contains("\"info\":8"));
    QVERIFY(
        run(R"({"cmd":"GETALLINFO","sskey":")" + key.toUpper().toLatin1() + "\"}").contains("\"info\":8"));
    QVERIFY(run(R"({"cmd":"GETALLINFO","sskey":1})").contains("\"info\":8"));

    // A server without a usable key is not opened by an empty sskey.
    DeviceServerConfig c = freePorts();
    // A two-character ASKEY leaves serverKey() empty, and an empty sskey must not match that empty
    // key.
    c.ASKEY = QStringLiteral("ab");
    Severinit keyless(c);
    QVERIFY(keyless.serverKey().isEmpty());
    CommandTable table(&keyless);
    table.setMonitorPort(0);
    QVERIFY(table.execute(R"({"cmd":"GETALLINFO","sskey":""})").contains("\"info\":8"));
}

void TstCommandTable::listingFields()
{
    // The ::ffff: prefix is stripped, giving l_ip 10.0.0.5. kB, no longer in use, reports status
    // -2. The reply's keys come out sorted.
    SAobj *a = m_sessions.at(0);
    a->setPeerAddress(QStringLiteral("::ffff:10.0.0.5"));
    a->setVolumeIndex(7);
    a->setMic(2, 3);
    a->setKind(4);
    m_sessions.at(1)->setPeerAddress(QStringLiteral("10.0.0.6"));
    m_sessions.at(1)->setInUse(false);
    const QByteArray body = run(R"({"mode":1001})");
    QCOMPARE(body, QByteArray(R"({"list":[{"Mic_d":2,"Mic_e":3,"dsv":0,"kind":4,"l_ip":"10.0.0.5","r_ip":"",)"
                              R"("sn":")" +
                              kA.toLatin1() +
                              R"(","status":0,"status_playfile":0,"vol":7,"xhstatus":""},)"
                              R"({"Mic_d":0,"Mic_e":0,"dsv":0,"kind":1,"l_ip":"10.0.0.6","r_ip":"",)"
                              R"("sn":")" +
                              kB.toLatin1() +
                              R"(","status":-2,"status_playfile":0,"vol":0,"xhstatus":""}],)"
                              R"("res":true})"));
}

// The listing is written straight as text; it must equal, byte for byte, the reply built from
// one JSON object per device and compacted, whatever the sessions hold (blanks, escapes,
// non-ASCII addresses, status bytes with zeros and high bytes).
void TstCommandTable::listingMatchesObjects()
{
    // A third session is appended to m_sessions so that cleanup deletes it.
    auto *c = new SAobj(20, 3000, 10, QStringLiteral("0123456789abcdef0123456789abcdef"), QString(), nullptr,
                        2, 0, 0, 0);
    m_sessions.append(c);
    m_server->addSession(c);

    SAobj *a = m_sessions.at(0);
    a->setPeerAddress(QStringLiteral("::ffff:192.168.1.20"));
    // A J payload sets kind, vol, mic and the device address; its l_ip ends up as r_ip, as checked
    // below.
    a->sn_onlinebackdata(
        QByteArray("J{\"kind\":3,\"vol\":17,\"Mic_d\":5,\"Mic_e\":6,\"l_ip\":\"10.1.2.3 (eth0)\"}"));
    // A Y payload is stored raw as xhstatus, all 14 bytes including the embedded zero. The listing
    // cuts it at that zero.
    a->sn_onlinebackdata(QByteArray("Y\x01\"\\ ok\xe9\xff\x00tail", 14));
    a->setDsv(-7);
    SAobj *b = m_sessions.at(1);
    b->setPeerAddress(QStringLiteral("fe80::1"));
    b->setInUse(false);
    b->sn_onlinebackdata(QByteArray("J{\"l_ip\":\"") + QString::fromUtf8("主 机\\t\\\"").toUtf8() + "\"}");
    b->sn_onlinebackdata(QByteArray("Y\x7f\x1f\n\t", 5));
    c->setPeerAddress(QStringLiteral("::ffff:"));
    // INT_MAX and INT_MIN exercise number formatting at the extremes of int.
    c->setVolumeIndex(INT_MAX);
    c->setMic(INT_MIN, 0);

    // Builds the expected reply object by object using the same rules. Status is 2 while a file
    // plays, the device status when in use, and otherwise -2. The address prefix is stripped, and
    // xhstatus is cut at its first zero and read as Latin-1.
    QJsonArray list;
    for (const SAobj *s : m_server->registry()) {
        int status = -2;
        if (s->filePlayStatus() == 1)
            status = 2;
        else if (s->isInUse())
            status = s->deviceStatus();
        QString lip = s->peerAddress();
        if (lip.startsWith(QLatin1String("::ffff:")))
            lip = lip.mid(7);
        QByteArray xh = s->xhstatus();
        if (xh.indexOf('\0') >= 0)
            xh.truncate(xh.indexOf('\0'));
        list.append(QJsonObject{
            {"sn", s->sn()},
            {"vol", s->volumeIndex()},
            {"status", status},
            {"status_playfile", s->filePlayStatus()},
            {"l_ip", lip},
            {"kind", s->kind()},
            {"r_ip", s->deviceAddress()},
            {"Mic_d", s->micD()},
            {"Mic_e", s->micE()},
            {"dsv", s->dsv()},
            {"xhstatus", QString::fromLatin1(xh)},
        });
    }
    // Confirms the J payload reached the session before the comparison depends on it.
    QCOMPARE(a->deviceAddress(), QStringLiteral("10.1.2.3 (eth0)"));
    QCOMPARE(a->xhstatus().size(), 14);
    QByteArray expected =
        QJsonDocument(QJsonObject{{"list", list}, {"res", true}}).toJson(QJsonDocument::Indented);
    expected.replace(' ', QByteArray());
    expected.replace('\n', QByteArray());
    // execute returns the framed reply, so the expected body gets its length line prepended.
    const QByteArray reply = m_table->execute(R"({"cmd":"LIST"})");
    QCOMPARE(reply, QByteArray::number(expected.size()) + '\n' + expected);
}

// Every request, even one that does not parse, is copied unchanged to the monitoring port.
void TstCommandTable::monitoringCopy()
{
    // Bound to a free loopback port, which the table is then told to copy requests to.
    QUdpSocket monitor;
    QVERIFY(monitor.bind(QHostAddress(QHostAddress::LocalHost), 0));
    m_table->setMonitorPort(monitor.localPort());
    const QByteArray requests[] = {QByteArray("{\"mode\":1001}"), QByteArray("\x01garbage")};
    for (const QByteArray &req : requests) {
        // Requests enter through the server, so a copy arriving also shows that the server passed
        // even garbage bytes on to its executor.
        m_server->Diamonds_jsondidocom(req);
        // Datagram delivery is asynchronous, so the check polls until the copy arrives.
        QTRY_VERIFY(monitor.hasPendingDatagrams());
        QCOMPARE(monitor.receiveDatagram().data(), req);
    }
}

// Groups resolve only through the status publisher. One unregistered member refuses the whole
// group, an array snlist overrides the group, and a non-string group with no usable snlist gives
// Data_error_7.
void TstCommandTable::groupResolution()
{
    // Without a status publisher a group names nobody.
    QCOMPARE(run(R"({"mode":9005,"group":"G1"})"), QByteArray("{}"));

    FixedGroups groups;
    groups.groups.insert("G1", {kA, "unknown"});
    groups.groups.insert("G2", {kB});
    // The server keeps only a pointer to the stack object, so it is cleared again before the
    // function returns.
    m_server->setStatusPublisher(&groups);
    QCOMPARE(run(R"({"mode":9005,"group":"G1"})"), QByteArray(R"({"info":"out_of_range","res":false})"));
    QCOMPARE(run(R"({"mode":9005,"group":"G2"})"), QByteArray("{}"));
    QCOMPARE(groups.asked, QStringList({"G1", "G2"}));
    // snlist wins over group, and the group is not even resolved.
    QCOMPARE(run(R"({"mode":9005,"group":"G1","snlist":[")" + kB.toLatin1() + "\"]}"), QByteArray("{}"));
    // The count stays at two: the request with an array snlist never asked for G1.
    QCOMPARE(groups.asked.size(), 2);
    // A non-array snlist next to a group gives no targets.
    QCOMPARE(run(R"({"mode":9005,"group":"G1","snlist":"x"})"), QByteArray("{}"));
    QCOMPARE(run(R"({"mode":9005,"group":1,"snlist":"x"})"),
             QByteArray(R"({"info":"Data_error_7","res":false})"));
    m_server->setStatusPublisher(nullptr);
}

// Disabling stores every listed serial, known or not, both in the JSON array file and in memory.
// Enabling removes them again. The file is rewritten only when the list actually changes.
void TstCommandTable::inUseListFile()
{
    const QString path = m_server->unuseFile();
    auto fileList = [&] {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).array() : QJsonArray();
    };
    const QByteArray disableA = R"({"cmd":"useing_disable","snlist":[")" + kA.toLatin1() + R"(","x"]})";

    QCOMPARE(run(disableA), QByteArray("{}"));
    QCOMPARE(fileList(), QJsonArray({kA, "x"}));
    QCOMPARE(m_server->unuseList(), QStringList({kA, "x"}));
    QVERIFY(!m_sessions.at(0)->isInUse());

    // Nothing new: the file is not rewritten (a marker put there survives) and no entry doubles.
    {
        QFile f(path);
        // Overwritten with a marker, so a rewrite would show as the marker's loss.
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("marker");
    }
    // Only the session flag is reset; the repeated disable must clear it again without doubling kA
    // in the list.
    m_sessions.at(0)->setInUse(true);
    QCOMPARE(run(disableA), QByteArray("{}"));
    QCOMPARE(m_server->unuseList(), QStringList({kA, "x"}));
    QVERIFY(!m_sessions.at(0)->isInUse());
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("marker"));
    }

    QCOMPARE(run(R"({"cmd":"useing_enable","snlist":[")" + kA.toLatin1() + "\"]}"), QByteArray("{}"));
    QCOMPARE(fileList(), QJsonArray({"x"}));
    QVERIFY(m_sessions.at(0)->isInUse());
    // Nothing removed: no rewrite.
    QVERIFY(QFile::remove(path));
    // "nobody" is not in the list, so nothing is removed and the deleted file is not recreated.
    QCOMPARE(run(R"({"cmd":"useing_enable","snlist":["nobody"]})"), QByteArray("{}"));
    QVERIFY(!QFile::exists(path));

    // A file that cannot be written leaves the list changed in memory and the server running.
    m_server->setUnuseFile(m_dir.filePath(QStringLiteral("no/such/dir/unuse.conf")));
    // Writing to a missing directory fails, yet the reply is still {} and "y" is kept in memory.
    QCOMPARE(run(R"({"cmd":"useing_disable","snlist":["y"]})"), QByteArray("{}"));
    QVERIFY(m_server->unuseList().contains("y"));
}

// ADD_FDEV, EDT_FDEV and DEL_FDEV map to addNode, setLocalList and removeNode. skyport2 is copied
// from the server's DataPort and Lip is fixed at 127.0.0.1.
void TstCommandTable::forwardedNodes()
{
    const QByteArray add =
        R"({"cmd":"ADD_FDEV","seed":"S","snlist":["a","b"],"level":3,"Fip":"10.1.1.1","Fport":3333})";
    // Without a link the rows answer {} and do nothing.
    QCOMPARE(run(add), QByteArray("{}"));

    RecordingNodeLink link;
    // The link lives on the stack, so it is detached again before the function ends.
    m_table->setNodeLink(&link);
    QCOMPARE(run(add), QByteArray("{}"));
    QCOMPARE(link.added.size(), 1);
    const ForwardedNode &n = link.added.first();
    QCOMPARE(n.Fport3333, 3333);
    QCOMPARE(n.level, 3);
    QCOMPARE(n.skyport2, m_server->config().DataPort);
    QCOMPARE(n.Fseed, QStringLiteral("S"));
    QCOMPARE(n.Fip, QStringLiteral("10.1.1.1"));
    QCOMPARE(n.Lip, QStringLiteral("127.0.0.1"));
    QCOMPARE(n.localseedlist, QStringList({"a", "b"}));
    // An empty list hands nothing over.
    QCOMPARE(run(R"({"cmd":"ADD_FDEV","seed":"S","snlist":[],"level":3,"Fip":"x","Fport":1})"),
             QByteArray("{}"));
    // An empty snlist answers {} without calling addNode, so the count stays at one.
    QCOMPARE(link.added.size(), 1);

    QCOMPARE(run(R"({"cmd":"EDT_FDEV","seed":"S","snlist":["c"]})"), QByteArray("{}"));
    QCOMPARE(link.localLists.size(), 1);
    QCOMPARE(link.localLists.first().second, QStringList({"c"}));
    QCOMPARE(run(R"({"cmd":"DEL_FDEV","seed":"S"})"), QByteArray("{}"));
    QCOMPARE(link.removed, QStringList({"S"}));
    m_table->setNodeLink(nullptr);
}

// Runs the tests without a GUI application object, since only sockets and the event loop are
// needed.
QTEST_GUILESS_MAIN(TstCommandTable)
