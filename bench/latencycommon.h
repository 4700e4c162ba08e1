#pragma once

// Helpers shared by the latency benchmarks: a media-only speakerd on free ports, framed command
// requests that keep the event loop (and any simulated devices in this process) running, the
// figures of a latency sample, and a stop flag that SIGINT, SIGTERM or the run's time limit set
// so that every wait returns and the run stops what it started.

#include "tests/common/testserver.h"

#include <QByteArray>
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QJsonObject>
#include <QString>

#include <functional>
#include <vector>

namespace benchlat {

// Options both benchmarks take: the server binary, the time limits, the server log, JSON output.
struct RunOptions {
    RunOptions(const QString &speakerdDefault, int registerTimeoutS, int runTimeoutS);
    void addTo(QCommandLineParser &parser) const;
    // Reads the values; false when a time limit is not positive.
    bool read(const QCommandLineParser &parser);

    QCommandLineOption speakerdOption, registerOption, timeoutOption, logOption, jsonOption;
    QString speakerd;
    QString serverLog;
    int registerS = 0; // for the devices to come online
    int timeoutS = 0;  // for the whole run
    bool json = false;
};

// Call before the application object exists. This process then runs on the epoll dispatcher (as
// devsim does; BENCH_DISPATCHER=qt keeps Qt's) rather than glib's, which costs far more per
// wake-up with thousands of sockets and would make the client side the limit. speakerd still gets
// the caller's environment (startServer), so its own dispatcher choice is not changed by this.
void useLeanDispatcher();

// Raises the soft limit of open files to the hard limit; children started later inherit it.
void raiseFileLimit();

// SIGINT and SIGTERM set the stop flag; so does the run's time limit once it expires.
void installStopHandlers(int runLimitSeconds);
bool stopRequested();

// Runs the event loop until pred holds; false when timeoutMs passes or a stop is requested.
bool waitUntil(const std::function<bool()> &pred, int timeoutMs);

// Media-only speakerd on free ports. Its output goes to logFile, or nowhere when logFile is
// empty (a large fleet logs a lot, and collecting it would load this process). Returns false,
// with a reason on stderr, unless PS2 answers within 15 s.
bool startServer(TestServer &server, const QString &logFile);

// Terminates (then kills) speakerd without reading its output, which startServer sent elsewhere.
void stopServer(TestServer &server);

// One framed request on a command port, from connect to the server's close. Returns the reply
// bytes (empty on failure or after timeoutMs) and the elapsed time in *elapsedNs.
QByteArray request(quint16 port, const QByteArray &json, int timeoutMs, qint64 *elapsedNs = nullptr);

// Registered devices that the listing reports online and idle; -1 when LIST fails.
int listedOnline(quint16 port);

struct Stats {
    int count = 0;
    double median = 0;
    double p99 = 0; // nearest rank
    double min = 0;
    double max = 0;
};
Stats stats(std::vector<double> values);
QJsonObject toJson(const Stats &s);
// "what: median .. ms, p99 .. ms (min .., max .., n samples)"
QString figureLine(const QString &what, const Stats &s);

// User plus system CPU seconds a process has used so far (pid 0: this process); -1 when unknown.
double cpuSeconds(qint64 pid);

// The three load averages from /proc/loadavg, as text.
QString loadAverage();

// Prints the human lines, then (json) the figures as one JSON line.
void printReport(const QStringList &lines, const QJsonObject &figures, bool json);

} // namespace benchlat
