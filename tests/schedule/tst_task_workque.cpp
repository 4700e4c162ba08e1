// The task queue poller against a real MariaDB: due tasks by second, window, weekday and date;
// start, stop and temporary-play requests; the pending list; reconnecting after a lost
// connection. "Now" comes from a clock the test sets; the command port is a loopback recorder.

#include "schedule/clock.h"
#include "schedule/sqlite.h"
#include "schedule/task_workque.h"
#include "schedule/tasxkobj.h"
#include "tests/common/scratchdb.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

namespace {

// Counts the log lines that contain a text; everything still goes on to the previous handler.
class LogCount {
public:
    explicit LogCount(const QString &text) : m_text(text), m_prev(qInstallMessageHandler(&LogCount::handler))
    {
        s_current = this;
    }
    ~LogCount()
    {
        qInstallMessageHandler(m_prev);
        s_current = nullptr;
    }
    int count() const { return m_count; }
    QStringList lines; // every line seen

private:
    static void handler(QtMsgType type, const QMessageLogContext &ctx, const QString &msg)
    {
        LogCount *c = s_current;
        c->lines << msg;
        if (msg.contains(c->m_text))
            ++c->m_count;
        c->m_prev(type, ctx, msg);
    }
    static inline LogCount *s_current = nullptr;
    QString m_text;
    int m_count = 0;
    QtMessageHandler m_prev;
};

constexpr int kWinStart = 21276;
constexpr int kWinEnd = 82800;
constexpr int kNone = 9999; // no start/end date

class ManualClock : public Clock {
public:
    QDateTime now() const override { return t; }
    QDateTime t;
};

// Sunday 9 June 2024, at second s of the day.
QDateTime sundayAt(int s, int dayOffset = 0)
{
    return QDateTime(QDate(2024, 6, 9).addDays(dayOffset), QTime::fromMSecsSinceStartOfDay(s * 1000 + 7));
}

// Records the body of every command delivered to the port, in order.
class CommandPort : public QObject {
public:
    CommandPort()
    {
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = server.nextPendingConnection()) {
                auto buf = std::make_shared<QByteArray>();
                connect(s, &QTcpSocket::readyRead, this, [s, buf] { *buf += s->readAll(); });
                connect(s, &QTcpSocket::disconnected, this, [this, s, buf] {
                    if (!buf->isEmpty())
                        bodies << buf->mid(buf->indexOf('\n') + 1);
                    s->deleteLater();
                });
            }
        });
    }
    int count(const char *cmd) const
    {
        int n = 0;
        for (const QByteArray &b : bodies)
            n += b.contains(QByteArray("\"cmd\":\"") + cmd + '"');
        return n;
    }
    // Declared first so it outlives the server: the sockets the server still owns report their
    // commands into it while they are closed.
    QList<QByteArray> bodies;
    QTcpServer server;
};

} // namespace

class TstTaskWorkque : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void timedTaskIsDue_data();
    void timedTaskIsDue();
    void nodeRowAddress_data();
    void nodeRowAddress();
    void lateTickCatchesUpOnce();
    void longStallCatchesUpBounded_data();
    void longStallCatchesUpBounded();
    void startRequestWindow_data();
    void startRequestWindow();
    void startTwiceThenStopDuringPause();
    void temporaryPlayRunsAndSettles();
    void temporaryPlayConsumedWithoutEffect_data();
    void temporaryPlayConsumedWithoutEffect();
    void failedStatusWriteServesTheRowAgain();
    void reconnectsAfterLostConnection();
    void failedReconnect_data();
    void failedReconnect();
    void flushPendingWritesEverythingAtOnce();

