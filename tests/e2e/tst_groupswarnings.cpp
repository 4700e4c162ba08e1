// Device groups, task groups, warning plans and warning registrations through the web API of the
// real speakerd: one server on MySQL and one in lite mode, two accounts each, and simulated
// devices that show what reaches them (the alarm URL with its input letter, the clear files, the
// play command a plan's devices receive when a device fetches the plan's start path).

#include <QHostAddress>

#include "tests/common/scratchdb.h"
#include "tests/common/serverkey.h"
#include "tests/common/testserver.h"
#include "tests/http/httpclient.h" // after QHostAddress, which it uses
#include "tools/devsim/simdevice.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlQuery>
#include <QtTest>

#include <algorithm>
#include <memory>

namespace {

// Device code written into every row that deviceRow inserts; the row memberStatusIsLive writes by
// hand leaves this column out.
const QByteArray kCode(32, 'c'); // device code of the device rows

using Form = QList<QPair<QByteArray, QByteArray>>;

// Filled from the "userid" and "token" of a /user/adduser reply; an id of 0 means the reply had no
// usable id, which startSite treats as a failed start.
struct Account {
    int id = 0;
    QByteArray token;
};

// The first entry of a play list command ("AS" or "A1" followed by Base64 entries joined by "|").
QString firstEntry(const QByteArray &command)
{
    // mid(2) drops the two-letter prefix, split('|') cuts the list apart, and value(0) yields an
    // empty piece when there is nothing, so an empty command gives an empty string and the
    // caller's comparison fails with a readable value. For example, "AS" followed by the Base64 of
    // "F_NONE.mp3" gives "F_NONE.mp3".
    return QString::fromUtf8(QByteArray::fromBase64(command.mid(2).split('|').value(0)));
}

// One speakerd with its accounts and simulated devices: a and b belong to the first account, c
// to the second; `gone` registered once and left, so its session is offline.
struct Site {
    // Owns the speakerd process; cleanupTestCase destroys the devices before stopping it.
    std::unique_ptr<TestServer> srv;
    // HTTP listener port, set by startSite; post and get always connect here, and it also appears
    // in the start URL that planRegistrationStartsPlanOnItsDevices expects.
    quint16 http = 0;
    Account u1, u2;
    // Created and connected in startSite; each test reads their received commands by index.
    std::unique_ptr<SimDevice> a, b, c;
    // Only the serial is kept: the SimDevice behind it lives inside startSite and is stopped
    // there, so the server holds a session for this serial that is offline.
    QString gone;

    // Sends a raw HTTP/1.1 form POST with Connection: close and waits up to 40 s for the reply.
    QJsonObject post(const QByteArray &path, const Form &form) const
    {
        // Content-Length below is taken from this encoded body, so the body must not change after
        // this line.
        const QByteArray body = formBody(form);
        const HttpReply r =
            fetch(http,
                  "POST " + path +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                      QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
                  40000);
        // A body that is not a JSON object yields an empty object, so callers read values with
        // defaults such as toBool(true) or toInt(-1) that make a missing field fail the
        // comparison.
        return QJsonDocument::fromJson(r.body).object();
    }
    // target is the path with its query; the request goes to the same listener as post.
    QJsonObject get(const QByteArray &target) const
    {
        const HttpReply r =
            fetch(http, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 40000);
        return QJsonDocument::fromJson(r.body).object();
    }
    // The account's own "id" and "token" in front of the rest.
    QJsonObject as(const Account &who, const QByteArray &path, const Form &rest = {}) const
    {
        // The credentials come first and the test's own fields follow, so rest never needs to
        // repeat id or token.
        return post(path, Form{{"id", QByteArray::number(who.id)}, {"token", who.token}} + rest);
    }
};

// Every simulated device connects to the port stored under "DPort". Its serial is built from the
// fixed prefix and index, which is 1 to 4 in startSite.
SimDeviceOptions deviceOptions(const TestServer &srv, quint32 index)
{
    // openMediaOnConnect is off, so the devices open no media connection when they connect.
    SimDeviceOptions o;
    o.port = srv.port(QStringLiteral("DPort"));
    o.serial = SimDevice::serialFor("9a1e", index);
    o.openMediaOnConnect = false;
    return o;
}

} // namespace

// QtTest runs the private slots in declaration order against the same two servers. Later checks
// such as "exactly one group", "count 0" or "empty registration list" therefore rely on each
// earlier test deleting what it created.
class TstE2eGroupsWarnings : public QObject {
    Q_OBJECT
private slots:
    // Skips the whole class when no MariaDB is configured, so the lite site is skipped too.
    void initTestCase();
    void cleanupTestCase();
    // Runs before every test function and fails it at once if either server has stopped.
    void init();

    // device groups and task groups (MySQL)
    void checksInOrder_data();
    void checksInOrder();
    void groupLifecycle();
    void memberStatusIsLive();
    void refusedMembersLeaveGroupAsItWas_data();
    void refusedMembersLeaveGroupAsItWas();
    void taskGroups();

    // warning plans and registrations (both database modes)
    void planRegistrationStartsPlanOnItsDevices_data();
    void planRegistrationStartsPlanOnItsDevices();
    void fileRegistrationInputLetter_data();
    void fileRegistrationInputLetter();
    void unusableDeviceStoresNothing_data();
    void unusableDeviceStoresNothing();
    void foreignPlansAndListsRefused_data();
    void foreignPlansAndListsRefused();
    void failedInsertClearsDevice();

private:
    // Returns false on any failed step. The caller wraps it in QVERIFY, so the site is never half
    // used.
    bool startSite(Site &site, bool lite);
    Account account(Site &site, const QByteArray &name);
    // Returns the inserted id, or -1 when the insert fails.
    int deviceRow(const Account &owner, const SimDevice &d);
    // Runs SQL on the scratch database. A failure marks the test as failed but only returns from
    // this helper, so the caller goes on.
    void sql(const QString &text);
    // The data column "lite" picks the site: true gives the lite-mode server and false the MySQL
    // one.
    Site &site(bool lite) { return lite ? m_lite : m_mysql; }
    // Shared data for the warning tests: one row per database mode.
    void addWarningData();
    // The next command d receives after `from` commands that starts with prefix.
    QByteArray awaitCommand(SimDevice &d, int from, const QByteArray &prefix);

    // Created in initTestCase and dropped in cleanupTestCase only when m_dbCreated says the create
    // succeeded.
    ScratchDb m_scratch{QStringLiteral("speaker_e2egroups"), QStringLiteral("fixture")};
    bool m_dbCreated = false;
    // Both sites are filled by startSite; m_rows holds ids for the MySQL site only.
    Site m_mysql;
    Site m_lite;
    QMap<QString, int> m_rows; // serial -> device row id (MySQL site)
};

