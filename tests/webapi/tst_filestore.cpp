// What the file and speech endpoints stand on: stored names and sizes, the directory check that
// guards deletion, uploads kept within their bound, external programs run with argument lists and
// a deadline (killed with everything they started), the real MP3 encoder, and the speech script.

#include "webapi/childprocess.h"
#include "webapi/filestore.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <cmath>

using namespace api;

namespace {

// Returns true only when the file opened and every byte was written; Truncate drops older content,
// so a shorter rewrite leaves no tail from the earlier file.
bool writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

// An empty result stands both for a file that cannot be opened and for an empty file; the tests
// only compare contents, so the two read alike.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A mono 16-bit WAV file holding a tone.
QByteArray toneWav(double seconds, int rate = 22050)
{
    // With the default rate, three seconds give 66150 samples, that is 132300 bytes of 16-bit
    // data.
    const int samples = int(seconds * rate);
    QByteArray pcm(samples * 2, '\0');
    // Each sample is a 440 Hz sine at amplitude 8000, well inside the 16-bit range, stored
    // little-endian as WAV data requires.
    for (int i = 0; i < samples; ++i)
        qToLittleEndian<qint16>(qint16(8000 * std::sin(2 * M_PI * 440 * i / rate)), pcm.data() + 2 * i);
    QByteArray h;
    auto u32 = [&h](quint32 v) { h.append(reinterpret_cast<const char *>(&v), 4); };
    auto u16 = [&h](quint16 v) { h.append(reinterpret_cast<const char *>(&v), 2); };
    h += "RIFF";
    // The RIFF size counts everything after this field: the 36 header bytes still to come plus the
    // sample data.
    u32(36 + pcm.size());
    h += "WAVEfmt ";
    // A 16-byte fmt chunk: format 1 (PCM), one channel, the rate, a byte rate of rate*2 and a
    // block align of 2 for one 16-bit sample per frame, then 16 bits per sample.
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    h += "data";
    u32(pcm.size());
    return h + pcm;
}

// Alive and not merely waiting to be reaped.
bool running(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray s = stat.readAll();
    // The stat line reads "pid (name) state ..."; the last ')' is used because the name itself may
    // contain parentheses, and the state letter sits two bytes after it.
    const int close = s.lastIndexOf(')');
    // 'Z' marks a process that has exited but not been collected by its parent, which counts as
    // gone here; a stat file that cannot be opened also gives false.
    return close > 0 && s.size() > close + 2 && s.at(close + 2) != 'Z';
}

QStringList filesUnder(const QString &dir)
{
    QStringList out;
    QDir d(dir);
    // Hidden entries are included, so a leftover dot-file would show up in the comparisons that
    // use this list.
    const QFileInfoList all = d.entryInfoList(QDir::Files | QDir::Hidden | QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QFileInfo &f : all)
        out += f.isDir() ? filesUnder(f.filePath()) : QStringList{f.fileName()};
    return out;
}

} // namespace

class TstFileStore : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();

    void displayNames_data();
    void displayNames();
    void storedUploadNames_data();
    void storedUploadNames();
    void sizes_data();
    void sizes();
    void directlyIn();
    void uploadsStayWithinTheirBound();

    void childArgumentsReachTheProgramVerbatim();
    void childOutcomes_data();
    void childOutcomes();
    void childDeadlineKillsTheWholeGroup();
    void childOutputIsBounded();

    void encoderMakesTheDeviceFormat();
    void encoderFailureLeavesNothing_data();
    void encoderFailureLeavesNothing();

    void speechScriptMapsSpeedAndIgnoresHostileVoices();

private:
    // Holds tone.wav, tone.mp3 and the files written directly by the upload and directory tests;
    // everything in it is removed when the test object is destroyed.
    QTemporaryDir m_dir;
    QString m_mp3; // a real MP3 made by the encoder from a 3-second tone
};

