// The speech endpoint's side of the speech script, with stand-in scripts run by the real node:
// the command line it gets (credentials only in its environment), its work files, and what is
// left when the script fails, makes nothing or hangs.

#include "peer/tokentable.h"
#include "webapi/speech.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace api;

namespace {

// The token and user id are registered together in initTestCase, so every request built by call()
// passes the token check and reaches the speech script.
const QByteArray kToken = "0123456789abcdef0123456789abcdef01234567";
const int kUser = 7;

// True only when the file opened and every byte was written; truncating means a rerun replaces an
// older script instead of adding to it.
bool writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

QJsonObject json(const QByteArray &body)
{
    return QJsonDocument::fromJson(body).object();
}

// Lists every file below dir, hidden ones included, as paths relative to dir. Directories
// themselves are never listed, which is why a failure may leave empty directories and still
// compare equal to an empty list. Sorting keeps comparisons independent of the iteration order.
QStringList filesUnder(const QString &dir)
{
    QStringList out;
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(dir).relativeFilePath(it.next());
    out.sort();
    return out;
}

// Records how it was started in $SPEECH_RECORD, then leaves a copy of $SPEECH_SAMPLE as its output.
const char kRecordingScript[] = R"JS(
const fs = require('fs'), path = require('path');
const args = process.argv.slice(2);
fs.writeFileSync(process.env.SPEECH_RECORD, JSON.stringify({
  args, cwd: process.cwd(), text: fs.readFileSync(args[4], 'utf8'),
  app: process.env.SPEAKERD_TTS_APPID, secret: process.env.SPEAKERD_TTS_API_SECRET,
  key: process.env.SPEAKERD_TTS_API_KEY, encoder: process.env.SPEAKERD_MP3_ENCODER }));
fs.copyFileSync(process.env.SPEECH_SAMPLE, path.join(path.dirname(args[4]), args[3]));
)JS";

} // namespace

class TstSpeech : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void scriptGetsItsCommandLineAndSecretsApart();
    void failuresLeaveNothing_data();
    void failuresLeaveNothing();

private:
    // Runs the speech endpoint once with the named script from the shared directory and a child
    // timeout, and returns the raw JSON reply.
    QByteArray call(const QString &script, int timeoutMs = 30000);

    // Shared by every test: it holds the scripts, the MP3 sample and the record file, and each
    // test's root is made inside it.
    QTemporaryDir m_dir;
    QString m_root;
    QString m_sample;
    TokenTable m_tokens;
    WebSettings m_settings;
};

// Both sox and lame must be on the path: a two-second 300 Hz mono sine is made as WAV and encoded
// to the MP3 sample, and each tool must exit with 0. The hang script starts a 60-second sleep and
// keeps its own loop alive with an interval, so it ends only when it is killed.
void TstSpeech::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_sample = m_dir.filePath(QStringLiteral("sample.mp3"));
    const QString wav = m_dir.filePath(QStringLiteral("sample.wav"));
    QCOMPARE(QProcess::execute(QStringLiteral("sox"),
                               {"-n", "-r", "22050", "-c", "1", wav, "synth", "2", "sine", "300"}),
             0);
    QCOMPARE(QProcess::execute(QStringLiteral("lame"), {"--quiet", wav, m_sample}), 0);
    QVERIFY(writeFile(m_dir.filePath(QStringLiteral("record.js")), kRecordingScript));
    QVERIFY(writeFile(m_dir.filePath(QStringLiteral("fail.js")), "process.exit(3);\n"));
    QVERIFY(writeFile(m_dir.filePath(QStringLiteral("nothing.js")), "process.exit(0);\n"));
    QVERIFY(writeFile(m_dir.filePath(QStringLiteral("hang.js")),
                      "require('child_process').spawn('sleep', ['60'], {stdio: 'ignore'});\n"
                      "setInterval(() => {}, 1000);\n"));
    // The node process started by the endpoint inherits these variables, which is how record.js
    // finds where to write its record and which sample to copy.
    qputenv("SPEECH_RECORD", m_dir.filePath(QStringLiteral("record.json")).toUtf8());
    qputenv("SPEECH_SAMPLE", m_sample.toUtf8());
    m_tokens.insert(kUser, kToken);
}

void TstSpeech::init()
{
    // Each data row gets its own root, named after its tag with the spaces removed ("script hangs"
    // gives "rootscripthangs"), so files one row leaves cannot decide another row's result. The
    // test without data uses plain "root".
    m_root =
        m_dir.filePath(QStringLiteral("root%1").arg(QTest::currentDataTag() ? QTest::currentDataTag() : ""));
    m_root.remove(QLatin1Char(' '));
    QVERIFY(QDir().mkpath(m_root));
    // Settings are rebuilt for every test so that the encoder set by a failure row does not carry
    // into the next row.
    m_settings = WebSettings();
    m_settings.fileRoot = m_root;
    m_settings.preurl = QStringLiteral("http://files.test/");
    m_settings.ttsAppId = QStringLiteral("app-id-1");
    m_settings.ttsApiSecret = QStringLiteral("secret-2");
    m_settings.ttsApiKey = QStringLiteral("key-3");
}