// The schema has to be loaded before startSite so that the MySQL server finds its tables. The
// device rows come last because they need the account ids made by startSite.
void TstE2eGroupsWarnings::initTestCase()
{
    if (!m_scratch.configured())
        QSKIP("no MariaDB: SPEAKER_TEST_MYSQL_* not set");
    QVERIFY2(m_scratch.open(), qPrintable(m_scratch.lastError()));
    QVERIFY2(m_scratch.create(), qPrintable(m_scratch.lastError()));
    m_dbCreated = true;
    QVERIFY(m_scratch.use());
    QVERIFY2(m_scratch.loadSchema(), qPrintable(m_scratch.lastError()));

    QVERIFY(startSite(m_mysql, false));
    QVERIFY(startSite(m_lite, true));

    // Device rows (MySQL only: lite mode adds no devices).
    for (SimDevice *d : {m_mysql.a.get(), m_mysql.b.get()})
        m_rows.insert(d->sn(), deviceRow(m_mysql.u1, *d));
    m_rows.insert(m_mysql.c->sn(), deviceRow(m_mysql.u2, *m_mysql.c));
    // deviceRow returns -1 when the insert fails, so this loop catches any row that was not
    // written.
    for (int id : qAsConst(m_rows))
        QVERIFY(id > 0);
}

// Devices are reset first so they disconnect while the server still runs. isRunning is checked
// before stop so that a crash during the tests shows up. The output is then searched for sanitizer
// reports.
void TstE2eGroupsWarnings::cleanupTestCase()
{
    for (Site *s : {&m_mysql, &m_lite}) {
        s->a.reset();
        s->b.reset();
        s->c.reset();
        if (s->srv) {
            QVERIFY2(s->srv->isRunning(), qPrintable(s->srv->output()));
            s->srv->stop();
            QVERIFY2(!s->srv->output().contains(QLatin1String("ERROR: AddressSanitizer")),
                     qPrintable(s->srv->output()));
            QVERIFY2(!s->srv->output().contains(QLatin1String("runtime error")),
                     qPrintable(s->srv->output()));
        }
    }
    // Drops the database only when this run created it.
    if (m_dbCreated)
        m_scratch.drop();
    m_scratch.removeConnection();
}

void TstE2eGroupsWarnings::init()
{
    // On failure the message shows the last 3000 characters of server output, or "not started"
    // when there is no server object.
    for (Site *s : {&m_mysql, &m_lite})
        QVERIFY2(s->srv && s->srv->isRunning(),
                 s->srv ? qPrintable(s->srv->output().right(3000)) : "not started");
}

// The steps run in this order: write the configuration, start the server and wait for "speakerd:
// ready", create two accounts, start four devices and wait for each one's first device-info
// request, then stop the fourth and wait until the log reports its serial offline.
bool TstE2eGroupsWarnings::startSite(Site &site, bool lite)
{
    site.srv = std::make_unique<TestServer>();
    TestServer &srv = *site.srv;
    srv.set(QStringLiteral("LocalIP"), QStringLiteral("127.0.0.1"));
    // Both sites share fixed keys, so testkeys::serverKey() is accepted by /user/adduser and by
    // the device enable and disable paths.
    testkeys::useFixedKeys(srv);
    site.http = srv.port(QStringLiteral("listener/port"));
    srv.set(QStringLiteral("preurl"), QStringLiteral("http://127.0.0.1:%1/").arg(site.http));
    if (lite) {
        // dbk 0 runs the server without a database; dbk 1 uses MySQL with the scratch database's
        // host, port, user, password and name.
        srv.set(QStringLiteral("dbk"), 0);
    } else {
        srv.set(QStringLiteral("dbk"), 1);
        srv.set(QStringLiteral("task_ip"), m_scratch.host());
        srv.set(QStringLiteral("sqltask_port"), m_scratch.port());
        srv.set(QStringLiteral("task_username"), m_scratch.user());
        srv.set(QStringLiteral("task_passwd"), m_scratch.password());
        srv.set(QStringLiteral("basename"), m_scratch.name());
    }
    // The configuration must be written before start so the process reads these values.
    srv.writeConfig();
    if (!srv.start() || !srv.waitForOutput(QStringLiteral("speakerd: ready"), 20000)) {
        qWarning().noquote() << srv.output();
        return false;
    }
    site.u1 = account(site, "ground-floor");
    site.u2 = account(site, "other-tenant");
    // Both accounts need positive ids that differ from each other, otherwise the ownership checks
    // in the tests prove nothing.
    if (site.u1.id <= 0 || site.u2.id <= 0 || site.u1.id == site.u2.id)
        return false;

    site.a = std::make_unique<SimDevice>(deviceOptions(srv, 1));
    site.b = std::make_unique<SimDevice>(deviceOptions(srv, 2));
    site.c = std::make_unique<SimDevice>(deviceOptions(srv, 3));
    // A local device: it is destroyed when startSite returns, and only its serial stays in
    // site.gone.
    SimDevice gone(deviceOptions(srv, 4));
    site.gone = gone.sn();
    for (SimDevice *d : {site.a.get(), site.b.get(), site.c.get(), &gone})
        d->start();
    // Every device, gone included, must send at least one device-info request within 10 s before
    // the site counts as started.
    for (SimDevice *d : {site.a.get(), site.b.get(), site.c.get(), &gone}) {
        if (!QTest::qWaitFor([d] { return d->devInfoRequests() >= 1; }, 10000))
            return false;
    }
    gone.stop();
    // The site counts as started only when the log line "off line \"" followed by gone's serial
    // appears within 10 s. unusableDeviceStoresNothing relies on this offline session for its -2
    // case.
    return srv.waitForOutput(QStringLiteral("off line \"") + site.gone, 10000);
}

Account TstE2eGroupsWarnings::account(Site &site, const QByteArray &name)
{
    // Account creation is authorised by the server key. The password is "pw-" followed by the
    // name.
    const QJsonObject r = site.post(
        "/user/adduser", {{"sskey", testkeys::serverKey()}, {"username", name}, {"passwd", "pw-" + name}});
    // A reply without "userid" or "token" yields id 0 and an empty token, which startSite rejects.
    return {r.value("userid").toInt(), r.value("token").toString().toLatin1()};
}

