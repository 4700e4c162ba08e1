// Tasks and ad-hoc playback through the web API of the real speakerd (MySQL back end, its
// scheduler and command port) with simulated devices: what the endpoints store and show, what
// they refuse and leave untouched, and what reaches the devices when the scheduler runs a task
// or a temporary play and when a URL is played or stopped.

#include "tests/common/scratchdb.h"
#include "tests/common/testserver.h"
#include <QHostAddress> // before httpclient.h, which uses it

#include "tests/http/httpclient.h"
#include "tools/devsim/simdevice.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlQuery>
#include <QUrl>
#include <QtTest>

#include <memory>

// Request parameters by name, sent as form fields.
using ParamMap = QMap<QByteArray, QByteArray>;

// Registers ParamMap as a metatype so QTest::addColumn<ParamMap> and QFETCH can carry it through
// the data-driven tests.
Q_DECLARE_METATYPE(ParamMap)

namespace {

// The forty-character token stored for account 1 in initTestCase; as() sends it whenever the user
// id is 1.
const QByteArray kToken1 = "1111111111111111111111111111111111111111";
const QByteArray kToken2 = "2222222222222222222222222222222222222222";
// The URL a device is expected to read for file 1: the preurl setting followed by that file's url
// column, as both scheduler tests and the temporary play compare it.
const QString kFileA = QStringLiteral("http://127.0.0.1/mp3/a.mp3?1");
const QString kFileB = QStringLiteral("http://127.0.0.1/mp3/b.mp3?1");

// A command a device received and the wall-clock time it arrived.
struct Seen {
    // The command exactly as the simulated device reported it through commandReceived.
    QByteArray command;
    // Wall-clock time of day with no date, so comparisons against a due second only hold within
    // one day; the bell test skips near midnight for that reason.
    QTime at;
};

// The device's reading of a play list ("A1") or stream list ("AS"): its first entry.
QString entryOf(const QByteArray &command)
{
    // Drops the two-character prefix, keeps the text up to the first '|' (or all of it when there
    // is none), base64-decodes it and reads the bytes as UTF-8.
    return QString::fromUtf8(QByteArray::fromBase64(command.mid(2).split('|').first()));
}

// Adds the account fields to params, overwriting any id or token already there. Ids 1 and 2 get
// their stored tokens; any other id gets a token no row holds, which is how the unknown-account
// rows (id 9) are built. params is taken by value, so the caller's map stays as it was.
ParamMap as(int user, ParamMap params = {})
{
    params.insert("id", QByteArray::number(user));
    params.insert("token", user == 1 ? kToken1 : user == 2 ? kToken2 : QByteArray("nobody"));
    return params;
}

// A form post of params to the server's web API.
QJsonObject post(TestServer &srv, const QByteArray &path, const ParamMap &params)
{
    // QMap iterates in key order, so fields go out sorted by name, each percent-encoded and joined
    // with '&'; values are read as UTF-8, so Chinese text is sent as its UTF-8 bytes.
    QByteArray body;
    for (auto it = params.cbegin(); it != params.cend(); ++it)
        body += (body.isEmpty() ? "" : "&") + QUrl::toPercentEncoding(QString::fromLatin1(it.key())) + '=' +
                QUrl::toPercentEncoding(QString::fromUtf8(it.value()));
    // A raw HTTP/1.1 request on the listener port with Connection: close and a Content-Length
    // taken from the body, allowed up to 30 seconds.
    const HttpReply r = fetch(srv.port(QStringLiteral("listener/port")),
                              "POST " + path +
                                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                  "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                  QByteArray::number(body.size()) + "\r\n\r\n" + body,
                              30000);
    // A reply that is not a JSON object is logged with its status and body, and the empty object
    // returned then makes the caller's comparison fail.
    const QJsonDocument doc = QJsonDocument::fromJson(r.body);
    if (!doc.isObject())
        qWarning() << path << "answered" << r.status << r.body;
    return doc.object();
}

// Starts speakerd and waits until its web API answers.
bool startServer(TestServer &srv)
{
    // The config is written before start so every value set() on srv reaches the server.
    srv.writeConfig();
    if (!srv.start() || !srv.waitForOutput(QStringLiteral("speakerd: ready"), 30000))
        return false;
    const quint16 port = srv.port(QStringLiteral("listener/port"));
    // After the ready line, /user/test is polled for up to 20 seconds until its body is "dbtest";
    // only then are the tests allowed to call the web API.
    return QTest::qWaitFor(
        [&] {
            return fetch(port, "POST /user/test HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n").body ==
                   "dbtest";
        },
        20000);
}

// Seconds since midnight as unpadded "h:m:s", the form the start_time field takes: 25500 gives
// "7:5:0". addSecs wraps, so 86400 would give "0:0:0".
QString hms(int seconds)
{
    return QTime(0, 0).addSecs(seconds).toString(QStringLiteral("h:m:s"));
}

} // namespace

// QtTest runs the private slots in declaration order, calling init before each test; the last four
// tests depend on the devices and rows set up once in initTestCase.
class TstE2eWebTasks : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void storedAndShownValues_data();
    void storedAndShownValues();
    void refusedOrUntouched_data();
    void refusedOrUntouched();
    void readOneTaskWithItsFilesAndDevices();
    void liteModeRefusesTaskEndpointsOnly();

    void bellTaskFiresOnItsSecondOnBothDevices();
    void startAndStopNow();
    void temporaryPlayReachesDevicesAndStops();
    void urlPlaysAndStopsReachDevices();

private:
    // Every call goes to the shared server built in initTestCase; the lite test uses post directly
    // on its own server.
    QJsonObject call(const QByteArray &path, const ParamMap &params) { return post(*m_srv, path, params); }
    void sql(const QString &text);
    QVariant value(const QString &text);
    QString snapshot();
    int fixtureTask(int user, const QList<int> &devices, const QList<int> &files);
    QList<Seen> seenBy(int device, const QByteArray &prefix) const;
    bool waitForSecondStart();

    // Set only after the scratch database has been created and its schema loaded, so
    // cleanupTestCase drops a database only when this run made it.
    bool m_ok = false;
    ScratchDb m_scratch{QStringLiteral("speaker_e2ewebtasks"), QStringLiteral("fixture")};
    std::unique_ptr<TestServer> m_srv;
    // Parented to this object, but deleted explicitly in cleanupTestCase before the server is
    // reset.
    QList<SimDevice *> m_devices;
    // Commands each device received, in arrival order; filled by the commandReceived lambda and
    // cleared by init and before each step of the URL test.
    QMap<SimDevice *, QList<Seen>> m_seen;
};

