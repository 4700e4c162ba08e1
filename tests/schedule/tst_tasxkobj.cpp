// Timed task runs: command texts, sequence and timing of the plays, and every way a run ends.

#include "schedule/tasxkobj.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>

namespace {

// The tests shrink one run "second" to 20 ms through setSecondMs, so a 1 s file followed by a 1 s
// pause lasts 2 * 20 = 40 ms.
constexpr int kSecondMs = 20; // one "second" of run timing in these tests

// Records every command with its arrival time and counts Over emissions. The connections have no
// context object, so they stay for the task's whole life.
struct Recorder {
    QList<QByteArray> cmds;
    QList<qint64> at; // ms since start
    int overs = 0;
    QElapsedTimer clock;

    void attach(Tasxkobj &t)
    {
        // The clock starts here, so each time in `at` is measured from just before start() is
        // called.
        clock.start();
        QObject::connect(&t, &Tasxkobj::Ocmd, [this](const QByteArray &c) {
            cmds << c;
            at << clock.elapsed();
        });
        QObject::connect(&t, &Tasxkobj::Over, [this](uint64_t) { ++overs; });
    }
};

// Every file gets the same length `len` in lenmap. runlen and jiange are given in run seconds and
// are scaled by kSecondMs.
void setUp(Tasxkobj &t, const QStringList &files, int mode, int runlen, int pause, int len = 1)
{
    t.setSecondMs(kSecondMs);
    t.name = QStringLiteral("bell");
    t.taskid = 42;
    t.devlist = QStringList{QStringLiteral("sn1"), QStringLiteral("sn2")};
    t.filelist = QStringList(files);
    for (const QString &f : files)
        t.lenmap.insert(f, len);
    t.playmode = mode;
    t.runlen = runlen;
    t.jiange = pause;
}

// The expected PLAYOFF text for the two devices that setUp installs. The comparisons only hold
// while both use the same device list and length.
QByteArray play(const char *url, int len = 1)
{
    return Tasxkobj::playCommand(QString::fromLatin1(url), len,
                                 {QStringLiteral("sn1"), QStringLiteral("sn2")});
}

QByteArray stop()
{
    return Tasxkobj::stopCommand({QStringLiteral("sn1"), QStringLiteral("sn2")});
}

} // namespace

class TstTasxkobj : public QObject {
    Q_OBJECT
private slots:
    void commandText_data();
    void commandText();
    void sequentialRunPlaysInOrderWithSpacing();
    void runLengthCutsTheQueue();
    void playModeIsCapped();
    void stopDuringPauseEndsOnce();
    void randomRun_data();
    void randomRun();
    void fileWithoutLengthEndsOnlyByTimer();
};