// A device row of owner, written straight into the table (the rows groups are made of).
int TstE2eGroupsWarnings::deviceRow(const Account &owner, const SimDevice &d)
{
    // device_name is stored as the Base64 of "dev " plus the first six characters of the serial,
    // which groupLifecycle reads back as "name" and "Dname". device_seed holds the serial, and
    // userid_seed is the owner id followed by the serial.
    QSqlQuery q(m_scratch.database());
    q.prepare(
        "INSERT INTO sbox_device_info (user_id, device_name, device_code, device_seed, node_id, userid_seed) "
        "VALUES (?, ?, ?, ?, 1, ?)");
    for (const QVariant &v :
         QVariantList{owner.id, QString::fromLatin1(("dev " + d.sn().toLatin1().left(6)).toBase64()),
                      QString::fromLatin1(kCode), d.sn(), QString::number(owner.id) + d.sn()})
        q.addBindValue(v);
    return q.exec() ? q.lastInsertId().toInt() : -1;
}

void TstE2eGroupsWarnings::sql(const QString &text)
{
    // On failure the message holds the SQL text followed by the database error.
    QVERIFY2(m_scratch.exec(text), qPrintable(text + ": " + m_scratch.lastError()));
}

// Polls every command received since index `from` and returns the first one with the prefix, not
// the latest. Callers take commands().size() before their request so that older commands are
// skipped. After 10 s it returns an empty array.
QByteArray TstE2eGroupsWarnings::awaitCommand(SimDevice &d, int from, const QByteArray &prefix)
{
    QByteArray found;
    const bool seen = QTest::qWaitFor(
        [&] {
            for (const QByteArray &c : d.commands().mid(from)) {
                if (c.startsWith(prefix)) {
                    found = c;
                    return true;
                }
            }
            return false;
        },
        10000);
    return seen ? found : QByteArray();
}

// --- device groups and task groups ----------------------------------------------------------

// Required parameters, id, token, then lite mode, in that order on every group path.
void TstE2eGroupsWarnings::checksInOrder_data()
{
    // In every row the request is refused. The code is 0 for a missing parameter, -1 for an
    // unknown id, -2 for a wrong token and -3 for a lite-mode refusal. The two lite rows show that
    // the token is checked before lite mode: a wrong token gives -2, not -3.
    QTest::addColumn<bool>("lite");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<int>("who"); // 0 no id/token, 1 first account, 2 unknown id, 3 wrong token
    QTest::addColumn<QByteArray>("info");
    QTest::addColumn<int>("code");
    QTest::newRow("missing gname") << false << QByteArray("/user/addgname") << 1
                                   << QByteArray("ParERuser_add_dev") << 0;
    QTest::newRow("missing devids") << false << QByteArray("/user/editgdevs") << 1
                                    << QByteArray("ParERuser_add_dev") << 0;
    QTest::newRow("plantdisable missing")
        << false << QByteArray("/user/plantdisable") << 1 << QByteArray("ParERuser") << 0;
    QTest::newRow("no token") << false << QByteArray("/user/listgroups") << 0
                              << QByteArray("ParERuser_add_dev") << 0;
    QTest::newRow("unknown id") << false << QByteArray("/user/listgroups") << 2 << QByteArray("_FALSE5")
                                << -1;
    QTest::newRow("wrong token") << false << QByteArray("/user/listplant") << 3 << QByteArray("_FALSE6")
                                 << -2;
    QTest::newRow("lite after token")
        << true << QByteArray("/user/listgroups") << 1 << QByteArray("_FALSE7") << -3;
    QTest::newRow("lite wrong token")
        << true << QByteArray("/user/listdetailgroups") << 3 << QByteArray("_FALSE6") << -2;
}

void TstE2eGroupsWarnings::checksInOrder()
{
    QFETCH(bool, lite);
    QFETCH(QByteArray, path);
    QFETCH(int, who);
    QFETCH(QByteArray, info);
    QFETCH(int, code);
    // Reads from a const Site: this test only sends requests and changes no site state.
    const Site &s = site(lite);
    Form form;
    // With who 0 the form stays empty, so neither id nor token is sent.
    if (who == 1)
        form = {{"id", QByteArray::number(s.u1.id)}, {"token", s.u1.token}};
    else if (who == 2)
        form = {{"id", "987654"}, {"token", s.u1.token}};
    else if (who == 3)
        form = {{"id", QByteArray::number(s.u1.id)}, {"token", s.u2.token}};
    const QJsonObject r = s.post(path, form);
    // The default of true makes a reply without "res" fail the comparison.
    QCOMPARE(r.value("res").toBool(true), false);
    QCOMPARE(r.value("info").toString(), QString::fromLatin1(info));
    QCOMPARE(r.value("code").toInt(0), code);
}

