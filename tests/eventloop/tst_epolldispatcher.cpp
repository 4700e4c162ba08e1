// The epoll event dispatcher, installed for the main thread as the server installs it, driving Qt's
// own timers, sockets, posted events and nested loops.

#include "eventloop/epolldispatcher.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPointer>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>

#include <sys/socket.h>
#include <unistd.h>

namespace {

// Receives raw timer events and hands them to a callback.
class TimerProbe : public QObject {
public:
    std::function<void(int)> onTimer;

protected:
    void timerEvent(QTimerEvent *e) override
    {
        if (onTimer)
            onTimer(e->timerId());
    }
};

// A connected AF_UNIX stream pair, closed on destruction.
struct SocketPair {
    int fd[2] = {-1, -1};
    SocketPair() { QVERIFY(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd) == 0); }
    ~SocketPair()
    {
        for (int f : fd) {
            if (f >= 0)
                close(f);
        }
    }
    void send(int side) const { QCOMPARE(write(fd[side], "x", 1), ssize_t(1)); }
};

} // namespace

class tst_EpollDispatcher : public QObject {
    Q_OBJECT
private slots:
    void isInstalled();
    void timerPrecision_data();
    void timerPrecision();
    void timersFireInDeadlineOrder();
    void repeatingTimerKeepsScheduleAndReportsRemaining();
    void zeroTimerDoesNotStarveOthers();
    void socketNotifiersOnPair();
    void tcpEchoOverLoopback();
    void removalDuringDispatch();
    void timerIdReusedInHandler();
    void wakeUpAndInterruptFromAnotherThread();
    void nestedEventLoop();
    void excludeSocketNotifiers();
};

void tst_EpollDispatcher::isInstalled()
{
    QVERIFY(qobject_cast<EpollDispatcher *>(QCoreApplication::eventDispatcher()));
}

void tst_EpollDispatcher::timerPrecision_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("interval");
    QTest::addColumn<int>("earliest");
    QTest::addColumn<int>("latest");
    // Late bounds leave room for a loaded, sanitized build; early bounds are the type's promise.
    QTest::newRow("precise") << int(Qt::PreciseTimer) << 50 << 50 << 250;
    QTest::newRow("coarse, 5 %") << int(Qt::CoarseTimer) << 400 << 380 << 620;
    QTest::newRow("coarse, too short to move") << int(Qt::CoarseTimer) << 15 << 15 << 215;
    // 1600 ms rounds to 2 s, and the deadline to the nearest whole second.
    QTest::newRow("very coarse, whole seconds") << int(Qt::VeryCoarseTimer) << 1600 << 1500 << 2800;
}

void tst_EpollDispatcher::timerPrecision()
{
    QFETCH(int, type);
    QFETCH(int, interval);
    QFETCH(int, earliest);
    QFETCH(int, latest);
    QElapsedTimer clock;
    qint64 firedAfter = -1;
    clock.start();
    QTimer::singleShot(interval, static_cast<Qt::TimerType>(type), this,
                       [&] { firedAfter = clock.elapsed(); });
    QTRY_VERIFY_WITH_TIMEOUT(firedAfter >= 0, 5000);
    QVERIFY2(firedAfter >= earliest && firedAfter <= latest, qPrintable(QString::number(firedAfter)));
}

void tst_EpollDispatcher::timersFireInDeadlineOrder()
{
    QList<int> order;
    for (int ms : {60, 20, 0, 40, 20})
        QTimer::singleShot(ms, Qt::PreciseTimer, this, [&order, ms] { order << ms; });
    QTRY_COMPARE_WITH_TIMEOUT(order.size(), 5, 3000);
    QCOMPARE(order, (QList<int>{0, 20, 20, 40, 60}));
}