void TstE2eWebTasks::initTestCase()
{
    // Without the database settings the whole test case is skipped and m_ok stays false, so
    // cleanup drops nothing.
    if (!m_scratch.configured())
        QSKIP("no MariaDB: SPEAKER_TEST_MYSQL_* not set");
    QVERIFY2(m_scratch.open(), qPrintable(m_scratch.lastError()));
    QVERIFY2(m_scratch.create(), qPrintable(m_scratch.lastError()));
    QVERIFY(m_scratch.use());
    QVERIFY2(m_scratch.loadSchema(), qPrintable(m_scratch.lastError()));
    m_ok = true;

    // Two accounts, known to the server from its start. Alice (1) has devices 1 and 2 and files
    // 1 and 2; Bob (2) has his own row for the second device (3), a device that is not connected
    // (4) and file 3.
    sql(QStringLiteral(
            "INSERT INTO sbox_users (id, user_name, user_pass, token) VALUES (1, 'alice', 'x', '%1'), "
            "(2, 'bob', 'x', '%2')")
            .arg(QString::fromLatin1(kToken1), QString::fromLatin1(kToken2)));

    // The server is created only after the accounts are inserted, so it reads them when it starts.
    m_srv = std::make_unique<TestServer>();
    TestServer &srv = *m_srv;
    srv.announceMediaOnLoopback();
    m_scratch.configure(srv);
    // These values land in the config through writeConfig in startServer; preurl is the prefix
    // seen in kFileA, kFileB and the stored urls of a temporary play, and Meida_ip is the address
    // the "own address" row expects.
    srv.set("Meida_ip", "127.0.0.1");
    srv.set("taskstart", -1);
    srv.set("taskend", 86400);
    srv.set("preurl", "http://127.0.0.1/");
    // On failure the server's output is printed as the message.
    QVERIFY2(startServer(srv), qPrintable(srv.output()));

    // Two simulated devices connect to the server's DPort with serials built by serialFor from a
    // fixed prefix and the index 1 or 2.
    for (quint32 i = 1; i <= 2; ++i) {
        SimDeviceOptions o;
        o.port = srv.port(QStringLiteral("DPort"));
        o.serial = SimDevice::serialFor("7a5c0e", i);
        auto *d = new SimDevice(o, this);
        m_devices << d;
        // d is captured so each command is filed under the device that received it, stamped with
        // its arrival time.
        connect(d, &SimDevice::commandReceived, this, [this, d](const QByteArray &c) {
            m_seen[d].append({c, QTime::currentTime()});
        });
        d->start();
    }
    // The device rows below use each device's serial, so they are inserted only once both devices
    // are online.
    for (SimDevice *d : qAsConst(m_devices))
        QTRY_VERIFY_WITH_TIMEOUT(d->online(), 10000);
    const QString sn1 = m_devices.at(0)->sn();
    const QString sn2 = m_devices.at(1)->sn();
    // Rows 1 and 2 are account 1's rows for the two connected devices; row 3 is account 2's row
    // for the second device's serial; row 4 is account 2's, for a 32-character serial no device
    // uses. userid_seed is the owner's id followed by the serial, and row 1's name is the base64
    // of the UTF-8 bytes of 上课, which getone_task shows back.
    sql(QStringLiteral(
            "INSERT INTO sbox_device_info (id, user_id, device_name, device_seed, userid_seed) VALUES "
            "(1, 1, '%3', '%1', '1%1'), (2, 1, 'ZG9vcg==', '%2', '1%2'), (3, 2, 'ZG9vcg==', '%2', '2%2'), "
            "(4, 2, 'ZG9vcg==', '%4', '2%4')")
            .arg(sn1, sn2, QString::fromLatin1(QByteArray("上课").toBase64()),
                 QString(32, QLatin1Char('f'))));
    // Files 1 and 2 belong to account 1 and file 3 to account 2; filename holds base64, which
    // getone_task shows decoded beside the stored form.
    sql("INSERT INTO userfile (id, userid, filename, url, len, crl) VALUES (1, 1, 'YQ==', 'mp3/a.mp3', 1, "
        "''), "
        "(2, 1, 'Yg==', 'mp3/b.mp3', 1, ''), (3, 2, 'Yw==', 'mp3/c.mp3', 1, '')");
}

// Devices are deleted before the server is reset; the database connection is removed even when
// nothing was created.
void TstE2eWebTasks::cleanupTestCase()
{
    qDeleteAll(m_devices);
    m_devices.clear();
    m_srv.reset();
    if (m_ok)
        m_scratch.drop();
    m_scratch.removeConnection();
}

void TstE2eWebTasks::init()
{
    // Before each test only the four task tables are emptied; the accounts, devices and files from
    // initTestCase stay.
    for (const char *t : {"task", "taskpop", "taskseed", "taskfile"})
        sql(QStringLiteral("DELETE FROM `%1`").arg(QLatin1String(t)));
    m_seen.clear();
}

// QVERIFY2 inside a helper returns from the helper only: the failure is recorded with the failing
// SQL and the error, and the caller carries on.
void TstE2eWebTasks::sql(const QString &text)
{
    QVERIFY2(m_scratch.exec(text), qPrintable(text + ": " + m_scratch.lastError()));
}

QVariant TstE2eWebTasks::value(const QString &text)
{
    return m_scratch.value(text);
}

// Everything the task endpoints may write, as one comparable text.
QString TstE2eWebTasks::snapshot()
{
    // One line per table, each row written as comma-joined columns in id order and rows joined by
    // ';'. An empty table gives NULL, which turns into an empty line, so two snapshots compare
    // equal exactly when all four tables read the same.
    QStringList out;
    for (const char *select :
         {"SELECT GROUP_CONCAT(CONCAT_WS(',', id, userid, start_time, task_name, len, enable, week, kind, "
          "startdate, "
          "enddate, jiange, statu, fileids, snids) ORDER BY id SEPARATOR ';') FROM task",
          "SELECT GROUP_CONCAT(CONCAT_WS(',', id, taskid, devseedid) ORDER BY id SEPARATOR ';') FROM "
          "taskseed",
          "SELECT GROUP_CONCAT(CONCAT_WS(',', id, taskid, fileid) ORDER BY id SEPARATOR ';') FROM taskfile",
          "SELECT GROUP_CONCAT(CONCAT_WS(',', id, taskid, status, kind) ORDER BY id SEPARATOR ';') FROM "
          "taskpop"})
        out << value(QString::fromLatin1(select)).toString();
    return out.join(QLatin1Char('\n'));
}

// A disabled task written straight into the tables, for the calls that act on an existing task.
int TstE2eWebTasks::fixtureTask(int user, const QList<int> &devices, const QList<int> &files)
{
    // The row is inserted disabled with start_time 3600, len 300, week 1111111, kind 1 and jiange
    // 2, then linked to the given devices and files in the order listed. Returns -1 when the task
    // row cannot be inserted.
    QSqlQuery q(m_scratch.database());
    if (!q.exec(QStringLiteral(
                    "INSERT INTO task (userid, start_time, task_name, nodeid, len, enable, week, kind, "
                    "jiange) VALUES (%1, 3600, 'fixture', 1, 300, 0, 1111111, 1, 2)")
                    .arg(user)))
        return -1;
    const int id = q.lastInsertId().toInt();
    for (int d : devices)
        q.exec(QStringLiteral("INSERT INTO taskseed (taskid, devseedid) VALUES (%1, %2)").arg(id).arg(d));
    for (int f : files)
        q.exec(QStringLiteral("INSERT INTO taskfile (taskid, fileid) VALUES (%1, %2)").arg(id).arg(f));
    return id;
}