// Follows one group from creation through rename, membership, listing and deletion, checking each
// step against a request from the second account.
void TstE2eGroupsWarnings::groupLifecycle()
{
    const Site &s = m_mysql;
    // The name mixes non-ASCII and ASCII text, so the later "nameb64" check compares against the
    // Base64 of its UTF-8 bytes.
    const QJsonObject added = s.as(s.u1, "/user/addgname", {{"gname", "二楼 east"}});
    QVERIFY2(added.value("res").toBool(), QJsonDocument(added).toJson());
    QCOMPARE(added.value("info").toString(), QStringLiteral("SUC"));
    QCOMPARE(added.value("EF").toInt(), 1);
    const int gid = added.value("gid").toInt();
    QVERIFY(gid > 0);

    // Another account's rename answers success and changes nothing.
    const QJsonObject foreignRename =
        s.as(s.u2, "/user/editgname", {{"gid", QByteArray::number(gid)}, {"gname", "mine"}});
    // The foreign rename still answers res true; only EF 0 and the missing "userid" show that
    // nothing changed.
    QCOMPARE(foreignRename.value("res").toBool(), true);
    QCOMPARE(foreignRename.value("EF").toInt(-1), 0);
    QVERIFY(!foreignRename.contains("userid"));
    const QJsonObject rename =
        s.as(s.u1, "/user/editgname", {{"gid", QByteArray::number(gid)}, {"gname", "二楼"}});
    QCOMPARE(rename.value("EF").toInt(), 1);

    const QJsonArray groups = s.as(s.u1, "/user/listgroups").value("list").toArray();
    // Exactly one group is expected, so every earlier test must delete the groups it makes.
    QCOMPARE(groups.size(), 1);
    QCOMPARE(groups.at(0).toObject().value("gid").toInt(), gid);
    QCOMPARE(groups.at(0).toObject().value("name").toString(), QStringLiteral("二楼"));
    QCOMPARE(groups.at(0).toObject().value("nameb64").toString(),
             QString::fromLatin1(QStringLiteral("二楼").toUtf8().toBase64()));
    QVERIFY(s.as(s.u2, "/user/listgroups").value("list").toArray().isEmpty());

    const int ra = m_rows.value(s.a->sn());
    const int rb = m_rows.value(s.b->sn());
    const QJsonObject filled = s.as(s.u1, "/user/editgdevs",
                                    {{"gid", QByteArray::number(gid)},
                                     {"devids", QByteArray::number(ra) + '|' + QByteArray::number(rb)}});
    // A successful member edit answers info "100" and reports the member count in lowercase "ef",
    // here 2.
    QCOMPARE(filled.value("info").toString(), QStringLiteral("100"));
    QCOMPARE(filled.value("ef").toInt(), 2);

    const QJsonArray detail = s.as(s.u1, "/user/listdetailgroups").value("list").toArray();
    QCOMPARE(detail.size(), 1);
    const QJsonObject g = detail.at(0).toObject();
    QCOMPARE(g.value("select").toInt(-1), 0);
    QCOMPARE(g.value("msurl").toString(), QStringLiteral("none"));
    QCOMPARE(g.value("name").toString(), QStringLiteral("二楼"));
    QList<int> ids;
    for (const QJsonValue &v : g.value("idlist").toArray())
        ids << v.toInt();
    // Sorted because the order of "idlist" is not relied on.
    std::sort(ids.begin(), ids.end());
    QCOMPARE(ids, (QList<int>{ra, rb}));
    QJsonObject first;
    // The member entry for a is found by "Did" because the order of "dlist" is not relied on.
    for (const QJsonValue &v : g.value("dlist").toArray()) {
        if (v.toObject().value("Did").toInt() == ra)
            first = v.toObject();
    }
    QCOMPARE(first.value("Dsn").toString(), s.a->sn());
    QCOMPARE(first.value("Did").toInt(), ra);
    QCOMPARE(first.value("name").toString(), QStringLiteral("dev ") + s.a->sn().left(6));
    QCOMPARE(first.value("Dname").toString(),
             QString::fromLatin1(first.value("name").toString().toUtf8().toBase64()));
    QVERIFY(first.contains("updatetime") && first.contains("changetime"));

    const QJsonObject one = s.as(s.u1, "/user/getonegdevs", {{"gid", QByteArray::number(gid)}});
    QCOMPARE(one.value("gid").toInt(), gid);
    // getonegdevs must report exactly the member entries that listdetailgroups gave.
    QCOMPARE(one.value("devsary").toArray(), g.value("dlist").toArray());

    // Another account's delete leaves the group and its members.
    s.as(s.u2, "/user/delgroup", {{"gid", QByteArray::number(gid)}});
    // After the second account's delete, both members are still listed.
    QCOMPARE(
        s.as(s.u1, "/user/getonegdevs", {{"gid", QByteArray::number(gid)}}).value("devsary").toArray().size(),
        2);
    QCOMPARE(s.as(s.u1, "/user/listgroups").value("list").toArray().size(), 1);

    const QJsonObject deleted = s.as(s.u1, "/user/delgroup", {{"gid", QByteArray::number(gid)}});
    QCOMPARE(deleted.value("EF").toInt(), 1);
    QVERIFY(s.as(s.u1, "/user/listgroups").value("list").toArray().isEmpty());
    // group_seed holds the group's member rows, and none may remain after the delete.
    QCOMPARE(
        m_scratch.value(QStringLiteral("SELECT COUNT(*) FROM group_seed WHERE gid = %1").arg(gid)).toInt(),
        0);
}

// Playing a file shows 2, out of use -2, a device row without a session 0; the values follow the
// devices, not the database.
void TstE2eGroupsWarnings::memberStatusIsLive()
{
    // Inserts a row with id 9001 whose serial never connected, groups it with a and b, then
    // changes a by a device control and b by the server-key disable path. The statuses are polled
    // until they follow. The row and the group are removed at the end so later tests see neither.
    Site &s = m_mysql;
    // Thirty-two 'd' characters, a serial no simulated device uses, so this row never has a
    // session.
    const QString neverSeen(32, QLatin1Char('d'));
    sql(QStringLiteral("INSERT INTO sbox_device_info (id, user_id, device_seed, device_name, userid_seed) "
                       "VALUES (9001, %1, '%2', 'bm9uZQ==', '%1')")
            .arg(s.u1.id)
            .arg(neverSeen));
    const int gid = s.as(s.u1, "/user/addgname", {{"gname", "playground"}}).value("gid").toInt();
    // Member list as "a-row|b-row|9001".
    const QByteArray ids = QByteArray::number(m_rows.value(s.a->sn())) + '|' +
                           QByteArray::number(m_rows.value(s.b->sn())) + "|9001";
    QCOMPARE(s.as(s.u1, "/user/editgdevs", {{"gid", QByteArray::number(gid)}, {"devids", ids}})
                 .value("info")
                 .toString(),
             QStringLiteral("100"));

    // Maps each member serial to its "status"; 99 marks an entry that has no status.
    auto statuses = [&] {
        QMap<QString, int> out;
        for (const QJsonValue &v :
             s.as(s.u1, "/user/getonegdevs", {{"gid", QByteArray::number(gid)}}).value("devsary").toArray())
            out.insert(v.toObject().value("Dsn").toString(), v.toObject().value("status").toInt(99));
        return out;
    };
    const QMap<QString, int> idle = statuses();
    // Connected and idle members report 1 before anything changes.
    QCOMPARE(idle.value(s.a->sn()), 1);
    QCOMPARE(idle.value(s.b->sn()), 1);
    QCOMPARE(idle.value(neverSeen), 0);

    // A control message sent from device a; its status is expected to reach 2 within 5 s.
    s.a->sendControl("UA2/mnt/bell.mp3");
    QCOMPARE(
        s.post("/user/devicedisable", {{"sskey", testkeys::serverKey()}, {"snlist", s.b->sn().toLatin1()}})
            .value("res")
            .toBool(),
        true);
    // QTRY polls because a's status changes only after the server has handled the device's
    // message.
    QTRY_COMPARE_WITH_TIMEOUT(statuses().value(s.a->sn()), 2, 5000);
    QCOMPARE(statuses().value(s.b->sn()), -2);
    // The detailed group list must show the same live values as getonegdevs.
    const QJsonObject detail = s.as(s.u1, "/user/listdetailgroups").value("list").toArray().at(0).toObject();
    QMap<QString, int> listed;
    for (const QJsonValue &v : detail.value("dlist").toArray())
        listed.insert(v.toObject().value("Dsn").toString(), v.toObject().value("status").toInt(99));
    QCOMPARE(listed.value(s.a->sn()), 2);
    QCOMPARE(listed.value(s.b->sn()), -2);

    // "UA1" from a, together with re-enabling b, should bring both back to 1.
    s.a->sendControl("UA1");
    QCOMPARE(
        s.post("/user/deviceenable", {{"sskey", testkeys::serverKey()}, {"snlist", s.b->sn().toLatin1()}})
            .value("res")
            .toBool(),
        true);
    QTRY_COMPARE_WITH_TIMEOUT(statuses().value(s.a->sn()), 1, 5000);
    QCOMPARE(statuses().value(s.b->sn()), 1);
    s.as(s.u1, "/user/delgroup", {{"gid", QByteArray::number(gid)}});
    sql(QStringLiteral("DELETE FROM sbox_device_info WHERE id = 9001"));
}

