// Media arbitration as a table: the owner's state and a claim in, the verdict out.

#include "device/mediaarbiter.h"

#include <QtTest>

// Lets the verdict enum serve as a QTest data column and be read back with QFETCH.
Q_DECLARE_METATYPE(MediaVerdict::Kind)

class tst_mediaarbiter : public QObject {
    Q_OBJECT

private slots:
    void decide_data();
    void decide();
};

// Each row gives the owner's state (busy, level, kind, with task 1 fixed in decide) and a claim
// (level, kind, task). It also gives the expected verdict, whether the queue is cleared, and the
// numeric code.
void tst_mediaarbiter::decide_data()
{
    QTest::addColumn<bool>("busy");
    QTest::addColumn<int>("ownerLevel");
    QTest::addColumn<int>("ownerKind");
    QTest::addColumn<int>("level");
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("task"); // the owner is task 1
    QTest::addColumn<MediaVerdict::Kind>("verdict");
    QTest::addColumn<bool>("clearQueue");
    QTest::addColumn<int>("code");

    using V = MediaVerdict;
    // A free device goes to anyone, even a lower level; the queue stays only for the same class.
    QTest::newRow("free, same class keeps queue")
        << false << 5 << 1 << 5 << 1 << 2 << V::TakeOver << false << 0;
    // A lower level still takes a free device, but because the level differs the queue is cleared.
    QTest::newRow("free, lower level") << false << 5 << 1 << 3 << 1 << 2 << V::TakeOver << true << 0;
    QTest::newRow("free, other kind") << false << 5 << 1 << 5 << 0 << 1 << V::TakeOver << true << 0;
    // A device never owned has level and kind 0, and a claim with the same values keeps the queue.
    QTest::newRow("free, never owned") << false << 0 << 0 << 0 << 0 << 0 << V::TakeOver << false << 0;
    // Busy: user level first, then kind level, then the task.
    QTest::newRow("lower level") << true << 5 << 1 << 4 << 9 << 1 << V::RefusedLowerLevel << false << -3;
    QTest::newRow("higher level, lower kind") << true << 5 << 3 << 6 << 0 << 2 << V::TakeOver << true << 0;
    QTest::newRow("higher level, same task") << true << 5 << 1 << 6 << 1 << 1 << V::TakeOver << true << 0;
    QTest::newRow("same level, higher kind") << true << 5 << 1 << 5 << 2 << 2 << V::TakeOver << true << 0;
    // At the same level a lower kind is refused with -6, even for the owner's own task.
    QTest::newRow("same level, lower kind, same task")
        << true << 5 << 3 << 5 << 2 << 1 << V::RefusedKindOrTask << false << -6;
    QTest::newRow("same level and kind, other task")
        << true << 5 << 1 << 5 << 1 << 2 << V::RefusedKindOrTask << false << -6;
    // The owner's own claim at the same level and kind is admitted without a takeover and keeps
    // the queue.
    QTest::newRow("owner itself") << true << 5 << 1 << 5 << 1 << 1 << V::Admit << false << 0;
    // Levels compare as plain ints, so -2 is below -1 and is refused.
    QTest::newRow("negative levels compare too")
        << true << -1 << 0 << -2 << 0 << 1 << V::RefusedLowerLevel << false << -3;
}

void tst_mediaarbiter::decide()
{
    QFETCH(bool, busy);
    QFETCH(int, ownerLevel);
    QFETCH(int, ownerKind);
    QFETCH(int, level);
    QFETCH(int, kind);
    QFETCH(int, task);
    QFETCH(MediaVerdict::Kind, verdict);
    QFETCH(bool, clearQueue);
    QFETCH(int, code);

    // In every row admitted() must agree with code() being 0.
    const MediaVerdict v = MediaArbiter::decide({busy, ownerLevel, ownerKind, 1}, {level, kind, task});
    QCOMPARE(v.kind, verdict);
    QCOMPARE(v.clearQueue, clearQueue);
    QCOMPARE(v.code(), code);
    QCOMPARE(v.admitted(), code == 0);
}

// No application object, since decide runs no events.
QTEST_APPLESS_MAIN(tst_mediaarbiter)
#include "tst_mediaarbiter.moc"
