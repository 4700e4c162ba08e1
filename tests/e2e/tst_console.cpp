// The operator console in Debian's headless chromium (tests/browser/console.mjs, driven step by
// step) against the real speakerd on MariaDB, with simulated devices: the account made by
// speakerctl from the configuration (and refused, in words, with another key), sign-in, devices
// coming online in the grid, a volume, an upload with its progress bar played on two devices, a
// spoken announcement, a bell for the next minute firing on its devices, a group's volume, an
// alarm input, a wrong password in words, the layout at 1280x800 and on a 390-pixel phone, and a
// thousand more devices refreshed in place in under a second.

#include "device/wireprotocol.h"
#include "tests/common/scratchdb.h"
#include "tests/common/testserver.h"
#include "tools/devsim/simdevice.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <memory>

namespace {

// The account name speakerctl creates in initTestCase; the console signs in with it twice, once at
// the start and again in the thousand-device test.
const QString kUser = QStringLiteral("operator");
// Blanks and form delimiters, which speakerctl and the console must both send intact.
const QString kPassword = QStringLiteral("bells & whistles=1+1");
// Devices held in this process, picked by index. Each test uses its own indexes (2; 0-1; 4-5; 6-7;
// 9-11), so one test's checks that a neighbour got nothing are not upset by another's commands.
constexpr int kDevices = 20;
// Devices run by the separate devsim process in the last test; the grid then expects kDevices +
// kFleet = 1020 rows.
constexpr int kFleet = 1000;
// Separate prefixes for SimDevice::serialFor, one for the in-process devices and one for the
// devsim fleet.
const QByteArray kPrefix = "c0501e";
const QByteArray kFleetPrefix = "f1ee70";
const QString kBrowserDir = QStringLiteral(SPEAKER_SOURCE_DIR "/tests/browser");

// The UTF-8 bytes of a name as lowercase hex, e.g. "ab" gives "6162"; used as the stored file name
// in fileUrl and in the upload test's path.
QString hex(const QString &name)
{
    return QString::fromLatin1(name.toUtf8().toHex());
}

// The entries of a play list ("A1"): each Base64 text, decoded.
QStringList entriesOf(const QByteArray &command)
{
    QStringList out;
    for (const QByteArray &e : command.mid(2).split('|'))
        out << QString::fromUtf8(QByteArray::fromBase64(e));
    return out;
}

// One chromium session of tests/browser/console.mjs: a step out, one JSON line back, while this
// process's event loop keeps serving the simulated devices.
class ConsoleDriver {
public:
    // Runs node on console.mjs with the console URL; stderr is forwarded to this process while
    // stdout is kept for the JSON replies. Succeeds only if node starts within 10 s and its first
    // line, within 60 s, carries "ready": true. An empty path from findExecutable makes
    // waitForStarted fail.
    bool start(const QString &url)
    {
        m_proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_proc.start(QStandardPaths::findExecutable(QStringLiteral("node")),
                     {kBrowserDir + QStringLiteral("/console.mjs"), QStringLiteral("--url"), url});
        return m_proc.waitForStarted(10000) && next(60000).value(QStringLiteral("ready")).toBool();
    }

    // Takes args by value so the "step" key can be added; a "step" already in args is overwritten.
    // The request is one compact JSON line, and the reply is the next line read.
    QJsonObject step(const QString &name, QJsonObject args = {}, int timeoutMs = 60000)
    {
        args.insert(QStringLiteral("step"), name);
        m_proc.write(QJsonDocument(args).toJson(QJsonDocument::Compact) + '\n');
        return next(timeoutMs);
    }