// A refused member list changes nothing: the group keeps a and b.
void TstE2eGroupsWarnings::refusedMembersLeaveGroupAsItWas_data()
{
    // "@a", "@b" and "@c" are replaced at run time because the row ids are known only after
    // initTestCase. Rows naming an unusable device (another account's, unknown or repeated) expect
    // "102". Malformed lists, including ones carrying SQL text, expect "103".
    QTest::addColumn<QByteArray>("devids"); // @a, @b, @c: row ids of the devices
    QTest::addColumn<QString>("info");
    QTest::newRow("another account's device") << QByteArray("@a|@c") << "102";
    QTest::newRow("unknown id") << QByteArray("@a|999999") << "102";
    QTest::newRow("same id twice") << QByteArray("@a|@a") << "102";
    QTest::newRow("injection") << QByteArray("1) or 1=1 --") << "103";
    QTest::newRow("injection after an id") << QByteArray("@a|0) or (1=1") << "103";
    QTest::newRow("empty piece") << QByteArray("@a|") << "103";
    QTest::newRow("empty") << QByteArray("") << "103";
    QTest::newRow("not a number") << QByteArray("@a|b") << "103";
}

// Each row makes its own group holding a and b, counts all group_seed rows, sends the refused
// list, then checks that both the members and the row count are unchanged. The group is deleted at
// the end.
void TstE2eGroupsWarnings::refusedMembersLeaveGroupAsItWas()
{
    QFETCH(QByteArray, devids);
    QFETCH(QString, info);
    const Site &s = m_mysql;
    // No placeholder is a prefix of another, so the order of the replacements does not matter.
    devids.replace("@a", QByteArray::number(m_rows.value(s.a->sn())))
        .replace("@b", QByteArray::number(m_rows.value(s.b->sn())))
        .replace("@c", QByteArray::number(m_rows.value(s.c->sn())));
    const int gid = s.as(s.u1, "/user/addgname", {{"gname", "hall"}}).value("gid").toInt();
    const QByteArray both =
        QByteArray::number(m_rows.value(s.a->sn())) + '|' + QByteArray::number(m_rows.value(s.b->sn()));
    QCOMPARE(s.as(s.u1, "/user/editgdevs", {{"gid", QByteArray::number(gid)}, {"devids", both}})
                 .value("info")
                 .toString(),
             QStringLiteral("100"));
    // Counts the whole table, not just this group, so a refused edit that touched any group would
    // also show.
    const int rowsBefore = m_scratch.value("SELECT COUNT(*) FROM group_seed").toInt();

    const QJsonObject r =
        s.as(s.u1, "/user/editgdevs", {{"gid", QByteArray::number(gid)}, {"devids", devids}});
    // The default of true makes a missing "res" fail the comparison.
    QCOMPARE(r.value("res").toBool(true), false);
    QCOMPARE(r.value("info").toString(), info);

    QStringList members;
    for (const QJsonValue &v :
         s.as(s.u1, "/user/getonegdevs", {{"gid", QByteArray::number(gid)}}).value("devsary").toArray())
        members << v.toObject().value("Dsn").toString();
    members.sort();
    QCOMPARE(members, (QStringList{s.a->sn(), s.b->sn()}));
    QCOMPARE(m_scratch.value("SELECT COUNT(*) FROM group_seed").toInt(), rowsBefore);
    s.as(s.u1, "/user/delgroup", {{"gid", QByteArray::number(gid)}});
}

// The "plant" paths manage task groups keyed by pid. The task table is emptied and given tasks 501
// and 502 of the first account and 503 of the second, all disabled. The test checks which tasks
// each call links, enables, disables and unlinks, and that calls by the second account change
// nothing.
void TstE2eGroupsWarnings::taskGroups()
{
    const Site &s = m_mysql;
    sql(QStringLiteral("DELETE FROM task"));
    for (int id : {501, 502, 503})
        sql(QStringLiteral(
                "INSERT INTO task (id, userid, start_time, task_name, nodeid, len, enable, week, kind) "
                "VALUES (%1, %2, 0, 't', 1, 300, 0, '1111111', 1)")
                .arg(id)
                .arg(id == 503 ? s.u2.id : s.u1.id));
    // Reads one integer column of one task row. The column name is placed inside backquotes and is
    // only ever given as a literal in this test.
    auto column = [&](int task, const char *name) {
        return m_scratch
            .value(QStringLiteral("SELECT `%1` FROM task WHERE id = %2").arg(QLatin1String(name)).arg(task))
            .toInt();
    };

    const QJsonObject added = s.as(s.u1, "/user/addplant", {{"pname", "早上"}});
    const int pid = added.value("pid").toInt();
    QVERIFY2(pid > 0, QJsonDocument(added).toJson());
    // at(0) has to be the new group, so the first account must have no other task groups at this
    // point.
    const QJsonObject listed = s.as(s.u1, "/user/listplant").value("list").toArray().at(0).toObject();
    QCOMPARE(listed.value("pid").toInt(), pid);
    QCOMPARE(listed.value("pname").toString(), QStringLiteral("早上"));
    // The status is compared as the string "0", not a number.
    QCOMPARE(listed.value("status").toString(), QStringLiteral("0"));

    // The call for 503 comes from the first account about the second account's task; its effect is
    // checked by the groupid below.
    for (int task : {501, 502, 503})
        s.as(s.u1, "/user/plantedittask",
             {{"pid", QByteArray::number(pid)}, {"taskid", QByteArray::number(task)}});
    QCOMPARE(column(501, "groupid"), pid);
    QCOMPARE(column(502, "groupid"), pid);
    QCOMPARE(column(503, "groupid"), 0); // another account's task

    // EF 2 counts the two linked tasks; task 503 is not among them.
    QCOMPARE(s.as(s.u1, "/user/plantenable", {{"pid", QByteArray::number(pid)}}).value("EF").toInt(), 2);
    QCOMPARE(column(501, "enable"), 1);
    QCOMPARE(column(502, "enable"), 1);
    // The second account's disable reports EF 0, and task 501 stays enabled.
    QCOMPARE(s.as(s.u2, "/user/plantdisable", {{"pid", QByteArray::number(pid)}}).value("EF").toInt(-1), 0);
    QCOMPARE(column(501, "enable"), 1);
    QCOMPARE(s.as(s.u1, "/user/plantdisable", {{"pid", QByteArray::number(pid)}}).value("EF").toInt(), 2);
    QCOMPARE(column(502, "enable"), 0);

    // The second account's delete reports EF 0 and leaves task 501 linked.
    QCOMPARE(s.as(s.u2, "/user/deleteplant", {{"pid", QByteArray::number(pid)}}).value("EF").toInt(-1), 0);
    QCOMPARE(column(501, "groupid"), pid);
    const QJsonObject deleted = s.as(s.u1, "/user/deleteplant", {{"pid", QByteArray::number(pid)}});
    QCOMPARE(deleted.value("EF").toInt(), 1);
    // Deleting the group resets groupid to 0 on its tasks.
    QCOMPARE(column(501, "groupid"), 0);
    QCOMPARE(column(502, "groupid"), 0);
    QVERIFY(s.as(s.u1, "/user/listplant").value("list").toArray().isEmpty());
}