void tst_EpollDispatcher::repeatingTimerKeepsScheduleAndReportsRemaining()
{
    // Ten ticks of 20 ms that each cost 10 ms: without drift the tenth arrives near 200 ms; a
    // schedule that restarts after each handler would need 300 ms.
    TimerProbe probe;
    int ticks = 0;
    QElapsedTimer clock;
    qint64 tenth = -1;
    probe.onTimer = [&](int) {
        QThread::msleep(10);
        if (++ticks == 10)
            tenth = clock.elapsed();
    };
    clock.start();
    const int id = probe.startTimer(20, Qt::PreciseTimer);
    QTRY_VERIFY_WITH_TIMEOUT(tenth >= 0, 5000);
    QVERIFY2(tenth >= 200 && tenth < 290, qPrintable(QString::number(tenth)));
    probe.killTimer(id);

    auto *dispatcher = QCoreApplication::eventDispatcher();
    const int slow = probe.startTimer(500, Qt::PreciseTimer);
    const int left = dispatcher->remainingTime(slow);
    QVERIFY2(left > 400 && left <= 500, qPrintable(QString::number(left)));
    const auto infos = dispatcher->registeredTimers(&probe);
    QCOMPARE(infos.size(), 1);
    QCOMPARE(infos.first().timerId, slow);
    QCOMPARE(infos.first().interval, 500);
    QCOMPARE(infos.first().timerType, Qt::PreciseTimer);
    probe.killTimer(slow);
    QCOMPARE(dispatcher->remainingTime(slow), -1);
    QVERIFY(dispatcher->registeredTimers(&probe).isEmpty());
}

void tst_EpollDispatcher::zeroTimerDoesNotStarveOthers()
{
    TimerProbe spinner;
    int spins = 0;
    spinner.onTimer = [&](int) { ++spins; };
    const int id = spinner.startTimer(0);
    SocketPair pair;
    bool readable = false;
    QSocketNotifier reader(pair.fd[1], QSocketNotifier::Read);
    connect(&reader, &QSocketNotifier::activated, this, [&] { readable = true; });
    bool timerFired = false;
    QTimer::singleShot(30, this, [&] { timerFired = true; });
    pair.send(0);
    QTRY_VERIFY_WITH_TIMEOUT(timerFired && readable, 3000);
    QVERIFY(spins > 1);
    spinner.killTimer(id);
    const int after = spins;
    QCoreApplication::processEvents();
    QCOMPARE(spins, after);

    bool single = false;
    int singleCount = 0;
    QTimer::singleShot(0, this, [&] {
        single = true;
        ++singleCount;
    });
    QTRY_VERIFY(single);
    QTest::qWait(20);
    QCOMPARE(singleCount, 1);
}

void tst_EpollDispatcher::socketNotifiersOnPair()
{
    SocketPair pair;
    int reads = 0;
    int writes = 0;
    QSocketNotifier reader(pair.fd[1], QSocketNotifier::Read);
    QSocketNotifier writer(pair.fd[1], QSocketNotifier::Write);
    connect(&reader, &QSocketNotifier::activated, this, [&] {
        char c;
        while (read(pair.fd[1], &c, 1) == 1) {
        }
        ++reads;
    });
    connect(&writer, &QSocketNotifier::activated, this, [&] {
        ++writes;
        writer.setEnabled(false);
    });
    // Write interest on the same descriptor as read interest: writable at once.
    QTRY_COMPARE(writes, 1);
    QCOMPARE(reads, 0);

    pair.send(0);
    QTRY_COMPARE(reads, 1);

    // A disabled notifier hears nothing; enabled again, it hears what is pending.
    reader.setEnabled(false);
    pair.send(0);
    QTest::qWait(30);
    QCOMPARE(reads, 1);
    reader.setEnabled(true);
    QTRY_COMPARE(reads, 2);

    // Changes within one pass take effect by their net result: on and off again hears nothing,
    // off and on again hears what is pending.
    writer.setEnabled(true);
    writer.setEnabled(false);
    pair.send(0);
    reader.setEnabled(false);
    reader.setEnabled(true);
    QTRY_COMPARE(reads, 3);
    QTest::qWait(30);
    QCOMPARE(writes, 1);

    // The peer going away wakes the reader (hang-up counts as readable).
    close(pair.fd[0]);
    pair.fd[0] = -1;
    QTRY_VERIFY(reads >= 4);
}