    // Asks the script to end with a "quit" step, and kills node if it has not exited within 10 s.
    ~ConsoleDriver()
    {
        if (m_proc.state() != QProcess::NotRunning) {
            m_proc.write("{\"step\":\"quit\"}\n");
            if (!m_proc.waitForFinished(10000))
                m_proc.kill();
        }
    }

private:
    // Polls every 10 ms with QTest::qWait, which runs the event loop, so the simulated devices and
    // sockets of this process keep working while the browser acts. Stops on a newline, the
    // deadline or node exiting. Text after the first newline stays in m_buffer for the next call.
    // With no full line, a made-up {"ok": false, "error": ...} is returned so the callers' checks
    // fail with a readable message; a line that is not JSON yields an empty object, whose "ok"
    // reads as false.
    QJsonObject next(int timeoutMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!m_buffer.contains('\n') && !deadline.hasExpired() && m_proc.state() != QProcess::NotRunning) {
            QTest::qWait(10);
            m_buffer += m_proc.readAllStandardOutput();
        }
        const int end = m_buffer.indexOf('\n');
        if (end < 0)
            return QJsonObject{{QStringLiteral("ok"), false},
                               {QStringLiteral("error"), QStringLiteral("no answer from the browser")}};
        const QByteArray line = m_buffer.left(end);
        m_buffer.remove(0, end + 1);
        return QJsonDocument::fromJson(line).object();
    }

    QProcess m_proc;
    QByteArray m_buffer;
};

// Compact JSON of a reply, used as the failure message of QVERIFY2.
QByteArray describe(const QJsonObject &o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

} // namespace

// Qt Test runs these slots in declaration order, and they share one database, server, browser
// session and device set, so later tests depend on earlier ones: m_uploaded is set by the upload
// test and used by the bell and alarm tests, and wrongPasswordReadsAsASentence signs out, so
// thousandDevicesRefreshInPlace signs in again.
class TstE2eConsole : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void speakerctlSaysWhenTheKeyDiffers();
    void signInShowsDevicesOnline();
    void volumeReachesTheDevice();
    void uploadShowsProgressAndPlaysOnTwoDevices();
    void announcementPlays();
    void bellForTheNextMinuteFires();
    void groupAndAlarmInputReachDevices();
    void layoutAtDesktopAndPhoneWidths();
    void wrongPasswordReadsAsASentence();
    void thousandDevicesRefreshInPlace();

private:
    QJsonObject step(const QString &name, const QJsonObject &args = {}, int timeoutMs = 60000);
    QString fileUrl(const QString &storedName) const;
    QString scheduleLog();
    QStringList playedBy(int device) const;
    QJsonArray sns(std::initializer_list<int> devices) const;

    // Set only after the schema loads, so cleanupTestCase drops the database only when this run
    // created it.
    bool m_ok = false;
    ScratchDb m_db{QStringLiteral("speaker_e2econsole"), QStringLiteral("fixture")};
    std::unique_ptr<TestServer> m_srv;
    std::unique_ptr<ConsoleDriver> m_browser;
    // Created with this as parent, but deleted explicitly in cleanupTestCase before the server is
    // reset.
    QList<SimDevice *> m_devices;
    // Holds the generated tone.wav and tone.mp3.
    QTemporaryDir m_tmp;
    QString m_shots;
    // Parsed from speakerctl's "user id N" output; it appears in each device row and in every file
    // URL.
    int m_userId = 0;
    QString m_uploaded; // display name of the uploaded file
};

QJsonObject TstE2eConsole::step(const QString &name, const QJsonObject &args, int timeoutMs)
{
    return m_browser->step(name, args, timeoutMs);
}

QString TstE2eConsole::fileUrl(const QString &storedName) const
{
    return QStringLiteral("http://127.0.0.1:%1/mp3/%2/%3.mp3T")
        .arg(m_srv->port(QStringLiteral("listener/port")))
        .arg(m_userId)
        .arg(hex(storedName));
}

// What the server said about starting runs, for a bell that did not ring.
QString TstE2eConsole::scheduleLog()
{
    // Keeps the server output lines that match any of the three words, joined, and only the last
    // 3000 characters, so the failure message shows the latest scheduling lines.
    return m_srv->output()
        .split(QLatin1Char('\n'))
        .filter(QRegularExpression(QStringLiteral("Tasx|task|time")))
        .join(QLatin1Char('\n'))
        .right(3000);
}

// Every entry of every play list the device was sent, in order.
QStringList TstE2eConsole::playedBy(int device) const
{
    // Only commands starting with "A1" count, and the entries of several lists are concatenated,
    // so a test comparing the whole list also catches a second, unexpected play.
    QStringList out;
    for (const QByteArray &c : m_devices.at(device)->commands()) {
        if (c.startsWith("A1"))
            out += entriesOf(c);
    }
    return out;
}

