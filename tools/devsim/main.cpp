// devsim: brings a crowd of simulated speakers online against a running server and reports what
// they receive. Example:
//   devsim --host 127.0.0.1 --port 3333 --count 500 --serial-prefix a1b2 --duration 60

#include "eventloop/epolldispatcher.h"
#include "tools/devsim/simfleet.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTextStream>
#include <QTimer>
#include <QVector>

#include <algorithm>
#include <csignal>
#include <cstdio>

namespace {

// Written only by the signal handlers below and read by a poll timer, so the event loop is never
// touched inside a handler.
volatile std::sig_atomic_t g_stopRequested = 0;
volatile std::sig_atomic_t g_windowRequested = 0;

void requestStop(int)
{
    g_stopRequested = 1;
}

void requestWindow(int)
{
    g_windowRequested = 1;
}

// Returns toInt()'s result, 0 when parsing fails, and on failure prints a message and clears *ok.
// It never sets *ok back to true, so every bad option is reported before main gives up.
int intOption(const QCommandLineParser &parser, const QString &name, bool *ok)
{
    bool good = false;
    const int value = parser.value(name).toInt(&good);
    if (!good) {
        std::fprintf(stderr, "devsim: --%s needs a number\n", qPrintable(name));
        *ok = false;
    }
    return value;
}

} // namespace

