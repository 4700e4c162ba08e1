/*
 * Implements the shared benchmark helpers: option parsing, a stop flag, event-loop waits, a
 * media-only speakerd that is started and polled over PS2, timed framed requests, and sample
 * figures plus /proc readings for the report. SIGINT, SIGTERM and the run timer all set the same
 * flag. waitUntil and request check it on every timer tick, so a stop makes any pending wait
 * return false or an empty reply. useLeanDispatcher takes an environment snapshot before it
 * installs the dispatcher, and startServer passes that snapshot to speakerd. startServer uses
 * listedOnline, and so request, to tell when speakerd answers.
 */
#include "bench/latencycommon.h"

#include "eventloop/epolldispatcher.h"

#include "command/commandcodec.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTcpSocket>
#include <QTimer>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>

namespace benchlat {

namespace {

// Written by the signal handler and the run timer, and read through stopRequested. Because it is
// volatile sig_atomic_t, the write from a handler is well defined.
volatile std::sig_atomic_t g_stop = 0;

// The environment this process was started with, for speakerd.
QProcessEnvironment &callerEnvironment()
{
    // A function-local static, so the snapshot is taken on the first call. useLeanDispatcher makes
    // that call before the dispatcher is installed.
    static QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    return env;
}

// Does nothing but set the flag. Each wait notices it on its next timer tick.
void onSignal(int)
{
    g_stop = 1;
}

} // namespace

// Every option except --json carries its default as text, so read gets a value even when the user
// gives none. --json takes no value and is only tested with isSet.
RunOptions::RunOptions(const QString &speakerdDefault, int registerTimeoutS, int runTimeoutS)
    : speakerdOption(QStringLiteral("speakerd"), QStringLiteral("Server binary."), QStringLiteral("path"),
                     speakerdDefault),
      registerOption(QStringLiteral("register-timeout"),
                     QStringLiteral("Seconds for the devices to come online."), QStringLiteral("s"),
                     QString::number(registerTimeoutS)),
      timeoutOption(QStringLiteral("timeout"), QStringLiteral("Seconds for the whole run."),
                    QStringLiteral("s"), QString::number(runTimeoutS)),
      logOption(QStringLiteral("server-log"), QStringLiteral("File for speakerd's output."),
                QStringLiteral("file")),
      jsonOption(QStringLiteral("json"), QStringLiteral("Also print one JSON line."))
{
}

void RunOptions::addTo(QCommandLineParser &parser) const
{
    parser.addOptions({speakerdOption, registerOption, timeoutOption, logOption, jsonOption});
}

// toInt gives 0 for text that is not a number, so "abc" fails the check just as 0 or -5 do. All
// fields are filled in whatever the result is.
bool RunOptions::read(const QCommandLineParser &parser)
{
    speakerd = parser.value(speakerdOption);
    serverLog = parser.value(logOption);
    registerS = parser.value(registerOption).toInt();
    timeoutS = parser.value(timeoutOption).toInt();
    json = parser.isSet(jsonOption);
    return registerS > 0 && timeoutS > 0;
}

void useLeanDispatcher()
{
    // Fixes the environment snapshot before the dispatcher is installed, so that startServer later
    // hands speakerd the environment as it was before.
    callerEnvironment();
    installMainThreadDispatcher("BENCH_DISPATCHER");
}

void raiseFileLimit()
{
    rlimit lim{};
    // Raises the limit only when the soft limit is below the hard one. If either call fails, the
    // limit stays as it was.
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

void installStopHandlers(int runLimitSeconds)
{
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    // A limit of 0 or less installs no timer. The timer is parented to the application instance,
    // so it fires only while an event loop runs. It sets the flag instead of quitting, so each
    // wait returns and the caller stops what it started.
    if (runLimitSeconds > 0) {
        QTimer::singleShot(runLimitSeconds * 1000, QCoreApplication::instance(), [] {
            std::fprintf(stderr, "run time limit reached, stopping\n");
            g_stop = 1;
        });
    }
}

bool stopRequested()
{
    return g_stop != 0;
}

// A repeating 20 ms timer quits the nested loop, so pred and the stop flag are rechecked at least
// that often while other events are still handled. pred is tested before the deadline, so a
// condition that already holds returns true even with timeoutMs 0.
bool waitUntil(const std::function<bool()> &pred, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, &QEventLoop::quit);
    poll.start(20);
    while (!pred()) {
        if (stopRequested() || deadline.hasExpired())
            return false;
        loop.exec();
    }
    return true;
}

// Sets media-only mode on loopback, writes the config, starts the process, then waits up to 15 s
// for LIST to succeed on PS2.
bool startServer(TestServer &server, const QString &logFile)
{
    server.set(QStringLiteral("isonly_media"), true);
    server.announceMediaOnLoopback();
    server.set(QStringLiteral("Meida_ip"), QStringLiteral("127.0.0.1"));
    server.writeConfig();
    server.process().setProcessEnvironment(callerEnvironment());
    server.process().setStandardOutputFile(logFile.isEmpty() ? QProcess::nullDevice() : logFile);
    if (!server.start()) {
        std::fprintf(stderr, "speakerd did not start: %s\n", qPrintable(server.process().errorString()));
        return false;
    }
    const auto ps2 = static_cast<quint16>(server.port(QStringLiteral("PS2")));
    // listedOnline gives -1 until a LIST reply parses, so any count of 0 or more means the port
    // answers. The predicate also ends the wait when the process exits, and the isRunning test
    // after it turns that into failure.
    if (!waitUntil([&] { return !server.isRunning() || listedOnline(ps2) >= 0; }, 15000) ||
        !server.isRunning()) {
        std::fprintf(stderr, "speakerd is not answering on PS2\n");
        return false;
    }
    return true;
}

void stopServer(TestServer &server)
{
    QProcess &proc = server.process();
    // Returns at once if the process never started or has already exited. After terminate, up to 5
    // s pass before kill, then up to 5 s more for the exit.
    if (proc.state() == QProcess::NotRunning)
        return;
    proc.terminate();
    if (!proc.waitForFinished(5000)) {
        proc.kill();
        proc.waitForFinished(5000);
    }
}

QByteArray request(quint16 port, const QByteArray &json, int timeoutMs, qint64 *elapsedNs)
{
    QTcpSocket sock;
    QEventLoop loop;
    QByteArray reply;
    // The frame is written only after connected. The loop quits on disconnect, on an error that
    // leaves the socket unconnected, or on a guard tick after a stop or the deadline.
    QObject::connect(&sock, &QTcpSocket::readyRead, [&] { reply += sock.readAll(); });
    QObject::connect(&sock, &QTcpSocket::connected, [&] {
        sock.write(cmd::frame(json));
        sock.flush();
    });
    QObject::connect(&sock, &QTcpSocket::disconnected, &loop, &QEventLoop::quit);
    QObject::connect(&sock, &QAbstractSocket::errorOccurred, &loop, [&](QAbstractSocket::SocketError) {
        if (sock.state() == QAbstractSocket::UnconnectedState)
            loop.quit();
    });
    // Only a stop request or the time limit end the wait early; both are checked every 100 ms.
    QTimer guard;
    QDeadlineTimer deadline(timeoutMs);
    QObject::connect(&guard, &QTimer::timeout, &loop, [&] {
        if (stopRequested() || deadline.hasExpired())
            loop.quit();
    });
    guard.start(100);

    QElapsedTimer t;
    t.start();
    sock.connectToHost(QStringLiteral("127.0.0.1"), port);
    // If the socket is already unconnected right after connectToHost, exec is skipped, because no
    // disconnect would come to end the loop.
    if (sock.state() != QAbstractSocket::UnconnectedState)
        loop.exec();
    const qint64 ns = t.nsecsElapsed();
    const bool closed = sock.state() == QAbstractSocket::UnconnectedState;
    reply += sock.readAll();
    // Dropping every connection first keeps the lambdas, which capture locals by reference, from
    // running during abort.
    sock.disconnect();
    sock.abort();
    if (elapsedNs)
        *elapsedNs = ns;
    // Only a reply ended by the server's close is returned. A timeout or a stop gives an empty
    // result even if bytes arrived. *elapsedNs is still set in both cases.
    return closed ? reply : QByteArray();
}

int listedOnline(quint16 port)
{
    // Allows 30 s. An empty reply, JSON that does not parse, or a missing list array gives -1.
    const QByteArray reply = request(port, "{\"cmd\":\"LIST\"}", 30000);
    if (reply.isEmpty())
        return -1;
    const QJsonObject obj = QJsonDocument::fromJson(cmd::replyBody(reply)).object();
    if (!obj.value(QStringLiteral("list")).isArray())
        return -1;
    int online = 0;
    // Only a status of exactly 1 counts, and a missing status reads as 0. Example: statuses 1, 0,
    // 1 give 2.
    for (const QJsonValue &v : obj.value(QStringLiteral("list")).toArray())
        online += v.toObject().value(QStringLiteral("status")).toInt() == 1 ? 1 : 0;
    return online;
}

// Takes the vector by value, so sorting leaves the caller's samples alone. Empty input returns all
// zeros.
Stats stats(std::vector<double> values)
{
    Stats s;
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    s.count = static_cast<int>(n);
    // With an even count, the median averages the two middle values.
    s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    // Nearest rank is ceil(0.99 n). n = 10 gives rank ceil(9.9) = 10, the largest value. n = 1
    // gives rank 1.
    const auto rank = static_cast<size_t>(std::ceil(0.99 * static_cast<double>(n)));
    // The clamps keep the index within 0..n-1 whatever the rounding gives.
    s.p99 = values[std::min(n, std::max<size_t>(rank, 1)) - 1];
    s.min = values.front();
    s.max = values.back();
    return s;
}

QJsonObject toJson(const Stats &s)
{
    // Rounds to three decimals, so 1.23456 ms becomes 1.235.
    const auto r = [](double v) { return std::round(v * 1000) / 1000; };
    return {{QStringLiteral("count"), s.count},
            {QStringLiteral("median_ms"), r(s.median)},
            {QStringLiteral("p99_ms"), r(s.p99)},
            {QStringLiteral("min_ms"), r(s.min)},
            {QStringLiteral("max_ms"), r(s.max)}};
}

double cpuSeconds(qint64 pid)
{
    // pid 0 or below reads this process's own stat file. Returns -1 when the file cannot be opened
    // or has too few fields.
    QFile f(pid > 0 ? QStringLiteral("/proc/%1/stat").arg(pid) : QStringLiteral("/proc/self/stat"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    // The command name may hold spaces; the fields after it start behind its closing parenthesis.
    const QByteArray stat = f.readAll();
    // Skips the ") " after the command name, so index 0 is the state field and indexes 11 and 12
    // are user and system time in clock ticks.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    // Example: 250 + 50 ticks at 100 ticks per second give 3.0 seconds.
    const long ticks = sysconf(_SC_CLK_TCK);
    return static_cast<double>(fields.at(11).toLongLong() + fields.at(12).toLongLong()) /
           static_cast<double>(ticks);
}

QString figureLine(const QString &what, const Stats &s)
{
    return QStringLiteral("%1: median %2 ms, p99 %3 ms (min %4, max %5, %6 samples)")
        .arg(what)
        .arg(s.median, 0, 'f', 2)
        .arg(s.p99, 0, 'f', 2)
        .arg(s.min, 0, 'f', 2)
        .arg(s.max, 0, 'f', 2)
        .arg(s.count);
}

QString loadAverage()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    // Keeps the first three space-separated fields, the 1, 5 and 15 minute averages. Gives an
    // empty string when the file cannot be read.
    return QString::fromLatin1(f.readAll()).section(QLatin1Char(' '), 0, 2);
}

void printReport(const QStringList &lines, const QJsonObject &figures, bool json)
{
    for (const QString &line : lines)
        std::printf("%s\n", qPrintable(line));
    if (json)
        std::printf("%s\n", QJsonDocument(figures).toJson(QJsonDocument::Compact).constData());
    // Flushing makes the report appear at once even when stdout is a pipe.
    std::fflush(stdout);
}

} // namespace benchlat