// Serial numbers of the chosen m_devices indexes, in the form the "select" step takes.
QJsonArray TstE2eConsole::sns(std::initializer_list<int> devices) const
{
    QJsonArray out;
    for (int d : devices)
        out.append(m_devices.at(d)->sn());
    return out;
}

// Skips the whole case when the MariaDB settings or the browser tools are absent. All server
// settings are made before writeConfig and start. The account is made next, then the devices and
// their rows, and the browser opens last, once every device is online.
void TstE2eConsole::initTestCase()
{
    if (!m_db.configured())
        QSKIP("no MariaDB: SPEAKER_TEST_MYSQL_* not set");
    if (QStandardPaths::findExecutable(QStringLiteral("node")).isEmpty() ||
        !QFile::exists(QStringLiteral("/usr/bin/chromium")) ||
        !QFile::exists(kBrowserDir + QStringLiteral("/node_modules/playwright-core")))
        QSKIP("node, chromium or playwright-core missing: run scripts/deps.sh test");
    QVERIFY2(m_db.open(), qPrintable(m_db.lastError()));
    QVERIFY2(m_db.create(), qPrintable(m_db.lastError()));
    QVERIFY(m_db.use());
    QVERIFY2(m_db.loadSchema(), qPrintable(m_db.lastError()));
    // From here on a failure still leaves the database dropped in cleanupTestCase.
    m_ok = true;
    m_shots = QStringLiteral(SPEAKER_BINARY_DIR "/console-screenshots");
    QVERIFY(QDir().mkpath(m_shots));

    m_srv = std::make_unique<TestServer>();
    TestServer &srv = *m_srv;
    srv.announceMediaOnLoopback();
    // The scheduler's node row carries Meida_ip; it must name the node of LocalIP.
    srv.set(QStringLiteral("Meida_ip"), QStringLiteral("127.0.0.1"));
    m_db.configure(srv);
    srv.set(QStringLiteral("taskstart"), -1);
    srv.set(QStringLiteral("taskend"), 86400);
    srv.set(QStringLiteral("preurl"),
            QStringLiteral("http://127.0.0.1:%1/").arg(srv.port(QStringLiteral("listener/port"))));
    srv.set(QStringLiteral("listener/maxThreads"), 200);
    srv.set(QStringLiteral("listener/maxMultiPartSize"), 64000000);
    QVERIFY(srv.installDocroot());
    // The written configuration path, handed to speakerctl through --config.
    const QString config = srv.writeConfig();
    QVERIFY(srv.start());
    QVERIFY2(srv.waitForOutput(QStringLiteral("speakerd: ready"), 30000), qPrintable(srv.output()));

    // The first account, the way the README makes it.
    QProcess ctl;
    ctl.start(QStringLiteral(SPEAKERCTL_PATH), {QStringLiteral("adduser"), kUser, QStringLiteral("--config"),
                                                config, QStringLiteral("--password-stdin")});
    QVERIFY(ctl.waitForStarted(5000));
    // The password contains blanks, '&', '=' and '+'; closing the write channel ends speakerctl's
    // stdin after the one line.
    ctl.write(kPassword.toUtf8() + '\n');
    ctl.closeWriteChannel();
    QVERIFY(ctl.waitForFinished(60000));
    // Both streams are read together, so the "user id" and the listener URL may appear on either.
    const QString said = QString::fromUtf8(ctl.readAllStandardOutput() + ctl.readAllStandardError());
    QVERIFY2(ctl.exitCode() == 0, qPrintable(said));
    const QRegularExpressionMatch id = QRegularExpression(QStringLiteral("user id (\\d+)")).match(said);
    QVERIFY2(id.hasMatch(), qPrintable(said));
    m_userId = id.captured(1).toInt();
    QVERIFY2(
        said.contains(QStringLiteral("http://127.0.0.1:%1/").arg(srv.port(QStringLiteral("listener/port")))),
        qPrintable(said));

    // Twenty speakers of the account.
    QStringList rows;
    // Device i is named "Room i+1" in Base64; e.g. with user 3 and serial "abc" the row is (3,
    // 'Um9vbSAx', 'abc', '3abc', 1). So device 11 is "Room 12", which the alarm test looks for.
    for (int i = 0; i < kDevices; ++i) {
        SimDeviceOptions o;
        o.port = srv.port(QStringLiteral("DPort"));
        o.serial = SimDevice::serialFor(kPrefix, static_cast<quint32>(i + 1));
        auto *d = new SimDevice(o, this);
        m_devices << d;
        rows << QStringLiteral("(%1, '%2', '%3', '%1%3', 1)")
                    .arg(m_userId)
                    .arg(QString::fromLatin1(QStringLiteral("Room %1").arg(i + 1).toUtf8().toBase64()),
                         d->sn());
        d->start();
    }
    // One multi-row INSERT for all twenty rows; then each device gets up to 15 s to come online.
    QVERIFY(m_db.exec(
        QStringLiteral("INSERT INTO sbox_device_info (user_id, device_name, device_seed, userid_seed, "
                       "node_id) VALUES ") +
        rows.join(QLatin1Char(','))));
    for (SimDevice *d : qAsConst(m_devices))
        QTRY_VERIFY_WITH_TIMEOUT(d->online(), 15000);

    m_browser = std::make_unique<ConsoleDriver>();
    QVERIFY(m_browser->start(
        QStringLiteral("http://127.0.0.1:%1/").arg(srv.port(QStringLiteral("listener/port")))));
}

