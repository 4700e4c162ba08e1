// Delivery latency of live audio: from a packet entering the live-source socket to its arrival
// at a device.
//
//   bench_delivery [--devices 1000] [--seconds 30] [--warmup 5] [--rate 16000] [--packet 2048]
//                  [--register-timeout 120] [--timeout 300] [--speakerd PATH] [--server-log FILE]
//                  [--json]
//
// Starts a media-only speakerd on free ports (PackSize = --packet) and brings --devices
// simulated devices online in this process. This process is also the live source: it sends the
// framed PLAYLIST hello naming every device, waits for "WELL", then writes one --packet sized
// packet at a time, paced to --rate bytes/s, each starting with its sequence number and the time
// it was written (8 bytes each, big-endian; nanoseconds of this process's monotonic clock). The
// server's packetiser therefore cuts exactly on packet boundaries, and every device reads the
// stamp with the same clock. Each device registers through the simulator library and handles its
// media connection itself, asking for the next chunk once it holds a whole packet.
// Packets of the first --warmup seconds (media connections still opening) are not counted.
//
// Arrival is taken when the device's read handler sees the last byte of the packet, so the
// figure includes the time this process needs to serve all devices that became readable at
// once; it is an upper bound for the server's share.
//
// Output: one human line per figure; with --json, then one JSON line:
//   {"bench":"delivery","load_average":"..","devices":N,"packets_sent":..,"packets_counted":..,
//    "expected":..,"received":..,"devices_complete":..,"speakerd_cpu_pct":..,"bench_cpu_pct":..,
//    "latency":{count,median_ms,p99_ms,min_ms,max_ms}}
// Exit status 0 when every counted packet reached every device, 1 otherwise, 2 for a bad command
// line. The run is bounded by --timeout; SIGINT/SIGTERM also stop it, and speakerd with it.

#include "bench/latencycommon.h"
#include "command/commandcodec.h"
#include "tools/devsim/simfleet.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QTimer>
#include <QtEndian>

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr int kStampBytes = 16; // sequence number, send time
const QByteArray kKeepAlive("HELL");
const QByteArray kChunkRequest("MP__3");

// Media side of one device. The control side is a SimDevice; the media connection is handled
// here, without the simulator's per-chunk timers, so that arrival is stamped in the read handler
// itself and the receiving side stays cheap with a thousand devices in one thread.
class MediaReceiver : public QObject {
public:
    MediaReceiver(const QByteArray &serial, const QElapsedTimer &clock, int packet, qint64 firstCounted,
                  std::vector<double> *latencies)
        : m_serial(serial), m_clock(clock), m_packet(packet), m_firstCounted(firstCounted),
          m_latencies(latencies)
    {
    }

    // "K" + four address bytes + port, high byte first.
    void open(const QByteArray &frame)
    {
        if (m_sock || frame.size() != 7)
            return;
        const auto *b = reinterpret_cast<const uchar *>(frame.constData());
        m_sock = new QTcpSocket(this);
        connect(m_sock, &QTcpSocket::connected, this,
                [this] { m_sock->write(SimDevice::registrationFrame(m_serial, 10)); });
        connect(m_sock, &QTcpSocket::readyRead, this, &MediaReceiver::onReadyRead);
        m_sock->connectToHost(QStringLiteral("%1.%2.%3.%4").arg(b[1]).arg(b[2]).arg(b[3]).arg(b[4]),
                              static_cast<quint16>((b[5] << 8) | b[6]));
    }

    qint64 counted() const { return m_counted; }

private:
    void onReadyRead()
    {
        const qint64 now = m_clock.nsecsElapsed();
        m_pending += m_sock->readAll();
        while (m_pending.startsWith(kKeepAlive))
            m_pending.remove(0, kKeepAlive.size());
        while (m_pending.size() >= m_packet) {
            const auto *p = reinterpret_cast<const uchar *>(m_pending.constData());
            const auto seq = qFromBigEndian<qint64>(p);
            const auto sent = qFromBigEndian<qint64>(p + 8);
            if (seq >= m_firstCounted) {
                m_latencies->push_back(static_cast<double>(now - sent) / 1e6);
                ++m_counted;
            }
            m_pending.remove(0, m_packet);
        }
        // The server keeps one chunk in flight: ask for the next once this one is whole.
        if (m_pending.isEmpty())
            m_sock->write(kChunkRequest);
    }

    const QByteArray m_serial;
    const QElapsedTimer &m_clock;
    const int m_packet;
    const qint64 m_firstCounted;
    std::vector<double> *m_latencies;
    QTcpSocket *m_sock = nullptr; // child of this object
    QByteArray m_pending;         // bytes of a packet not yet complete
    qint64 m_counted = 0;
};

} // namespace