private:
    // Ends the poller's connection and waits until the server has really dropped it: KILL only
    // marks the connection, and a pass that came first would still succeed on it.
    void killPollerConnection();
    void sql(const QString &text);
    QVariant value(const QString &text);
    int addTask(int startTime, const QString &week = QStringLiteral("1111111"), int kind = 1, int len = 1000,
                int jiange = 0, qint64 startdate = 0, qint64 enddate = 0);
    int addRequest(int kind, int status, int taskid, const QString &urls = {}, int port = 0, int len = 0,
                   int playmode = 1);
    std::unique_ptr<Task_workque> makePoller(int dbPort = 0,
                                             const QString &mediaIp = QStringLiteral("127.0.0.1"),
                                             const QString &password = QString());
    void drain();

    ScratchDb m_scratch{QStringLiteral("speaker_sched"), QStringLiteral("fixture")};
    sqlite *m_db = nullptr;
    std::unique_ptr<Task_workque> m_poller;
    std::unique_ptr<CommandPort> m_cmd;
    ManualClock m_clock;
};

void TstTaskWorkque::initTestCase()
{
    if (!m_scratch.configured())
        QSKIP("no MariaDB: SPEAKER_TEST_MYSQL_* not set");
    QVERIFY2(m_scratch.setUp(), qPrintable(m_scratch.lastError()));
}

void TstTaskWorkque::cleanupTestCase()
{
    m_scratch.tearDown();
}

void TstTaskWorkque::init()
{
    sql(QStringLiteral("DROP TRIGGER IF EXISTS refuse_settling"));
    QVERIFY2(m_scratch.clearTaskTables(), qPrintable(m_scratch.lastError()));
    sql("INSERT INTO sbox_device_info (id, user_id, device_seed, userid_seed) VALUES (1, 1, 'sn1', '1sn1'), "
        "(2, 1, 'sn2', '1sn2')");
    sql("INSERT INTO userfile (id, userid, filename, url, len, crl) VALUES (1, 1, 'a', 'mp3/a b.mp3', 1, "
        "''), (2, 1, 'b', 'mp3/b.mp3', 1, '')");
    m_cmd = std::make_unique<CommandPort>();
    m_db = new sqlite(m_scratch.host(), m_scratch.port(), m_scratch.user(), m_scratch.password(),
                      m_scratch.name(), 1, QStringLiteral("taskmain"));
    m_db->createQueries();
    m_db->preurl = QStringLiteral("http://media.example.com:10080/");
}

void TstTaskWorkque::cleanup()
{
    m_poller.reset();
    delete m_db;
    m_db = nullptr;
    m_cmd.reset();
}

void TstTaskWorkque::sql(const QString &text)
{
    QVERIFY2(m_scratch.exec(text), qPrintable(text + ": " + m_scratch.lastError()));
}

QVariant TstTaskWorkque::value(const QString &text)
{
    return m_scratch.value(text);
}

// A task on node 1 with both devices and both files (A then B).
int TstTaskWorkque::addTask(int startTime, const QString &week, int kind, int len, int jiange,
                            qint64 startdate, qint64 enddate)
{
    QSqlQuery q(m_scratch.database());
    q.prepare("INSERT INTO task (userid, start_time, task_name, nodeid, len, enable, week, kind, startdate, "
              "enddate, "
              "jiange) VALUES (1, ?, 'bell', 1, ?, 1, ?, ?, ?, ?, ?)");
    for (const QVariant &v : QVariantList{startTime, len, week, kind, startdate, enddate, jiange})
        q.addBindValue(v);
    if (!q.exec())
        return -1;
    const int id = q.lastInsertId().toInt();
    sql(QStringLiteral("INSERT INTO taskseed (taskid, devseedid) VALUES (%1, 1), (%1, 2)").arg(id));
    sql(QStringLiteral("INSERT INTO taskfile (taskid, fileid) VALUES (%1, 1), (%1, 2)").arg(id));
    return id;
}

