// Node objects: status statements from the device listing, command delivery from the worker
// thread over real loopback connections, the listing poll, and the end of a run.

#include "schedule/nodeque.h"
#include "schedule/tasxkobj.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

namespace {

// Collects display() text rather than the rendered SQL, so expectations show values written in
// place; that is why the quote row matches kFirst filled with the raw value.
QStringList texts(const StatementBatch &b)
{
    QStringList out;
    for (const SqlStatement &s : b)
        out << s.display();
    return out;
}

// The statement expected at a device's first poll: %1 takes vol, %2 status, %3 the kind read from
// dsv (2 in the first row, 0 when dsv is absent) and %4 the sn.
const QString kFirst = QStringLiteral("UPDATE `sbox_device_info` SET `vol` = '%1', `status` = '%2', `kind` = "
                                      "'%3' WHERE (`device_seed` = '%4' and `id` > 0 );");

// A command port stand-in that records each connection's bytes: one entry per connection.
class FramePort : public QObject {
public:
    FramePort()
    {
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = server.nextPendingConnection()) {
                // Each connection captures its own index, so bytes arriving later still append to
                // its entry; the list only grows, so the index stays valid.
                const int slot = frames.size();
                frames << QByteArray();
                connect(s, &QTcpSocket::readyRead, this, [this, s, slot] { frames[slot] += s->readAll(); });
                connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
                if (!reply.isEmpty()) {
                    // Answering after each read lets a polling node read its listing reply on the
                    // same connection.
                    connect(s, &QTcpSocket::readyRead, s, [this, s] { s->write(reply); });
                }
            }
        });
    }
    int port() const { return server.serverPort(); }
    QTcpServer server;
    QList<QByteArray> frames;
    QByteArray reply; // written after each read when set (listing replies)
};

} // namespace

class TstNodeque : public QObject {
    Q_OBJECT
private slots:
    void statusStatements_data();
    void statusStatements();
    void commandsAreFramedOnePerConnection();
    void closedPortDropsEachCommand();
    void pollWritesOnlyChanges();
    void runEndSettlesItsRow_data();
    void runEndSettlesItsRow();
};

// Two polls in a row: what each of them produces.
void TstNodeque::statusStatements_data()
{
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QByteArray>("second");
    QTest::addColumn<QStringList>("firstOut");
    QTest::addColumn<QStringList>("secondOut");

    const QByteArray plain = R"({"res":true,"list":[{"sn":"aa","status":1,"vol":5,"dsv":2,"xhstatus":"X"}]})";
    QTest::newRow("unchanged device: one statement at its first poll")
        << plain << plain << QStringList{kFirst.arg(5).arg(1).arg(2).arg("aa")} << QStringList{};
    QTest::newRow("counters are sent as increments at every poll")
        << QByteArray(R"({"res":true,"list":[{"sn":"aa","status":1,"vol":5,"rt":3,"xhstatus":"X"}]})")
        << QByteArray(R"({"res":true,"list":[{"sn":"aa","status":1,"vol":5,"rt":3,"pyl":2,"xhstatus":"X"}]})")
        << QStringList{kFirst.arg(5).arg(1).arg(0).arg("aa"),
                       "UPDATE `sbox_device_info` SET  `kind` = '0',  `rt` = `rt`+'3',  `status` = '1'  "
                       "WHERE (`device_seed` = 'aa' ) ; "}
        << QStringList{"UPDATE `sbox_device_info` SET  `kind` = '0',  `rt` = `rt`+'3',  `pyl` = `pyl`+'2',  "
                       "`status` = '1'  WHERE (`device_seed` = 'aa' ) ; "};
    QTest::newRow("changed volume and xhstatus; absent xhstatus reads as the default")
        << QByteArray(R"({"res":true,"list":[{"sn":"aa","status":1,"vol":5}]})")
        << QByteArray(R"({"res":true,"list":[{"sn":"aa","status":2,"vol":7,"xhstatus":"Y"}]})")
        << QStringList{kFirst.arg(5).arg(1).arg(0).arg("aa")}
        << QStringList{"UPDATE `sbox_device_info` SET  `vol` = '7',  `kind` = '0',  `xhstatus` = 'Y',  "
                       "`status` = '2'  WHERE (`device_seed` = 'aa' ) ; "};
    QTest::newRow("not JSON, res false, empty list, list not an array change nothing")
        << QByteArray("{nope") << QByteArray(R"({"res":false,"list":[{"sn":"aa"}]})") << QStringList{}
        << QStringList{};
    QTest::newRow("empty list") << QByteArray(R"({"res":true,"list":[]})")
                                << QByteArray(R"({"res":true,"list":"aa"})") << QStringList{}
                                << QStringList{};
    QTest::newRow("a value with a quote stays data")
        << QByteArray(R"({"res":true,"list":[{"sn":"a'; DROP TABLE x; --","status":1,"vol":1}]})")
        << QByteArray() << QStringList{kFirst.arg(1).arg(1).arg(0).arg("a'; DROP TABLE x; --")}
        << QStringList{};
}

void TstNodeque::statusStatements()
{
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, second);
    QFETCH(QStringList, firstOut);
    QFETCH(QStringList, secondOut);
    // Both calls share the cache, so the second poll is judged against what the first stored: in
    // the first row the unchanged device yields nothing the second time.
    Nodeque::DeviceCache cache;
    QCOMPARE(texts(Nodeque::statusStatements(cache, Nodeque::didi2(first))), firstOut);
    QCOMPARE(texts(Nodeque::statusStatements(cache, Nodeque::didi2(second))), secondOut);
    // The value is bound, never written into the SQL text.
    for (const SqlStatement &s : Nodeque::statusStatements(cache, Nodeque::didi2(first)))
        QVERIFY(!s.render().sql.contains(QLatin1String("DROP")));
}

