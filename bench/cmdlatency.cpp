// Command latency on the length-framed command port PS2 with many devices online.
//
//   bench_cmdlatency [--devices 1000,10000] [--requests 200] [--vol-devices 1000]
//                    [--vol-requests 100] [--per-process 2500] [--register-timeout 180]
//                    [--timeout 900] [--speakerd PATH] [--devsim PATH] [--server-log FILE] [--json]
//
// Starts a media-only speakerd on free ports in a temporary directory, then for each device
// count (ascending) adds `devsim` processes (at most --per-process devices each) until the
// listing reports that many devices online, and times --requests sequential {"cmd":"LIST"}
// requests, each from connect to the server's close. At the first count that reaches
// --vol-devices it also times --vol-requests VOL_S requests to that many devices (0 skips):
// the reply, and the arrival of the volume command at the last device of the list, which is a
// simulated device in this process, so both ends read the same clock.
//
// Output: one human line per figure; with --json, then one JSON line:
//   {"bench":"cmdlatency","load_average":"..","list":[{"devices":N,"register_s":..,
//    "reply_bytes":..,"rtt":{count,median_ms,p99_ms,min_ms,max_ms}},..],
//    "vol_s":{"devices":N,"failed_entries":..,"rtt":{..},"last_device":{..}}}
// register_s: seconds from starting the count's added devsim processes until the listing, asked
// twice a second, shows them all online.
// Exit status 0 when every figure was measured, 1 otherwise, 2 for a bad command line.
// The run is bounded by --timeout; SIGINT/SIGTERM also stop it, and both stop speakerd and the
// devsim processes it started.

#include "bench/latencycommon.h"
#include "command/commandcodec.h"
#include "tools/devsim/simdevice.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QProcess>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#ifndef DEVSIM_PATH
#define DEVSIM_PATH "devsim"
#endif

namespace {

// Serial prefix of the k-th devsim process; the observer device uses its own.
QByteArray processPrefix(int k)
{
    return QByteArrayLiteral("c0de") + QByteArray::number(k, 16).rightJustified(4, '0');
}

// devsim processes. A device whose connect is refused (a full accept queue while thousands
// connect at once) retries after a second, as a real speaker does.
struct Fleet {
    QString program;
    quint16 port = 0;
    int perProcess = 2500;
    int runSeconds = 0;
    std::vector<std::unique_ptr<QProcess>> processes;
    QStringList serials; // in the order the processes were started

    bool add(int count)
    {
        while (count > 0) {
            const int n = std::min(count, perProcess);
            const QByteArray prefix = processPrefix(static_cast<int>(processes.size()));
            auto proc = std::make_unique<QProcess>();
            proc->setStandardOutputFile(QProcess::nullDevice());
            proc->setProcessChannelMode(QProcess::ForwardedErrorChannel);
            proc->start(program,
                        {QStringLiteral("--port"), QString::number(port), QStringLiteral("--count"),
                         QString::number(n), QStringLiteral("--serial-prefix"), QString::fromLatin1(prefix),
                         QStringLiteral("--duration"), QString::number(runSeconds),
                         QStringLiteral("--report"), QStringLiteral("0"), QStringLiteral("--reconnect"),
                         QStringLiteral("1000")});
            if (!proc->waitForStarted(10000)) {
                std::fprintf(stderr, "devsim did not start: %s\n", qPrintable(proc->errorString()));
                return false;
            }
            for (int i = 0; i < n; ++i)
                serials << QString::fromLatin1(SimDevice::serialFor(prefix, static_cast<quint32>(i)).toHex());
            processes.push_back(std::move(proc));
            count -= n;
        }
        return true;
    }

    ~Fleet()
    {
        for (auto &p : processes)
            p->terminate();
        for (auto &p : processes) {
            if (!p->waitForFinished(5000)) {
                p->kill();
                p->waitForFinished(2000);
            }
        }
    }
};

QByteArray volsRequest(const QStringList &serials, int vol)
{
    const QJsonObject req{{QStringLiteral("cmd"), QStringLiteral("VOL_S")},
                          {QStringLiteral("vols"), 1},
                          {QStringLiteral("vol"), vol},
                          {QStringLiteral("snlist"), QJsonArray::fromStringList(serials)}};
    return QJsonDocument(req).toJson(QJsonDocument::Compact);
}

// "status=count ..." over the listing, to tell why devices are missing.
QString statusCounts(quint16 ps2)
{
    const QJsonObject obj =
        QJsonDocument::fromJson(cmd::replyBody(benchlat::request(ps2, "{\"cmd\":\"LIST\"}", 30000))).object();
    QMap<int, int> counts;
    for (const QJsonValue &v : obj.value(QStringLiteral("list")).toArray())
        ++counts[v.toObject().value(QStringLiteral("status")).toInt()];
    QStringList parts;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        parts << QStringLiteral("%1=%2").arg(it.key()).arg(it.value());
    return parts.join(QLatin1Char(' '));
}

} // namespace

