// Files, uploads and speech on the real speakerd, in MySQL mode (MariaDB) and lite mode, with the
// real lame, node and espeak-ng: uploads stored under hex names and encoded, listed, fetched back
// over HTTP byte for byte and deleted; broken and oversized uploads; speech files from Chinese and
// English text, played on simulated devices that fetch them; hostile names that run nothing; many
// speech requests at once; images and shared files.

#include "tests/common/scratchdb.h"
#include "tests/common/serverkey.h"
#include "tests/common/testserver.h"
#include "tests/common/webform.h"
#include <QHostAddress> // before httpclient.h, which uses it

#include "tests/http/httpclient.h"
#include "tools/devsim/simdevice.h"

#include <QDir>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>
#include <QtEndian>
#include <QtTest>

#include <memory>

namespace {

// Passed to the server as listener/maxMultiPartSize below; oversizedUploadIsRefusedBeforeStoring
// builds a body just over it.
const qint64 kMaxMultiPart = 2000000;
// The short-form file list must show this prefix where other replies show preurl().
const QByteArray kWxPrefix = "https://storage.example.com/speaker/";

// Stored files are named by the hex of the UTF-8 name; for example "ab" gives "6162".
QByteArray hex(const QString &name)
{
    return name.toUtf8().toHex();
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Same format the listing is compared against: 2048 bytes give "2.00Kb"; 3145728 bytes are 3072
// KB, at least 1024, so they give "3.00MB".
QString sizeStr(qint64 bytes)
{
    const double kb = bytes / 1024.0;
    return kb < 1024 ? QString::number(kb, 'f', 2) + "Kb" : QString::number(kb / 1024, 'f', 2) + "MB";
}

// Seconds of audio in an MP3 file, by decoding it with the encoder; -1 when it does not decode.
double decodedSeconds(const QString &mp3, const QString &scratch)
{
    // The WAV is written into the scratch directory and removed once read, so repeated calls reuse
    // one path.
    const QString wav = scratch + "/decoded.wav";
    QProcess p;
    p.start("lame", {"--quiet", "--decode", mp3, wav});
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return -1;
    const QByteArray w = readFile(wav);
    QFile::remove(wav);
    // Needs a RIFF header, at least the 44 bytes of a plain WAV header and a "data" tag; anything
    // else counts as not decoded.
    const int data = w.indexOf("data");
    if (!w.startsWith("RIFF") || data < 0 || w.size() < 44)
        return -1;
    // Channels, sample rate and bits per sample sit at offsets 22, 24 and 34 of a plain WAV
    // header.
    const quint16 channels = qFromLittleEndian<quint16>(w.constData() + 22);
    const quint32 rate = qFromLittleEndian<quint32>(w.constData() + 24);
    const quint16 bits = qFromLittleEndian<quint16>(w.constData() + 34);
    // Everything after the "data" tag and its 4-byte size, divided by bytes per second. For
    // example 529200 data bytes of mono 16-bit at 44100 Hz are 529200 / 88200 = 6 s.
    return double(w.size() - data - 8) / (rate * channels * (bits / 8));
}

// Every file below dir, as paths relative to it; the lite database file and its journal left out.
QSet<QString> tree(const QString &dir)
{
    QSet<QString> out;
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = QDir(dir).relativeFilePath(it.next());
        // The prefix test leaves out both the lite database file and its journal, so changes to
        // them never show up in a comparison.
        if (!path.startsWith(".Zerix.db"))
            out.insert(path);
    }
    return out;
}

QJsonObject json(const HttpReply &r)
{
    // A body that is not a JSON object gives an empty object, so a failed request fails the
    // comparisons that use it.
    return QJsonDocument::fromJson(r.body).object();
}

} // namespace

class TstE2eFiles : public QObject {
    Q_OBJECT
private slots:
    void initTestCase_data();
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void uploadListFetchDelete();
    void brokenUpload();
    void oversizedUploadIsRefusedBeforeStoring();
    void speechFromChineseAndEnglish();
    void speechPlaysOnTwoDevices();
    void hostileNamesRunNothing();
    void tenSpeechRequestsAtOnce();
    void imagesAndSharedFiles();

private:
    bool mysql() const { return m_mysqlRow; }
    // Slot 1 holds the MySQL-mode server and slot 0 the lite one; the current data row chooses
    // which.
    TestServer &srv() { return *m_srv[mysql() ? 1 : 0]; }
    quint16 httpPort() { return srv().port(QStringLiteral("listener/port")); }
    // Must match the preurl that startServer writes, since tests compare returned URLs against it.
    QByteArray preurl() { return "http://127.0.0.1:" + QByteArray::number(httpPort()) + "/"; }
    QString userDir(int id) { return srv().filePath(QStringLiteral("etc/docroot/mp3/%1").arg(id)); }
    bool startServer(bool mysql);