void tst_EpollDispatcher::tcpEchoOverLoopback()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    QPointer<QTcpSocket> peer;
    connect(&server, &QTcpServer::newConnection, this, [&] {
        peer = server.nextPendingConnection();
        connect(peer.data(), &QTcpSocket::readyRead, peer.data(),
                [p = peer.data()] { p->write(p->readAll()); });
    });
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    QVERIFY(client.waitForConnected(3000) || client.state() == QAbstractSocket::ConnectedState);
    // More than the kernel buffers hold: both sides need their write notifiers to finish.
    const QByteArray payload(4 * 1024 * 1024, 'a');
    client.write(payload);
    QByteArray echoed;
    connect(&client, &QTcpSocket::readyRead, this, [&] { echoed += client.readAll(); });
    QTRY_COMPARE_WITH_TIMEOUT(echoed.size(), payload.size(), 20000);
    QCOMPARE(echoed, payload);

    bool disconnected = false;
    connect(&client, &QTcpSocket::disconnected, this, [&] { disconnected = true; });
    QVERIFY(peer);
    peer->close();
    QTRY_VERIFY(disconnected);
    delete peer.data();
}

void tst_EpollDispatcher::removalDuringDispatch()
{
    // Two descriptors ready in one wake-up: whichever handler runs first deletes the other's
    // notifier, which must not be reached afterwards.
    SocketPair a;
    SocketPair b;
    auto *na = new QSocketNotifier(a.fd[1], QSocketNotifier::Read);
    auto *nb = new QSocketNotifier(b.fd[1], QSocketNotifier::Read);
    int fired = 0;
    connect(na, &QSocketNotifier::activated, this, [&] {
        ++fired;
        delete nb;
        nb = nullptr;
        na->setEnabled(false);
    });
    connect(nb, &QSocketNotifier::activated, this, [&] {
        ++fired;
        delete na;
        na = nullptr;
        nb->setEnabled(false);
    });
    a.send(0);
    b.send(0);
    QTRY_COMPARE(fired, 1);
    QTest::qWait(30);
    QCOMPARE(fired, 1);
    delete na;
    delete nb;

    // Same for timers due together: whichever handler runs first destroys the other timer's object
    // and kills its own timer.
    auto first = std::make_unique<TimerProbe>();
    auto second = std::make_unique<TimerProbe>();
    int timerFires = 0;
    first->onTimer = [&](int id) {
        ++timerFires;
        second.reset();
        first->killTimer(id);
    };
    second->onTimer = [&](int id) {
        ++timerFires;
        first.reset();
        second->killTimer(id);
    };
    first->startTimer(10, Qt::PreciseTimer);
    second->startTimer(10, Qt::PreciseTimer);
    QThread::msleep(20); // both due in the same pass
    QTRY_COMPARE(timerFires, 1);
    QTest::qWait(40);
    QCOMPARE(timerFires, 1);
}

void tst_EpollDispatcher::timerIdReusedInHandler()
{
    // A handler that kills its timer and starts another may receive the same id back; the new
    // registration must keep its own deadline rather than the old one's bookkeeping.
    TimerProbe probe;
    QElapsedTimer clock;
    QList<qint64> at;
    int current = 0;
    probe.onTimer = [&](int id) {
        at << clock.elapsed();
        probe.killTimer(id);
        if (at.size() < 3)
            current = probe.startTimer(50, Qt::PreciseTimer);
    };
    clock.start();
    current = probe.startTimer(50, Qt::PreciseTimer);
    QTRY_COMPARE_WITH_TIMEOUT(at.size(), 3, 3000);
    QTest::qWait(80);
    QCOMPARE(at.size(), 3);
    QVERIFY2(at[1] - at[0] >= 49 && at[2] - at[1] >= 49,
             qPrintable(QString("%1 %2 %3").arg(at[0]).arg(at[1]).arg(at[2])));
    Q_UNUSED(current)
}