// Any page error collected over the whole browser session fails here. Teardown order is browser,
// devices, server, then the database, dropped only when m_ok is set.
void TstE2eConsole::cleanupTestCase()
{
    if (m_browser) {
        const QJsonObject problems = step(QStringLiteral("problems"));
        QCOMPARE(problems.value(QStringLiteral("pageErrors")).toArray(), QJsonArray());
    }
    m_browser.reset();
    qDeleteAll(m_devices);
    m_devices.clear();
    m_srv.reset();
    if (m_ok)
        m_db.drop();
    m_db.removeConnection();
}

// A configuration whose ASKEY is not the running server's: the account is refused, in words.
void TstE2eConsole::speakerctlSaysWhenTheKeyDiffers()
{
    // A different ASKEY is set only long enough to write other.ini, then set to an empty QVariant
    // before any later configuration is written.
    m_srv->set(QStringLiteral("ASKEY"), QStringLiteral("0123456789abcdef0123456789abcdef"));
    const QString other = m_srv->writeConfig(QStringLiteral("other.ini"));
    m_srv->set(QStringLiteral("ASKEY"), QVariant());
    QProcess ctl;
    ctl.start(QStringLiteral(SPEAKERCTL_PATH),
              {QStringLiteral("adduser"), QStringLiteral("intruder"), QStringLiteral("--config"), other,
               QStringLiteral("--password-stdin")});
    QVERIFY(ctl.waitForStarted(5000));
    ctl.write("pw\n");
    ctl.closeWriteChannel();
    QVERIFY(ctl.waitForFinished(60000));
    const QString said = QString::fromUtf8(ctl.readAllStandardError());
    // The refusal must give exit code 1 and the sentence on stderr, and leave no 'intruder' row in
    // sbox_users.
    QCOMPARE(ctl.exitCode(), 1);
    QVERIFY2(said.contains(QLatin1String("server's key differs")), qPrintable(said));
    QCOMPARE(
        m_db.value(QStringLiteral("SELECT COUNT(*) FROM sbox_users WHERE user_name = 'intruder'")).toInt(),
        0);
}

void TstE2eConsole::signInShowsDevicesOnline()
{
    const QJsonObject in = step(QStringLiteral("signin"), {{"user", kUser}, {"password", kPassword}});
    // A successful sign-in has "ok" and no "error"; wrongPasswordReadsAsASentence shows that "ok"
    // alone also holds for a refused sign-in.
    QVERIFY2(in.value(QStringLiteral("ok")).toBool() && !in.contains(QStringLiteral("error")), describe(in));
    const QJsonObject online =
        step(QStringLiteral("waitOnline"), {{"count", kDevices}, {"timeoutMs", 30000}});
    QVERIFY2(online.value(QStringLiteral("ok")).toBool(), describe(online));
    QCOMPARE(online.value(QStringLiteral("rows")).toInt(), kDevices);
}