    // Builds a raw POST by hand; with Connection: close the reply ends when the server closes the
    // socket.
    QByteArray request(const QByteArray &path, const QByteArray &contentType, const QByteArray &body);
    HttpReply send(const QByteArray &path, const QByteArray &contentType, const QByteArray &body)
    {
        // A 60 s timeout leaves room for encoding and speech on slow machines.
        return fetch(httpPort(), request(path, contentType, body), 60000);
    }
    QJsonObject post(const QByteArray &path, const webform::Fields &fields)
    {
        return json(send(path, "application/x-www-form-urlencoded", webform::urlEncoded(fields)));
    }
    QJsonObject upload(const QByteArray &path, const webform::Fields &fields, const QByteArray &fileName,
                       const QByteArray &content)
    {
        const webform::Multipart m = webform::multipart(fields, "file", fileName, content);
        return json(send(path, m.contentType, m.body));
    }
    // GET of a URL this server handed out.
    HttpReply get(const QString &url);
    // A new account: its id; its token in *token.
    int account(QByteArray *token);
    webform::Fields who(int id, const QByteArray &token)
    {
        return {{"id", QByteArray::number(id)}, {"token", token}};
    }
    webform::Fields speech(int id, const QByteArray &token, const QByteArray &fileName,
                           const QByteArray &text, const QByteArray &voice = "xiaoyan");
    QJsonArray listed(int id, const QByteArray &token, const QByteArray &path = "/user/listfile");

    // The scratch database serves only the MySQL row; configured() decides whether that row runs
    // at all.
    ScratchDb m_scratch{QStringLiteral("speaker_e2efiles"), QStringLiteral("fixture")};
    bool m_mysqlAvailable = false;
    bool m_mysqlRow = false;
    // Each server is started once in initTestCase and shared by every test of its row.
    std::unique_ptr<TestServer> m_srv[2];
    QTemporaryDir m_tmp;
    QByteArray m_mp3; // 6 s of tone, made by the encoder (too large for the static file cache)
    // Devices are owned here and deleted in cleanup(), so a failing check cannot leak them.
    QList<SimDevice *> m_devices;
    // Shared by both rows, so every account made during a run gets a username of its own.
    int m_accounts = 0;
};

void TstE2eFiles::initTestCase_data()
{
    // Global data: every test runs once against the MySQL server and once against the lite one.
    QTest::addColumn<bool>("mysql");
    QTest::newRow("mysql") << true;
    QTest::newRow("lite") << false;
}

bool TstE2eFiles::startServer(bool asMysql)
{
    auto s = std::make_unique<TestServer>();
    s->announceMediaOnLoopback();
    testkeys::useFixedKeys(*s);
    s->set(QStringLiteral("dbk"), 0);
    // The preurl points at the server's own HTTP port, so the URLs it hands out can be fetched
    // back through get().
    s->set(QStringLiteral("preurl"),
           QStringLiteral("http://127.0.0.1:%1/").arg(s->port(QStringLiteral("listener/port"))));
    s->set(QStringLiteral("docroot/path"), QStringLiteral("etc/docroot"));
    // Same limit as kMaxMultiPart.
    s->set(QStringLiteral("listener/maxMultiPartSize"), kMaxMultiPart);
    // Room for tenSpeechRequestsAtOnce, whose ten requests are all open at once.
    s->set(QStringLiteral("listener/maxThreads"), 40);
    // Each credential contains "tts-secret", so cleanupTestCase can search the whole log for it.
    s->set(QStringLiteral("ttsxfAPPID"), QStringLiteral("tts-secret-app"));
    s->set(QStringLiteral("ttsxfAPISecret"), QStringLiteral("tts-secret-secret"));
    s->set(QStringLiteral("ttsxfAPIKey"), QStringLiteral("tts-secret-key"));
    // Only the MySQL server is pointed at the scratch database; the lite one keeps its own store.
    if (asMysql)
        m_scratch.configure(*s);
    // The docroot must exist before the server starts, since every file path the tests read lies
    // under it.
    QDir(s->workDir()).mkpath(QStringLiteral("etc/docroot"));
    s->writeConfig();
    // On failure the server is not stored, so the caller's message has no output to show.
    if (!s->start() || !s->waitForOutput(QStringLiteral("speakerd: ready"), 30000))
        return false;
    const bool up = s->waitForWebApi();
    // Stored even when the web API never came up, so initTestCase can print its output.
    m_srv[asMysql ? 1 : 0] = std::move(s);
    return up;
}