int TstTaskWorkque::addRequest(int kind, int status, int taskid, const QString &urls, int port, int len,
                               int playmode)
{
    QSqlQuery q(m_scratch.database());
    q.prepare(
        "INSERT INTO taskpop (taskid, status, userid, seeds, urls, kind, jiange, ip, port, len, playmode) "
        "VALUES (?, ?, 1, 'sn1|sn2', ?, ?, 0, '127.0.0.1', ?, ?, ?)");
    for (const QVariant &v :
         QVariantList{taskid, status, urls, kind, port ? port : m_cmd->server.serverPort(), len, playmode})
        q.addBindValue(v);
    return q.exec() ? q.lastInsertId().toInt() : -1;
}

std::unique_ptr<Task_workque> TstTaskWorkque::makePoller(int dbPort, const QString &mediaIp,
                                                         const QString &password)
{
    Task_workque::Config c;
    c.nodes = QJsonArray{
        QJsonObject{{"nodeip", "127.0.0.1"}, {"nodeport3", m_cmd->server.serverPort()}, {"nocdn", true}}};
    c.mediaIp = mediaIp;
    c.PS2 = m_cmd->server.serverPort();
    c.srcIpStr = QStringLiteral("media.example.com:10080");
    c.cdnStr = QStringLiteral("cdn.example.com");
    c.host = m_scratch.host();
    c.port = dbPort ? dbPort : m_scratch.port();
    c.user = m_scratch.user();
    c.password = password.isNull() ? m_scratch.password() : password;
    c.database = m_scratch.name();
    c.tick = false;
    c.flushMs = 0;
    c.nodePollMs = 3600000;
    c.nodeGapMs = 5;
    c.runSecondMs = 10;
    c.reconnectMs = 50;
    return std::make_unique<Task_workque>(c, m_db, &m_clock);
}

void TstTaskWorkque::drain()
{
    while (m_poller->pendingCount() > 0)
        m_poller->fndout();
}

void TstTaskWorkque::timedTaskIsDue_data()
{
    QTest::addColumn<int>("startTime");
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<QString>("week");
    QTest::addColumn<int>("startOffset"); // days from today, kNone for 0
    QTest::addColumn<int>("endOffset");
    QTest::addColumn<bool>("due");
    const int mid = 40000;
    QTest::newRow("due second") << mid << sundayAt(mid) << "1111111" << kNone << kNone << true;
    QTest::newRow("other second") << mid << sundayAt(mid + 1) << "1111111" << kNone << kNone << false;
    QTest::newRow("window start is inside")
        << kWinStart << sundayAt(kWinStart) << "1111111" << kNone << kNone << true;
    QTest::newRow("window end is inside")
        << kWinEnd << sundayAt(kWinEnd) << "1111111" << kNone << kNone << true;
    QTest::newRow("before the window")
        << kWinStart - 1 << sundayAt(kWinStart - 1) << "1111111" << kNone << kNone << false;
    QTest::newRow("after the window")
        << kWinEnd + 1 << sundayAt(kWinEnd + 1) << "1111111" << kNone << kNone << false;
    QTest::newRow("7 chars, Sunday off, on Sunday")
        << mid << sundayAt(mid) << "1111110" << kNone << kNone << false;
    QTest::newRow("7 chars, Sunday off, on Monday")
        << mid << sundayAt(mid, 1) << "1111110" << kNone << kNone << true;
    // The column is an integer: a mask with leading zeros comes back shorter and still counts.
    QTest::newRow("Monday off, on Monday") << mid << sundayAt(mid, 1) << "0111111" << kNone << kNone << false;
    QTest::newRow("Monday off, on Tuesday") << mid << sundayAt(mid, 2) << "0111111" << kNone << kNone << true;
    QTest::newRow("Tuesday to Saturday, on Sunday")
        << mid << sundayAt(mid) << "0111110" << kNone << kNone << false;
    QTest::newRow("Sunday only, on Sunday") << mid << sundayAt(mid) << "0000001" << kNone << kNone << true;
    QTest::newRow("Sunday only, on Saturday")
        << mid << sundayAt(mid, -1) << "0000001" << kNone << kNone << false;
    QTest::newRow("short, not a mask: no filter")
        << mid << sundayAt(mid) << "211110" << kNone << kNone << true;
    QTest::newRow("8 digits: no filter") << mid << sundayAt(mid) << "10000000" << kNone << kNone << true;
    QTest::newRow("starts today") << mid << sundayAt(mid) << "1111111" << 0 << kNone << true;
    QTest::newRow("starts tomorrow") << mid << sundayAt(mid) << "1111111" << 1 << kNone << false;
    QTest::newRow("ends today") << mid << sundayAt(mid) << "1111111" << kNone << 0 << true;
    QTest::newRow("ended yesterday") << mid << sundayAt(mid) << "1111111" << kNone << -1 << false;
}