// device is an index into m_devices (0 or 1), not a database id; the matching commands keep their
// arrival order.
QList<Seen> TstE2eWebTasks::seenBy(int device, const QByteArray &prefix) const
{
    QList<Seen> out;
    for (const Seen &s : m_seen.value(m_devices.at(device)))
        if (s.command.startsWith(prefix))
            out << s;
    return out;
}

// The scheduler passes at each second's start: a request made early in a second is still
// queued for most of it.
bool TstE2eWebTasks::waitForSecondStart()
{
    // Polls every 5 ms for up to 3 seconds until the clock is between 51 and 149 ms into a second.
    // At 12:00:00.097 it returns at once; at 12:00:00.400 it waits about 0.65 s for 12:00:01.051.
    // Returns false only when no such moment comes before the deadline.
    QDeadlineTimer deadline(3000);
    while (!deadline.hasExpired()) {
        const int ms = QTime::currentTime().msec();
        if (ms > 50 && ms < 150)
            return true;
        QTest::qWait(5);
    }
    return false;
}

// ---------------------------------------------------------------------------------------------

void TstE2eWebTasks::storedAndShownValues_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<ParamMap>("params");
    QTest::addColumn<QString>("column");   // of the task (or temporary play) row
    QTest::addColumn<QString>("stored");   // "<ms>": the time of the call in milliseconds
    QTest::addColumn<QString>("shownKey"); // in the task list; empty: not shown there
    QTest::addColumn<QJsonValue>("shown");

    // The days from the epoch to local midnight of 2024-03-05, found by whole-number division of
    // the seconds by 86400; the stored start date is compared against this count.
    const qint64 march5 = QDateTime(QDate(2024, 3, 5), QTime(0, 0)).toSecsSinceEpoch() / 86400;
    // The text the task list shows for a stored date of 0, as in the rows with no start date or an
    // unreadable end date.
    const QString noLimit = QStringLiteral("无限制");
    const QByteArray add = "/user/add_task";
    const QByteArray edit = "/user/edit_task";
    const QByteArray tmp = "/user/tmpstartpl";

    // "7:5:0" is stored as 7*3600 + 5*60 = 25500 seconds and shown back in the same unpadded form.
    QTest::newRow("add: 7:5:0") << add << ParamMap{} << "start_time"
                                << "25500"
                                << "tasktime" << QJsonValue("7:5:0");
    // A len under range and a missing len both store 300, and 100000 stores 86400.
    QTest::newRow("add: len 10") << add << ParamMap{{"len", "10"}} << "len"
                                 << "300"
                                 << "len" << QJsonValue(300);
    QTest::newRow("add: len 100000") << add << ParamMap{{"len", "100000"}} << "len"
                                     << "86400"
                                     << "len" << QJsonValue(86400);
    QTest::newRow("add: no len") << add << ParamMap{} << "len"
                                 << "300"
                                 << "len" << QJsonValue(300);
    // A six-digit mask is not accepted as sent: all seven days (1111111) are stored and shown.
    QTest::newRow("add: weeks of six") << add << ParamMap{{"weeks", "111110"}} << "week"
                                       << "1111111"
                                       << "week" << QJsonValue("1111111");
    QTest::newRow("add: weeks of seven") << add << ParamMap{{"weeks", "1111100"}} << "week"
                                         << "1111100"
                                         << "week" << QJsonValue("1111100");
    // The column is a number: a mask without Monday is stored without its leading 0, and shown
    // whole.
    QTest::newRow("add: weeks without Monday") << add << ParamMap{{"weeks", "0111110"}} << "week"
                                               << "111110"
                                               << "week" << QJsonValue("0111110");
    QTest::newRow("add: no start date") << add << ParamMap{} << "startdate"
                                        << "0"
                                        << "startdate" << QJsonValue(noLimit);
    QTest::newRow("add: start date") << add << ParamMap{{"startdate", "2024-3-5"}} << "startdate"
                                     << QString::number(march5) << "startdate" << QJsonValue("2024-3-5");
    QTest::newRow("add: unreadable end date") << add << ParamMap{{"enddate", "soon"}} << "enddate"
                                              << "0"
                                              << "enddate" << QJsonValue(noLimit);
    // add_task stores 1 for a kind of 5000, whereas edit_task stores 1000 for the same value.
    QTest::newRow("add: kind above 1000") << add << ParamMap{{"kind", "5000"}} << "kind"
                                          << "1"
                                          << "kind" << QJsonValue(1);
    QTest::newRow("add: kind 0 (random)") << add << ParamMap{{"kind", "0"}} << "kind"
                                          << "0"
                                          << "kind" << QJsonValue(0);
    // A jiange of 1 becomes 2 on adding, and 5000 is kept as sent here but capped at 3600 by
    // edit_task.
    QTest::newRow("add: jiange 1") << add << ParamMap{{"jiange", "1"}} << "jiange"
                                   << "2"
                                   << "jiange" << QJsonValue(2);
    QTest::newRow("add: jiange not capped") << add << ParamMap{{"jiange", "5000"}} << "jiange"
                                            << "5000"
                                            << "jiange" << QJsonValue(5000);
    // Spaces, '*', the parentheses and the quote are removed: "a b*c(d)'" becomes "abcd".
    QTest::newRow("add: name cleaned") << add << ParamMap{{"task_name", "a b*c(d)'"}} << "task_name"
                                       << "abcd"
                                       << "task_name" << QJsonValue("abcd");
    // The sent name is x\',1)-- and the stored one x\,1--: the quote and the parenthesis go, while
    // the backslash and the dashes stay as plain text.
    QTest::newRow("add: quote stays data") << add << ParamMap{{"task_name", "x\\',1)--"}} << "task_name"
                                           << "x\\,1--"
                                           << "task_name" << QJsonValue("x\\,1--");
    // With no name the stored value is a millisecond time, checked to fall between the times taken
    // before and after the call; the list is not checked for this row.
    QTest::newRow("add: no name") << add << ParamMap{} << "task_name"
                                  << "<ms>"
                                  << "" << QJsonValue();
    // A new task is stored disabled even when enable=1 is sent.
    QTest::newRow("add: starts disabled") << add << ParamMap{{"enable", "1"}} << "enable"
                                          << "0"
                                          << "enable" << QJsonValue(0);
    // The device list is stored in the task row as the same text, in the order sent.
    QTest::newRow("add: lists kept") << add << ParamMap{{"snids", "2|1"}} << "snids"
                                     << "2|1"
                                     << "" << QJsonValue();

    // Each edit starts from the fixture row, which the test function sets to values none of these
    // rows expect.
    QTest::newRow("edit: len 10") << edit << ParamMap{{"len", "10"}} << "len"
                                  << "300"
                                  << "len" << QJsonValue(300);
    QTest::newRow("edit: len 100000") << edit << ParamMap{{"len", "100000"}} << "len"
                                      << "86400"
                                      << "len" << QJsonValue(86400);
    // A negative kind stores 1 and 5000 stores 1000.
    QTest::newRow("edit: kind negative") << edit << ParamMap{{"kind", "-5"}} << "kind"
                                         << "1"
                                         << "kind" << QJsonValue(1);
    QTest::newRow("edit: kind above 1000") << edit << ParamMap{{"kind", "5000"}} << "kind"
                                           << "1000"
                                           << "kind" << QJsonValue(1000);
    QTest::newRow("edit: jiange 1") << edit << ParamMap{{"jiange", "1"}} << "jiange"
                                    << "2"
                                    << "jiange" << QJsonValue(2);
    QTest::newRow("edit: jiange capped") << edit << ParamMap{{"jiange", "5000"}} << "jiange"
                                         << "3600"
                                         << "jiange" << QJsonValue(3600);
    QTest::newRow("edit: week of six") << edit << ParamMap{{"week", "111110"}} << "week"
                                       << "1111111"
                                       << "week" << QJsonValue("1111111");
    // "0000011" is stored as the number 11 and shown padded back to seven digits.
    QTest::newRow("edit: week without Monday") << edit << ParamMap{{"week", "0000011"}} << "week"
                                               << "11"
                                               << "week" << QJsonValue("0000011");
    QTest::newRow("edit: enable 1") << edit << ParamMap{{"enable", "1"}} << "enable"
                                    << "1"
                                    << "enable" << QJsonValue(1);
    // Only 1 enables a task; enable=2 stores 0.
    QTest::newRow("edit: enable 2") << edit << ParamMap{{"enable", "2"}} << "enable"
                                    << "0"
                                    << "enable" << QJsonValue(0);
    // An empty name is stored and shown as "None".
    QTest::newRow("edit: empty name") << edit << ParamMap{{"task_name", ""}} << "task_name"
                                      << "None"
                                      << "task_name" << QJsonValue("None");
    // A 90-character name is cut to its first 80 characters.
    QTest::newRow("edit: long name cut")
        << edit << ParamMap{{"task_name", QByteArray(90, 'n')}} << "task_name"
        << QString(80, QLatin1Char('n')) << "task_name" << QJsonValue(QString(80, QLatin1Char('n')));
    QTest::newRow("edit: start time") << edit << ParamMap{{"start_time", "8:0:0"}} << "start_time"
                                      << "28800"
                                      << "tasktime" << QJsonValue("8:0:0");
    QTest::newRow("edit: start date") << edit << ParamMap{{"startdate", "2024-3-5"}} << "startdate"
                                      << QString::number(march5) << "startdate" << QJsonValue("2024-3-5");

    // Temporary plays on a device that is not connected: the scheduler runs them without effect.
    const ParamMap offline{{"snids", "4"}, {"fileids", "3"}};
    // Adds each extra field to the offline ones, replacing any field of the same name; the row
    // leaves shownKey empty, so no list is checked.
    auto tmpRow = [&](const char *name, ParamMap extra, const char *column, const QString &stored) {
        ParamMap p = offline;
        for (auto it = extra.cbegin(); it != extra.cend(); ++it)
            p.insert(it.key(), it.value());
        QTest::newRow(name) << tmp << p << column << stored << "" << QJsonValue();
    };
    // A temporary play stores 120 for a len of 10, not the 300 stored for tasks.
    tmpRow("tmp: len 10", {{"len", "10"}}, "len", "120");
    tmpRow("tmp: len 100000", {{"len", "100000"}}, "len", "86400");
    // A playmode of 3 gives a len of 300, 400 gives 400, and 1000 with ninety copies of file 3
    // gives 86400.
    tmpRow("tmp: files too short", {{"playmode", "3"}}, "len", "300");
    tmpRow("tmp: files long enough", {{"playmode", "400"}}, "len", "400");
    QByteArrayList many;
    for (int i = 0; i < 90; ++i)
        many << "3";
    tmpRow("tmp: files too long", {{"playmode", "1000"}, {"fileids", many.join('|')}}, "len", "86400");
    // Both 0 and 1001 store a playmode of 1.
    tmpRow("tmp: playmode 0", {{"playmode", "0"}}, "playmode", "1");
    tmpRow("tmp: playmode 1001", {{"playmode", "1001"}}, "playmode", "1");
    // Here a jiange of 1 is kept while 0 and 1001 store 2; tasks turn 1 into 2.
    tmpRow("tmp: jiange 0", {{"jiange", "0"}}, "jiange", "2");
    tmpRow("tmp: jiange 1", {{"jiange", "1"}}, "jiange", "1");
    tmpRow("tmp: jiange 1001", {{"jiange", "1001"}}, "jiange", "2");
    // The seeds column holds device 4's serial followed by '|'.
    tmpRow("tmp: seeds", {}, "seeds", QString(32, QLatin1Char('f')) + "|");
    // The urls column holds preurl plus file 3's url column, followed by ",1|".
    tmpRow("tmp: urls", {{"fileids", "3"}}, "urls", "http://127.0.0.1/mp3/c.mp3,1|");
    tmpRow("tmp: own address", {}, "ip", "127.0.0.1");
}