void TstE2eFiles::initTestCase()
{
    QVERIFY(m_tmp.isValid());
    const QString wav = m_tmp.filePath("tone.wav"), mp3 = m_tmp.filePath("tone.mp3");
    // Six seconds of a 440 Hz sine, mono at 44100 Hz; at 128 kbit/s the MP3 is about 96000 bytes,
    // above the 50000 checked below.
    QCOMPARE(QProcess::execute("sox", {"-n", "-r", "44100", "-c", "1", wav, "synth", "6", "sine", "440"}), 0);
    QCOMPARE(QProcess::execute("lame", {"--quiet", "-b", "128", wav, mp3}), 0);
    m_mp3 = readFile(mp3);
    QVERIFY(m_mp3.size() > 50000);

    // The MySQL server starts only when the scratch database is configured; otherwise init() skips
    // that row.
    if (m_scratch.configured()) {
        QVERIFY2(m_scratch.setUp(), qPrintable(m_scratch.lastError()));
        m_mysqlAvailable = true;
        QVERIFY2(startServer(true), qPrintable(m_srv[1] ? m_srv[1]->output() : QString()));
    }
    // The lite server always starts.
    QVERIFY2(startServer(false), qPrintable(m_srv[0] ? m_srv[0]->output() : QString()));
}

void TstE2eFiles::cleanupTestCase()
{
    for (auto &s : m_srv) {
        if (s) {
            // The speech work directory is empty once every request is done.
            QCOMPARE(tree(s->filePath("tty")), QSet<QString>());
            // Speech-service credentials never reach the log.
            QVERIFY(!s->output().contains("tts-secret"));
        }
        // Both slots are reset, started or not.
        s.reset();
    }
    // Only a database that setUp() created is dropped.
    if (m_mysqlAvailable)
        m_scratch.drop();
    m_scratch.removeConnection();
}

void TstE2eFiles::init()
{
    QFETCH_GLOBAL(bool, mysql);
    // Stored for mysql(), which the helpers above use to pick the server.
    m_mysqlRow = mysql;
    if (mysql && !m_mysqlAvailable)
        QSKIP("no MariaDB: SPEAKER_TEST_MYSQL_* not set");
    // A server that failed to start fails every test of its row here.
    QVERIFY(m_srv[mysql ? 1 : 0]);
}

void TstE2eFiles::cleanup()
{
    qDeleteAll(m_devices);
    m_devices.clear();
}

