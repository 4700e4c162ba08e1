// devsim: brings a crowd of simulated speakers online against a running server and reports what
// they receive. Example:
//   devsim --host 127.0.0.1 --port 3333 --count 500 --serial-prefix a1b2 --duration 60

#include "tools/devsim/simfleet.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>
#include <QTimer>

#include <csignal>
#include <cstdio>

namespace {

volatile std::sig_atomic_t g_stopRequested = 0;

void requestStop(int)
{
    g_stopRequested = 1;
}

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

}  // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("devsim"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Simulated speakers: register on the control port, answer information "
                       "requests, open the media connection on request and pull MP3 chunks."));
    parser.addHelpOption();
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
        {QStringLiteral("batch"), QStringLiteral("Devices connecting per batch."),
         QStringLiteral("n"), QStringLiteral("100")},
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
    };
    parser.addOptions(options);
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
    base.volume = static_cast<qint8>(intOption(parser, QStringLiteral("volume"), &ok));
    base.recordFrames = false;  // counters only: a long run must not grow without bound
    const int count = intOption(parser, QStringLiteral("count"), &ok);
    const int duration = intOption(parser, QStringLiteral("duration"), &ok);
    const int reportEvery = intOption(parser, QStringLiteral("report"), &ok);
    const int batch = intOption(parser, QStringLiteral("batch"), &ok);
    const int batchInterval = intOption(parser, QStringLiteral("batch-interval"), &ok);
    const QByteArray prefix = parser.value(QStringLiteral("serial-prefix")).toLatin1();
    if (!ok)
        return 2;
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
        QObject::connect(&reporter, &QTimer::timeout, [&] { out << fleet.report(false) << Qt::endl; });
        reporter.start(reportEvery * 1000);
    }

    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);
    QTimer stopPoll;  // signal handlers only set a flag; the loop notices it here
    QObject::connect(&stopPoll, &QTimer::timeout, &app, [] {
        if (g_stopRequested)
            QCoreApplication::quit();
    });
    stopPoll.start(200);
    if (duration > 0)
        QTimer::singleShot(duration * 1000, &app, &QCoreApplication::quit);

    fleet.start();
    const int rc = app.exec();
    out << fleet.report(parser.isSet(QStringLiteral("per-device"))) << Qt::endl;
    fleet.stop();
    return rc;
}