void TstTaskWorkque::timedTaskIsDue()
{
    QFETCH(int, startTime);
    QFETCH(QDateTime, now);
    QFETCH(QString, week);
    QFETCH(int, startOffset);
    QFETCH(int, endOffset);
    QFETCH(bool, due);
    const qint64 day = now.toSecsSinceEpoch() / 86400;
    const int id = addTask(startTime, week, 1, 1000, 0, startOffset == kNone ? 0 : day + startOffset,
                           endOffset == kNone ? 0 : day + endOffset);
    QVERIFY(id > 0);
    m_clock.t = now;
    m_poller = makePoller();
    m_poller->forqueout();
    Nodeque *node = m_poller->node(m_poller->nodeKeys().value(0));
    QVERIFY(node);
    QCOMPARE(node->holdsTask(id), due);
    drain();
    QCOMPARE(value(QStringLiteral("SELECT statu FROM task WHERE id = %1").arg(id)).toInt(), due ? 1 : 0);
    if (due) {
        QTRY_VERIFY(m_cmd->count("PLAYOFF") >= 1);
        // File URL: prefix + path, the media host rewritten to the CDN, blanks removed.
        QVERIFY2(m_cmd->bodies.first().contains("http://cdn.example.com/mp3/ab.mp3?1"),
                 m_cmd->bodies.first());
    }
}

void TstTaskWorkque::nodeRowAddress_data()
{
    QTest::addColumn<QString>("rowAddress"); // empty: as the poller wrote it at start
    QTest::addColumn<bool>("runs");
    QTest::newRow("media address written at start") << QString() << true;
    QTest::newRow("local address") << "127.0.0.1" << true;
    QTest::newRow("another server") << "10.9.9.9" << false;
}

// The node row carries the media address (Meida_ip) while this server's node is known by its
// local address (LocalIP): a task on that row is this server's all the same.
void TstTaskWorkque::nodeRowAddress()
{
    QFETCH(QString, rowAddress);
    QFETCH(bool, runs);
    const int id = addTask(40000, QStringLiteral("1111111"), 1, 1000000, 100000);
    m_clock.t = sundayAt(40000);
    m_poller = makePoller(0, QStringLiteral("10.0.0.5"));
    QCOMPARE(value("SELECT nodeip FROM sbox_node WHERE id = 1").toString(), QStringLiteral("10.0.0.5"));
    if (!rowAddress.isEmpty())
        sql(QStringLiteral("UPDATE sbox_node SET nodeip = '%1' WHERE id = 1").arg(rowAddress));
    Nodeque *node = m_poller->node(QStringLiteral("127.0.0.1_%1").arg(m_cmd->server.serverPort()));
    QVERIFY(node);
    m_poller->forqueout();
    QCOMPARE(node->holdsTask(id), runs);
    if (!runs)
        return;
    QTRY_COMPARE(m_cmd->count("PLAYOFF"), 1);

    // A stop request finds the run through the same row.
    addRequest(1, 2, id);
    m_clock.t = m_clock.t.addSecs(1);
    m_poller->forqueout();
    QVERIFY(!node->holdsTask(id));
    QTRY_COMPARE(m_cmd->count("FORCESTOP"), 1);
}

