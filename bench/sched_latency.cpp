// How late the first play list of a due timed task reaches a device, measured from the start of
// the task's second: the real speakerd on MySQL, one simulated device, 20 tasks due two seconds
// apart. Prints every delay, the median and the worst. Needs SPEAKER_TEST_MYSQL_* (see
// tests/services.sh); creates and drops its own database.

#include "tests/common/scratchdb.h"
#include "tests/common/testserver.h"
#include "tools/devsim/simdevice.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace {

// Twenty tasks two seconds apart span 40 s of due times. The quit timer allows 10 s more.
constexpr int kRuns = 20;
constexpr int kSpacingS = 2;

// Passes ok on, reporting the failed statement.
bool reported(const ScratchDb &db, bool ok)
{
    if (!ok)
        std::fprintf(stderr, "%s: %s\n", qPrintable(db.lastStatement()), qPrintable(db.lastError()));
    return ok;
}

// The callers below ignore the result, so a failed insert shows only as a missing delay.
bool run(ScratchDb &db, const QString &text)
{
    return reported(db, db.exec(text));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ScratchDb db(QStringLiteral("speaker_bench"), QStringLiteral("bench"));
    if (!db.configured()) {
        std::fprintf(stderr, "SPEAKER_TEST_MYSQL_* not set\n");
        return 2;
    }
    // On a failed setUp, tearDown still runs, so a partly created database is dropped.
    if (!db.setUp()) {
        reported(db, false);
        db.tearDown();
        return 1;
    }

    // Stays 1 unless all kRuns delays arrive. The inner scope ends the TestServer and device
    // before the database is torn down.
    int status = 1;
    {
        TestServer srv;
        srv.announceMediaOnLoopback();
        srv.set("Meida_ip", "127.0.0.1");
        db.configure(srv);
        srv.set("taskstart", -1);
        srv.set("taskend", 86400);
        srv.set("preurl", "http://127.0.0.1/");
        srv.writeConfig();
        // Waits up to 15 s for speakerd's ready line, and prints its output on failure.
        if (!srv.start() || !srv.waitForOutput(QStringLiteral("speakerd: ready"), 15000)) {
            std::fprintf(stderr, "speakerd did not start\n%s\n", qPrintable(srv.output()));
        } else {
            SimDeviceOptions o;
            o.port = quint16(srv.value("DPort").toInt());
            o.serial = SimDevice::serialFor("be0c", 1);
            o.recordFrames = false;
            SimDevice dev(o);
            // Links device 1 to user 1 under the simulated device's serial. userid_seed is that
            // serial with "1" in front.
            run(db, QStringLiteral("INSERT INTO sbox_device_info (id, user_id, device_seed, userid_seed) "
                                   "VALUES (1, 1, '%1', '1%1')")
                        .arg(dev.sn()));
            dev.start();

            // Task i plays file i: the entry a device receives names the task, hence its second.
            const QDateTime first = QDateTime::currentDateTime().addSecs(3);
            // The first task is due three seconds from now. start_time takes seconds since
            // midnight (firstOfDay), while firstSecond is the same instant in epoch seconds and is
            // used for the delays.
            const qint64 firstSecond = first.toSecsSinceEpoch();
            const int firstOfDay = first.time().msecsSinceStartOfDay() / 1000;
            // Task times do not wrap past midnight. Example: firstOfDay 86370 plus 40 gives 86410,
            // so the run is refused.
            if (firstOfDay + kRuns * kSpacingS >= 86400) {
                std::fprintf(stderr, "too close to midnight; run again later\n");
            } else {
                for (int i = 0; i < kRuns; ++i) {
                    run(db, QStringLiteral("INSERT INTO userfile (id, userid, filename, url, len, crl) "
                                           "VALUES (%1, 1, 'f%1', "
                                           "'mp3/f%1.mp3', 1, '')")
                                .arg(i + 1));
                    run(db,
                        QStringLiteral(
                            "INSERT INTO task (id, userid, start_time, task_name, nodeid, len, enable, kind) "
                            "VALUES (%1, 1, %2, 'bench', 1, 1000, 1, 1)")
                            .arg(i + 1)
                            .arg(firstOfDay + i * kSpacingS));
                    run(db,
                        QStringLiteral("INSERT INTO taskseed (taskid, devseedid) VALUES (%1, 1)").arg(i + 1));
                    run(db,
                        QStringLiteral("INSERT INTO taskfile (taskid, fileid) VALUES (%1, %1)").arg(i + 1));
                }
                QList<qint64> delays;
                // Only A1 commands count. The base64 entry names the file, and the number between
                // "/f" and the next "." gives the task. Example: "mp3/f7.mp3" gives i = 6, due at
                // firstSecond + 12 s, and the delay is the arrival in ms minus that instant. Every
                // matching command adds a delay, and the loop quits once kRuns delays have
                // arrived.
                QObject::connect(&dev, &SimDevice::commandReceived, [&](const QByteArray &c) {
                    const qint64 arrived = QDateTime::currentMSecsSinceEpoch();
                    if (!c.startsWith("A1"))
                        return;
                    const QString entry = QString::fromLatin1(QByteArray::fromBase64(c.mid(2)));
                    const int i =
                        entry.section(QLatin1String("/f"), 1).section(QLatin1Char('.'), 0, 0).toInt() - 1;
                    if (i < 0 || i >= kRuns)
                        return;
                    delays << arrived - (firstSecond + i * kSpacingS) * 1000;
                    if (delays.size() == kRuns)
                        app.quit();
                });
                // Ends the loop 10 s after the last due time if not every delay has arrived.
                QTimer::singleShot((kRuns * kSpacingS + 10) * 1000, &app, &QCoreApplication::quit);
                app.exec();

                // Delays print in arrival order. The sorted copy gives the median, with the middle
                // pair averaged for an even count, and the worst delay.
                QList<qint64> sorted = delays;
                std::sort(sorted.begin(), sorted.end());
                for (qint64 d : qAsConst(delays))
                    std::printf("%lld ", static_cast<long long>(d));
                std::printf("\nruns %d of %d\n", int(delays.size()), kRuns);
                if (!sorted.isEmpty()) {
                    const qint64 median =
                        sorted.size() % 2
                            ? sorted.at(sorted.size() / 2)
                            : (sorted.at(sorted.size() / 2 - 1) + sorted.at(sorted.size() / 2)) / 2;
                    std::printf(
                        "first play command after the start of its second: median %lld ms, worst %lld ms\n",
                        static_cast<long long>(median), static_cast<long long>(sorted.last()));
                }
                status = delays.size() == kRuns ? 0 : 1;
            }
            dev.stop();
        }
    }
    reported(db, db.tearDown());
    return status;
}