void TstFileStore::initTestCase()
{
    QVERIFY(m_dir.isValid());
    const QString wav = m_dir.filePath(QStringLiteral("tone.wav"));
    QVERIFY(writeFile(wav, toneWav(3)));
    m_mp3 = m_dir.filePath(QStringLiteral("tone.mp3"));
    // -S keeps lame quiet; every test that copies m_mp3 depends on this encoding having succeeded.
    const ChildRun made = runChild(QStringLiteral("lame"), {QStringLiteral("-S"), wav, m_mp3});
    QVERIFY2(made.succeeded(), made.errors.constData());
}

void TstFileStore::displayNames_data()
{
    QTest::addColumn<QString>("raw");
    QTest::addColumn<QString>("display");
    QTest::addColumn<QString>("hex");
    // Each row holds the raw upload name, the name shown to users, and the expected hex stored
    // name, left empty where only the hex alphabet is checked.
    QTest::newRow("song") << "my song#1.mp3"
                          << "mysongO1.mp3" << QString::fromLatin1(QByteArray("mysongO1.mp3").toHex());
    // Every listed character turns into 'O'.
    QTest::newRow("every replaced character") << "a&b|c_d/e*f@g!h^i%j$k#l"
                                              << "aObOcOdOeOfOgOhOiOjOkOl" << QString();
    // Outer whitespace is trimmed and inner blanks are removed, not replaced.
    QTest::newRow("trimmed, inner blanks gone") << "  x y  z.mp3 \t"
                                                << "xyz.mp3" << QString();
    // Slashes become 'O', so the display name can no longer point into another directory.
    QTest::newRow("climbing out") << "../../etc/passwd"
                                  << "..O..OetcOpasswd" << QString();
    QTest::newRow("quotes kept, hex is plain") << "a'b\"c.mp3"
                                               << "a'b\"c.mp3"
                                               << QStringLiteral("6127622263"
                                                                 "2e6d7033");
    // The expected hex comes from the local 8-bit encoding of the name, so this row follows
    // whatever locale the test runs under.
    QTest::newRow("chinese") << QStringLiteral("上课铃.mp3") << QStringLiteral("上课铃.mp3")
                             << QString::fromLatin1(QStringLiteral("上课铃.mp3").toLocal8Bit().toHex());
}

void TstFileStore::displayNames()
{
    QFETCH(QString, raw);
    QFETCH(QString, display);
    QFETCH(QString, hex);
    QCOMPARE(uploadDisplayName(raw), display);
    const QString stored = hexName(uploadDisplayName(raw));
    // Whatever the input, the stored name holds only lower-case hex digits, so no path or shell
    // character reaches the file system through it.
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]*$")).match(stored).hasMatch());
    if (!hex.isEmpty())
        QCOMPARE(stored, hex);
}

void TstFileStore::storedUploadNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("stored"); // empty: refused
    const QString pic = QString::fromLatin1(QByteArray("pic").toHex());
    QTest::newRow("plain") << "pic.png" << pic + ".png";
    // Only the text after the last dot is the suffix, and its case is kept; the stem before it,
    // dots included, is hex-encoded.
    QTest::newRow("last dot splits") << "a.b.JPG1"
                                     << QString::fromLatin1(QByteArray("a.b").toHex()) + ".JPG1";
    QTest::newRow("no dot") << "pic" << pic;
    QTest::newRow("empty suffix") << "pic." << pic + ".";
    // A name with an empty stem is refused, and so is an empty name.
    QTest::newRow("only a suffix") << ".htaccess" << QString();
    QTest::newRow("empty") << "" << QString();
    // The suffix stays readable, so the accepted rows keep it to letters and digits or empty; a
    // slash, a shell character, a quote or a non-ASCII character refuses the whole name.
    QTest::newRow("slash in suffix") << "pic.png/../../x" << QString();
    QTest::newRow("shell in suffix") << "pic.png;rm -rf" << QString();
    QTest::newRow("quote in suffix") << "pic.p'ng" << QString();
    QTest::newRow("non-ASCII suffix") << QStringLiteral("pic.图") << QString();
    // The stem may hold anything, since hex encoding leaves only digits and the letters a to f.
    QTest::newRow("slashes in the stem are hex")
        << "../../a.txt" << QString::fromLatin1(QByteArray("../../a").toHex()) + ".txt";
}