// A tick that comes late starts the tasks of the seconds it jumped over, each once; a clock
// stepped back a little starts nothing a second time.
void TstTaskWorkque::lateTickCatchesUpOnce()
{
    const int t0 = 40000;
    QMap<int, int> ids; // second offset -> task id
    for (int offset : {0, 1, 2, 3, 5})
        ids.insert(offset, addTask(t0 + offset, QStringLiteral("1111111"), 1, 1000000, 100000));
    LogCount found(QStringLiteral("-->Tasxkobj"));
    m_clock.t = sundayAt(t0);
    m_poller = makePoller();
    Nodeque *node = m_poller->node(m_poller->nodeKeys().value(0));
    auto held = [&] {
        QList<int> out;
        for (auto it = ids.cbegin(); it != ids.cend(); ++it)
            if (node->holdsTask(quint64(it.value())))
                out << it.key();
        return out;
    };
    m_poller->forqueout();
    QCOMPARE(held(), QList<int>{0});

    m_clock.t = sundayAt(t0 + 3); // two seconds skipped
    m_poller->forqueout();
    QCOMPARE(held(), (QList<int>{0, 1, 2, 3}));
    QCOMPARE(found.count(), 4);

    for (int back : {3, 1, 2, 3}) { // the same second again, a step back, and forward again
        m_clock.t = sundayAt(t0 + back);
        m_poller->forqueout();
    }
    QCOMPARE(found.count(), 4);
    QVERIFY(!found.lines.join('\n').contains(QLatin1String("task start error")));

    m_clock.t = sundayAt(t0 + 5);
    m_poller->forqueout();
    QCOMPARE(held(), (QList<int>{0, 1, 2, 3, 5}));
    QCOMPARE(found.count(), 5);
}

void TstTaskWorkque::longStallCatchesUpBounded_data()
{
    QTest::addColumn<int>("jump");           // seconds the clock moves between two passes
    QTest::addColumn<QList<int>>("started"); // offsets from the second pass's second
    QTest::addColumn<QString>("logged");
    QTest::newRow("stall of 100 s") << 100 << QList<int>{-59, -1, 0} << "not started";
    QTest::newRow("clock back by an hour") << -3600 << QList<int>{0} << "stepped back";
}

// After a long stall only the last minute is caught up, and a large step back of the clock is
// taken as the new time; both say so.
void TstTaskWorkque::longStallCatchesUpBounded()
{
    QFETCH(int, jump);
    QFETCH(QList<int>, started);
    QFETCH(QString, logged);
    const int t0 = 50000;
    const int t1 = t0 + jump;
    QMap<int, int> ids; // offset from t1 -> task id
    for (int offset : {-61, -60, -59, -1, 0, 1})
        ids.insert(offset, addTask(t1 + offset, QStringLiteral("1111111"), 1, 1000000, 100000));
    m_clock.t = sundayAt(t0);
    m_poller = makePoller();
    Nodeque *node = m_poller->node(m_poller->nodeKeys().value(0));
    m_poller->forqueout();
    LogCount log(logged);
    m_clock.t = sundayAt(t1);
    m_poller->forqueout();
    QList<int> held;
    for (auto it = ids.cbegin(); it != ids.cend(); ++it)
        if (node->holdsTask(quint64(it.value())))
            held << it.key();
    QCOMPARE(held, started);
    QCOMPARE(log.count(), 1);
}

void TstTaskWorkque::startRequestWindow_data()
{
    QTest::addColumn<int>("second");
    QTest::addColumn<bool>("started");
    QTest::newRow("at window start") << kWinStart << false;
    QTest::newRow("at window end") << kWinEnd << false;
    QTest::newRow("inside") << kWinStart + 1 << true;
    QTest::newRow("at night") << 600 << false;
}