QByteArray TstSpeech::call(const QString &script, int timeoutMs)
{
    // A script name that is not in the directory, such as "none.js", yields the path of a missing
    // script.
    m_settings.ttsScript = m_dir.filePath(script);
    m_settings.childTimeoutMs = timeoutMs;
    // The context holds pointers to the token table and the settings, both members that outlive
    // the call.
    ApiContext ctx;
    ctx.lite = true;
    ctx.tokens = &m_tokens;
    ctx.settings = &m_settings;
    // The id and token match the pair registered in initTestCase; vol, speed and shengyin are the
    // values the first test expects back as the script's first three arguments.
    const ParamMap params{{"id", QByteArray::number(kUser)},
                          {"token", kToken},
                          {"speed", "70"},
                          {"vol", "40"},
                          {"shengyin", "aisjiuxu"},
                          {"filename", "晨读"},
                          {"text", "早上好 good morning"}};
    return saveSpeechFile(ctx, params);
}

void TstSpeech::scriptGetsItsCommandLineAndSecretsApart()
{
    const QJsonObject r = json(call(QStringLiteral("record.js")));
    QCOMPARE(r.value("info").toString(), QString("SUC"));
    // The file name is expected as the hex of its UTF-8 bytes: the two characters take three bytes
    // each, giving twelve hex digits.
    const QString hex = QString::fromLatin1(QStringLiteral("晨读").toUtf8().toHex());
    QCOMPARE(r.value("url").toString(),
             QStringLiteral("http://files.test/mp3/7/") + hex + QStringLiteral(".mp3T"));

    QFile rec(m_dir.filePath(QStringLiteral("record.json")));
    QVERIFY(rec.open(QIODevice::ReadOnly));
    const QJsonObject seen = json(rec.readAll());
    const QJsonArray args = seen.value("args").toArray();
    // Exactly five arguments: volume, speed, voice, output name and text path. None of them
    // carries the credentials, which arrive only through the environment.
    QCOMPARE(args.size(), 5);
    QCOMPARE(args.at(0).toString(), QString("40"));
    QCOMPARE(args.at(1).toString(), QString("70"));
    QCOMPARE(args.at(2).toString(), QString("aisjiuxu"));
    // A name of the request's own, the text beside it in the work directory.
    const QString work = args.at(3).toString().chopped(4);
    // After ".mp3" is chopped off, the rest must be exactly 32 lowercase hex digits.
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(work).hasMatch());
    QCOMPARE(args.at(3).toString(), work + QStringLiteral(".mp3"));
    QCOMPARE(args.at(4).toString(), QStringLiteral("./tty/") + work + QStringLiteral(".txt"));
    // The text path is relative ("./tty/..."), so it only works because the script runs in the
    // root. The root is compared in canonical form so that a temporary directory reached through a
    // symlink still matches.
    QCOMPARE(seen.value("cwd").toString(), QDir(m_root).canonicalPath());
    QCOMPARE(seen.value("text").toString(), QStringLiteral("早上好 good morning"));
    QCOMPARE(seen.value("app").toString(), QString("app-id-1"));
    QCOMPARE(seen.value("secret").toString(), QString("secret-2"));
    QCOMPARE(seen.value("key").toString(), QString("key-3"));
    // The encoder is expected as "lame" although the settings never set one here.
    QCOMPARE(seen.value("encoder").toString(), QString("lame"));

    // Success leaves exactly the two outputs under etc/docroot/mp3/7/: the text file and the
    // script's own work MP3 are gone.
    QCOMPARE(filesUnder(m_root),
             QStringList({QStringLiteral("etc/docroot/mp3/7/") + hex + QStringLiteral(".mp3"),
                          QStringLiteral("etc/docroot/mp3/7/") + hex + QStringLiteral(".mp3T")}));
}

void TstSpeech::failuresLeaveNothing_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("encoder");
    QTest::addColumn<QString>("info");
    // The four script failures all expect the same info; only the row with a missing encoder
    // expects a different one.
    QTest::newRow("script missing") << "none.js"
                                    << "lame"
                                    << "_FALSE7";
    QTest::newRow("script fails") << "fail.js"
                                  << "lame"
                                  << "_FALSE7";
    QTest::newRow("script makes nothing") << "nothing.js"
                                          << "lame"
                                          << "_FALSE7";
    QTest::newRow("script hangs") << "hang.js"
                                  << "lame"
                                  << "_FALSE7";
    QTest::newRow("encoder missing") << "record.js"
                                     << "/nonexistent/lame"
                                     << "Decode_error";
}

void TstSpeech::failuresLeaveNothing()
{
    QFETCH(QString, script);
    QFETCH(QString, encoder);
    QFETCH(QString, info);
    m_settings.mp3Encoder = encoder;
    QElapsedTimer clock;
    clock.start();
    // The 1500 ms child timeout has to stop the hang script. The 15-second bound checks that the
    // endpoint does not wait for the 60-second sleep the script spawned.
    const QJsonObject r = json(call(script, 1500));
    QVERIFY(clock.elapsed() < 15000);
    QCOMPARE(r.value("res").toBool(), false);
    QCOMPARE(r.value("info").toString(), info);
    // The code value is checked only for the script-failure rows.
    if (info == QLatin1String("_FALSE7"))
        QCOMPARE(r.value("code").toInt(), -3);
    // Directories may stay; no file does.
    QCOMPARE(filesUnder(m_root), QStringList());
}

QTEST_GUILESS_MAIN(TstSpeech)
#include "tst_speech.moc"