// Only device 2 is selected; its neighbours 1 and 3 must not get the same exact volume frame.
void TstE2eConsole::volumeReachesTheDevice()
{
    QVERIFY(step(QStringLiteral("select"), {{"sns", sns({2})}}).value(QStringLiteral("ok")).toBool());
    const QJsonObject set = step(QStringLiteral("setVolume"), {{"vol", 17}});
    QVERIFY2(set.value(QStringLiteral("ok")).toBool(), describe(set));
    QTRY_VERIFY_WITH_TIMEOUT(m_devices.at(2)->commands().contains(wire::setVolVFrame(17)), 10000);
    QVERIFY(!m_devices.at(1)->commands().contains(wire::setVolVFrame(17)));
    QVERIFY(!m_devices.at(3)->commands().contains(wire::setVolVFrame(17)));
}

// 12 s of mono 440 Hz at 128 kbit/s is 12 × 16000 ≈ 192 kB; at 64000 bytes/s the upload takes
// about three seconds, so the progress bar must report at least one value strictly between 0 and
// 100 and end at exactly 100. The file must then exist under docroot as mp3/<user id>/<hex
// name>.mp3T, and playing it on devices 0 and 1 must send each exactly that one URL, and device 2
// none.
void TstE2eConsole::uploadShowsProgressAndPlaysOnTwoDevices()
{
    // Twelve seconds of tone, about 190 kB, sent at 64 kB/s.
    const QString wav = m_tmp.filePath(QStringLiteral("tone.wav"));
    const QString mp3 = m_tmp.filePath(QStringLiteral("tone.mp3"));
    QCOMPARE(QProcess::execute(QStringLiteral("sox"),
                               {"-n", "-r", "44100", "-c", "1", wav, "synth", "12", "sine", "440"}),
             0);
    QCOMPARE(QProcess::execute(QStringLiteral("lame"), {"--quiet", "-b", "128", wav, mp3}), 0);
    m_uploaded = QStringLiteral("assembly-bell");
    const QJsonObject up = step(QStringLiteral("upload"),
                                {{"path", mp3}, {"name", m_uploaded}, {"bytesPerSecond", 64000}}, 120000);
    QVERIFY2(up.value(QStringLiteral("ok")).toBool(), describe(up));
    const QJsonArray progress = up.value(QStringLiteral("progress")).toArray();
    bool between = false;
    for (const QJsonValue &v : progress)
        between = between || (v.toDouble() > 0 && v.toDouble() < 100);
    QVERIFY2(between && progress.last().toDouble() == 100, describe(up));
    const QString stored =
        m_srv->filePath(QStringLiteral("etc/docroot/mp3/%1/%2.mp3T").arg(m_userId).arg(hex(m_uploaded)));
    QVERIFY(QFileInfo(stored).size() > 0);

    QVERIFY(step(QStringLiteral("select"), {{"sns", sns({0, 1})}}).value(QStringLiteral("ok")).toBool());
    const QJsonObject played = step(QStringLiteral("playFile"), {{"name", m_uploaded}});
    QVERIFY2(played.value(QStringLiteral("ok")).toBool(), describe(played));
    for (int d : {0, 1})
        QTRY_COMPARE_WITH_TIMEOUT(playedBy(d), QStringList{fileUrl(m_uploaded)}, 10000);
    QCOMPARE(playedBy(2), QStringList());
}

