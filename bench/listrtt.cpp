// Round trip of {"cmd":"LIST"} on the length-framed command port with many devices online.
//
// Starts speakerd (media-only mode, free ports, a temporary working directory), brings the
// simulated devices online, then times `requests` sequential requests from connect to the
// server's close and prints the median.
//
//   bench_listrtt [--speakerd PATH] [--devices 1000] [--requests 100]

#include "command/commandcodec.h"
#include "tools/devsim/simfleet.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#ifndef SPEAKERD_PATH
#define SPEAKERD_PATH "speakerd"
#endif

namespace {

// Checks pred, handles events for up to 5 ms, then sleeps 200 µs before checking again, so sockets
// and simulated devices keep moving. pred is tested before the deadline, so a condition that
// already holds returns true.
template <typename Pred>
bool waitFor(Pred pred, int ms)
{
    QDeadlineTimer deadline(ms);
    while (!pred()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::usleep(200);
    }
    return true;
}

// One framed request; the reply bytes, empty on failure. Keeps the event loop running so the
// simulated devices in this process stay responsive.
QByteArray request(quint16 port, const QByteArray &json)
{
    QTcpSocket sock;
    QByteArray reply;
    QObject::connect(&sock, &QTcpSocket::readyRead, [&] { reply += sock.readAll(); });
    QObject::connect(&sock, &QTcpSocket::connected, [&] { sock.write(cmd::frame(json)); });
    sock.connectToHost(QStringLiteral("127.0.0.1"), port);
    // The wait ends when the socket is unconnected, which covers both the server closing after its
    // reply and a refused connect. The result of waitFor is not checked, so after 30 s whatever
    // has arrived is returned.
    waitFor([&] { return sock.state() == QAbstractSocket::UnconnectedState; }, 30000);
    reply += sock.readAll();
    return reply;
}

int listedDevices(quint16 port)
{
    // An empty or unparsable reply gives an empty list and so 0, which the caller treats as not
    // yet online. Only status 1 counts.
    const QByteArray body = cmd::replyBody(request(port, "{\"cmd\":\"LIST\"}"));
    int online = 0;
    for (const QJsonValue &v : QJsonDocument::fromJson(body).object().value("list").toArray())
        online += v.toObject().value("status").toInt() == 1 ? 1 : 0;
    return online;
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption speakerd(QStringLiteral("speakerd"), QStringLiteral("Server binary."),
                                      QStringLiteral("path"), QStringLiteral(SPEAKERD_PATH));
    const QCommandLineOption devices(QStringLiteral("devices"), QStringLiteral("Devices online."),
                                     QStringLiteral("n"), QStringLiteral("1000"));
    const QCommandLineOption requests(QStringLiteral("requests"), QStringLiteral("Requests timed."),
                                      QStringLiteral("n"), QStringLiteral("100"));
    parser.addOptions({speakerd, devices, requests});
    parser.process(app);
    // Negative values become 0 devices and at least one request, so the median below always has a
    // sample.
    const int deviceCount = qMax(0, parser.value(devices).toInt());
    const int requestCount = qMax(1, parser.value(requests).toInt());

    // Free ports, all held until every one is chosen so no two keys share a port.
    QTemporaryDir dir;
    QSettings ini(dir.filePath(QStringLiteral("config.ini")), QSettings::IniFormat);
    std::vector<std::unique_ptr<QTcpServer>> held;
    QMap<QString, quint16> ports;
    for (const char *key : {"DPort", "DataPortBack3", "Netcross_Port0", "DataPort", "DataPortBack2",
                            "BjPort", "PS1", "PS2"}) {
        auto srv = std::make_unique<QTcpServer>();
        // Port 0 lets the system choose a free port. The listener stays open in held until the
        // loop ends.
        srv->listen(QHostAddress::Any, 0);
        ports.insert(QString::fromLatin1(key), srv->serverPort());
        ini.setValue(QStringLiteral("Settings/") + key, srv->serverPort());
        held.push_back(std::move(srv));
    }
    // OPort0 reuses the Netcross_Port0 value rather than getting a port of its own.
    ini.setValue(QStringLiteral("Settings/OPort0"), ports.value(QStringLiteral("Netcross_Port0")));
    ini.setValue(QStringLiteral("Settings/isonly_media"), true);
    ini.setValue(QStringLiteral("Settings/LocalIP"), QStringLiteral("127.0.0.1"));
    ini.sync();
    // Closing the listeners after sync frees the ports for speakerd to bind.
    held.clear();

    QProcess server;
    // speakerd's working directory is the temporary directory that holds config.ini. Both of its
    // output streams are discarded.
    server.setWorkingDirectory(dir.path());
    server.setStandardOutputFile(QProcess::nullDevice());
    server.setStandardErrorFile(QProcess::nullDevice());
    server.start(parser.value(speakerd), QStringList());
    if (!server.waitForStarted(10000)) {
        std::fprintf(stderr, "bench_listrtt: speakerd did not start\n");
        return 1;
    }
    const quint16 ps2 = ports.value(QStringLiteral("PS2"));
    // A non-empty LIST reply shows that PS2 is up. Each failed attempt ends when its socket
    // becomes unconnected.
    if (!waitFor([&] { return !request(ps2, "{\"cmd\":\"LIST\"}").isEmpty(); }, 15000)) {
        std::fprintf(stderr, "bench_listrtt: command port not answering\n");
        return 1;
    }

    SimDeviceOptions options;
    options.port = ports.value(QStringLiteral("DPort"));
    options.openMediaOnConnect = false;
    options.recordFrames = false;
    SimFleet fleet(options, "be5c", deviceCount);
    fleet.setBatch(100, 20);
    fleet.start();
    QElapsedTimer since;
    since.start();
    // Polls LIST about every 200 ms until every device is listed with status 1, and gives up after
    // 120 s. The pause between polls still handles events, so the fleet can connect.
    while (listedDevices(ps2) < deviceCount) {
        if (since.elapsed() > 120000) {
            std::fprintf(stderr, "bench_listrtt: only %d of %d devices online\n", listedDevices(ps2), deviceCount);
            return 1;
        }
        waitFor([] { return false; }, 200);
    }

    std::vector<double> ms;
    qint64 bytes = 0;
    // Requests run one after another, each timed from connect to the server's close. bytes keeps
    // only the size of the last reply.
    for (int i = 0; i < requestCount; ++i) {
        QElapsedTimer t;
        t.start();
        const QByteArray reply = request(ps2, "{\"cmd\":\"LIST\"}");
        ms.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
        bytes = reply.size();
    }
    std::sort(ms.begin(), ms.end());
    const size_t n = ms.size();
    // With an even count, the two middle values are averaged: 100 samples average the 50th and
    // 51st.
    const double median = n % 2 ? ms[n / 2] : (ms[n / 2 - 1] + ms[n / 2]) / 2;
    std::printf("LIST round trip on PS2, %d devices online, %d requests: median %.2f ms "
                "(min %.2f, max %.2f), reply %lld bytes\n",
                deviceCount, requestCount, median, ms.front(), ms.back(), static_cast<long long>(bytes));

    // Stops the fleet before the server. terminate gives speakerd 5 s to exit before kill.
    fleet.stop();
    server.terminate();
    if (!server.waitForFinished(5000))
        server.kill();
    return 0;
}