void TstE2eWebTasks::storedAndShownValues()
{
    QFETCH(QByteArray, path);
    QFETCH(ParamMap, params);
    QFETCH(QString, column);
    QFETCH(QString, stored);
    QFETCH(QString, shownKey);
    QFETCH(QJsonValue, shown);

    // Temporary-play rows run as account 2, which owns the offline device and file.
    const int user = path == "/user/tmpstartpl" ? 2 : 1;
    ParamMap p = as(user, params);
    QString table = QStringLiteral("task");
    qint64 rowId = 0;
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    // The fields add_task requires get defaults unless the row supplies its own value.
    if (path == "/user/add_task") {
        for (const auto &[k, v] :
             {std::pair<QByteArray, QByteArray>{"snids", "1|2"}, {"fileids", "1"}, {"start_time", "7:5:0"}})
            if (!p.contains(k))
                p.insert(k, v);
        const QJsonObject r = call(path, p);
        QCOMPARE(r.value("res"), QJsonValue(true));
        QCOMPARE(r.value("info"), QJsonValue("SUC"));
        // taskid comes back as a JSON string and is parsed into the row id.
        rowId = r.value("taskid").toString().toLongLong();
    } else if (path == "/user/edit_task") {
        // The edit goes to a fixture task of account 1 linked to device 1 and file 1.
        rowId = fixtureTask(1, {1}, {1});
        // Values no row of the table expects, so each edit changes its row.
        sql(QStringLiteral(
                "UPDATE task SET len = 555, kind = 7, jiange = 9, week = 1010101, enable = 5 WHERE id = %1")
                .arg(rowId));
        p.insert("taskid", QByteArray::number(rowId));
        const QJsonObject r = call(path, p);
        QCOMPARE(r.value("res"), QJsonValue(true));
        QCOMPARE(r.value("EF"), QJsonValue(1));
    } else {
        // Taken out of the queue before the scheduler's next pass, so no run is started.
        table = QStringLiteral("taskpop");
        // The call lands early in a second, so the queued row can be read and set to status 0
        // before the scheduler's next pass.
        QVERIFY(waitForSecondStart());
        const QJsonObject r = call(path, p);
        // ID is read through toVariant, which turns a JSON number into the row id.
        rowId = r.value("ID").toVariant().toLongLong();
        const QString queued =
            value(
                QStringLiteral("SELECT CONCAT_WS(',', taskid, status, kind, port) FROM taskpop WHERE id = %1")
                    .arg(rowId))
                .toString();
        // The status is cleared before the comparisons below, so the queued play is dropped even
        // when one of them fails and returns.
        sql(QStringLiteral("UPDATE taskpop SET status = 0 WHERE id = %1").arg(rowId));
        QCOMPARE(r.value("res"), QJsonValue(true));
        // The queued row has taskid 0, status 1, kind 2 and the server's PS2 port.
        QCOMPARE(queued, QStringLiteral("0,1,2,%1").arg(m_srv->port(QStringLiteral("PS2"))));
    }
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    QVERIFY(rowId > 0);

    // The first arg fills %1 and %2 with the column and table names, and the second fills %3 with
    // the row id.
    const QString got =
        value(QStringLiteral("SELECT `%1` FROM `%2` WHERE id = %3").arg(column, table).arg(rowId)).toString();
    if (stored == QLatin1String("<ms>"))
        QVERIFY2(got.toLongLong() >= before && got.toLongLong() <= after, qPrintable(got));
    else
        QCOMPARE(got, stored);

    // init emptied the task tables, so the list must hold exactly the one task this row added or
    // edited.
    if (!shownKey.isEmpty()) {
        const QJsonObject list = call("/user/list_task", as(1));
        QCOMPARE(list.value("res"), QJsonValue(true));
        const QJsonArray tasks = list.value("taskary").toArray();
        QCOMPARE(tasks.size(), 1);
        QCOMPARE(tasks.first().toObject().value("id"), QJsonValue(int(rowId)));
        QCOMPARE(tasks.first().toObject().value(shownKey), shown);
    }
}