void TstE2eConsole::announcementPlays()
{
    QVERIFY(step(QStringLiteral("select"), {{"sns", sns({4, 5})}}).value(QStringLiteral("ok")).toBool());
    const QJsonObject spoken =
        step(QStringLiteral("speak"), {{"text", "The assembly starts in five minutes."}}, 180000);
    QVERIFY2(spoken.value(QStringLiteral("ok")).toBool(), describe(spoken));
    // Spoken text is stored under a generated name, so only the prefix and the ".mp3T" suffix are
    // checked. The part from "mp3/" on is mapped back under etc/docroot to find the file, e.g.
    // .../mp3/3/xx.mp3T gives etc/docroot/mp3/3/xx.mp3T.
    const QString prefix = QStringLiteral("http://127.0.0.1:%1/mp3/%2/")
                               .arg(m_srv->port(QStringLiteral("listener/port")))
                               .arg(m_userId);
    for (int d : {4, 5}) {
        QTRY_COMPARE_WITH_TIMEOUT(playedBy(d).size(), 1, 10000);
        const QString url = playedBy(d).first();
        QVERIFY2(url.startsWith(prefix) && url.endsWith(QLatin1String(".mp3T")), qPrintable(url));
        QVERIFY(QFileInfo(m_srv->filePath(QStringLiteral("etc/docroot/") +
                                          url.mid(url.indexOf(QLatin1String("mp3/")))))
                    .size() > 0);
    }
    QCOMPARE(playedBy(3), QStringList());
}

void TstE2eConsole::bellForTheNextMinuteFires()
{
    const QTime now = QTime::currentTime();
    // From 23:58 the next-but-one minute can reach 24:00, e.g. 23:58:50 gives 1440 minutes, which
    // wraps to 00:00.
    if (now.hour() == 23 && now.minute() >= 58)
        QSKIP("too close to midnight for a bell in the next minute");
    // Early in a minute the next one is under a minute away; late in it, the one after, so the
    // form is filled before the bell is due.
    const int due = (now.msecsSinceStartOfDay() / 60000 + (now.second() < 40 ? 1 : 2)) * 60;
    const QString time = QTime(0, 0).addSecs(due).toString(QStringLiteral("HH:mm:ss"));
    QVERIFY(step(QStringLiteral("select"), {{"sns", sns({6, 7})}}).value(QStringLiteral("ok")).toBool());
    // Every day but Monday (Tuesday on a Monday): the mask starts with "0", which the server's
    // number column drops, and still shows and rings on the right days.
    const int today = QDate::currentDate().dayOfWeek() - 1;
    const int off = today == 0 ? 1 : 0;
    QString days(7, QLatin1Char('1'));
    days[off] = QLatin1Char('0');
    const QJsonObject bell = step(QStringLiteral("bell"),
                                  {{"name", "Break"}, {"time", time}, {"file", m_uploaded}, {"days", days}});
    QVERIFY2(bell.value(QStringLiteral("ok")).toBool(), describe(bell));
    QVERIFY2(bell.value(QStringLiteral("chip")).toString().contains(time), describe(bell));
    QJsonArray shownOn;
    for (int i = 0; i < 7; ++i)
        if (i != off)
            shownOn.append(i);
    // The timetable must show the bell in the six enabled day columns, e.g. 1 to 6 when off is 0.
    QCOMPARE(bell.value(QStringLiteral("columns")).toArray(), shownOn);

    // Seconds left until the bell plus 30 s of grace, in ms; e.g. due 36960 and now 36930 give
    // 60000. The same budget is granted again for device 7.
    const int wait = (due - QTime::currentTime().msecsSinceStartOfDay() / 1000 + 30) * 1000;
    for (int d : {6, 7}) {
        QVERIFY2(QTest::qWaitFor([&] { return !playedBy(d).isEmpty(); }, wait), qPrintable(scheduleLog()));
        // A bell sends the stored file's URL followed by a query string, unlike the direct play,
        // whose entry is the bare URL.
        QVERIFY2(playedBy(d).first().startsWith(fileUrl(m_uploaded) + QLatin1Char('?')),
                 qPrintable(playedBy(d).first()));
    }
    QVERIFY2(QTime::currentTime().msecsSinceStartOfDay() >= due * 1000, "the bell rang early");
    QCOMPARE(playedBy(8), QStringList());
}