void TstFileStore::storedUploadNames()
{
    QFETCH(QString, name);
    QFETCH(QString, stored);
    QCOMPARE(storedUploadName(name), stored);
}

void TstFileStore::sizes_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<int>("len");
    QTest::addColumn<QString>("sizeStr");
    // In these rows playLength is bytes/16000 in whole numbers plus 2: 15999 gives 0+2=2, 16000
    // gives 3, 160000 gives 12 and 1048576 gives 65+2=67.
    QTest::newRow("empty") << qint64(0) << 2 << "0.00Kb";
    // sizeText is bytes/1024 with two decimals: 15999/1024 = 15.624... shows 15.62, while
    // 16000/1024 = 15.625 rounds up to 15.63.
    QTest::newRow("just under a second") << qint64(15999) << 2 << "15.62Kb";
    QTest::newRow("one second") << qint64(16000) << 3 << "15.63Kb";
    QTest::newRow("160000") << qint64(160000) << 12 << "156.25Kb";
    // The unit switches to MB only at 1048576 bytes; one byte less is 1023.999... Kb, printed as
    // 1024.00Kb.
    QTest::newRow("one byte under a MB") << qint64(1048575) << 67 << "1024.00Kb";
    QTest::newRow("a MB") << qint64(1048576) << 67 << "1.00MB";
    // Three GiB does not fit a 32-bit int, so this row checks that both results are computed in 64
    // bits: 3221225472/16000 = 201326, plus 2.
    QTest::newRow("beyond 2 GB") << qint64(3) * 1024 * 1024 * 1024 << 201328 << "3072.00MB";
}

void TstFileStore::sizes()
{
    QFETCH(qint64, bytes);
    QFETCH(int, len);
    QFETCH(QString, sizeStr);
    QCOMPARE(playLength(bytes), len);
    QCOMPARE(sizeText(bytes), sizeStr);
}

void TstFileStore::directlyIn()
{
    // user/7 is the directory under test; user/8 is a sibling, also reached through a symlink
    // named link inside user/7.
    const QString dir = m_dir.filePath(QStringLiteral("user/7"));
    QVERIFY(QDir().mkpath(dir));
    QVERIFY(QDir().mkpath(m_dir.filePath(QStringLiteral("user/8"))));
    QVERIFY(QFile::link(m_dir.filePath(QStringLiteral("user/8")), dir + QStringLiteral("/link")));
    // None of these files exist; the check works on the path alone.
    QVERIFY(FileStore::isDirectlyIn(dir + QStringLiteral("/a.mp3"), dir));
    // "." and ".." parts are resolved first, so a detour that comes back into user/7 still counts,
    // while one ending in user/8 does not.
    QVERIFY(FileStore::isDirectlyIn(dir + QStringLiteral("/../7/a.mp3"), dir));
    QVERIFY(FileStore::isDirectlyIn(dir + QStringLiteral("//./a.mp3"), dir));
    QVERIFY(!FileStore::isDirectlyIn(dir + QStringLiteral("/../8/a.mp3"), dir));
    // Only files directly in the directory count; one a level deeper is refused.
    QVERIFY(!FileStore::isDirectlyIn(dir + QStringLiteral("/sub/a.mp3"), dir));
    // The link is resolved, so a path that reads as inside user/7 but leads into user/8 is
    // refused.
    QVERIFY(!FileStore::isDirectlyIn(dir + QStringLiteral("/link/a.mp3"), dir));
    QVERIFY(!FileStore::isDirectlyIn(dir + QStringLiteral("/.."), dir));
    // Neither the parent nor the directory itself names a file directly in it.
    QVERIFY(!FileStore::isDirectlyIn(dir, dir));
    QVERIFY(!FileStore::isDirectlyIn(QStringLiteral("/etc/passwd"), dir));
    // A relative path is refused rather than taken against the current directory.
    QVERIFY(!FileStore::isDirectlyIn(QStringLiteral("a.mp3"), dir));
}