int main(int argc, char **argv)
{
    benchlat::useLeanDispatcher();
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("LIST and VOL_S latency on PS2 with many devices online."));
    parser.addHelpOption();
    benchlat::RunOptions run(QStringLiteral(SPEAKERD_PATH), 180, 900);
    const QCommandLineOption optDevsim(QStringLiteral("devsim"), QStringLiteral("Simulator binary."),
                                       QStringLiteral("path"), QStringLiteral(DEVSIM_PATH));
    const QCommandLineOption optDevices(QStringLiteral("devices"),
                                        QStringLiteral("Device counts, ascending, comma-separated."),
                                        QStringLiteral("list"), QStringLiteral("1000,10000"));
    const QCommandLineOption optRequests(QStringLiteral("requests"),
                                         QStringLiteral("LIST requests per count."), QStringLiteral("n"),
                                         QStringLiteral("200"));
    const QCommandLineOption optVolDevices(QStringLiteral("vol-devices"),
                                           QStringLiteral("Targets of VOL_S; 0 skips it."),
                                           QStringLiteral("n"), QStringLiteral("1000"));
    const QCommandLineOption optVolRequests(QStringLiteral("vol-requests"), QStringLiteral("VOL_S requests."),
                                            QStringLiteral("n"), QStringLiteral("100"));
    const QCommandLineOption optPerProcess(QStringLiteral("per-process"),
                                           QStringLiteral("Devices per devsim process."), QStringLiteral("n"),
                                           QStringLiteral("2500"));
    parser.addOptions({optDevsim, optDevices, optRequests, optVolDevices, optVolRequests, optPerProcess});
    run.addTo(parser);
    parser.process(app);

    std::vector<int> counts;
    for (const QString &part : parser.value(optDevices).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        bool ok = false;
        const int n = part.trimmed().toInt(&ok);
        if (!ok || n < 1 || (!counts.empty() && n <= counts.back())) {
            std::fprintf(stderr, "--devices needs ascending positive counts\n");
            return 2;
        }
        counts.push_back(n);
    }
    const int requests = parser.value(optRequests).toInt();
    const int volDevices = parser.value(optVolDevices).toInt();
    const int volRequests = parser.value(optVolRequests).toInt();
    const int perProcess = parser.value(optPerProcess).toInt();
    if (!run.read(parser) || counts.empty() || requests < 1 || volDevices < 0 || volRequests < 1 ||
        perProcess < 1) {
        std::fprintf(stderr, "bad option value; see --help\n");
        return 2;
    }

    benchlat::raiseFileLimit();
    benchlat::installStopHandlers(run.timeoutS);
    const QString load = benchlat::loadAverage();

    TestServer server(run.speakerd);
    // Runs before the server's own destructor, which would try to read the redirected output.
    struct StopServer {
        TestServer &server;
        ~StopServer() { benchlat::stopServer(server); }
    } stopServer{server};
    if (!benchlat::startServer(server, run.serverLog))
        return 1;
    const auto ps2 = static_cast<quint16>(server.port(QStringLiteral("PS2")));
    const auto dport = static_cast<quint16>(server.port(QStringLiteral("DPort")));

    // The last target of every VOL_S: tells when the fan-out reached the end of the list.
    SimDeviceOptions observerOptions;
    observerOptions.port = dport;
    observerOptions.serial = SimDevice::serialFor("0b5e", 0);
    observerOptions.openMediaOnConnect = false;
    observerOptions.recordFrames = false;
    observerOptions.reconnectDelayMs = 1000;
    SimDevice observer(observerOptions);
    observer.start();

    Fleet fleet;
    fleet.program = parser.value(optDevsim);
    fleet.port = dport;
    fleet.perProcess = perProcess;
    fleet.runSeconds = run.timeoutS + 60; // outlives this run; stopped explicitly at its end

    QStringList lines;
    QJsonArray listFigures;
    QJsonObject volFigures;
    bool complete = true;
    bool volDone = volDevices == 0;
    for (const int target : counts) {
        QElapsedTimer since;
        since.start();
        // The observer is one of the devices online.
        if (!fleet.add(target - 1 - fleet.serials.size())) {
            complete = false;
            break;
        }
        // A listing of thousands of devices costs the server real work: ask twice a second.
        int online = 0;
        QElapsedTimer sinceList;
        sinceList.start();
        const auto allOnline = [&] {
            if (sinceList.elapsed() < 500)
                return false;
            sinceList.restart();
            return (online = benchlat::listedOnline(ps2)) >= target;
        };
        if (!benchlat::waitUntil(allOnline, run.registerS * 1000)) {
            std::fprintf(stderr, "only %d of %d devices online; listing by status: %s\n", online, target,
                         qPrintable(statusCounts(ps2)));
            complete = false;
            break;
        }
        const double registerSeconds = static_cast<double>(since.elapsed()) / 1000;

        std::vector<double> ms;
        qint64 replyBytes = 0;
        for (int i = 0; i < requests && !benchlat::stopRequested(); ++i) {
            qint64 ns = 0;
            const QByteArray reply = benchlat::request(ps2, "{\"cmd\":\"LIST\"}", 30000, &ns);
            if (reply.isEmpty()) {
                std::fprintf(stderr, "LIST request %d failed\n", i);
                continue;
            }
            replyBytes = reply.size();
            ms.push_back(static_cast<double>(ns) / 1e6);
        }
        const benchlat::Stats list = benchlat::stats(ms);
        complete = complete && list.count == requests;
        lines << benchlat::figureLine(QStringLiteral("LIST on PS2, %1 devices online").arg(target), list) +
                     QStringLiteral(", reply %1 bytes; all online %2 s after start")
                         .arg(replyBytes)
                         .arg(registerSeconds, 0, 'f', 1);
        listFigures.append(QJsonObject{{QStringLiteral("devices"), target},
                                       {QStringLiteral("register_s"), registerSeconds},
                                       {QStringLiteral("reply_bytes"), replyBytes},
                                       {QStringLiteral("rtt"), benchlat::toJson(list)}});

        if (volDone || target < volDevices)
            continue;
        volDone = true;
        QStringList targets = fleet.serials.mid(0, volDevices - 1);
        targets << observer.sn();
        std::vector<double> rtt;
        std::vector<double> last;
        int failedEntries = 0;
        for (int i = 0; i < volRequests && !benchlat::stopRequested(); ++i) {
            QElapsedTimer t;
            qint64 arrivedNs = -1;
            const QMetaObject::Connection watch =
                QObject::connect(&observer, &SimDevice::commandReceived, [&](const QByteArray &) {
                    if (arrivedNs < 0)
                        arrivedNs = t.nsecsElapsed();
                });
            t.start();
            qint64 ns = 0;
            const QByteArray reply = benchlat::request(ps2, volsRequest(targets, 10 + i % 2), 30000, &ns);
            benchlat::waitUntil([&] { return arrivedNs >= 0; }, 5000);
            QObject::disconnect(watch);
            if (reply.isEmpty()) {
                std::fprintf(stderr, "VOL_S request %d failed\n", i);
                continue;
            }
            rtt.push_back(static_cast<double>(ns) / 1e6);
            if (arrivedNs >= 0)
                last.push_back(static_cast<double>(arrivedNs) / 1e6);
            const QJsonArray info = QJsonDocument::fromJson(cmd::replyBody(reply))
                                        .object()
                                        .value(QStringLiteral("info"))
                                        .toArray();
            failedEntries +=
                static_cast<int>(std::count_if(info.begin(), info.end(), [](const QJsonValue &v) {
                    return v.toObject().value(QStringLiteral("res")).toInt() != 1;
                }));
            failedEntries += std::max(0, static_cast<int>(targets.size()) - static_cast<int>(info.size()));
        }
        const benchlat::Stats volRtt = benchlat::stats(rtt);
        const benchlat::Stats volLast = benchlat::stats(last);
        complete =
            complete && volRtt.count == volRequests && volLast.count == volRequests && failedEntries == 0;
        lines << benchlat::figureLine(QStringLiteral("VOL_S to %1 devices, reply").arg(targets.size()),
                                      volRtt) +
                     QStringLiteral(", %1 failed entries").arg(failedEntries);
        lines << benchlat::figureLine(
            QStringLiteral("VOL_S to %1 devices, last device reached").arg(targets.size()), volLast);
        volFigures = {{QStringLiteral("devices"), targets.size()},
                      {QStringLiteral("failed_entries"), failedEntries},
                      {QStringLiteral("rtt"), benchlat::toJson(volRtt)},
                      {QStringLiteral("last_device"), benchlat::toJson(volLast)}};
    }
    if (!volDone) {
        std::fprintf(stderr, "no device count reached --vol-devices %d\n", volDevices);
        complete = false;
    }
    if (benchlat::stopRequested())
        complete = false;
    lines << QStringLiteral("load average at start: %1").arg(load);

    QJsonObject figures{{QStringLiteral("bench"), QStringLiteral("cmdlatency")},
                        {QStringLiteral("load_average"), load},
                        {QStringLiteral("list"), listFigures}};
    if (!volFigures.isEmpty())
        figures.insert(QStringLiteral("vol_s"), volFigures);
    benchlat::printReport(lines, figures, run.json);

    observer.stop();
    return complete ? 0 : 1;
}