// After the group is made, the selection is emptied, so the volume that reaches devices 9 and 10
// comes through the group; device 11 is not in it.
void TstE2eConsole::groupAndAlarmInputReachDevices()
{
    QVERIFY(step(QStringLiteral("select"), {{"sns", sns({9, 10})}}).value(QStringLiteral("ok")).toBool());
    const QJsonObject group = step(QStringLiteral("group"), {{"name", "Ground floor"}});
    QVERIFY2(group.value(QStringLiteral("ok")).toBool(), describe(group));
    QVERIFY(step(QStringLiteral("select"), {{"sns", QJsonArray()}}).value(QStringLiteral("ok")).toBool());
    const QJsonObject vol = step(QStringLiteral("groupVolume"), {{"name", "Ground floor"}, {"vol", 23}});
    QVERIFY2(vol.value(QStringLiteral("ok")).toBool(), describe(vol));
    for (int d : {9, 10})
        QTRY_VERIFY_WITH_TIMEOUT(m_devices.at(d)->commands().contains(wire::setVolVFrame(23)), 10000);
    QVERIFY(!m_devices.at(11)->commands().contains(wire::setVolVFrame(23)));

    // The front alarm input of device 11 is told to fetch the uploaded file.
    const QJsonObject alarm = step(
        QStringLiteral("alarm"), {{"sn", m_devices.at(11)->sn()}, {"input", "front"}, {"file", m_uploaded}});
    QVERIFY2(alarm.value(QStringLiteral("ok")).toBool(), describe(alarm));
    QVERIFY2(alarm.value(QStringLiteral("list")).toString().contains(QLatin1String("Room 12")),
             describe(alarm));
    QByteArray told;
    // The lambda stores each "AS" command it reaches in told; since such a command is never empty,
    // the assignment never changes the result, and told holds the first one found.
    QTRY_VERIFY_WITH_TIMEOUT(
        std::any_of(m_devices.at(11)->commands().cbegin(), m_devices.at(11)->commands().cend(),
                    [&](const QByteArray &c) { return c.startsWith("AS") && !(told = c).isEmpty(); }),
        10000);
    // The first decoded entry is the letter 'F' followed by the uploaded file's URL.
    QCOMPARE(entriesOf(told).value(0), QLatin1Char('F') + fileUrl(m_uploaded));
}

void TstE2eConsole::layoutAtDesktopAndPhoneWidths()
{
    QVERIFY(step(QStringLiteral("select"), {{"sns", sns({0, 1, 2})}}).value(QStringLiteral("ok")).toBool());
    struct Shot {
        const char *name;
        int width, height;
        const char *view;
    };
    // Each of the three views at desktop size and at a 390x844 phone size, saved as
    // console-<name>.png in m_shots.
    for (const Shot &s :
         {Shot{"devices-1280", 1280, 800, "devices"}, Shot{"timetable-1280", 1280, 800, "timetable"},
          Shot{"files-1280", 1280, 800, "files"}, Shot{"devices-390", 390, 844, "devices"},
          Shot{"timetable-390", 390, 844, "timetable"}, Shot{"files-390", 390, 844, "files"}}) {
        const QJsonObject shot =
            step(QStringLiteral("screenshot"),
                 {{"path", QStringLiteral("%1/console-%2.png").arg(m_shots, QLatin1String(s.name))},
                  {"width", s.width},
                  {"height", s.height},
                  {"view", s.view}});
        QVERIFY2(shot.value(QStringLiteral("ok")).toBool(), describe(shot));
        // Nothing sticks out sideways.
        QVERIFY2(shot.value(QStringLiteral("scrollWidth")).toInt() <= s.width, describe(shot));
    }
    // Ends on the devices view at 1280x800, saved as console-last.png.
    QVERIFY(
        step(QStringLiteral("screenshot"),
             {{"path", m_shots + "/console-last.png"}, {"width", 1280}, {"height", 800}, {"view", "devices"}})
            .value(QStringLiteral("ok"))
            .toBool());
}

void TstE2eConsole::wrongPasswordReadsAsASentence()
{
    QVERIFY(step(QStringLiteral("signout")).value(QStringLiteral("ok")).toBool());
    const QJsonObject in =
        step(QStringLiteral("signin"), {{"user", kUser}, {"password", "not the password"}});
    // "ok" only says the step ran; the refusal is the "error" sentence. The "rawTokens" list of
    // the "problems" step must also be empty.
    QVERIFY2(in.value(QStringLiteral("ok")).toBool(), describe(in));
    QCOMPARE(in.value(QStringLiteral("error")).toString(), QStringLiteral("Wrong user name or password."));
    const QJsonObject problems = step(QStringLiteral("problems"));
    QCOMPARE(problems.value(QStringLiteral("rawTokens")).toArray(), QJsonArray());
}