void TstFileStore::uploadsStayWithinTheirBound()
{
    const QString path = m_dir.filePath(QStringLiteral("upload.mp3"));
    QVERIFY(writeFile(path, "old"));
    QBuffer big;
    big.setData(QByteArray(1001, 'x'));
    // 1001 bytes against a bound of 1000 are refused, and the file already at the path keeps its
    // old content.
    QCOMPARE(storeUpload(big, path, 1000), StoreResult::TooLarge);
    QCOMPARE(readFile(path), QByteArray("old"));

    QBuffer fits;
    fits.setData(QByteArray(1000, 'y'));
    // Exactly the bound is accepted, and the new content replaces the old completely.
    QCOMPARE(storeUpload(fits, path, 1000), StoreResult::Stored);
    QCOMPARE(readFile(path), QByteArray(1000, 'y'));

    // A target directory that does not exist gives Failed, kept apart from TooLarge.
    QCOMPARE(storeUpload(fits, m_dir.filePath(QStringLiteral("no/such/dir/x")), 1000), StoreResult::Failed);
}

void TstFileStore::childArgumentsReachTheProgramVerbatim()
{
    QTemporaryDir work;
    // Each argument carries shell syntax; had any passed through a shell, it would have been split
    // or would have run a touch in the work directory.
    const QStringList args = {QStringLiteral("a b"),           QStringLiteral("$(touch made1)"),
                              QStringLiteral("; touch made2"), QStringLiteral("`touch made3`"),
                              QStringLiteral("'\"|&>made4"),   QStringLiteral("-n")};
    ChildOptions opt;
    opt.workingDirectory = work.path();
    opt.environment.insert(QStringLiteral("SPEAKERD_TEST_VALUE"), QStringLiteral("x y"));
    // printf prints every argument on its own line, so the output shows each one exactly as
    // received; "-n" checks that a leading dash arrives as data, not as an option.
    const ChildRun run = runChild(QStringLiteral("printf"), QStringList{QStringLiteral("%s\\n")} + args, opt);
    QVERIFY(run.succeeded());
    QCOMPARE(QString::fromUtf8(run.output), args.join(QLatin1Char('\n')) + QLatin1Char('\n'));
    // The work directory staying empty shows that no touch ran.
    QCOMPARE(QDir(work.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());

    // The variable set in ChildOptions::environment reaches the child with its space intact.
    const ChildRun env =
        runChild(QStringLiteral("sh"),
                 {QStringLiteral("-c"), QStringLiteral("printf %s \"$SPEAKERD_TEST_VALUE\"")}, opt);
    QCOMPARE(env.output, QByteArray("x y"));
}

void TstFileStore::childOutcomes_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("exit 0") << "sh" << QStringList{"-c", "exit 0"} << int(ChildRun::Finished) << 0;
    QTest::newRow("exit 3") << "sh" << QStringList{"-c", "echo no >&2; exit 3"} << int(ChildRun::Finished)
                            << 3;
    // The shell sends SIGSEGV to itself, which is reported as Crashed rather than as an exit code.
    QTest::newRow("crash") << "sh" << QStringList{"-c", "kill -SEGV $$"} << int(ChildRun::Crashed) << -1;
    // A program that cannot be started gives FailedToStart; exitCode is compared only for
    // Finished.
    QTest::newRow("missing program") << "/nonexistent/encoder" << QStringList()
                                     << int(ChildRun::FailedToStart) << -1;
    // cat finishes with 0 only if its standard input reaches its end at once; otherwise it would
    // wait for the 10-second deadline.
    QTest::newRow("reads no input") << "cat" << QStringList() << int(ChildRun::Finished) << 0;
}

void TstFileStore::childOutcomes()
{
    QFETCH(QString, program);
    QFETCH(QStringList, args);
    QFETCH(int, outcome);
    QFETCH(int, exitCode);
    ChildOptions opt;
    opt.timeoutMs = 10000;
    const ChildRun run = runChild(program, args, opt);
    QCOMPARE(int(run.outcome), outcome);
    if (outcome == ChildRun::Finished)
        QCOMPARE(run.exitCode, exitCode);
    // succeeded() holds only for a normal finish with exit code 0.
    QCOMPARE(run.succeeded(), outcome == ChildRun::Finished && exitCode == 0);
}