// Calls that must change nothing: refusals with their replies, and another account's task ids.
void TstE2eWebTasks::refusedOrUntouched_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<ParamMap>("params"); // "alice" / "bob" stand for their task's id
    QTest::addColumn<QJsonObject>("expected");

    // SQL text placed where an id list is expected; every row that uses it expects a refusal and
    // no change.
    const QByteArray injection = "1) or 1=1 --";
    const ParamMap newTask{{"snids", "1|2"}, {"fileids", "1|2"}, {"start_time", "7:0:0"}};
    // A null value (written {}) removes the field; any other value sets it.
    auto with = [](ParamMap p, const QByteArray &k, const QByteArray &v) {
        if (v.isNull())
            p.remove(k);
        else
            p.insert(k, v);
        return p;
    };
    // code is added to the reply only when it is not 0, so the comparison also demands that no
    // code key is present.
    auto refused = [](const char *info, int code = 0) {
        QJsonObject o{{"res", false}, {"info", info}};
        if (code)
            o.insert("code", code);
        return o;
    };
    // Refusal replies of tmpstartpl, where only the ES number tells the cases apart.
    auto es = [](int n) { return QJsonObject{{"res", false}, {"ES", n}}; };
    const QJsonObject plainNo{{"res", false}};

    // The field is removed before as() runs, so the id and token are still sent.
    QTest::newRow("add: missing start_time")
        << QByteArray("/user/add_task") << as(1, with(newTask, "start_time", {})) << refused("Paruser");
    QTest::newRow("add: unknown id") << QByteArray("/user/add_task") << as(9, newTask) << refused("ER_");
    // Account 1's id with account 2's token.
    QTest::newRow("add: wrong token")
        << QByteArray("/user/add_task") << with(as(1, newTask), "token", kToken2) << refused("_FALSE6", -2);
    QTest::newRow("add: start time 25:0:0")
        << QByteArray("/user/add_task") << as(1, with(newTask, "start_time", "25:0:0"))
        << refused("start_time h:m:s", -3);
    QTest::newRow("add: injected device id")
        << QByteArray("/user/add_task") << as(1, with(newTask, "snids", injection)) << refused("_FALSE5", -8);
    // One valid id followed by SQL text refuses the whole list.
    QTest::newRow("add: injected after a good id")
        << QByteArray("/user/add_task") << as(1, with(newTask, "fileids", "1|" + injection))
        << refused("_FALSE5", -8);
    QTest::newRow("add: no file") << QByteArray("/user/add_task") << as(1, with(newTask, "fileids", "|"))
                                  << refused("_FALSE5", -8);
    // Device row 3 belongs to account 2 even though it names a connected device's serial.
    QTest::newRow("add: another's device")
        << QByteArray("/user/add_task") << as(1, with(newTask, "snids", "1|3")) << refused("_FALSE5", -8);
    QTest::newRow("add: another's file")
        << QByteArray("/user/add_task") << as(1, with(newTask, "fileids", "3")) << refused("_FALSE5", -8);

    QTest::newRow("edit: no taskid") << QByteArray("/user/edit_task") << as(1, {{"len", "400"}})
                                     << refused("_FALSE7", -3);
    // Id 9 has no account, so the call is refused before the task id is checked.
    QTest::newRow("edit: unknown id")
        << QByteArray("/user/edit_task") << as(9, {{"taskid", "alice"}, {"len", "400"}})
        << refused("_FALSE6", -2);
    QTest::newRow("edit: nothing to change")
        << QByteArray("/user/edit_task") << as(1, {{"taskid", "alice"}}) << refused("_FALSE6", -2);
    QTest::newRow("edit: bad start time")
        << QByteArray("/user/edit_task") << as(1, {{"taskid", "alice"}, {"start_time", "noon"}})
        << refused("start_time h:m:s", -3);
    // Editing another account's task reports success with EF 0; the snapshot shows that nothing
    // changed.
    QTest::newRow("edit: another's task")
        << QByteArray("/user/edit_task") << as(2, {{"taskid", "alice"}, {"len", "400"}})
        << QJsonObject{{"res", true}, {"EF", 0}};

    QTest::newRow("editsns: injected id")
        << QByteArray("/user/editsns_task") << as(1, {{"taskid", "alice"}, {"snids", injection}})
        << refused("_FALSE5", -8);
    QTest::newRow("editsns: another's task")
        << QByteArray("/user/editsns_task") << as(2, {{"taskid", "alice"}, {"snids", "3"}}) << plainNo;
    QTest::newRow("editsns: another's device")
        << QByteArray("/user/editsns_task") << as(1, {{"taskid", "alice"}, {"snids", "3"}})
        << refused("_FALSE5", -8);
    QTest::newRow("editsns: missing list")
        << QByteArray("/user/editsns_task") << as(1, {{"taskid", "alice"}}) << refused("Parer");
    QTest::newRow("editfiles: injected id")
        << QByteArray("/user/editfiles_task") << as(1, {{"taskid", "alice"}, {"fileids", injection}})
        << refused("_FALSE5", -8);
    QTest::newRow("editfiles: another's task")
        << QByteArray("/user/editfiles_task") << as(2, {{"taskid", "alice"}, {"fileids", "3"}}) << plainNo;
    // Deleting another account's task reports three zero counts and deletes nothing.
    QTest::newRow("del: another's task") << QByteArray("/user/del_task") << as(2, {{"taskid", "alice"}})
                                         << QJsonObject{{"res", true}, {"EF0", 0}, {"EF1", 0}, {"EF2", 0}};
    QTest::newRow("del: missing taskid") << QByteArray("/user/del_task") << as(1) << refused("Paruser");
    QTest::newRow("enable: another's task") << QByteArray("/user/enabletask") << as(2, {{"taskid", "alice"}})
                                            << QJsonObject{{"res", true}, {"EF", 0}};
    QTest::newRow("getone: another's task")
        << QByteArray("/user/getone_task") << as(2, {{"taskid", "alice"}}) << refused("1");
    QTest::newRow("list: unknown id") << QByteArray("/user/list_task") << as(9) << refused("ER_");
    QTest::newRow("start: another's task")
        << QByteArray("/user/starttask") << as(2, {{"taskid", "alice"}}) << plainNo;
    QTest::newRow("start: missing taskid") << QByteArray("/user/starttask") << as(1) << refused("Parer");
    // The task exists but is not running, so stoptask refuses with its info text.
    QTest::newRow("stop: nothing running")
        << QByteArray("/user/stoptask") << as(1, {{"taskid", "alice"}}) << refused("fuckU_ass_hole2");

    // Account 1's devices and files; each row below changes one of these fields.
    const ParamMap play{{"snids", "1|2"}, {"fileids", "1|2"}};
    QTest::newRow("tmp: injected device id")
        << QByteArray("/user/tmpstartpl") << as(1, with(play, "snids", injection)) << es(6);
    QTest::newRow("tmp: injected file id")
        << QByteArray("/user/tmpstartpl") << as(1, with(play, "fileids", injection)) << es(3);
    QTest::newRow("tmp: another's devices")
        << QByteArray("/user/tmpstartpl") << as(1, with(play, "snids", "3|4")) << es(4);
    QTest::newRow("tmp: another's files")
        << QByteArray("/user/tmpstartpl") << as(1, with(play, "fileids", "3")) << es(1);
    QTest::newRow("tmp: missing files")
        << QByteArray("/user/tmpstartpl") << as(1, with(play, "fileids", {})) << refused("Parer");
    // No temporary play is listed: res is false and tps an empty array.
    QTest::newRow("tmp list: none") << QByteArray("/user/tmplistpl") << as(1)
                                    << QJsonObject{{"res", false}, {"tps", QJsonArray()}};
    QTest::newRow("tmp stop: no such play")
        << QByteArray("/user/tmpstoppl") << as(1, {{"tpid", "12345"}}) << refused("fuckU_ass_hole1");

    QTest::newRow("urlplay: missing url")
        << QByteArray("/user/urlplay") << as(1, {{"snlist", "x"}}) << refused("Paruser");
    QTest::newRow("urlplay: unknown id")
        << QByteArray("/user/urlplay") << as(9, {{"url", "u"}, {"snlist", "x"}}) << refused("_FALSE5", -1);
    // The list holds only an entry that is not a known serial, followed by an empty one.
    QTest::newRow("urlq39play: no serial")
        << QByteArray("/user/urlq39play") << as(1, {{"url", "u"}, {"snlist", "abc|"}})
        << refused("snlist_error", -1);
    // A token that matches no account.
    QTest::newRow("urlstop: wrong token")
        << QByteArray("/user/urlstop") << with(as(1, {{"snlist", "x"}}), "token", "t")
        << refused("_FALSE6", -2);
}