// --- warning plans and registrations ------------------------------------------------------

void TstE2eGroupsWarnings::addWarningData()
{
    // Run once with the MySQL site and once with the lite site.
    QTest::addColumn<bool>("lite");
    QTest::newRow("mysql") << false;
    QTest::newRow("lite") << true;
}

void TstE2eGroupsWarnings::planRegistrationStartsPlanOnItsDevices_data()
{
    addWarningData();
}

// A plan on a and b, registered on a's front input: a receives "F" + the plan's start URL; a's
// fetch of that URL makes a and b play the plan's audio; unregistering sends the clear file.
void TstE2eGroupsWarnings::planRegistrationStartsPlanOnItsDevices()
{
    // Creates a plan on a and b and registers it on a's input "1". The URL a receives is then
    // fetched as the alarm would fetch it, and both devices must receive an "A1" list starting
    // with the plan's audio. Unregistering must send the clear file. Finally the plan is deleted,
    // first by the second account, which must fail, then by its owner.
    QFETCH(bool, lite);
    Site &s = site(lite);
    const QByteArray audio = "http://127.0.0.1/mp3/siren.mp3";
    const QJsonObject added = s.as(s.u1, "/user/wplantadd",
                                   {{"url", audio},
                                    {"plantname", "fire"},
                                    {"snlist", s.a->sn().toLatin1() + '|' + s.b->sn().toLatin1()}});
    QCOMPARE(added.value("info").toString(), QStringLiteral("done"));
    const QJsonObject plans = s.as(s.u1, "/user/wplantlist");
    QCOMPARE(plans.value("count").toInt(), 1);
    const QJsonObject plan = plans.value("list").toArray().at(0).toObject();
    QCOMPARE(plan.value("url").toString(), QString::fromLatin1(audio));
    QCOMPARE(plan.value("name").toString(), QStringLiteral("fire"));
    const int pltid = plan.value("id").toInt();

    // Commands a received before the registration are skipped by awaitCommand.
    const int fromA = s.a->commands().size();
    const QJsonObject rg = s.as(
        s.u1, "/user/wplantrg",
        {{"pltid", QByteArray::number(pltid)}, {"sn", s.a->sn().toLatin1()}, {"dname", "gate"}, {"fb", "1"}});
    QCOMPARE(rg.value("info").toString(), QStringLiteral("done"));
    const QString deviceUrl = firstEntry(awaitCommand(*s.a, fromA, "AS"));
    QCOMPARE(deviceUrl,
             QStringLiteral("Fhttp://127.0.0.1:%1/user/startwarning?pltid=%2&dd.mp3").arg(s.http).arg(pltid));

    const QJsonArray regs = s.as(s.u1, "/user/wfilelistrg").value("ary").toArray();
    QCOMPARE(regs.size(), 1);
    const QJsonObject reg = regs.at(0).toObject();
    // A plan registration lists the plan id as "kind"; fileRegistrationInputLetter shows that a
    // plain file has kind 0.
    QCOMPARE(reg.value("kind").toInt(), pltid);
    QCOMPARE(reg.value("fb").toInt(), 1);
    QCOMPARE(reg.value("sn").toString(), s.a->sn());
    QCOMPARE(reg.value("url").toString(), deviceUrl);
    QCOMPARE(reg.value("filename").toString(), QStringLiteral("fire"));
    QCOMPARE(reg.value("devname").toString(), QStringLiteral("gate"));

    // The alarm fires: the device fetches what it was given, without the input letter.
    const int playA = s.a->commands().size();
    const int playB = s.b->commands().size();
    // mid(1) drops the input letter. Only the encoded path and query are kept, because get always
    // connects to this site's listener.
    const QUrl fetched(deviceUrl.mid(1));
    const QJsonObject started = s.get(fetched.path(QUrl::FullyEncoded).toLatin1() + '?' +
                                      fetched.query(QUrl::FullyEncoded).toLatin1());
    QCOMPARE(started.value("res").toBool(), true);
    // Each device's own command count from before the fetch is used, so only lists produced by the
    // fetch are matched.
    QCOMPARE(firstEntry(awaitCommand(*s.a, playA, "A1")), QString::fromLatin1(audio));
    QCOMPARE(firstEntry(awaitCommand(*s.b, playB, "A1")), QString::fromLatin1(audio));

    const int clearFrom = s.a->commands().size();
    const QJsonObject unrg = s.as(
        s.u1, "/user/wfileunrg",
        {{"sn", s.a->sn().toLatin1()}, {"fb", "1"}, {"rgid", QByteArray::number(reg.value("id").toInt())}});
    QCOMPARE(unrg.value("info").toString(), QStringLiteral("done"));
    QCOMPARE(unrg.value("EF").toInt(), 1);
    // Unregistering input "1" sends "F_NONE.mp3" to a.
    QCOMPARE(firstEntry(awaitCommand(*s.a, clearFrom, "AS")), QStringLiteral("F_NONE.mp3"));
    QVERIFY(s.as(s.u1, "/user/wfilelistrg").value("ary").toArray().isEmpty());

    // A deleted plan starts nothing; another account cannot delete it.
    s.as(s.u2, "/user/wplantrm", {{"pltid", QByteArray::number(pltid)}});
    QCOMPARE(s.as(s.u1, "/user/wplantlist").value("count").toInt(), 1);
    QCOMPARE(s.as(s.u1, "/user/wplantrm", {{"pltid", QByteArray::number(pltid)}}).value("info").toString(),
             QStringLiteral("done"));
    QCOMPARE(s.as(s.u1, "/user/wplantlist").value("count").toInt(-1), 0);
    // A start request naming the deleted plan answers "snlist_error"; one without pltid answers
    // "Paruser".
    const QJsonObject gone = s.get("/user/startwarning?pltid=" + QByteArray::number(pltid) + "&dd.mp3");
    QCOMPARE(gone.value("info").toString(), QStringLiteral("snlist_error"));
    QCOMPARE(s.get("/user/startwarning?dd.mp3").value("info").toString(), QStringLiteral("Paruser"));
}