void TstE2eConsole::thousandDevicesRefreshInPlace()
{
    QStringList rows;
    // Fleet serials are hex of serialFor with indexes 0 to 999, named "Hall speaker 1" to "Hall
    // speaker 1000"; the row layout matches initTestCase.
    for (int i = 0; i < kFleet; ++i) {
        const QString sn =
            QString::fromLatin1(SimDevice::serialFor(kFleetPrefix, static_cast<quint32>(i)).toHex());
        rows << QStringLiteral("(%1, '%2', '%3', '%1%3', 1)")
                    .arg(m_userId)
                    .arg(
                        QString::fromLatin1(QStringLiteral("Hall speaker %1").arg(i + 1).toUtf8().toBase64()),
                        sn);
    }
    QVERIFY(m_db.exec(
        QStringLiteral("INSERT INTO sbox_device_info (user_id, device_name, device_seed, userid_seed, "
                       "node_id) VALUES ") +
        rows.join(QLatin1Char(','))));
    QProcess fleet;
    fleet.setProcessChannelMode(QProcess::ForwardedChannels);
    // devsim connects the fleet to the same device port with the fleet prefix; its output goes
    // straight to this process's output.
    fleet.start(QStringLiteral(DEVSIM_PATH), {"--port", QString::number(m_srv->port(QStringLiteral("DPort"))),
                                              "--count", QString::number(kFleet), "--serial-prefix",
                                              QString::fromLatin1(kFleetPrefix), "--report", "0"});
    QVERIFY(fleet.waitForStarted(5000));

    // The previous test left the console signed out, so this signs in again.
    const QJsonObject in = step(QStringLiteral("signin"), {{"user", kUser}, {"password", kPassword}});
    QVERIFY2(in.value(QStringLiteral("ok")).toBool() && !in.contains(QStringLiteral("error")), describe(in));
    const QJsonObject online =
        step(QStringLiteral("waitOnline"), {{"count", kDevices + kFleet}, {"timeoutMs", 90000}}, 120000);
    QVERIFY2(online.value(QStringLiteral("ok")).toBool(), describe(online));
    QCOMPARE(online.value(QStringLiteral("rows")).toInt(), kDevices + kFleet);

    const QJsonObject refreshed = step(QStringLiteral("refreshes"), {{"count", 3}});
    QVERIFY2(refreshed.value(QStringLiteral("ok")).toBool(), describe(refreshed));
    // Each of the three refreshes must take under 1000 ms.
    for (const QJsonValue &ms : refreshed.value(QStringLiteral("refreshMs")).toArray())
        QVERIFY2(ms.toInt() < 1000, describe(refreshed));
    // No row was rebuilt: the grid did not flicker.
    QCOMPARE(refreshed.value(QStringLiteral("keptRows")).toInt(), kDevices + kFleet);

    // One volume for all of them: more serial numbers than one request may carry.
    QVERIFY(step(QStringLiteral("select"), {{"sns", "all"}}).value(QStringLiteral("ok")).toBool());
    const QJsonObject set = step(QStringLiteral("setVolume"), {{"vol", 9}}, 120000);
    QVERIFY2(set.value(QStringLiteral("ok")).toBool(), describe(set));
    // Only devices 0 and 19 can be checked, since the fleet's commands are logged in the devsim
    // process.
    for (int d : {0, kDevices - 1})
        QTRY_VERIFY_WITH_TIMEOUT(m_devices.at(d)->commands().contains(wire::setVolVFrame(9)), 20000);
    QVERIFY(step(QStringLiteral("screenshot"), {{"path", m_shots + "/console-1000-devices.png"},
                                                {"width", 1280},
                                                {"height", 800},
                                                {"view", "devices"}})
                .value(QStringLiteral("ok"))
                .toBool());

    // If an earlier check returns from this test, the QProcess destructor ends devsim instead.
    fleet.terminate();
    if (!fleet.waitForFinished(10000))
        fleet.kill();
}

// A QCoreApplication main without GUI; the .moc include is needed because this Q_OBJECT class is
// declared in the .cpp.
QTEST_GUILESS_MAIN(TstE2eConsole)
#include "tst_console.moc"