void TstE2eWebTasks::refusedOrUntouched()
{
    QFETCH(QByteArray, path);
    QFETCH(ParamMap, params);
    QFETCH(QJsonObject, expected);

    // Both accounts own a task, so calls naming another account's task have a real row to leave
    // alone.
    const int alice = fixtureTask(1, {1, 2}, {1, 2});
    fixtureTask(2, {3}, {3});
    // The placeholder "alice" is replaced by the id of account 1's fixture task.
    if (params.value("taskid") == "alice")
        params.insert("taskid", QByteArray::number(alice));
    const QString before = snapshot();

    const QJsonObject reply = call(path, params);
    // Whole replies are compared, so an extra or missing key fails the row.
    QCOMPARE(reply, expected);
    QCOMPARE(snapshot(), before);
}

void TstE2eWebTasks::readOneTaskWithItsFilesAndDevices()
{
    // Devices and files are sent in the order 2|1 so the reply's order can be checked against
    // them.
    const QJsonObject added = call("/user/add_task", as(1, {{"snids", "2|1"},
                                                            {"fileids", "2|1"},
                                                            {"start_time", "7:5:0"},
                                                            {"task_name", "bell"},
                                                            {"startdate", "2024-3-5"}}));
    QCOMPARE(added.value("res"), QJsonValue(true));
    const QByteArray taskId = added.value("taskid").toString().toLatin1();

    const QJsonObject one = call("/user/getone_task", as(1, {{"taskid", taskId}}));
    QCOMPARE(one.value("res"), QJsonValue(true));
    const QJsonObject task = one.value("task").toObject();
    QCOMPARE(task.value("id"), QJsonValue(taskId.toInt()));
    QCOMPARE(task.value("userid"), QJsonValue(1));
    QCOMPARE(task.value("task_name"), QJsonValue("bell"));
    QCOMPARE(task.value("tasktime"), QJsonValue("7:5:0"));
    QCOMPARE(task.value("startdate"), QJsonValue("2024-3-5"));
    QCOMPARE(task.value("enddate"), QJsonValue(QStringLiteral("无限制")));

    QStringList files;
    for (const QJsonValue &f : one.value("filelistary").toArray())
        files << f.toObject().value("filename").toString() + "=" +
                     f.toObject().value("filenamebase64").toString() + "@" +
                     f.toObject().value("url").toString();
    // Files come back in the linked order (b before a), each with its name decoded, its base64
    // form and its stored url.
    QCOMPARE(files, (QStringList{"b=Yg==@mp3/b.mp3", "a=YQ==@mp3/a.mp3"}));
    QStringList devices;
    for (const QJsonValue &d : one.value("devlistary").toArray())
        devices << QString::number(d.toObject().value("devseedid").toInt()) + ":" +
                       d.toObject().value("device_name").toString();
    // Devices are sorted before comparing, so their order in the reply is not checked.
    devices.sort();
    QCOMPARE(devices, (QStringList{QStringLiteral("1:上课"), QStringLiteral("2:door")}));

    // An id with no task gives res false with info "1".
    QCOMPARE(call("/user/getone_task", as(1, {{"taskid", "999999"}})),
             (QJsonObject{{"res", false}, {"info", "1"}}));

    // Replacing the links keeps the new order: a file may repeat, a device is linked once.
    // Deleting takes the links along.
    QCOMPARE(call("/user/editfiles_task", as(1, {{"taskid", taskId}, {"fileids", "1|2|1"}})),
             (QJsonObject{{"res", true}, {"EF", 3}}));
    // EF 2: the repeated device is linked once, and the links keep the order of first appearance
    // (2 then 1).
    QCOMPARE(call("/user/editsns_task", as(1, {{"taskid", taskId}, {"snids", "2|1|2"}})),
             (QJsonObject{{"res", true}, {"EF", 2}}));
    // The linked ids of one table for this task, joined with commas in insertion order.
    auto links = [&](const char *column, const char *table) {
        return value(QStringLiteral("SELECT GROUP_CONCAT(%1 ORDER BY id) FROM %2 WHERE taskid = %3")
                         .arg(QLatin1String(column), QLatin1String(table), QString::fromLatin1(taskId)))
            .toString();
    };
    QCOMPARE(links("fileid", "taskfile"), QStringLiteral("1,2,1"));
    QCOMPARE(links("devseedid", "taskseed"), QStringLiteral("2,1"));
    // The counts are one task row, the three file links and the two device links just stored.
    QCOMPARE(call("/user/del_task", as(1, {{"taskid", taskId}})),
             (QJsonObject{{"res", true}, {"EF0", 1}, {"EF1", 3}, {"EF2", 2}}));
    // Deleting the task leaves no link rows in either table.
    QCOMPARE(value("SELECT COUNT(*) FROM taskseed").toInt() + value("SELECT COUNT(*) FROM taskfile").toInt(),
             0);
}

