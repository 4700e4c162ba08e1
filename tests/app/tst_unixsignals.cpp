// The signal watcher in this process: signals raised before enable() wait and arrive in order
// from the event loop afterwards; the default actions come back with the watcher's end.

#include "app/unixsignals.h"

#include <QSignalSpy>
#include <QtTest>

#include <csignal>

class TstUnixSignals : public QObject {
    Q_OBJECT
private slots:
    void deliveredFromTheEventLoopOnceEnabled()
    {
        {
            UnixSignalWatcher watcher({SIGTERM, SIGINT});
            QVERIFY(watcher.isValid());
            QVERIFY(!UnixSignalWatcher({SIGTERM}).isValid()); // one per process
            QSignalSpy received(&watcher, &UnixSignalWatcher::received);
            QCOMPARE(::raise(SIGTERM), 0);
            QCOMPARE(::raise(SIGINT), 0);
            QTest::qWait(50);
            QCOMPARE(received.size(), 0);

            watcher.enable();
            QTRY_COMPARE(received.size(), 2);
            QCOMPARE(received.at(0).at(0).toInt(), int(SIGTERM));
            QCOMPARE(received.at(1).at(0).toInt(), int(SIGINT));
        }
        for (int sig : {SIGTERM, SIGINT}) {
            struct sigaction now {};
            QCOMPARE(::sigaction(sig, nullptr, &now), 0);
            QVERIFY(now.sa_handler == SIG_DFL);
        }
    }
};

QTEST_GUILESS_MAIN(TstUnixSignals)
#include "tst_unixsignals.moc"