void tst_EpollDispatcher::wakeUpAndInterruptFromAnotherThread()
{
    auto *dispatcher = QCoreApplication::eventDispatcher();
    QCoreApplication::processEvents(); // nothing left over from earlier cases

    // A post from another thread wakes a loop that has nothing else to wait for; the woken pass
    // returns, and the next one delivers the event. The guard timer bounds a lost wake-up.
    QTimer guard;
    guard.setSingleShot(true);
    guard.start(5000);
    bool delivered = false;
    QObject receiver;
    std::unique_ptr<QThread> poster(QThread::create([&receiver, &delivered] {
        QThread::msleep(100);
        QMetaObject::invokeMethod(
            &receiver, [&delivered] { delivered = true; }, Qt::QueuedConnection);
    }));
    poster->start();
    QElapsedTimer clock;
    clock.start();
    dispatcher->processEvents(QEventLoop::WaitForMoreEvents);
    const qint64 woke = clock.elapsed();
    QVERIFY(poster->wait(3000));
    dispatcher->processEvents(QEventLoop::AllEvents);
    QVERIFY(delivered);
    QVERIFY2(woke >= 50 && woke < 2000, qPrintable(QString::number(woke)));

    // interrupt() ends a blocking wait without any event to deliver.
    guard.start(5000);
    std::unique_ptr<QThread> interrupter(QThread::create([dispatcher] {
        QThread::msleep(100);
        dispatcher->interrupt();
    }));
    interrupter->start();
    clock.restart();
    dispatcher->processEvents(QEventLoop::WaitForMoreEvents);
    const qint64 interrupted = clock.elapsed();
    QVERIFY(interrupter->wait(3000));
    QVERIFY2(interrupted >= 50 && interrupted < 2000, qPrintable(QString::number(interrupted)));
}

void tst_EpollDispatcher::nestedEventLoop()
{
    // A repeating timer whose handler runs a nested loop (as a blocking wait in a slot does) is not
    // re-entered by that loop; other timers and deferred deletes keep working around it.
    TimerProbe probe;
    int depth = 0;
    int maxDepth = 0;
    int ticks = 0;
    bool nestedDone = false;
    QPointer<QObject> doomed = new QObject;
    bool aliveInsideNested = false;
    probe.onTimer = [&](int) {
        ++ticks;
        maxDepth = std::max(maxDepth, ++depth);
        if (ticks == 1) {
            doomed->deleteLater();
            QEventLoop nested;
            int innerTicks = 0;
            QTimer inner;
            connect(&inner, &QTimer::timeout, &nested, [&] {
                if (++innerTicks == 5)
                    nested.quit();
            });
            inner.start(10);
            nested.exec();
            aliveInsideNested = !doomed.isNull();
            nestedDone = true;
        }
        --depth;
    };
    const int id = probe.startTimer(5, Qt::PreciseTimer);
    QTRY_VERIFY_WITH_TIMEOUT(nestedDone && ticks >= 3, 5000);
    probe.killTimer(id);
    QCOMPARE(maxDepth, 1);
    QVERIFY(aliveInsideNested); // posted at the outer level, deleted only once back there
    QTRY_VERIFY(doomed.isNull());
}

void tst_EpollDispatcher::excludeSocketNotifiers()
{
    auto *dispatcher = QCoreApplication::eventDispatcher();
    SocketPair pair;
    int reads = 0;
    QSocketNotifier reader(pair.fd[1], QSocketNotifier::Read);
    connect(&reader, &QSocketNotifier::activated, this, [&] {
        char c;
        while (read(pair.fd[1], &c, 1) == 1) {
        }
        ++reads;
    });
    pair.send(0);

    // Waiting without sockets sleeps until the timer, not until the ready socket.
    bool timerFired = false;
    QTimer::singleShot(50, Qt::PreciseTimer, this, [&] { timerFired = true; });
    QElapsedTimer clock;
    clock.start();
    while (!timerFired && clock.elapsed() < 3000)
        dispatcher->processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::ExcludeSocketNotifiers);
    QVERIFY(timerFired);
    QVERIFY2(clock.elapsed() >= 45, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(reads, 0);

    dispatcher->processEvents(QEventLoop::AllEvents);
    QCOMPARE(reads, 1);
}

int main(int argc, char **argv)
{
    QCoreApplication::setEventDispatcher(new EpollDispatcher);
    QCoreApplication app(argc, argv);
    tst_EpollDispatcher test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_epolldispatcher.moc"