QByteArray TstE2eFiles::request(const QByteArray &path, const QByteArray &contentType, const QByteArray &body)
{
    return "POST " + path +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: " + contentType +
           "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

HttpReply TstE2eFiles::get(const QString &url)
{
    const QUrl u(url);
    // Only URLs on this server's loopback port are fetched; any other URL gives a default reply.
    if (u.host() != "127.0.0.1" || u.port() != httpPort())
        return HttpReply();
    // The fully encoded path keeps hex names and percent escapes exactly as the server sent them.
    return fetch(httpPort(), "GET " + u.path(QUrl::FullyEncoded).toLatin1() +
                                 " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
}

int TstE2eFiles::account(QByteArray *token)
{
    // The counter makes each username unique, so adduser never meets a name already taken.
    const QJsonObject r = post("/user/adduser", {{"sskey", testkeys::serverKey()},
                                                 {"username", "files" + QByteArray::number(m_accounts++)},
                                                 {"passwd", "pw"}});
    *token = r.value("token").toString().toLatin1();
    // The token is stored even on failure; the id is -1 when res is false.
    return r.value("res").toBool() ? r.value("userid").toInt() : -1;
}

webform::Fields TstE2eFiles::speech(int id, const QByteArray &token, const QByteArray &fileName,
                                    const QByteArray &text, const QByteArray &voice)
{
    // text is the last field, so speechFromChineseAndEnglish can drop it with removeLast().
    return who(id, token) +
           webform::Fields{
               {"speed", "50"}, {"vol", "60"}, {"shengyin", voice}, {"filename", fileName}, {"text", text}};
}

QJsonArray TstE2eFiles::listed(int id, const QByteArray &token, const QByteArray &path)
{
    return post(path, who(id, token)).value("filelist").toArray();
}

void TstE2eFiles::uploadListFetchDelete()
{
    QByteArray token;
    const int id = account(&token);
    QVERIFY(id > 0);
    // The name holds a space and a '#'; the reply shows the name the server made of it, and that
    // name decides the stored path.
    const QJsonObject up = upload("/user/uploadfile", who(id, token), "my song#1.mp3", m_mp3);
    QCOMPARE(up.value("res").toBool(), true);
    QCOMPARE(up.value("info").toString(), QString("SUC"));
    QCOMPARE(up.value("filename").toString(), QString("mysongO1.mp3"));
    // The stored file is the hex of the shown name with ".mp3T".
    const QString stored = userDir(id) + "/" + hex("mysongO1.mp3") + ".mp3T";
    const QByteArray encoded = readFile(stored);
    QVERIFY(encoded.size() > 50000);
    // The stored bytes differ from the upload: the server re-encoded it rather than keeping it as
    // sent.
    QVERIFY(encoded != m_mp3);
    // Length in seconds as the server derives it: bytes / 16000 + 2, so 96000 bytes give 6 + 2 =
    // 8.
    const int len = int(encoded.size() / 16000 + 2);
    const QString url = preurl() + "mp3/" + QString::number(id) + "/" + hex("mysongO1.mp3") + ".mp3T";
    QCOMPARE(up.value("url").toString(), url);
    QCOMPARE(up.value("filesize").toString(), QString::number(encoded.size()));
    QCOMPARE(up.value("len").toString(), QString::number(len));
    QCOMPARE(up.value("open_mpg").toInt(), len);
    // Only lite mode adds the "important" field.
    QCOMPARE(up.contains("important"), !mysql());

    const HttpReply fetched = get(url);
    QCOMPARE(fetched.status, 200);
    QVERIFY(fetched.body == encoded);

    if (mysql()) {
        const QJsonArray list = listed(id, token);
        QCOMPARE(list.size(), 1);
        const QJsonObject f = list.first().toObject();
        QCOMPARE(f.value("filename").toString(), QString("mysongO1.mp3"));
        QCOMPARE(f.value("filenamebase64").toString(),
                 QString::fromLatin1(QByteArray("mysongO1.mp3").toBase64()));
        QCOMPARE(f.value("url").toString(), url);
        QCOMPARE(f.value("sizeStr").toString(), sizeStr(encoded.size()));
        QCOMPARE(f.value("len").toInt(), len);
        QCOMPARE(f.value("sizeByte").toInt(), encoded.size());
        QCOMPARE(f.value("enable").toInt(), 1);
        // The short-form listing swaps preurl for kWxPrefix and leaves out markid and enable.
        const QJsonObject shortForm = listed(id, token, "/user/wxxclistfile").first().toObject();
        QCOMPARE(shortForm.value("url").toString(), kWxPrefix + url.mid(preurl().size()));
        QVERIFY(!shortForm.contains("markid") && !shortForm.contains("enable"));

        const webform::Fields del =
            who(id, token) + webform::Fields{{"fileid", QByteArray::number(f.value("id").toInt())}};
        QCOMPARE(post("/user/delfile", del), QJsonObject({{"res", true}, {"info", "SUC"}}));
        QVERIFY(!QFile::exists(stored));
        QCOMPARE(tree(userDir(id)), QSet<QString>());
        QCOMPARE(listed(id, token).size(), 0);
        QCOMPARE(get(url).status, 404);
        // Deleting an id that is already gone reports ER_EXE1.
        QCOMPARE(post("/user/delfile", del).value("info").toString(), QString("ER_EXE1"));

        // A row naming a file elsewhere loses the row only: the file stays.
        const QString victim = m_tmp.filePath("victim.mp3");
        QVERIFY(QFile::copy(m_tmp.filePath("tone.mp3"), victim));
        // A row whose crl names a file outside the user's directory; deleting it must remove the
        // row and leave that file alone.
        QVERIFY(m_scratch.exec(
            QString("INSERT INTO userfile (userid, filename, url, crl) VALUES (%1, 'dg==', 'v', '%2')")
                .arg(id)
                .arg(victim)));
        // The uploaded file's row is gone by now, so this is the user's only row.
        const QByteArray victimId =
            m_scratch.value(QString("SELECT id FROM userfile WHERE userid = %1").arg(id)).toByteArray();
        QCOMPARE(post("/user/delfile", who(id, token) + webform::Fields{{"fileid", victimId}}),
                 QJsonObject({{"res", true}, {"info", "SUC"}}));
        QVERIFY(QFile::exists(victim));
        QCOMPARE(listed(id, token).size(), 0);
    } else {
        // Lite mode lists both the upload and its encoding, so the entry is found by its URL.
        QJsonObject encodedEntry;
        for (const QJsonValue &v : listed(id, token)) {
            if (v.toObject().value("url").toString() == url)
                encodedEntry = v.toObject();
        }
        QCOMPARE(encodedEntry.value("sizeStr").toString(), sizeStr(encoded.size()));
        QCOMPARE(encodedEntry.value("len").toInt(), len);
        QCOMPARE(listed(id, token, "/user/wxxclistfile").size(), 2); // the upload and its encoding
        // Deleting is the operator's job in lite mode.
        QCOMPARE(
            post("/user/delfile", who(id, token) + webform::Fields{{"fileid", "1"}}).value("info").toString(),
            QString("this opt on lite devs / You can delete it By yourself /in dir of file save base dir"));
        // In lite mode the file stays after the refused delete.
        QVERIFY(QFile::exists(stored));
    }

    // Errors of the list and upload paths.
    QCOMPARE(post("/user/listfile", who(999999, token)),
             QJsonObject({{"res", false}, {"code", -1}, {"info", "_FALSE52"}}));
    QCOMPARE(post("/user/listfile", who(id, "bad")),
             QJsonObject({{"res", false}, {"code", -2}, {"info", "_FALSE6"}}));
    // A multipart body with fields only, and no file part.
    const webform::Multipart noFile = webform::multipart(who(id, token));
    QCOMPARE(json(send("/user/uploadfile", noFile.contentType, noFile.body)),
             QJsonObject({{"res", false}, {"info", "NoFile in FormData"}}));
}

void TstE2eFiles::brokenUpload()
{
    QByteArray token;
    const int id = account(&token);
    // Forty thousand bytes of one repeated value, which cannot be decoded as MP3.
    const QByteArray garbage(40000, '\x5a');
    const QJsonObject up = upload("/user/uploadfile", who(id, token), "broken.mp3", garbage);
    QCOMPARE(up.value("info").toString(), QString("Decode_error"));
    if (mysql()) {
        // Nothing a device could not play is kept, in the table or on disk.
        QCOMPARE(up.value("res").toBool(), false);
        QCOMPARE(listed(id, token).size(), 0);
        QCOMPARE(tree(userDir(id)), QSet<QString>());
    } else {
        // Lite mode still keeps the raw upload under ".mp3", with no ".mp3T" encoding, and serves
        // it back unchanged.
        QCOMPARE(up.value("res").toBool(), true);
        const QString url = preurl() + "mp3/" + QString::number(id) + "/" + hex("broken.mp3") + ".mp3";
        QCOMPARE(up.value("url").toString(), url);
        QCOMPARE(up.value("filesize").toString(), QString::number(garbage.size()));
        // 40000 / 16000 + 2 = 4.
        QCOMPARE(up.value("open_mpg").toInt(), garbage.size() / 16000 + 2);
        QVERIFY(get(url).body == garbage);
        QCOMPARE(tree(userDir(id)), QSet<QString>({hex("broken.mp3") + ".mp3"}));
    }
}

void TstE2eFiles::oversizedUploadIsRefusedBeforeStoring()
{
    QByteArray token;
    const int id = account(&token);
    const webform::Multipart m = webform::multipart(who(id, token), "file", "big.mp3",
                                                    m_mp3.repeated(int(kMaxMultiPart / m_mp3.size()) + 1));
    const HttpReply r = send("/user/uploadfile", m.contentType, m.body);
    QCOMPARE(r.status, 413);
    // Refused before storing: the user directory is either not there or empty.
    QVERIFY(!QDir(userDir(id)).exists() || tree(userDir(id)).isEmpty());
}

void TstE2eFiles::speechFromChineseAndEnglish()
{
    QByteArray token;
    const int id = account(&token);
    const QByteArray text =
        "上课时间到了，请同学们回到教室。The class begins now, please return to your classroom.";
    const QJsonObject made = post("/user/savettsfile", speech(id, token, "上课铃", text));
    QCOMPARE(made.value("res").toBool(), true);
    QCOMPARE(made.value("info").toString(), QString("SUC"));
    QCOMPARE(made.value("userid").toString(), QString::number(id));
    QCOMPARE(made.value("filename").toString(), QString("上课铃"));
    // Only MySQL mode returns the new row's id as lastid.
    QCOMPARE(made.contains("lastid"), mysql());
    const QString url = preurl() + "mp3/" + QString::number(id) + "/" + hex("上课铃") + ".mp3T";
    QCOMPARE(made.value("url").toString(), url);

    const QString stored = userDir(id) + "/" + hex("上课铃") + ".mp3T";
    const QByteArray bytes = readFile(stored);
    // The same bytes / 16000 + 2 rule as uploads.
    QCOMPARE(made.value("open_mpg").toInt(), int(bytes.size() / 16000 + 2));
    QVERIFY(get(url).body == bytes);
    const double seconds = decodedSeconds(stored, m_tmp.path());
    QVERIFY2(seconds > 3 && seconds < 30, qPrintable(QString::number(seconds)));
    // The decoded length must be within 3 s of open_mpg minus the 2 it adds.
    QVERIFY(qAbs(seconds - (made.value("open_mpg").toInt() - 2)) < 3);

    const QJsonArray list = listed(id, token);
    if (mysql()) {
        QCOMPARE(list.size(), 1);
        QCOMPARE(list.first().toObject().value("filename").toString(), QString("上课铃"));
        // lastid comes as a string, while the listed id is a number.
        QCOMPARE(list.first().toObject().value("id").toInt(), made.value("lastid").toString().toInt());
        QCOMPARE(list.first().toObject().value("len").toInt(), made.value("open_mpg").toInt());
    } else {
        QStringList urls;
        for (const QJsonValue &v : list)
            urls << v.toObject().value("url").toString();
        QVERIFY(urls.contains(url));
    }

    // Errors: missing parameter, unknown user, wrong token; a script that makes nothing.
    webform::Fields missing = speech(id, token, "x", "x");
    // Drops "text", the last field that speech() adds.
    missing.removeLast();
    QCOMPARE(post("/user/savettsfile", missing), QJsonObject({{"res", false}, {"info", "Paruser"}}));
    QCOMPARE(post("/user/savettsfile", speech(999999, token, "x", "x")),
             QJsonObject({{"res", false}, {"code", -1}, {"info", "_FALSE51"}}));
    QCOMPARE(post("/user/savettsfile", speech(id, "bad", "x", "x")),
             QJsonObject({{"res", false}, {"code", -2}, {"info", "_FALSE6"}}));
}

void TstE2eFiles::speechPlaysOnTwoDevices()
{
    QByteArray token;
    const int id = account(&token);
    QList<SimDevice *> devs;
    for (quint32 i = 0; i < 2; ++i) {
        SimDeviceOptions o;
        o.port = srv().port(QStringLiteral("DPort"));
        // Serials are offset by 10 in the lite row, so the devices of the two rows never share a
        // serial.
        o.serial = SimDevice::serialFor("f11e", i + (mysql() ? 0 : 10));
        o.openMediaOnConnect = false;
        devs << new SimDevice(o);
        m_devices << devs.last();
        devs.last()->start();
    }
    QVERIFY(QTest::qWaitFor([&] { return devs.at(0)->online() && devs.at(1)->online(); }, 10000));
    // The serial list is pipe-separated.
    const QByteArray snlist = devs.at(0)->sn().toLatin1() + "|" + devs.at(1)->sn().toLatin1();

    const QJsonObject played = post("/user/ttsplayfile", speech(id, token, "bell", "下课了 class is over") +
                                                             webform::Fields{{"snlist", snlist}});
    QCOMPARE(played.value("res").toBool(), true);
    QCOMPARE(played.value("info").toString(), QString(mysql() ? "SUC" : "Lite mode suc"));
    const QString url = preurl() + "mp3/" + QString::number(id) + "/" + hex("bell") + ".mp3T";
    QCOMPARE(played.value("url").toString(), url);
    const QByteArray bytes = readFile(userDir(id) + "/" + hex("bell") + ".mp3T");
    QVERIFY(!bytes.isEmpty());
    for (SimDevice *d : qAsConst(devs)) {
        // The play list names the file; the device fetches it from there.
        QByteArray command;
        QVERIFY(QTest::qWaitFor(
            [&] {
                // The last play-list command seen wins; after its two-letter prefix comes the
                // base64 of the URL.
                for (const QByteArray &c : d->commands()) {
                    if (c.startsWith("A1"))
                        command = c;
                }
                return !command.isEmpty();
            },
            10000));
        QCOMPARE(QString::fromUtf8(QByteArray::fromBase64(command.mid(2))), url);
        const HttpReply r = get(url);
        QCOMPARE(r.status, 200);
        QVERIFY(r.body == bytes);
    }
    if (mysql())
        QCOMPARE(listed(id, token).size(), 1);

    // Serials that match no device are refused with snlist_error.
    QCOMPARE(post("/user/ttsplayfile",
                  speech(id, token, "bell2", "x") + webform::Fields{{"snlist", "short|list"}}),
             QJsonObject({{"res", false}, {"code", -1}, {"info", "snlist_error"}}));
}

// Voices, names and texts that would be commands to a shell are only data.
void TstE2eFiles::hostileNamesRunNothing()
{
    QByteArray token;
    const int id = account(&token);
    const QString pwned = m_tmp.filePath("pwned");
    // If any field reached a shell, this command would create the pwned file.
    const QByteArray touch = "touch " + pwned.toUtf8();
    // A snapshot of every file before the requests, so anything new can be found.
    const QSet<QString> before = tree(srv().workDir());

    const QByteArray quoted = "a'b\"c; " + touch + " #.mp3";
    const QJsonObject s = post("/user/savettsfile",
                               speech(id, token, quoted, "$(" + touch + ") `" + touch + "`", "x; " + touch));
    QCOMPARE(s.value("res").toBool(), true);
    QCOMPARE(s.value("filename").toString(), QString::fromUtf8(quoted));
    const QJsonObject u = upload("/user/uploadfile", who(id, token) + webform::Fields{{"filename", quoted}},
                                 "x'; " + touch + ".mp3", m_mp3);
    QCOMPARE(u.value("res").toBool(), true);
    const QString displayed = u.value("filename").toString();
    // The shown upload name is reduced: no slash, space or '#', and it ends in "O.mp3".
    QVERIFY(displayed.startsWith("a'b\"c;touch") && displayed.endsWith("O.mp3"));
    QVERIFY(!displayed.contains('/') && !displayed.contains(' ') && !displayed.contains('#'));

    QVERIFY(!QFile::exists(pwned));
    // Everything new lies in the user's own directory (the lite database file may change too).
    const QString mine = QStringLiteral("etc/docroot/mp3/%1/").arg(id);
    // Four new files are expected: the raw and encoded forms of the speech name and of the upload
    // name.
    const QSet<QString> expected =
        before + QSet<QString>{mine + hex(quoted) + ".mp3", mine + hex(quoted) + ".mp3T",
                               mine + hex(displayed) + ".mp3", mine + hex(displayed) + ".mp3T"};
    QSet<QString> after = tree(srv().workDir());
    after.subtract(before);
    // Comparing against expected minus before lets a file that already existed count as expected.
    QCOMPARE(after, expected - before);

    // Carousel and shared files: a suffix that is not letters and digits is refused, nothing stored.
    for (const QByteArray &path : {QByteArray("/user/swapupload"), QByteArray("/user/allfileupload")}) {
        // The name tries to leave the directory; both upload paths must refuse it and store
        // nothing.
        const webform::Fields f =
            who(id, token) +
            webform::Fields{{"name", "p.png/../../x"}, {"lunbotext", "t"}, {"type", "1"}, {"to", "2"}};
        QCOMPARE(upload(path, f, "p.png", "img"), QJsonObject({{"res", false}, {"info", "name_error"}}));
    }
    after = tree(srv().workDir());
    after.subtract(before);
    QCOMPARE(after, expected - before);
}

// Two users, five requests each, all at once, both using the same five file names: every request
// ends with its own file.
void TstE2eFiles::tenSpeechRequestsAtOnce()
{
    QByteArray tokens[2];
    // Two accounts; requests alternate between them by i % 2.
    const int ids[2] = {account(&tokens[0]), account(&tokens[1])};
    const int n = 10;
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (int i = 0; i < n; ++i) {
        const int u = i % 2;
        // Longer text for a later request, so a swapped file would show in the sizes.
        const QByteArray text = QByteArray("第一条消息 message. ").repeated(i + 1);
        const QByteArray body =
            webform::urlEncoded(speech(ids[u], tokens[u], "c" + QByteArray::number(i / 2), text));
        sockets.push_back(std::make_unique<QTcpSocket>());
        // Every request is written before any reply is read, so all ten run at once.
        QVERIFY(connectLoopback(sockets.back().get(), httpPort()));
        sockets.back()->write(request("/user/savettsfile", "application/x-www-form-urlencoded", body));
    }
    for (int i = 0; i < n; ++i) {
        // Up to 120 s per reply, since ten speech jobs share the server.
        const QJsonObject r = json(readReply(sockets[size_t(i)].get(), nullptr, 120000));
        QVERIFY2(r.value("res").toBool(), QJsonDocument(r).toJson().constData());
        QCOMPARE(r.value("userid").toString(), QString::number(ids[i % 2]));
    }
    qint64 previous = 0;
    for (int i = 0; i < n; ++i) {
        const qint64 size =
            QFileInfo(userDir(ids[i % 2]) + "/" + hex("c" + QString::number(i / 2)) + ".mp3T").size();
        // Sizes must grow with i; a file swapped between requests would break the order.
        QVERIFY2(size > previous,
                 qPrintable(QString("request %1: %2 after %3").arg(i).arg(size).arg(previous)));
        previous = size;
    }
    for (int u = 0; u < 2; ++u) {
        // Each user has five rows, one per name.
        if (mysql())
            QCOMPARE(listed(ids[u], tokens[u]).size(), n / 2);
    }
    // The speech work directory is empty again after the burst.
    QCOMPARE(tree(srv().filePath("tty")), QSet<QString>());
}

void TstE2eFiles::imagesAndSharedFiles()
{
    QByteArray token;
    const int id = account(&token);
    // The PNG signature followed by text; nothing here parses it as an image.
    const QByteArray png = "\x89PNG\r\n\x1a\n image bytes";

    const QJsonObject carousel = upload(
        "/user/swapupload",
        who(id, token) +
            webform::Fields{{"name", "banner.png"}, {"lunbotext", "欢迎 'x'"}, {"type", "1"}, {"to", "t"}},
        "banner.png", png);
    // For carousel images only the stem is hex-encoded; the extension stays.
    const QString carouselName = hex("banner") + ".png";
    QCOMPARE(carousel,
             QJsonObject(
                 {{"res", true}, {"url", carouselName}, {"userid", QString::number(id)}, {"info", "SUC"}}));
    QCOMPARE(get(preurl() + carouselName).body, png);
    // Without the carousel fields the upload is refused.
    QCOMPARE(upload("/user/swapupload", who(id, token), "b.png", png),
             QJsonObject({{"res", false}, {"info", "Parusersss"}}));

    const QJsonObject shared =
        upload("/user/allfileupload", who(id, token) + webform::Fields{{"name", "手册.pdf"}}, "manual.pdf",
               "%PDF-1.4");
    const QString sharedPath = "ksfile/" + QString::number(id) + "/" + hex("手册") + ".pdf";
    // The shared-file reply gives userid as a number, where the carousel reply gives a string.
    QCOMPARE(shared, QJsonObject({{"res", true}, {"url", sharedPath}, {"userid", id}, {"info", "SUC"}}));
    QCOMPARE(get(preurl() + sharedPath).body, QByteArray("%PDF-1.4"));

    // The logo and avatar uploads need no account and write to fixed paths under static.
    QCOMPARE(upload("/user/wxlogopnguploadfile", {}, "logo.png", png), QJsonObject({{"res", true}}));
    QCOMPARE(get(preurl() + "static/logo_wx1.png").body, png);
    QCOMPARE(upload("/user/wxtouxianguploadfile", {}, "me.jpg", "jpeg"), QJsonObject({{"res", true}}));
    QCOMPARE(readFile(srv().filePath("etc/docroot/static/u1.jpg")), QByteArray("jpeg"));
    const webform::Multipart none = webform::multipart({{"a", "b"}});
    QCOMPARE(json(send("/user/wxlogopnguploadfile", none.contentType, none.body)),
             QJsonObject({{"res", false}, {"info", "NoFile in FormData"}}));

    // Even when refused for lack of a user, the reply reports the size of the uploaded file.
    const QJsonObject probe = upload("/user/wxuploadfile", {}, "any.bin", QByteArray(1234, 'q'));
    QCOMPARE(probe.value("fileByte").toInt(), 1234);
    QCOMPARE(probe.value("res").toBool(), false);
    QCOMPARE(probe.value("info").toString(), QString("Paruser"));
    QCOMPARE(json(send("/user/wxuploadfile", none.contentType, none.body)),
             QJsonObject({{"res", false}, {"info", "Paruser"}}));
}

QTEST_GUILESS_MAIN(TstE2eFiles)
#include "tst_files.moc"