int main(int argc, char **argv)
{
    benchlat::useLeanDispatcher();
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Live audio delivery latency from source socket to device."));
    parser.addHelpOption();
    benchlat::RunOptions run(QStringLiteral(SPEAKERD_PATH), 120, 300);
    const QCommandLineOption optDevices(QStringLiteral("devices"), QStringLiteral("Devices."),
                                        QStringLiteral("n"), QStringLiteral("1000"));
    const QCommandLineOption optSeconds(QStringLiteral("seconds"), QStringLiteral("Seconds of streaming."),
                                        QStringLiteral("s"), QStringLiteral("30"));
    const QCommandLineOption optWarmup(QStringLiteral("warmup"),
                                       QStringLiteral("Seconds not counted at the start."),
                                       QStringLiteral("s"), QStringLiteral("5"));
    const QCommandLineOption optRate(QStringLiteral("rate"), QStringLiteral("Source bytes per second."),
                                     QStringLiteral("bytes"), QStringLiteral("16000"));
    const QCommandLineOption optPacket(QStringLiteral("packet"),
                                       QStringLiteral("Packet size (server PackSize)."),
                                       QStringLiteral("bytes"), QStringLiteral("2048"));
    parser.addOptions({optDevices, optSeconds, optWarmup, optRate, optPacket});
    run.addTo(parser);
    parser.process(app);

    const int devices = parser.value(optDevices).toInt();
    const int seconds = parser.value(optSeconds).toInt();
    const int warmup = parser.value(optWarmup).toInt();
    const int rate = parser.value(optRate).toInt();
    const int packet = parser.value(optPacket).toInt();
    if (!run.read(parser) || devices < 1 || seconds < 1 || warmup < 0 || warmup >= seconds || rate < 1 ||
        packet < kStampBytes + 1) {
        std::fprintf(stderr, "bad option value; see --help\n");
        return 2;
    }

    benchlat::raiseFileLimit();
    benchlat::installStopHandlers(run.timeoutS);
    const QString load = benchlat::loadAverage();

    TestServer server(run.speakerd);
    server.set(QStringLiteral("PackSize"), packet);
    // Runs before the server's own destructor, which would try to read the redirected output.
    struct StopServer {
        TestServer &server;
        ~StopServer() { benchlat::stopServer(server); }
    } stopServer{server};
    if (!benchlat::startServer(server, run.serverLog))
        return 1;
    const auto ps2 = static_cast<quint16>(server.port(QStringLiteral("PS2")));

    SimDeviceOptions options;
    options.port = static_cast<quint16>(server.port(QStringLiteral("DPort")));
    options.openMediaOnConnect = false; // the receivers below open it
    options.recordFrames = false;
    options.reconnectDelayMs = 1000; // a connect refused while a thousand arrive at once is retried
    SimFleet fleet(options, "de11", devices);
    fleet.setBatch(100, 20);

    QElapsedTimer clock; // the one clock of source stamps and arrivals
    clock.start();
    const qint64 warmupPackets = static_cast<qint64>(warmup) * rate / packet;
    std::vector<double> latencies;
    latencies.reserve(static_cast<size_t>(devices) * (static_cast<size_t>(seconds) * rate / packet + 1));
    std::vector<std::unique_ptr<MediaReceiver>> receivers;
    for (SimDevice *dev : fleet.devices()) {
        receivers.push_back(
            std::make_unique<MediaReceiver>(dev->options().serial, clock, packet, warmupPackets, &latencies));
        QObject::connect(dev, &SimDevice::mediaConnectReceived, receivers.back().get(), &MediaReceiver::open);
    }

    fleet.start();
    if (!benchlat::waitUntil([&] { return fleet.summary().online >= devices; }, run.registerS * 1000) ||
        !benchlat::waitUntil([&] { return benchlat::listedOnline(ps2) >= devices; }, 30000)) {
        std::fprintf(stderr, "only %d of %d devices online\n", fleet.summary().online, devices);
        fleet.stop();
        return 1;
    }

    QStringList serials;
    for (SimDevice *dev : fleet.devices())
        serials << dev->sn();
    const QJsonObject hello{{QStringLiteral("cmd"), QStringLiteral("PLAYLIST")},
                            {QStringLiteral("Umask"), QStringLiteral("delivery")},
                            {QStringLiteral("ulevel"), 5},
                            {QStringLiteral("plevel"), 5},
                            {QStringLiteral("Umagic"), 1},
                            {QStringLiteral("snlist"), QJsonArray::fromStringList(serials)}};
    QTcpSocket source;
    QByteArray answer;
    QObject::connect(&source, &QTcpSocket::readyRead, [&] { answer += source.readAll(); });
    source.connectToHost(QStringLiteral("127.0.0.1"),
                         static_cast<quint16>(server.port(QStringLiteral("DataPort"))));
    if (!benchlat::waitUntil([&] { return source.state() == QAbstractSocket::ConnectedState; }, 10000)) {
        std::fprintf(stderr, "live-source port not answering\n");
        fleet.stop();
        return 1;
    }
    source.write(cmd::frame(QJsonDocument(hello).toJson(QJsonDocument::Compact)));
    if (!benchlat::waitUntil([&] { return answer.size() >= 4; }, 10000) || !answer.startsWith("WELL")) {
        std::fprintf(stderr, "live source refused: \"%s\"\n", answer.constData());
        fleet.stop();
        return 1;
    }

    // Paced by the clock rather than by timer ticks, so late ticks do not slow the stream down.
    const qint64 streamStart = clock.nsecsElapsed();
    const qint64 serverPid = server.process().processId();
    const double serverCpuStart = benchlat::cpuSeconds(serverPid);
    const double selfCpuStart = benchlat::cpuSeconds(0);
    const qint64 total = static_cast<qint64>(seconds) * rate / packet;
    qint64 sent = 0;
    QByteArray buf(packet, '\0');
    QTimer pace;
    pace.setTimerType(Qt::PreciseTimer);
    QObject::connect(&pace, &QTimer::timeout, [&] {
        const qint64 due =
            std::min(total, (clock.nsecsElapsed() - streamStart) * rate / packet / 1000000000 + 1);
        for (; sent < due; ++sent) {
            auto *p = reinterpret_cast<uchar *>(buf.data());
            qToBigEndian<qint64>(sent, p);
            qToBigEndian<qint64>(clock.nsecsElapsed(), p + 8);
            source.write(buf);
            source.flush();
        }
        if (sent >= total)
            pace.stop();
    });
    pace.start(std::max(1, packet * 1000 / rate / 4));
    benchlat::waitUntil([&] { return sent >= total || source.state() != QAbstractSocket::ConnectedState; },
                        (seconds + 5) * 1000);
    // Shares of one core while the stream ran: the devices of this process compete with the server.
    const double streamSeconds = static_cast<double>(clock.nsecsElapsed() - streamStart) / 1e9;
    const auto share = [&](double start, double end) {
        return start < 0 || end < 0 ? -1.0 : std::round((end - start) / streamSeconds * 1000) / 10;
    };
    const double serverCpu = share(serverCpuStart, benchlat::cpuSeconds(serverPid));
    const double selfCpu = share(selfCpuStart, benchlat::cpuSeconds(0));
    // Let the last packets drain before the source leaves and the server clears the queues.
    benchlat::waitUntil([] { return false; }, 3000);
    source.disconnectFromHost();
    fleet.stop();

    const qint64 counted = std::max<qint64>(0, sent - warmupPackets);
    const qint64 expected = counted * devices;
    int devicesComplete = 0;
    for (const auto &rx : receivers)
        devicesComplete += rx->counted() == counted ? 1 : 0;
    const benchlat::Stats s = benchlat::stats(latencies);
    const bool complete =
        !benchlat::stopRequested() && sent == total && static_cast<qint64>(s.count) == expected;

    QStringList lines;
    lines << benchlat::figureLine(
        QStringLiteral("delivery, source socket to device, %1 devices, %2 B/s in %3-byte packets")
            .arg(devices)
            .arg(rate)
            .arg(packet),
        s);
    lines << QStringLiteral(
                 "packets sent %1, counted %2 (first %3 s left out); received %4 of %5; %6 of %7 devices got "
                 "every counted packet")
                 .arg(sent)
                 .arg(counted)
                 .arg(warmup)
                 .arg(s.count)
                 .arg(expected)
                 .arg(devicesComplete)
                 .arg(devices);
    lines << QStringLiteral(
                 "CPU while streaming: speakerd %1 %, this process (source and devices) %2 % of one core")
                 .arg(serverCpu)
                 .arg(selfCpu);
    lines << QStringLiteral("load average at start: %1").arg(load);
    const QJsonObject figures{{QStringLiteral("bench"), QStringLiteral("delivery")},
                              {QStringLiteral("load_average"), load},
                              {QStringLiteral("devices"), devices},
                              {QStringLiteral("rate"), rate},
                              {QStringLiteral("packet"), packet},
                              {QStringLiteral("packets_sent"), sent},
                              {QStringLiteral("packets_counted"), counted},
                              {QStringLiteral("expected"), expected},
                              {QStringLiteral("received"), s.count},
                              {QStringLiteral("devices_complete"), devicesComplete},
                              {QStringLiteral("speakerd_cpu_pct"), serverCpu},
                              {QStringLiteral("bench_cpu_pct"), selfCpu},
                              {QStringLiteral("latency"), benchlat::toJson(s)}};
    benchlat::printReport(lines, figures, run.json);
    return complete ? 0 : 1;
}