// A server on the lite file: the task endpoints refuse before anything else, the URL ones do not.
void TstE2eWebTasks::liteModeRefusesTaskEndpointsOnly()
{
    // A server of its own with dbk set to 0 and no database settings; it is stopped when the
    // function returns.
    TestServer lite;
    lite.set("dbk", 0);
    QVERIFY2(startServer(lite), qPrintable(lite.output()));
    const QJsonObject refused{{"res", false}, {"dbk", 0}};
    // Every task and temporary-play endpoint answers with the same dbk refusal, even for a
    // well-formed call.
    for (const char *path :
         {"/user/add_task", "/user/edit_task", "/user/editsns_task", "/user/editfiles_task", "/user/del_task",
          "/user/list_task", "/user/getone_task", "/user/enabletask", "/user/disabletask", "/user/starttask",
          "/user/stoptask", "/user/tmpstartpl", "/user/tmplistpl", "/user/tmpstoppl"})
        QCOMPARE(post(lite, path, as(1, {{"taskid", "1"}})), refused);
    // The URL endpoints get past the lite check and refuse only for the missing url.
    for (const char *path : {"/user/urlplay", "/user/urlq39play", "/user/urlstop", "/user/urlq39stop"})
        QCOMPARE(post(lite, path, ParamMap{}), (QJsonObject{{"res", false}, {"info", "Paruser"}}));
}

// ---------------------------------------------------------------------------------------------

// A bell set through the web API a few seconds ahead: it fires in its own second on both
// devices with the files in the listed order, and ends with the stop when the list is played.
void TstE2eWebTasks::bellTaskFiresOnItsSecondOnBothDevices()
{
    // Five seconds after the current second of the day; at 7:05:00.400 due is 25505, which hms
    // turns into "7:5:5".
    const int due = QTime::currentTime().msecsSinceStartOfDay() / 1000 + 5;
    // From 86370 on (23:59:30) the test is skipped, since a run near midnight would cross into the
    // next day.
    if (due >= 86400 - 30)
        QSKIP("too close to midnight for a run to fit in the day");
    const QJsonObject added = call("/user/add_task", as(1, {{"snids", "1|2"},
                                                            {"fileids", "2|1"},
                                                            {"start_time", hms(due).toLatin1()},
                                                            {"kind", "1"},
                                                            {"jiange", "2"}}));
    QCOMPARE(added.value("res"), QJsonValue(true));
    const QByteArray taskId = added.value("taskid").toString().toLatin1();
    // New tasks are stored disabled, so the bell only runs once it is enabled here.
    QCOMPARE(call("/user/enabletask", as(1, {{"taskid", taskId}})), (QJsonObject{{"res", true}, {"EF", 1}}));

    for (int dev = 0; dev < 2; ++dev) {
        // Each device must receive a stop within 20 seconds; on failure the tail of the server's
        // output is shown.
        QTRY_VERIFY2_WITH_TIMEOUT(!seenBy(dev, "A5").isEmpty(), qPrintable(m_srv->output().right(3000)),
                                  20000);
        QStringList order;
        // Only play and stop commands are kept: each play is named by the entry it carries and
        // each stop by "stop".
        for (const Seen &s : m_seen.value(m_devices.at(dev)))
            if (s.command.startsWith("A1") || s.command.startsWith("A5"))
                order << (s.command.startsWith("A5") ? QStringLiteral("stop") : entryOf(s.command));
        // Files play in the listed order 2|1 (b then a), then a single stop.
        QCOMPARE(order, (QStringList{kFileB, kFileA, QStringLiteral("stop")}));
        const int firstAt = seenBy(dev, "A1").first().at.msecsSinceStartOfDay();
        // The first play must arrive within the due second: for due 25505 that is from 25505000 up
        // to 25505999 ms after midnight.
        QVERIFY2(firstAt >= due * 1000 && firstAt < due * 1000 + 1000,
                 qPrintable(QStringLiteral("due %1, first play at %2 ms").arg(due * 1000).arg(firstAt)));
    }
    // After the run the task's statu is 0 again.
    QTRY_COMPARE_WITH_TIMEOUT(
        value(QStringLiteral("SELECT statu FROM task WHERE id = %1").arg(QString(taskId))).toInt(), 0, 5000);
}