void TstNodeque::commandsAreFramedOnePerConnection()
{
    FramePort port;
    // The test expects the last argument, 50, to be the gap between deliveries: three commands
    // leave two gaps, so at least 100 ms.
    Nodeque node(0, QStringLiteral("127.0.0.1"), port.port(), nullptr, Nodeque::kPollMs, 50);
    node.start();
    QElapsedTimer t;
    t.start();
    node.fuckin(R"({"cmd":"A"})");
    node.fuckin(R"({"cmd":"BB"})");
    node.fuckin(R"({"cmd":"CCC"})");
    QTRY_COMPARE_WITH_TIMEOUT(port.frames.size(), 3, 5000);
    // Each frame is the decimal length of the JSON, a newline, then the JSON: {"cmd":"A"} is 11
    // bytes, so "11\n" precedes it, and BB and CCC give 12 and 13.
    QTRY_COMPARE(port.frames,
                 (QList<QByteArray>{"11\n{\"cmd\":\"A\"}", "12\n{\"cmd\":\"BB\"}", "13\n{\"cmd\":\"CCC\"}"}));
    QVERIFY2(t.elapsed() >= 100, "commands are spaced by the delivery gap");
}

void TstNodeque::closedPortDropsEachCommand()
{
    // Listening on port 0 and letting the server go out of scope yields a port nothing listens on.
    quint16 dead;
    {
        QTcpServer s;
        QVERIFY(s.listen(QHostAddress::LocalHost, 0));
        dead = s.serverPort();
    }
    Nodeque node(0, QStringLiteral("127.0.0.1"), dead, nullptr, Nodeque::kPollMs, 10, 300);
    node.start();
    // One warning is expected per command; both ignores are registered before the commands so each
    // failed connection is matched.
    QTest::ignoreMessage(QtWarningMsg, "sck连接失败");
    QTest::ignoreMessage(QtWarningMsg, "sck连接失败");
    node.fuckin("{}");
    node.fuckin("{}");
    QTest::qWait(1000); // both tried within their bounds; the unmatched-ignore check catches a miss
}