void TstE2eGroupsWarnings::fileRegistrationInputLetter_data()
{
    // Input "1" gives letter F and "2" gives B; in lite mode "0" also gives B.
    QTest::addColumn<bool>("lite");
    QTest::addColumn<QByteArray>("fb");
    QTest::addColumn<QString>("letter");
    QTest::newRow("mysql front") << false << QByteArray("1") << "F";
    QTest::newRow("mysql back") << false << QByteArray("2") << "B";
    QTest::newRow("lite front") << true << QByteArray("1") << "F";
    QTest::newRow("lite zero is back") << true << QByteArray("0") << "B";
}

// A plain file registration carries the input letter; force clear sends that input's clear file
// and leaves the stored registration alone.
void TstE2eGroupsWarnings::fileRegistrationInputLetter()
{
    // Uses device b and this row's input value. A plain file registration must reach b with the
    // letter, and force clear must send the letter's clear file while the stored registration
    // stays listed. The registration is then removed by its id so the next row starts with an
    // empty list.
    QFETCH(bool, lite);
    QFETCH(QByteArray, fb);
    QFETCH(QString, letter);
    Site &s = site(lite);
    // b's commands before this row are skipped, including those from earlier rows.
    const int from = s.b->commands().size();
    const QJsonObject rg = s.as(s.u1, "/user/wfilerg",
                                {{"url", "http://127.0.0.1/mp3/bell.mp3"},
                                 {"filename", "bell"},
                                 {"sn", s.b->sn().toLatin1()},
                                 {"dname", "hall"},
                                 {"fb", fb}});
    QCOMPARE(rg.value("info").toString(), QStringLiteral("done"));
    QCOMPARE(firstEntry(awaitCommand(*s.b, from, "AS")),
             letter + QStringLiteral("http://127.0.0.1/mp3/bell.mp3"));
    // at(0) has to be this row's registration, so the first account must have no other
    // registration left.
    const QJsonObject reg = s.as(s.u1, "/user/wfilelistrg").value("ary").toArray().at(0).toObject();
    QCOMPARE(reg.value("kind").toInt(-1), 0);
    QCOMPARE(reg.value("filename").toString(), QStringLiteral("bell"));

    const int clearFrom = s.b->commands().size();
    // Force clear is addressed by serial and input only, without a registration id.
    QCOMPARE(s.as(s.u1, "/user/wfileforceunrg", {{"sn", s.b->sn().toLatin1()}, {"fb", fb}})
                 .value("info")
                 .toString(),
             QStringLiteral("done"));
    QCOMPARE(firstEntry(awaitCommand(*s.b, clearFrom, "AS")), letter + QStringLiteral("_NONE.mp3"));
    // The stored registration is still listed after force clear.
    QCOMPARE(s.as(s.u1, "/user/wfilelistrg").value("ary").toArray().size(), 1);

    s.as(s.u1, "/user/wfileunrg",
         {{"sn", s.b->sn().toLatin1()}, {"fb", fb}, {"rgid", QByteArray::number(reg.value("id").toInt())}});
    QVERIFY(s.as(s.u1, "/user/wfilelistrg").value("ary").toArray().isEmpty());
}

void TstE2eGroupsWarnings::unusableDeviceStoresNothing_data()
{
    // Sixteen rows: two modes times four paths times a serial that never connected or one whose
    // session went offline.
    QTest::addColumn<bool>("lite");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<bool>("registered"); // the serial had a session that went offline
    for (bool lite : {false, true}) {
        const char *mode = lite ? "lite" : "mysql";
        // The four paths that need a usable device: plan registration, file registration,
        // unregistration and force clear.
        for (const char *path :
             {"/user/wplantrg", "/user/wfilerg", "/user/wfileunrg", "/user/wfileforceunrg"}) {
            QTest::addRow("%s %s unknown", mode, path) << lite << QByteArray(path) << false;
            QTest::addRow("%s %s offline", mode, path) << lite << QByteArray(path) << true;
        }
    }
}

// No session: -1; a session that is not online: -2; either way nothing is stored or sent.
void TstE2eGroupsWarnings::unusableDeviceStoresNothing()
{
    // Each row creates a plan on a and takes the last listed plan's id. It then sends one form
    // holding the fields of all four paths, naming either gone's offline serial or thirty-two 'e'
    // characters that never connected. The reply must be "unline_error", with code -2 for the
    // offline serial and -1 for the unknown one, and the registration count must not change. The
    // plan is deleted at the end.
    QFETCH(bool, lite);
    QFETCH(QByteArray, path);
    QFETCH(bool, registered);
    Site &s = site(lite);
    s.as(s.u1, "/user/wplantadd",
         {{"url", "http://127.0.0.1/a.mp3"}, {"plantname", "p"}, {"snlist", s.a->sn().toLatin1()}});
    const int pltid =
        s.as(s.u1, "/user/wplantlist").value("list").toArray().last().toObject().value("id").toInt();
    // Thirty-two 'e' characters, a serial no simulated device uses.
    const QByteArray sn = registered ? s.gone.toLatin1() : QByteArray(32, 'e');
    // The number of registrations before the call, compared after it so that nothing stored can
    // hide.
    const int before = s.as(s.u1, "/user/wfilelistrg").value("ary").toArray().size();

    const QJsonObject r = s.as(s.u1, path,
                               {{"pltid", QByteArray::number(pltid)},
                                {"url", "http://127.0.0.1/a.mp3"},
                                {"filename", "a"},
                                {"sn", sn},
                                {"dname", "d"},
                                {"fb", "1"},
                                {"rgid", "1"}});
    QCOMPARE(r.value("res").toBool(true), false);
    QCOMPARE(r.value("info").toString(), QStringLiteral("unline_error"));
    // -2 for a serial with an offline session, -1 for one with no session at all.
    QCOMPARE(r.value("code").toInt(), registered ? -2 : -1);
    QCOMPARE(s.as(s.u1, "/user/wfilelistrg").value("ary").toArray().size(), before);
    s.as(s.u1, "/user/wplantrm", {{"pltid", QByteArray::number(pltid)}});
}