// A script that started a helper and hangs: at the deadline both are gone.
void TstFileStore::childDeadlineKillsTheWholeGroup()
{
    ChildOptions opt;
    opt.timeoutMs = 500;
    QElapsedTimer clock;
    clock.start();
    // The shell backgrounds sleep, prints its pid and waits, so both the shell and its helper
    // outlive the 500 ms deadline.
    const ChildRun run = runChild(QStringLiteral("sh"),
                                  {QStringLiteral("-c"), QStringLiteral("sleep 60 & echo $!; wait")}, opt);
    // Returning long before sleep's 60 s shows runChild stops at the deadline, although the helper
    // shares the shell's output pipe.
    QVERIFY(clock.elapsed() < 10000);
    QCOMPARE(int(run.outcome), int(ChildRun::TimedOut));
    QVERIFY(!run.succeeded());
    // The pid printed before the kill is still in the captured output.
    const qint64 helper = run.output.trimmed().toLongLong();
    QVERIFY(helper > 0);
    // Signals take effect asynchronously, so the check is retried for up to 5 s; an uncollected
    // zombie already counts as gone.
    QTRY_VERIFY_WITH_TIMEOUT(!running(helper), 5000);
}

void TstFileStore::childOutputIsBounded()
{
    ChildOptions opt;
    opt.maxOutput = 1000;
    // head writes 5,000,000 zero bytes, far past the 1000-byte cap.
    const ChildRun run =
        runChild(QStringLiteral("head"),
                 {QStringLiteral("-c"), QStringLiteral("5000000"), QStringLiteral("/dev/zero")}, opt);
    // Reaching the cap sets truncated but does not make the run fail; exactly the first 1000 bytes
    // are kept.
    QVERIFY(run.succeeded());
    QCOMPARE(run.output.size(), 1000);
    QVERIFY(run.truncated);
}

void TstFileStore::encoderMakesTheDeviceFormat()
{
    QTemporaryDir work;
    // The source already has a stored hex name; the target is the same path with 'T' appended.
    const QString source = work.filePath(QStringLiteral("6162.mp3"));
    QVERIFY(QFile::copy(m_mp3, source));
    const QString target = source + QLatin1Char('T');
    // A target left over from an earlier encoding must be replaced by the new one.
    QVERIFY(writeFile(target, "an older encoding"));
    const Encoding e = encodeMp3(QStringLiteral("lame"), source, target, 30000);
    QVERIFY(e.ok);
    QCOMPARE(e.size, QFileInfo(target).size());
    // 3 s at 128 kbit/s, give or take the encoder's padding.
    QVERIFY2(e.size > 40000 && e.size < 60000, QByteArray::number(e.size));
    const QByteArray head = readFile(target).left(3);
    // The file starts either with an ID3 tag or directly with an MPEG frame, whose sync is 0xFF
    // followed by a byte with its top three bits set.
    QVERIFY(head == "ID3" || (quint8(head.at(0)) == 0xff && (quint8(head.at(1)) & 0xe0) == 0xe0));
    // Only source and target remain, so no intermediate file is left behind.
    QCOMPARE(filesUnder(work.path()).size(), 2);
}

void TstFileStore::encoderFailureLeavesNothing_data()
{
    QTest::addColumn<QString>("encoder");
    QTest::addColumn<QByteArray>("source");
    // Three ways to fail: a source that is not audio, an encoder that cannot start, and an encoder
    // that never ends.
    QTest::newRow("not audio") << "lame" << QByteArray(5000, '\x5a');
    QTest::newRow("encoder missing") << "/nonexistent/lame" << QByteArray();
    QTest::newRow("encoder hangs") << "hang" << QByteArray();
}