void TstNodeque::pollWritesOnlyChanges()
{
    FramePort port;
    const QByteArray body = R"({"list":[{"sn":"aa","status":1,"vol":5,"rt":2}],"res":true})";
    port.reply = QByteArray::number(body.size()) + '\n' + body;
    {
        // The fifth argument is the poll period, as Nodeque::kPollMs is in the other tests; 40 ms
        // lets three polls arrive well within the 5-second wait.
        Nodeque node(1, QStringLiteral("127.0.0.1"), port.port(), nullptr, 40);
        QSignalSpy spy(&node, &Nodeque::updatedatabase);
        QTRY_VERIFY_WITH_TIMEOUT(port.frames.size() >= 3 && spy.size() >= 3, 5000);
        // Each poll sends LIST as its own frame: the 14 bytes of {"cmd":"LIST"} after "14\n".
        QCOMPARE(port.frames.first(), QByteArray("14\n{\"cmd\":\"LIST\"}"));
        // First poll: the first-seen statement plus the counter; later polls: the counter only.
        QCOMPARE(spy.at(0).at(0).value<StatementBatch>().size(), 2);
        QCOMPARE(spy.at(1).at(0).value<StatementBatch>().size(), 1);
    }
    // The lite back end has no status updater: no poll at all.
    Nodeque lite(0, QStringLiteral("127.0.0.1"), port.port(), nullptr, 40);
    // This first wait lets bytes still in flight from the destroyed node arrive before the count
    // is taken.
    QTest::qWait(50);
    const int before = port.frames.size();
    QTest::qWait(200);
    QCOMPARE(port.frames.size(), before);
}

void TstNodeque::runEndSettlesItsRow_data()
{
    QTest::addColumn<bool>("temporary");
    QTest::addColumn<quint64>("id");
    QTest::addColumn<QString>("statement");
    QTest::newRow("stored task") << false << quint64(17)
                                 << "UPDATE `task` SET `statu` = '0' WHERE (`id` = '17');";
    // The temporary id 300000017 is expected to settle row 17 of taskpop, while a stored task
    // settles its own id in task.
    QTest::newRow("temporary play of row 17")
        << true << quint64(300000017) << "UPDATE `taskpop` SET `status` = '0' WHERE (`id` = '17') ;";
}

void TstNodeque::runEndSettlesItsRow()
{
    QFETCH(bool, temporary);
    QFETCH(quint64, id);
    QFETCH(QString, statement);
    // Port 1 has no listener, so every delivery from this node fails.
    Nodeque node(0, QStringLiteral("127.0.0.1"), 1);
    QSignalSpy spy(&node, &Nodeque::updatedatabase);
    auto *t = new Tasxkobj;
    t->taskid = id;
    t->temporary = temporary;
    t->setSecondMs(1000);
    t->filelist = QStringList{QStringLiteral("A")};
    t->lenmap.insert(QStringLiteral("A"), 100);
    t->playmode = 1;
    t->runlen = 100;
    QPointer<Tasxkobj> guard(t);
    // The test never deletes t; the guard below shows that the node disposes of it once the run
    // ends.
    node.startTask(id, t);
    QVERIFY(node.holdsTask(id));
    // Calling the timer slot directly ends the run at once, so the node must release the id and
    // emit exactly one batch settling the row.
    t->TimerOut();
    QVERIFY(!node.holdsTask(id));
    QCOMPARE(spy.size(), 1);
    QCOMPARE(texts(spy.at(0).at(0).value<StatementBatch>()), QStringList{statement});
    // The disposal is not immediate, so the check retries until the guard clears.
    QTRY_VERIFY(guard.isNull()); // disposed of after Over
    // The play and the stop go to port 1, where nothing listens.
    QTest::ignoreMessage(QtWarningMsg, "sck连接失败");
    QTest::ignoreMessage(QtWarningMsg, "sck连接失败");
    // The ignores come first so the two failed deliveries this start leads to are matched.
    node.start();
    QTest::qWait(500);
}

QTEST_GUILESS_MAIN(TstNodeque)
#include "tst_nodeque.moc"