void TstE2eGroupsWarnings::foreignPlansAndListsRefused_data()
{
    addWarningData();
}

// Another account's plan cannot be registered; a registration list needs the account's token.
void TstE2eGroupsWarnings::foreignPlansAndListsRefused()
{
    // The second account makes a plan on c. The first account's attempt to register that plan on a
    // must answer "exec_error" with code -1. Listing the second account's registrations with the
    // wrong token or with no token must be refused. Force clearing a then proves that the refused
    // registration sent a nothing. Everything the second account made is removed at the end.
    QFETCH(bool, lite);
    Site &s = site(lite);
    s.as(s.u2, "/user/wplantadd",
         {{"url", "http://127.0.0.1/x.mp3"}, {"plantname", "theirs"}, {"snlist", s.c->sn().toLatin1()}});
    const int theirs =
        s.as(s.u2, "/user/wplantlist").value("list").toArray().last().toObject().value("id").toInt();
    QVERIFY(theirs > 0);
    // The first account must have no plans, so earlier warning tests must have deleted theirs.
    QCOMPARE(s.as(s.u1, "/user/wplantlist").value("count").toInt(-1), 0);

    // Taken before the refused registration, so the check near the end covers everything a
    // receives from here on.
    const int from = s.a->commands().size();
    const QJsonObject r = s.as(
        s.u1, "/user/wplantrg",
        {{"pltid", QByteArray::number(theirs)}, {"sn", s.a->sn().toLatin1()}, {"dname", "d"}, {"fb", "1"}});
    // Another account's plan id is refused with "exec_error" and code -1.
    QCOMPARE(r.value("info").toString(), QStringLiteral("exec_error"));
    QCOMPARE(r.value("code").toInt(), -1);

    // A registration of the second account, listed with the first account's id and the wrong token.
    s.as(s.u2, "/user/wfilerg",
         {{"url", "http://127.0.0.1/x.mp3"},
          {"filename", "x"},
          {"sn", s.c->sn().toLatin1()},
          {"dname", "c"},
          {"fb", "2"}});
    const QJsonObject peek =
        s.post("/user/wfilelistrg", {{"id", QByteArray::number(s.u2.id)}, {"token", s.u1.token}});
    QCOMPARE(peek.value("info").toString(), QStringLiteral("_FALSE6"));
    QVERIFY(!peek.contains("ary"));
    // Without a token the answer is "Paruser".
    QCOMPARE(s.post("/user/wfilelistrg", {{"id", QByteArray::number(s.u2.id)}}).value("info").toString(),
             QStringLiteral("Paruser"));
    const QJsonArray own = s.as(s.u2, "/user/wfilelistrg").value("ary").toArray();
    QCOMPARE(own.size(), 1);
    QVERIFY(s.as(s.u1, "/user/wfilelistrg").value("ary").toArray().isEmpty());
    // The refused registration sent nothing: the next thing a hears is a clear file.
    s.as(s.u1, "/user/wfileforceunrg", {{"sn", s.a->sn().toLatin1()}, {"fb", "1"}});
    // awaitCommand returns the first "AS" after `from`. If the refused registration had sent
    // anything, that would come first instead of "F_NONE.mp3".
    QCOMPARE(firstEntry(awaitCommand(*s.a, from, "AS")), QStringLiteral("F_NONE.mp3"));

    s.as(s.u2, "/user/wfileunrg",
         {{"sn", s.c->sn().toLatin1()},
          {"fb", "2"},
          {"rgid", QByteArray::number(own.at(0).toObject().value("id").toInt())}});
    s.as(s.u2, "/user/wplantrm", {{"pltid", QByteArray::number(theirs)}});
}

// A registration the database refuses is taken back from the device at once.
void TstE2eGroupsWarnings::failedInsertClearsDevice()
{
    // The registration table is renamed away so that storing the registration fails after the
    // device has already been told. The reply must report "exec_error" with code -2, and a must
    // receive the registration followed by its clear file.
    Site &s = m_mysql;
    // Uses the MySQL site only, because it renames a database table.
    sql(QStringLiteral("RENAME TABLE warregister TO warregister_away"));
    const int from = s.a->commands().size();
    const QJsonObject r = s.as(s.u1, "/user/wfilerg",
                               {{"url", "http://127.0.0.1/b.mp3"},
                                {"filename", "b"},
                                {"sn", s.a->sn().toLatin1()},
                                {"dname", "d"},
                                {"fb", "2"}});
    // The table is renamed back before any comparison, since a failing QCOMPARE returns at once
    // and would otherwise leave the table missing for the rest of the run.
    sql(QStringLiteral("RENAME TABLE warregister_away TO warregister"));
    QCOMPARE(r.value("info").toString(), QStringLiteral("exec_error"));
    QCOMPARE(r.value("code").toInt(), -2);
    // The reply carries the failed statement in "sqline", which includes the registered URL.
    QVERIFY(r.value("sqline").toString().contains(QLatin1String("http://127.0.0.1/b.mp3")));
    // The first entries of all "AS" lists a received since `from`, in order of arrival.
    auto lists = [&] {
        QStringList out;
        for (const QByteArray &c : s.a->commands().mid(from)) {
            if (c.startsWith("AS"))
                out << firstEntry(c);
        }
        return out;
    };
    // Input "2" gives letter B. The full list must match, so any extra "AS" sent to a fails the
    // check.
    QTRY_COMPARE_WITH_TIMEOUT(
        lists(), (QStringList{QStringLiteral("Bhttp://127.0.0.1/b.mp3"), QStringLiteral("B_NONE.mp3")}),
        10000);
    // The registration table must be empty, which needs the earlier tests to have removed every
    // registration they stored on the MySQL site.
    QCOMPARE(m_scratch.value("SELECT COUNT(*) FROM warregister").toInt(), 0);
}

// Runs the tests with a QCoreApplication, so no GUI is needed.
QTEST_GUILESS_MAIN(TstE2eGroupsWarnings)
#include "tst_groupswarnings.moc"