void TstE2eWebTasks::startAndStopNow()
{
    // The start time is set far from the current time, so the scheduler runs the task only when
    // starttask asks for it.
    const QJsonObject added = call(
        "/user/add_task",
        as(1,
           {{"snids", "1|2"}, {"fileids", "1|2"}, {"start_time", "3:0:0"}, {"kind", "20"}, {"jiange", "2"}}));
    const QByteArray taskId = added.value("taskid").toString().toLatin1();
    const ParamMap named = as(1, {{"taskid", taskId}});

    // The first call lands early in a second, so the second call below finds the start row still
    // queued.
    QVERIFY(waitForSecondStart());
    QCOMPARE(call("/user/starttask", named), (QJsonObject{{"res", true}, {"EF", 1}}));
    // The start row waits for the next pass.
    QCOMPARE(call("/user/starttask", named), (QJsonObject{{"res", false}, {"info", "Task is Working"}}));
    // Only the first starttask call queued a row.
    QCOMPARE(value("SELECT COUNT(*) FROM taskpop").toInt(), 1);

    for (int dev = 0; dev < 2; ++dev)
        QTRY_VERIFY_WITH_TIMEOUT(!seenBy(dev, "A1").isEmpty(), 5000);
    // Files were linked as 1|2, so device 0's first play is file a.
    QCOMPARE(entryOf(seenBy(0, "A1").first().command), kFileA);
    // statu reads 1 while the task runs, and starttask keeps refusing during that time.
    QTRY_COMPARE_WITH_TIMEOUT(
        value(QStringLiteral("SELECT statu FROM task WHERE id = %1").arg(QString(taskId))).toInt(), 1, 5000);
    QCOMPARE(call("/user/starttask", named), (QJsonObject{{"res", false}, {"info", "Task is Working"}}));

    // The stop is sent only after every queued row has been handled (status 0).
    QTRY_COMPARE_WITH_TIMEOUT(value("SELECT COUNT(*) FROM taskpop WHERE status != 0").toInt(), 0, 5000);
    // A task of the caller runs, but the one named is another account's.
    const QByteArray bobs = QByteArray::number(fixtureTask(2, {3}, {3}));
    QCOMPARE(call("/user/stoptask", as(1, {{"taskid", bobs}})),
             (QJsonObject{{"res", false}, {"info", "fuckU_ass_hole2"}}));
    // The first stop succeeds; a second one finds nothing running and is refused with a different
    // info text.
    QCOMPARE(call("/user/stoptask", named), (QJsonObject{{"res", true}, {"EF", 1}}));
    QCOMPARE(call("/user/stoptask", named), (QJsonObject{{"res", false}, {"info", "fuckU_ass_hole"}}));
    // Both devices must receive a stop, after which statu returns to 0.
    for (int dev = 0; dev < 2; ++dev)
        QTRY_VERIFY_WITH_TIMEOUT(!seenBy(dev, "A5").isEmpty(), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(
        value(QStringLiteral("SELECT statu FROM task WHERE id = %1").arg(QString(taskId))).toInt(), 0, 5000);
}

void TstE2eWebTasks::temporaryPlayReachesDevicesAndStops()
{
    // Files are sent as 2|1, so each device's first play is file b.
    const QJsonObject started =
        call("/user/tmpstartpl",
             as(1, {{"snids", "1|2"}, {"fileids", "2|1"}, {"playmode", "20"}, {"jiange", "2"}}));
    QCOMPARE(started.value("res"), QJsonValue(true));
    QCOMPARE(started.value("EF"), QJsonValue(1));
    const int playId = started.value("ID").toInt();
    QVERIFY(playId > 0);
    for (int dev = 0; dev < 2; ++dev)
        QTRY_VERIFY_WITH_TIMEOUT(!seenBy(dev, "A1").isEmpty(), 5000);
    QCOMPARE(entryOf(seenBy(1, "A1").first().command), kFileB);

    // Polled until the play shows in the list, then read again to compare the whole entry.
    QTRY_COMPARE_WITH_TIMEOUT(call("/user/tmplistpl", as(1)).value("res"), QJsonValue(true), 5000);
    const QJsonObject listed = call("/user/tmplistpl", as(1));
    // The listed entry carries the play's id, playmode and jiange, and the name PLAYTMP_ followed
    // by that id.
    QCOMPARE(listed.value("tps"),
             QJsonValue(QJsonArray{QJsonObject{{"tmpid", playId},
                                               {"playmode", 20},
                                               {"jiange", 2},
                                               {"Name", QStringLiteral("PLAYTMP_%1").arg(playId)}}}));
    // Only its owner sees and stops it.
    QCOMPARE(call("/user/tmplistpl", as(2)).value("res"), QJsonValue(false));
    QCOMPARE(call("/user/tmpstoppl", as(2, {{"tpid", QByteArray::number(playId)}})),
             (QJsonObject{{"res", false}, {"info", "fuckU_ass_hole1"}}));

    QCOMPARE(call("/user/tmpstoppl", as(1, {{"tpid", QByteArray::number(playId)}})),
             (QJsonObject{{"res", true}}));
    for (int dev = 0; dev < 2; ++dev)
        QTRY_VERIFY2_WITH_TIMEOUT(!seenBy(dev, "A5").isEmpty(), qPrintable(m_srv->output().right(2000)),
                                  5000);
    // After the stop reaches both devices, the play's row reads status 0.
    QTRY_COMPARE_WITH_TIMEOUT(
        value(QStringLiteral("SELECT status FROM taskpop WHERE id = %1").arg(playId)).toInt(), 0, 5000);
}

void TstE2eWebTasks::urlPlaysAndStopsReachDevices()
{
    // Both devices' serials joined by '|', the form snlist takes.
    const QByteArray snlist = m_devices.at(0)->sn().toLatin1() + "|" + m_devices.at(1)->sn().toLatin1();
    const QString url = QStringLiteral("http://127.0.0.1/live/u.mp3");
    struct Step {
        const char *path;
        const char *frame;
    };
    // Each play is followed by its stop; the q39 play reaches the devices as an AS command, the
    // plain play as A1, and both stops as A5.
    for (const Step &step : {Step{"/user/urlplay", "A1"}, Step{"/user/urlstop", "A5"},
                             Step{"/user/urlq39play", "AS"}, Step{"/user/urlq39stop", "A5"}}) {
        // Commands from the earlier steps are cleared, so a step can only pass on what its own
        // call caused.
        m_seen.clear();
        QCOMPARE(call(step.path, as(1, {{"url", url.toLatin1()}, {"snlist", snlist}})),
                 (QJsonObject{{"res", true}}));
        for (int dev = 0; dev < 2; ++dev) {
            QTRY_VERIFY2_WITH_TIMEOUT(!seenBy(dev, step.frame).isEmpty(), step.path, 5000);
            // Stops carry no entry, so only the plays are checked for the URL.
            if (QByteArray(step.frame) != "A5")
                QCOMPARE(entryOf(seenBy(dev, step.frame).first().command), url);
        }
    }
}

// A QCoreApplication without a GUI gives the event loop that the sockets, the device signals and
// QTest::qWait need.
QTEST_GUILESS_MAIN(TstE2eWebTasks)
#include "tst_webtasks.moc"