void TstFileStore::encoderFailureLeavesNothing()
{
    QFETCH(QString, encoder);
    QFETCH(QByteArray, source);
    QTemporaryDir work;
    if (encoder == QLatin1String("hang")) {
        encoder = work.filePath(QStringLiteral("hang.sh"));
        // exec makes sleep replace the shell, so the process killed at the deadline is sleep
        // itself.
        QVERIFY(writeFile(encoder, "#!/bin/sh\nexec sleep 60\n"));
        // Owner read and execute are enough for the script to run through its #! line.
        QVERIFY(QFile::setPermissions(encoder, QFile::ReadOwner | QFile::ExeOwner));
    }
    const QString src = work.filePath(QStringLiteral("6162.mp3"));
    // An empty source column means the real MP3 made in initTestCase is used.
    if (source.isEmpty())
        QVERIFY(QFile::copy(m_mp3, src));
    else
        QVERIFY(writeFile(src, source));
    // A target already exists before the run, so the test can see that a failure removes it too.
    QVERIFY(writeFile(src + QLatin1Char('T'), "an older encoding"));
    const QStringList before = filesUnder(work.path());

    QElapsedTimer clock;
    clock.start();
    // The 700 ms deadline matters for the hanging encoder; the elapsed check shows its 60-second
    // sleep was not waited out.
    const Encoding e = encodeMp3(encoder, src, src + QLatin1Char('T'), 700);
    QVERIFY(clock.elapsed() < 10000);
    QVERIFY(!e.ok);
    QVERIFY(!QFile::exists(src + QLatin1Char('T')));
    // After a failure the directory is as before minus the old target: nothing new is left and
    // nothing else is removed.
    QStringList expected = before;
    expected.removeAll(QStringLiteral("6162.mp3T"));
    QCOMPARE(filesUnder(work.path()), expected);
}

// Faster speech is shorter; a voice name is only ever a key into the script's table.
void TstFileStore::speechScriptMapsSpeedAndIgnoresHostileVoices()
{
    QTemporaryDir work;
    // The script reads its text from tty/ and writes its output there, as the size lookups below
    // assume.
    QVERIFY(QDir(work.path()).mkdir(QStringLiteral("tty")));
    QVERIFY(writeFile(work.filePath(QStringLiteral("tty/t.txt")),
                      QStringLiteral("上课时间到了，请同学们回到教室。The class begins now.").toUtf8()));
    // SPEAKER_SOURCE_DIR comes from the build, so the script in the source tree is the one run.
    const QString script = QStringLiteral(SPEAKER_SOURCE_DIR "/scripts/tts.js");
    const QString pwned = work.filePath(QStringLiteral("pwned"));
    ChildOptions opt;
    opt.workingDirectory = work.path();
    QList<qint64> sizes;
    // Only the speed changes between runs; the first argument "50", the voice, the output name and
    // the text path stay the same.
    for (const char *speed : {"0", "50", "100"}) {
        const QString out = QStringLiteral("s%1.mp3").arg(QLatin1String(speed));
        const ChildRun run = runChild(QStringLiteral("node"),
                                      {script, QStringLiteral("50"), QLatin1String(speed),
                                       QStringLiteral("x; touch ") + pwned + QStringLiteral(" #"), out,
                                       QStringLiteral("./tty/t.txt")},
                                      opt);
        QVERIFY2(run.succeeded(), run.errors.constData());
        sizes << QFileInfo(work.filePath(QStringLiteral("tty/") + out)).size();
    }
    // The file shrinks as speed grows: speed 0 gives the largest output, 100 the smallest.
    QVERIFY2(sizes.at(0) > sizes.at(1) && sizes.at(1) > sizes.at(2),
             qPrintable(QString::number(sizes.at(0))));
    QVERIFY(!QFile::exists(pwned));
    // Only the outputs: the intermediate WAV files are gone.
    QCOMPARE(QDir(work.filePath(QStringLiteral("tty"))).entryList(QDir::Files).size(), 4);

    const ChildRun noText =
        runChild(QStringLiteral("node"),
                 {script, QStringLiteral("50"), QStringLiteral("50"), QStringLiteral("xiaoyan"),
                  QStringLiteral("n.mp3"), QStringLiteral("./tty/missing.txt")},
                 opt);
    // A missing text file ends the script with code 2 and leaves no output file.
    QCOMPARE(noText.exitCode, 2);
    QVERIFY(!QFile::exists(work.filePath(QStringLiteral("tty/n.mp3"))));
}

QTEST_GUILESS_MAIN(TstFileStore)
#include "tst_filestore.moc"