int main(int argc, char *argv[])
{
    // Thousands of sockets in one process: Qt's own dispatchers scan them all on every wake-up.
    installMainThreadDispatcher("DEVSIM_DISPATCHER");
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("devsim"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Simulated speakers: register on the control port, answer information "
                       "requests, open the media connection on request and pull MP3 chunks."));
    parser.addHelpOption();
    // Entries without a value name, per-device and result, are flags and are read with isSet();
    // all the others carry a default and are read as numbers.
    const QList<QCommandLineOption> options = {
        {QStringLiteral("host"), QStringLiteral("Server address."), QStringLiteral("addr"),
         QStringLiteral("127.0.0.1")},
        {QStringLiteral("port"), QStringLiteral("Control port."), QStringLiteral("port"),
         QStringLiteral("3333")},
        {QStringLiteral("media-host"), QStringLiteral("Media address instead of the one in \"K\"."),
         QStringLiteral("addr")},
        {QStringLiteral("media-port"), QStringLiteral("Media port instead of the one in \"K\"."),
         QStringLiteral("port"), QStringLiteral("0")},
        {QStringLiteral("count"), QStringLiteral("Number of devices."), QStringLiteral("n"),
         QStringLiteral("1")},
        {QStringLiteral("serial-prefix"),
         QStringLiteral("Hex digits that start every serial (up to 24); the device index fills the rest."),
         QStringLiteral("hex"), QStringLiteral("de51")},
        {QStringLiteral("duration"), QStringLiteral("Seconds to run; 0 runs until interrupted."),
         QStringLiteral("s"), QStringLiteral("0")},
        {QStringLiteral("report"), QStringLiteral("Seconds between summary lines; 0 for none."),
         QStringLiteral("s"), QStringLiteral("5")},
        {QStringLiteral("batch"), QStringLiteral("Devices connecting per batch."), QStringLiteral("n"),
         QStringLiteral("100")},
        {QStringLiteral("batch-interval"), QStringLiteral("Milliseconds between batches."),
         QStringLiteral("ms"), QStringLiteral("20")},
        {QStringLiteral("chunk-delay"),
         QStringLiteral("Milliseconds a device plays a chunk before asking for the next."),
         QStringLiteral("ms"), QStringLiteral("0")},
        {QStringLiteral("stall-ms"),
         QStringLiteral("An unanswered chunk request after audio counts as a stall after this time."),
         QStringLiteral("ms"), QStringLiteral("3000")},
        {QStringLiteral("reconnect"),
         QStringLiteral("Reconnect a lost control connection after this many ms; -1 never."),
         QStringLiteral("ms"), QStringLiteral("3000")},
        {QStringLiteral("volume"), QStringLiteral("Volume byte of the registration frame."),
         QStringLiteral("byte"), QStringLiteral("10")},
        {QStringLiteral("per-device"), QStringLiteral("Print one line per device in the final summary.")},
        {QStringLiteral("chunk-bytes"),
         QStringLiteral("Load-test mode: a chunk ends after this many bytes (or a keep-alive) and the "
                        "next request goes out at once, without timers; 0 ends chunks by a quiet time."),
         QStringLiteral("b"), QStringLiteral("0")},
        {QStringLiteral("result"),
         QStringLiteral("End with a RESULT line: time until all devices were online and the media bytes "
                        "each device received in the measured window, which opens on SIGUSR1 (or at "
                        "the start) and closes at the end.")},
        {QStringLiteral("min-rate"),
         QStringLiteral("Media bytes per second a device needs in the window; RESULT counts those below."),
         QStringLiteral("bytes/s"), QStringLiteral("0")},
        {QStringLiteral("slack-bytes"),
         QStringLiteral("Bytes a device may miss at the window's edges (chunks in flight)."),
         QStringLiteral("b"), QStringLiteral("4096")},
    };
    parser.addOptions(options);
    // process() handles --help and unknown options itself, ending the program before any device
    // exists.
    parser.process(app);

    bool ok = true;
    SimDeviceOptions base;
    base.host = parser.value(QStringLiteral("host"));
    base.port = static_cast<quint16>(intOption(parser, QStringLiteral("port"), &ok));
    base.mediaHost = parser.value(QStringLiteral("media-host"));
    base.mediaPort = static_cast<quint16>(intOption(parser, QStringLiteral("media-port"), &ok));
    base.chunkRequestDelayMs = intOption(parser, QStringLiteral("chunk-delay"), &ok);
    base.stallThresholdMs = intOption(parser, QStringLiteral("stall-ms"), &ok);
    base.reconnectDelayMs = intOption(parser, QStringLiteral("reconnect"), &ok);
    base.chunkBytes = intOption(parser, QStringLiteral("chunk-bytes"), &ok);
    base.volume = static_cast<qint8>(intOption(parser, QStringLiteral("volume"), &ok));
    base.recordFrames = false; // counters only: a long run must not grow without bound
    const int count = intOption(parser, QStringLiteral("count"), &ok);
    const int duration = intOption(parser, QStringLiteral("duration"), &ok);
    const int reportEvery = intOption(parser, QStringLiteral("report"), &ok);
    const int batch = intOption(parser, QStringLiteral("batch"), &ok);
    const int batchInterval = intOption(parser, QStringLiteral("batch-interval"), &ok);
    const bool result = parser.isSet(QStringLiteral("result"));
    const int minRate = intOption(parser, QStringLiteral("min-rate"), &ok);
    const int slackBytes = intOption(parser, QStringLiteral("slack-bytes"), &ok);
    const QByteArray prefix = parser.value(QStringLiteral("serial-prefix")).toLatin1();
    // Every numeric option has been read at this point, so one run reports all malformed numbers
    // before exiting with 2.
    if (!ok)
        return 2;
    // The prefix passes only if the hex round trip gives it back in lower case. toHex() always
    // writes two digits per byte, so "a1b" cannot come back as three digits, and a digit that is
    // not hex changes the result too; upper-case digits are accepted.
    if (count < 1 || prefix.size() > 24 || QByteArray::fromHex(prefix).toHex() != prefix.toLower()) {
        std::fprintf(stderr, "devsim: --count must be at least 1 and --serial-prefix an even "
                             "number of hex digits, at most 24\n");
        return 2;
    }

    SimFleet fleet(base, prefix, count);
    fleet.setBatch(batch, batchInterval);

    QTextStream out(stdout);
    QTimer reporter;
    if (reportEvery > 0) {
        // Prints a summary without per-device lines every reportEvery seconds; out and fleet are
        // captured by reference and live until main returns.
        QObject::connect(&reporter, &QTimer::timeout, [&] { out << fleet.report(false) << Qt::endl; });
        reporter.start(reportEvery * 1000);
    }

    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);
    QTimer stopPoll; // signal handlers only set a flag; the loop notices it here
    QObject::connect(&stopPoll, &QTimer::timeout, &app, [] {
        if (g_stopRequested)
            QCoreApplication::quit();
    });
    // A stop signal is noticed within about 200 ms.
    stopPoll.start(200);
    // A duration ends the loop the same way a signal does, so the final report below runs in both
    // cases.
    if (duration > 0)
        QTimer::singleShot(duration * 1000, &app, &QCoreApplication::quit);

    // Machine-readable figures for the benchmarks: time until every device was online, and the
    // media bytes each device received between the window's start and the end.
    QElapsedTimer sinceStart;
    QElapsedTimer window;
    // Stays -1 if the fleet never has every device online at once; it is printed that way in
    // RESULT.
    qint64 allOnlineMs = -1;
    QTimer onlinePoll;
    // Baselines are indexed like fleet.devices(), so the differences at the end give what each
    // device received inside the window.
    QVector<qint64> bytesAtWindow;
    QVector<int> stallsAtWindow;
    // Takes new baselines for every device and restarts the window clock, discarding any earlier
    // window.
    const auto openWindow = [&] {
        bytesAtWindow.clear();
        stallsAtWindow.clear();
        for (const SimDevice *d : fleet.devices()) {
            bytesAtWindow.append(d->mediaBytes());
            stallsAtWindow.append(d->stalls());
        }
        window.start();
    };
    if (result) {
        // Checked every 20 ms, so all_online_ms is accurate to about that much; the poll stops at
        // the first moment every device is online.
        QObject::connect(&onlinePoll, &QTimer::timeout, &app, [&] {
            if (fleet.summary().online == count) {
                allOnlineMs = sinceStart.elapsed();
                onlinePoll.stop();
            }
        });
        onlinePoll.start(20);
        std::signal(SIGUSR1, requestWindow);
        // A second slot on the same poll timer: SIGUSR1 opens the window within about 200 ms. The
        // flag is cleared so that a later SIGUSR1 opens a new window.
        QObject::connect(&stopPoll, &QTimer::timeout, &app, [&] {
            if (g_windowRequested) {
                g_windowRequested = 0;
                openWindow();
            }
        });
    }

    // Started before the fleet so that all_online_ms includes the time the batches take to
    // connect.
    sinceStart.start();
    // The window opens before any device starts, so without SIGUSR1 it covers the whole run.
    if (result)
        openWindow();
    fleet.start();
    const int rc = app.exec();
    // Printed after the loop returns, with one line per device only when --per-device was given.
    out << fleet.report(parser.isSet(QStringLiteral("per-device"))) << Qt::endl;
    if (result) {
        const qint64 windowMs = window.elapsed();
        // Multiplying before dividing, in 64 bits, keeps the figure exact: min-rate 16000 over
        // 10000 ms with slack 4096 needs 160000 - 4096 = 155904 bytes. A slack larger than the
        // product clamps to 0.
        const qint64 needed = qMax<qint64>(0, qint64(minRate) * windowMs / 1000 - slackBytes);
        QVector<qint64> got;
        int below = 0, stalled = 0, online = 0;
        const QList<SimDevice *> &devices = fleet.devices();
        for (int i = 0; i < devices.size(); ++i) {
            // value(i) gives 0 for an index past the baseline, so such a device counts everything
            // it has received.
            const qint64 b = devices[i]->mediaBytes() - bytesAtWindow.value(i);
            got.append(b);
            below += b < needed ? 1 : 0;
            // Counts devices whose stall count rose during the window, not the number of stalls.
            stalled += devices[i]->stalls() > stallsAtWindow.value(i) ? 1 : 0;
            online += devices[i]->online() ? 1 : 0;
        }
        // After sorting, the first entry is the minimum and index size/2 the median (the upper
        // middle one when the count is even); count is at least 1, so the list is never empty.
        std::sort(got.begin(), got.end());
        out << "RESULT count=" << count << " online=" << online << " all_online_ms=" << allOnlineMs
            << " window_ms=" << windowMs << " min_bytes=" << got.first()
            << " median_bytes=" << got.at(got.size() / 2) << " needed_bytes=" << needed << " below=" << below
            << " stalled=" << stalled << Qt::endl;
    }
    // The fleet is stopped only after RESULT, so the counters were read from devices that were
    // still in place.
    fleet.stop();
    return rc;
}