void TstTaskWorkque::startRequestWindow()
{
    QFETCH(int, second);
    QFETCH(bool, started);
    const int id = addTask(1);
    const int row = addRequest(1, 1, id);
    const int stopRow = addRequest(1, 2, id);
    m_clock.t = sundayAt(second);
    m_poller = makePoller();
    m_poller->forqueout();
    // Start and stop in the same pass: the stop is served first, then the start.
    QCOMPARE(m_poller->node(m_poller->nodeKeys().value(0))->holdsTask(id), started);
    drain();
    QCOMPARE(value(QStringLiteral("SELECT status FROM taskpop WHERE id = %1").arg(row)).toInt(), 0);
    QCOMPARE(value(QStringLiteral("SELECT status FROM taskpop WHERE id = %1").arg(stopRow)).toInt(), 0);
    QCOMPARE(value(QStringLiteral("SELECT statu FROM task WHERE id = %1").arg(id)).toInt(), started ? 1 : 0);
}

void TstTaskWorkque::startTwiceThenStopDuringPause()
{
    // A, then a pause far longer than the test: B must never come, however slow the machine.
    const int id = addTask(1, QStringLiteral("1111111"), 1, 1000000, 100000);
    addRequest(1, 1, id);
    m_clock.t = sundayAt(40000);
    m_poller = makePoller();
    Nodeque *node = m_poller->node(m_poller->nodeKeys().value(0));
    m_poller->forqueout();
    QVERIFY(node->holdsTask(id));
    drain();
    QCOMPARE(value(QStringLiteral("SELECT statu FROM task WHERE id = %1").arg(id)).toInt(), 1);

    addRequest(1, 1, id);
    m_clock.t = m_clock.t.addSecs(1);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^task start error %1$").arg(id)));
    m_poller->forqueout();
    QVERIFY(node->holdsTask(id));
    drain();

    QTRY_COMPARE(m_cmd->count("PLAYOFF"), 1);
    QPointer<Tasxkobj> run = node->task(id);
    QSignalSpy over(run.data(), &Tasxkobj::Over);
    addRequest(1, 2, id);
    m_clock.t = m_clock.t.addSecs(1);
    m_poller->forqueout();
    QVERIFY(!node->holdsTask(id));
    QCOMPARE(over.size(), 1);
    drain();
    QCOMPARE(value(QStringLiteral("SELECT statu FROM task WHERE id = %1").arg(id)).toInt(), 0);
    QCOMPARE(value("SELECT COUNT(*) FROM taskpop WHERE status <> 0").toInt(), 0);
    QTRY_COMPARE(m_cmd->count("FORCESTOP"), 1);
    QTest::qWait(200);
    QCOMPARE(m_cmd->count("PLAYOFF"), 1);
    QCOMPARE(m_cmd->count("FORCESTOP"), 1);
    QVERIFY(run.isNull());
}

void TstTaskWorkque::temporaryPlayRunsAndSettles()
{
    // Two files of 1 s played once; a piece without a length is skipped.
    const int row = addRequest(
        2, 1, 0, QStringLiteral("http://media.example.com:10080/a.mp3,1|junk|http://h/b.mp3,1"), 0, 100);
    const int longRow = addRequest(2, 1, 0, QStringLiteral("http://h/c.mp3,1000000"), 0, 1000000);
    m_clock.t = sundayAt(600); // temporary plays ignore the daily window
    m_poller = makePoller();
    Nodeque *node = m_poller->node(m_poller->nodeKeys().value(0));
    m_poller->forqueout();
    QVERIFY(node->holdsTask(quint64(row) + 300000000));
    QVERIFY(node->holdsTask(quint64(longRow) + 300000000));
    drain();
    QCOMPARE(value(QStringLiteral("SELECT status FROM taskpop WHERE id = %1").arg(row)).toInt(), 11);

    // The short play ends by itself and its row goes back to 0.
    QTRY_VERIFY(!node->holdsTask(quint64(row) + 300000000));
    drain();
    QCOMPARE(value(QStringLiteral("SELECT status FROM taskpop WHERE id = %1").arg(row)).toInt(), 0);

    // The long one is stopped by a status 12 row naming it.
    const int stopRow = addRequest(2, 12, longRow);
    m_clock.t = m_clock.t.addSecs(1);
    m_poller->forqueout();
    QVERIFY(!node->holdsTask(quint64(longRow) + 300000000));
    drain();
    QCOMPARE(value("SELECT COUNT(*) FROM taskpop WHERE status <> 0").toInt(), 0);
    Q_UNUSED(stopRow)
    QTRY_COMPARE(m_cmd->count("FORCESTOP"), 2);
    QCOMPARE(m_cmd->count("PLAYOFF"), 3);
    QVERIFY(m_cmd->bodies.first().contains("http://cdn.example.com/a.mp3?1"));
}