void TstTasxkobj::commandText_data()
{
    QTest::addColumn<QByteArray>("actual");
    QTest::addColumn<QByteArray>("expected");
    // The length is appended to the url as a query string, so "a.mp3" with 12 becomes "a.mp3?12".
    QTest::newRow("play")
        << Tasxkobj::playCommand(QStringLiteral("http://h/a.mp3"), 12,
                                 {QStringLiteral("s1"), QStringLiteral("s2")})
        << QByteArray(R"({"cmd":"PLAYOFF","filelist":["http://h/a.mp3?12"],"snlist":["s1","s2"]})");
    // Blanks are removed from both the url and the serial.
    QTest::newRow("blank in url and sn")
        << Tasxkobj::playCommand(QStringLiteral("http://h/my song.mp3"), 3, {QStringLiteral(" s1")})
        << QByteArray(R"({"cmd":"PLAYOFF","filelist":["http://h/mysong.mp3?3"],"snlist":["s1"]})");
    QTest::newRow("stop") << Tasxkobj::stopCommand({QStringLiteral("s1")})
                          << QByteArray(R"({"cmd":"FORCESTOP","snlist":["s1"]})");
    // An empty device list still yields an empty snlist array, not a missing key.
    QTest::newRow("stop no devices") << Tasxkobj::stopCommand({})
                                     << QByteArray(R"({"cmd":"FORCESTOP","snlist":[]})");
}

void TstTasxkobj::commandText()
{
    QFETCH(QByteArray, actual);
    QFETCH(QByteArray, expected);
    QCOMPARE(actual, expected);
}

// Mode 3, two files of 1 s, pause 1 s: A B A B A B at 0, 2, 4, 6, 8, 10 s, stop and Over at 12 s.
void TstTasxkobj::sequentialRunPlaysInOrderWithSpacing()
{
    Tasxkobj t;
    setUp(t, {QStringLiteral("A"), QStringLiteral("B")}, 3, 1000, 1);
    Recorder r;
    r.attach(t);
    t.start();
    QTRY_COMPARE_WITH_TIMEOUT(r.overs, 1, 5000);
    QCOMPARE(r.cmds,
             (QList<QByteArray>{play("A"), play("B"), play("A"), play("B"), play("A"), play("B"), stop()}));
    // Each gap must cover one file plus one pause: 2 * 20 = 40 ms, less 2 ms of timer slack, so at
    // least 38 ms.
    for (int i = 1; i < r.at.size(); ++i) {
        const qint64 gap = r.at.at(i) - r.at.at(i - 1);
        QVERIFY2(gap >= 2 * kSecondMs - 2, qPrintable(QStringLiteral("gap %1 at %2").arg(gap).arg(i)));
    }
    // Waiting 160 ms after Over shows the run sends no further commands once it has ended.
    QTest::qWait(8 * kSecondMs);
    QCOMPARE(r.cmds.size(), 7);
    QCOMPARE(r.overs, 1);
    QVERIFY(t.finished());
}

void TstTasxkobj::runLengthCutsTheQueue()
{
    Tasxkobj t;
    // A plays from 0 to 1 s and pauses until 2 s. B starts at 2 s, and the 3 s end timer cuts it
    // off, so the run sends three commands.
    setUp(t, {QStringLiteral("A"), QStringLiteral("B")}, 3, 3, 1); // ends at 3 s, during the 2nd file
    Recorder r;
    r.attach(t);
    t.start();
    QTRY_COMPARE_WITH_TIMEOUT(r.overs, 1, 5000);
    QCOMPARE(r.cmds, (QList<QByteArray>{play("A"), play("B"), stop()}));
    QTest::qWait(6 * kSecondMs);
    QCOMPARE(r.cmds.size(), 3);
    QCOMPARE(r.overs, 1);
}

void TstTasxkobj::playModeIsCapped()
{
    Tasxkobj t;
    // Mode 5000 is expected to be cut down to 1000 repeats of the two files.
    setUp(t, {QStringLiteral("A"), QStringLiteral("B")}, 5000, 10, 0);
    t.setSecondMs(1000); // no timer fires during the test
    t.start();
    QCOMPARE(t.playmode, 1000);
    // 2 * 1000 = 2000 entries, minus the one already playing, leaves 1999.
    QCOMPARE(t.playqueue.size(), 2 * 1000 - 1); // the first file is already playing
    // Ends the run directly, since the real timers are too slow to fire before the test returns.
    t.TimerOut();
}

void TstTasxkobj::stopDuringPauseEndsOnce()
{
    Tasxkobj t;
    setUp(t, {QStringLiteral("A"), QStringLiteral("B")}, 1, 1000, 5);
    Recorder r;
    r.attach(t);
    t.start();
    // A takes 20 ms and the pause takes 100 ms, so at 40 ms the run is inside the pause.
    QTest::qWait(2 * kSecondMs); // inside the pause after A
    t.TimerOut();
    t.TimerOut(); // a second stop (e.g. the end timer racing a request) changes nothing
    QTest::qWait(10 * kSecondMs);
    QCOMPARE(r.cmds, (QList<QByteArray>{play("A"), stop()}));
    QCOMPARE(r.overs, 1);
}

void TstTasxkobj::randomRun_data()
{
    QTest::addColumn<int>("runlen");
    QTest::addColumn<int>("pause");
    QTest::addColumn<int>("minPlays");
    QTest::addColumn<int>("overs");
    // Mode 0 cases: with no run length, the presence or absence of a pause decides whether Over
    // comes at once or never.
    QTest::newRow("no length no pause: Over at once") << 0 << 0 << 0 << 1;
    QTest::newRow("no length with pause: waits for a stop") << 0 << 1 << 0 << 0;
    // With runlen 6, the check at the end allows from 5 to 7 plays (runlen + 1).
    QTest::newRow("plays until the run length") << 6 << 0 << 5 << 1;
}

void TstTasxkobj::randomRun()
{
    QFETCH(int, runlen);
    QFETCH(int, pause);
    QFETCH(int, minPlays);
    QFETCH(int, overs);
    Tasxkobj t;
    setUp(t, {QStringLiteral("A"), QStringLiteral("B")}, 0, runlen, pause);
    Recorder r;
    r.attach(t);
    t.start();
    // Waits runlen + 4 seconds, for example (6 + 4) * 20 = 200 ms.
    QTest::qWait((runlen + 4) * kSecondMs);
    QCOMPARE(r.overs, overs);
    int plays = 0;
    for (const QByteArray &c : r.cmds)
        plays += c == play("A") || c == play("B");
    QVERIFY2(plays >= minPlays && plays <= runlen + 1, qPrintable(QString::number(plays)));
    if (overs) {
        // An immediate Over sends no command at all. A timed end finishes with the stop command.
        QCOMPARE(r.cmds.isEmpty() ? QByteArray() : r.cmds.last(), runlen ? stop() : QByteArray());
    }
}

void TstTasxkobj::fileWithoutLengthEndsOnlyByTimer()
{
    Tasxkobj t;
    setUp(t, {QStringLiteral("A")}, 1, 3, 0);
    // Once lenmap is cleared, A has no length: start() sends nothing, and only the 3 s end timer
    // finishes the run.
    t.lenmap.clear();
    Recorder r;
    r.attach(t);
    t.start();
    QVERIFY(r.cmds.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(r.overs, 1, 2000);
    // The end timer cannot fire before 3 * 20 - 2 = 58 ms.
    QVERIFY(r.at.last() >= 3 * kSecondMs - 2);
    QCOMPARE(r.cmds, QList<QByteArray>{stop()});
}

QTEST_GUILESS_MAIN(TstTasxkobj)
#include "tst_tasxkobj.moc"
