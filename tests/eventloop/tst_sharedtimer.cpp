// Shared per-device timers: expiry times, phase, single shots, and timers stopped, restarted or
// destroyed by callbacks of the same tick.

#include "eventloop/sharedtimer.h"

#include <QElapsedTimer>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <vector>

class tst_sharedtimer : public QObject {
    Q_OBJECT

private slots:
    void firstExpiryAfterOnePeriod_data();
    void firstExpiryAfterOnePeriod();
    void repeatingKeepsItsPeriod();
    void singleShotFiresOnce();
    void setIntervalRestartsActiveTimer();
    void callbacksMayStopRestartOrDestroyTimersOfTheSameTick();
    void manyTimersOfOnePeriodAllFire();
};

void tst_sharedtimer::firstExpiryAfterOnePeriod_data()
{
    QTest::addColumn<int>("periodMs");
    QTest::newRow("1 ms") << 1;
    QTest::newRow("40 ms") << 40;
    QTest::newRow("300 ms") << 300;
}

void tst_sharedtimer::firstExpiryAfterOnePeriod()
{
    QFETCH(int, periodMs);
    QElapsedTimer clock;
    qint64 firedAt = -1;
    SharedTimer t([&] { firedAt = clock.elapsed(); }, periodMs, true);
    clock.start();
    t.start();
    QVERIFY(t.isActive());
    QTRY_VERIFY_WITH_TIMEOUT(firedAt >= 0, periodMs * 4 + 1000);
    QVERIFY2(firedAt >= periodMs, qPrintable(QString::number(firedAt)));
    QVERIFY(!t.isActive());
}

void tst_sharedtimer::repeatingKeepsItsPeriod()
{
    constexpr int kPeriod = 50;
    QElapsedTimer clock;
    std::vector<qint64> fired;
    SharedTimer t([&] { fired.push_back(clock.elapsed()); }, kPeriod);
    clock.start();
    t.start();
    QTRY_VERIFY_WITH_TIMEOUT(fired.size() >= 6, 3000);
    t.stop();
    // Phase kept: the n-th expiry is never before n periods, and the late ticks do not add up.
    for (size_t i = 0; i < fired.size(); ++i)
        QVERIFY2(fired[i] >= qint64(i + 1) * kPeriod, qPrintable(QString::number(fired[i])));
    const size_t count = fired.size();
    QTest::qWait(3 * kPeriod);
    QCOMPARE(fired.size(), count);
}

void tst_sharedtimer::singleShotFiresOnce()
{
    int fired = 0;
    SharedTimer t([&] { ++fired; }, 20, true);
    t.start();
    QTRY_COMPARE(fired, 1);
    QTest::qWait(100);
    QCOMPARE(fired, 1);
    // Restartable after it fired.
    t.start();
    QTRY_COMPARE(fired, 2);
}

void tst_sharedtimer::setIntervalRestartsActiveTimer()
{
    int fired = 0;
    SharedTimer t([&] { ++fired; }, 60000, true);
    t.start();
    t.setInterval(20);
    QCOMPARE(t.interval(), 20);
    QTRY_COMPARE(fired, 1);

    // An inactive timer only records the interval.
    SharedTimer idle([&] { ++fired; }, 20, true);
    idle.setInterval(30);
    QVERIFY(!idle.isActive());
    QTest::qWait(100);
    QCOMPARE(fired, 1);
}

void tst_sharedtimer::callbacksMayStopRestartOrDestroyTimersOfTheSameTick()
{
    // Started back to back with one period, so all four fall due in the same tick; whichever
    // fires first stops b, restarts c and destroys d (the order within a tick is not fixed).
    constexpr int kPeriod = 30;
    int firedA = 0, firedB = 0, firedC = 0, firedD = 0;
    bool acted = false;
    std::unique_ptr<SharedTimer> b, c, d;
    auto firstActs = [&] {
        if (acted)
            return;
        acted = true;
        b->stop();
        c->start();
        d.reset();
    };
    SharedTimer a(
        [&] {
            ++firedA;
            firstActs();
        },
        kPeriod, true);
    b = std::make_unique<SharedTimer>(
        [&] {
            ++firedB;
            firstActs();
        },
        kPeriod, true);
    c = std::make_unique<SharedTimer>(
        [&] {
            ++firedC;
            firstActs();
        },
        kPeriod, true);
    d = std::make_unique<SharedTimer>(
        [&] {
            ++firedD;
            firstActs();
        },
        kPeriod, true);
    // A repeating timer that destroys itself from its own callback.
    int firedSelf = 0;
    SharedTimer *self = nullptr;
    self = new SharedTimer(
        [&] {
            ++firedSelf;
            delete self;
            self = nullptr;
        },
        kPeriod);
    a.start();
    b->start();
    c->start();
    d->start();
    self->start();
    QTRY_VERIFY(acted);
    QTRY_VERIFY(firedC >= 1); // restarted one period on, or fired first and restarted itself
    QTest::qWait(4 * kPeriod);
    QCOMPARE(firedSelf, 1);
    QVERIFY(!d);
    QVERIFY2(firedB <= 1 && firedD <= 1 && firedC <= 2 && firedA == 1,
             qPrintable(QStringLiteral("%1 %2 %3 %4").arg(firedA).arg(firedB).arg(firedC).arg(firedD)));
    // Stopped or destroyed after the first callback: no second expiry of the stopped one.
    QVERIFY(!b->isActive() && !c->isActive());
}

void tst_sharedtimer::manyTimersOfOnePeriodAllFire()
{
    constexpr int kCount = 2000;
    constexpr int kPeriod = 40;
    std::vector<int> fired(kCount, 0);
    std::vector<std::unique_ptr<SharedTimer>> timers;
    timers.reserve(kCount);
    for (int i = 0; i < kCount; ++i) {
        timers.push_back(std::make_unique<SharedTimer>([&fired, i] { ++fired[size_t(i)]; }, kPeriod));
        timers.back()->start();
    }
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(fired.begin(), fired.end(), [](int n) { return n >= 3; }), 5000);
    // Stopping half leaves the other half running.
    for (int i = 0; i < kCount; i += 2)
        timers[size_t(i)]->stop();
    const std::vector<int> snapshot = fired;
    QTest::qWait(4 * kPeriod);
    for (int i = 0; i < kCount; ++i) {
        if (i % 2 == 0)
            QCOMPARE(fired[size_t(i)], snapshot[size_t(i)]);
        else
            QVERIFY(fired[size_t(i)] > snapshot[size_t(i)]);
    }
}

QTEST_GUILESS_MAIN(tst_sharedtimer)
#include "tst_sharedtimer.moc"