// The server is stopping: every pending write goes out in one call, in order; the run counts
// tell stored tasks from temporary plays.
void TstTaskWorkque::flushPendingWritesEverythingAtOnce()
{
    const int id = addTask(1, QStringLiteral("1111111"), 1, 1000, 50);
    const int start = addRequest(1, 1, id);
    const int temp = addRequest(2, 1, 0, QStringLiteral("http://h/c.mp3,1000"), 0, 1000);
    m_clock.t = sundayAt(40000);
    m_poller = makePoller();
    QCOMPARE(m_poller->runCounts().tasks, 0);
    m_poller->forqueout();
    QCOMPARE(m_poller->runCounts().tasks, 1);
    QCOMPARE(m_poller->runCounts().temporaryPlays, 1);
    QVERIFY(m_poller->pendingCount() >= 3);

    m_poller->flushPending();
    QCOMPARE(m_poller->pendingCount(), 0);
    QCOMPARE(value(QStringLiteral("SELECT statu FROM task WHERE id = %1").arg(id)).toInt(), 1);
    QCOMPARE(value(QStringLiteral("SELECT status FROM taskpop WHERE id = %1").arg(start)).toInt(), 0);
    QCOMPARE(value(QStringLiteral("SELECT status FROM taskpop WHERE id = %1").arg(temp)).toInt(), 11);
}

void TstTaskWorkque::temporaryPlayConsumedWithoutEffect_data()
{
    QTest::addColumn<QString>("urls");
    QTest::addColumn<bool>("knownNode");
    QTest::newRow("no piece has a length") << "http://h/a.mp3|http://h/b.mp3" << true;
    QTest::newRow("NULL urls") << QString() << true;
    QTest::newRow("unknown node") << "http://h/a.mp3,1" << false;
}

void TstTaskWorkque::temporaryPlayConsumedWithoutEffect()
{
    QFETCH(QString, urls);
    QFETCH(bool, knownNode);
    const int row = addRequest(2, 1, 0, urls, knownNode ? 0 : 1, 100);
    const int stopRow = addRequest(2, 12, 4242, QString(), knownNode ? 0 : 1);
    m_clock.t = sundayAt(40000);
    m_poller = makePoller();
    m_poller->forqueout();
    m_poller->forqueout(); // a second pass before the writes ran does not serve the rows again
    QVERIFY(m_poller->node(m_poller->nodeKeys().value(0))->findChildren<Tasxkobj *>().isEmpty());
    drain();
    QCOMPARE(value(QStringLiteral("SELECT status FROM taskpop WHERE id = %1").arg(row)).toInt(), 11);
    QCOMPARE(value(QStringLiteral("SELECT status FROM taskpop WHERE id = %1").arg(stopRow)).toInt(), 0);
    QTest::qWait(50);
    QCOMPARE(m_cmd->bodies.size(), 0);
}

void TstTaskWorkque::killPollerConnection()
{
    QSqlQuery id(m_db->database());
    QVERIFY(id.exec("SELECT CONNECTION_ID()") && id.next());
    const qint64 connection = id.value(0).toLongLong();
    id.finish();
    sql(QStringLiteral("KILL %1").arg(connection));
    QTRY_COMPARE_WITH_TIMEOUT(
        value(QStringLiteral("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = %1")
                  .arg(connection))
            .toInt(),
        0, 10000);
}

// A status write that fails for a reason of its own (here a trigger refuses it; the connection
// is fine) is dropped, and the row it would have settled is served again by the next pass.
void TstTaskWorkque::failedStatusWriteServesTheRowAgain()
{
    const int row = addRequest(2, 1, 0, QStringLiteral("http://h/c.mp3,1000000"), 0, 1000000);
    sql(QStringLiteral("CREATE TRIGGER refuse_settling BEFORE UPDATE ON taskpop FOR EACH ROW "
                       "BEGIN IF NEW.id = %1 AND NEW.status = 11 THEN "
                       "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by the test'; END IF; END")
            .arg(row));
    m_clock.t = sundayAt(40000);
    m_poller = makePoller();
    Nodeque *node = m_poller->node(m_poller->nodeKeys().value(0));
    m_poller->forqueout();
    QVERIFY(node->holdsTask(quint64(row) + 300000000));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("refused by the test")));
    drain();
    QCOMPARE(value(QStringLiteral("SELECT status FROM taskpop WHERE id = %1").arg(row)).toInt(), 1);

    sql(QStringLiteral("DROP TRIGGER refuse_settling"));
    m_clock.t = m_clock.t.addSecs(1);
    m_poller->forqueout();
    QCOMPARE(m_poller->pendingCount(), 1);
    drain();
    QCOMPARE(value(QStringLiteral("SELECT status FROM taskpop WHERE id = %1").arg(row)).toInt(), 11);
    // Served again, not started twice: the play that runs keeps running alone.
    QVERIFY(node->holdsTask(quint64(row) + 300000000));
    QCOMPARE(node->findChildren<Tasxkobj *>().size(), 1);
}

void TstTaskWorkque::reconnectsAfterLostConnection()
{
    m_clock.t = sundayAt(40000);
    m_poller = makePoller();
    killPollerConnection();
    m_poller->forqueout(); // fails and asks for a new connection
    QTRY_COMPARE(m_poller->database() ? m_poller->database()->connectionName() : QString(),
                 QStringLiteral("Task_workque"));
    const int row = addRequest(2, 1, 0, QStringLiteral("http://h/c.mp3,1000"), 0, 1000);
    m_clock.t = m_clock.t.addSecs(1);
    m_poller->forqueout();
    QVERIFY(m_poller->node(m_poller->nodeKeys().value(0))->holdsTask(quint64(row) + 300000000));
    drain();
    QCOMPARE(value(QStringLiteral("SELECT status FROM taskpop WHERE id = %1").arg(row)).toInt(), 11);
}

void TstTaskWorkque::failedReconnect_data()
{
    QTest::addColumn<bool>("refused");
    // The account is refused: no retry mends that, the owner is told.
    QTest::newRow("account refused") << true;
    // Nothing listens (a database server stopped or restarting): retried, never given up.
    QTest::newRow("unreachable") << false;
}

void TstTaskWorkque::failedReconnect()
{
    QFETCH(bool, refused);
    quint16 dead;
    {
        QTcpServer s;
        QVERIFY(s.listen(QHostAddress::LocalHost, 0));
        dead = s.serverPort();
    }
    m_clock.t = sundayAt(40000);
    m_poller = refused ? makePoller(0, QStringLiteral("127.0.0.1"), QStringLiteral("not-the-password"))
                       : makePoller(dead);
    QSignalSpy lost(m_poller.get(), &Task_workque::databaseLost);
    if (!refused)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("database unreachable")));
    killPollerConnection();
    m_poller->forqueout();
    if (refused) {
        QTRY_COMPARE(lost.size(), 1);
    } else {
        QTest::qWait(300); // several retries, reported once
        QCOMPARE(lost.size(), 0);
    }
    QVERIFY(!m_poller->database());
    m_poller->forqueout(); // no database: the pass does nothing, and nothing crashes
}

QTEST_GUILESS_MAIN(TstTaskWorkque)
#include "tst_task_workque.moc"
