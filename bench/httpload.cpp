// HTTP load for bench/http.sh, against speakerd or any other server on loopback.
//
//   bench_httpload rps  --port P --path /f --connections 50 --seconds 5
//       keep-alive connections, each sending its next GET as soon as the last answer is complete
//   bench_httpload bell --port P --path /bell.mp3 --connections 1000 [--timeout 120]
//       every client connects at once and fetches the file once (what devices do when a task
//       starts): how many are served, how many refused (503), when the last byte arrived
//   bench_httpload idle --port P --path /f --connections 1000 --pid PID [--hold 3]
//       keep-alive connections that each fetch once and then stay open: the server's resident
//       memory per held connection
//
// Prints one line "RESULT key=value ...". Bodies are counted, never kept.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "eventloop/epolldispatcher.h"

namespace {

// Drives HTTP load against a server on loopback in one of three modes chosen by the first
// argument. Each run function builds a vector of Client objects that share one Options, wires
// their onAnswer and onDone callbacks to counters local to that function, and starts them. It then
// runs the event loop until a timer or the last callback quits it, and prints one RESULT line.
// Client parses each answer incrementally: the header up to its blank line, then either
// Content-Length body bytes or everything until the close. Options must outlive every Client,
// which keeps only a reference to it.
struct Options {
    QString mode;
    quint16 port = 0;
    QByteArray path = "/";
    int connections = 50;
    int seconds = 5;
    int timeout = 120;
    qint64 pid = 0;
    int hold = 3;
};

// Returns the VmRSS figure as the kernel writes it, or -1 when the status file cannot be opened or
// has no such line. For "VmRSS:    12345 kB", mid(6) trimmed gives "12345 kB", and the first
// space-separated field gives 12345.
qint64 rssKb(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
}

// One client connection: sends GET requests and follows each answer to its end.
class Client : public QObject {
public:
    // Stays Pending until an answer finishes or the connection ends. Each finished answer
    // overwrites it, so a keep-alive client reports its latest answer.
    enum class Outcome { Pending, Served, Refused, Failed };

    Client(const Options &o, bool keepAlive) : m_opt(o), m_keepAlive(keepAlive)
    {
        connect(&m_socket, &QTcpSocket::connected, this, [this] { sendRequest(); });
        connect(&m_socket, &QIODevice::readyRead, this, [this] { onRead(); });
        connect(&m_socket, &QAbstractSocket::disconnected, this, [this] { onClosed(); });
        // A remote close is left to the disconnected signal; other errors end the connection here.
        // The m_done guard in onClosed keeps a client from being finished twice when both signals
        // fire.
        connect(&m_socket, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) {
            if (e != QAbstractSocket::RemoteHostClosedError)
                onClosed();
        });
    }
    void start() { m_socket.connectToHost(QHostAddress::LocalHost, m_opt.port); }
    void stop() { m_stopped = true; }

    std::function<void(Client *)> onAnswer; // one complete answer (keep-alive modes)
    std::function<void(Client *)> onDone;   // the connection is over
    Outcome outcome = Outcome::Pending;
    int answers = 0;
    qint64 bodyBytes = 0;

private:
    // Resets the parse state for the next answer. Without "Connection: close", an HTTP/1.1 server
    // keeps the connection open by default.
    void sendRequest()
    {
        m_head.clear();
        m_inBody = false;
        m_received = 0;
        m_length = -1;
        m_socket.write("GET " + m_opt.path + " HTTP/1.1\r\nHost: bench\r\n" +
                       (m_keepAlive ? QByteArray() : QByteArray("Connection: close\r\n")) + "\r\n");
    }
    void onRead()
    {
        QByteArray data = m_socket.readAll();
        while (!data.isEmpty()) {
            if (!m_inBody) {
                m_head += data;
                const int end = m_head.indexOf("\r\n\r\n");
                if (end < 0)
                    return;
                // Takes the three digits after "HTTP/1.1 ", so "HTTP/1.1 503 ..." gives 503.
                m_status = m_head.mid(9, 3).toInt();
                const QByteArray lower = m_head.left(end).toLower();
                // The header is lowercased so the field name matches in any case. 15 is the length
                // of "content-length:", and the value runs up to the next '\r'. Without the field,
                // m_length stays -1 and the body runs until the close.
                const int cl = lower.indexOf("content-length:");
                m_length = cl < 0
                               ? -1
                               : lower.mid(cl + 15, lower.indexOf('\r', cl) - cl - 15).trimmed().toLongLong();
                // m_head has collected every byte read so far, so whatever follows the blank line
                // is the start of the body.
                data = m_head.mid(end + 4);
                m_inBody = true;
            }
            // The take is capped at the bytes still owed, so bytes of a following answer are not
            // counted here; they stay in data and loop back into header parsing.
            const qint64 take = m_length < 0 ? data.size() : qMin<qint64>(data.size(), m_length - m_received);
            m_received += take;
            data.remove(0, static_cast<int>(take));
            if (m_length >= 0 && m_received == m_length) {
                finishAnswer();
                // A non-keep-alive or stopped client sends nothing more, and any bytes left in
                // data are discarded.
                if (!m_keepAlive || m_stopped)
                    return;
                sendRequest();
            }
        }
    }
    void finishAnswer()
    {
        ++answers;
        bodyBytes += m_received;
        outcome = m_status == 200 ? Outcome::Served : m_status == 503 ? Outcome::Refused : Outcome::Failed;
        m_inBody = false;
        if (onAnswer)
            onAnswer(this);
    }
    void onClosed()
    {
        if (m_done)
            return;
        m_done = true;
        // An answer with no Content-Length is only complete once the peer closes, so it is counted
        // here. Any other close before an answer marks the client Failed.
        if (m_inBody && m_length < 0) // an answer delimited by the close (the 503 text)
            finishAnswer();
        else if (outcome == Outcome::Pending)
            outcome = Outcome::Failed;
        if (onDone)
            onDone(this);
    }

    const Options &m_opt;
    bool m_keepAlive;
    QTcpSocket m_socket;
    QByteArray m_head;
    bool m_inBody = false;
    int m_status = 0;
    qint64 m_length = -1;
    qint64 m_received = 0;
    bool m_stopped = false;
    bool m_done = false;
};

// Counts only 200 answers that complete inside the measured window. A non-200 answer or a closed
// connection adds a failure at any time. For example, 50000 answers in 5.000 s prints rps=10000.
int runRps(const Options &o)
{
    std::vector<std::unique_ptr<Client>> clients;
    qint64 answers = 0;
    qint64 failures = 0;
    QElapsedTimer clock;
    bool measuring = false;
    for (int i = 0; i < o.connections; ++i) {
        clients.push_back(std::make_unique<Client>(o, true));
        clients.back()->onAnswer = [&](Client *c) {
            if (c->outcome != Client::Outcome::Served)
                ++failures;
            else if (measuring)
                ++answers;
        };
        clients.back()->onDone = [&](Client *) { ++failures; };
        clients.back()->start();
    }
    // One second of warm-up, then the measured window.
    QTimer::singleShot(1000, [&] {
        measuring = true;
        clock.start();
    });
    double seconds = 0;
    QTimer::singleShot(1000 + o.seconds * 1000, [&] {
        seconds = clock.nsecsElapsed() / 1e9;
        measuring = false;
        QCoreApplication::quit();
    });
    QCoreApplication::exec();
    for (auto &c : clients)
        c->stop();
    std::printf("RESULT mode=rps connections=%d requests=%lld seconds=%.3f rps=%.0f failures=%lld\n",
                o.connections, static_cast<long long>(answers), seconds, answers / seconds,
                static_cast<long long>(failures));
    return 0;
}

// Every client asks for "Connection: close". The loop ends when each onDone has fired or the
// timeout passes. last_byte_ms is the time of the last served answer, measured from before the
// first connect.
int runBell(const Options &o)
{
    std::vector<std::unique_ptr<Client>> clients;
    int done = 0;
    qint64 lastByteNs = 0;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < o.connections; ++i) {
        clients.push_back(std::make_unique<Client>(o, false));
        clients.back()->onAnswer = [&](Client *c) {
            if (c->outcome == Client::Outcome::Served)
                lastByteNs = clock.nsecsElapsed();
        };
        clients.back()->onDone = [&](Client *) {
            if (++done == o.connections)
                QCoreApplication::quit();
        };
    }
    for (auto &c : clients)
        c->start();
    QTimer::singleShot(o.timeout * 1000, [] { QCoreApplication::quit(); });
    QCoreApplication::exec();
    int served = 0, refused = 0, failed = 0;
    for (const auto &c : clients) {
        served += c->outcome == Client::Outcome::Served;
        refused += c->outcome == Client::Outcome::Refused;
        // A client still Pending when the timeout quits the loop is reported as failed.
        failed += c->outcome == Client::Outcome::Failed || c->outcome == Client::Outcome::Pending;
    }
    std::printf("RESULT mode=bell clients=%d served=%d refused=%d failed=%d last_byte_ms=%.0f\n",
                o.connections, served, refused, failed, lastByteNs / 1e6);
    return 0;
}

int runIdle(const Options &o)
{
    const qint64 before = rssKb(o.pid);
    std::vector<std::unique_ptr<Client>> clients;
    int answered = 0, lost = 0;
    for (int i = 0; i < o.connections; ++i) {
        clients.push_back(std::make_unique<Client>(o, true));
        clients.back()->onAnswer = [&](Client *c) {
            // Stopping the client keeps it from sending another request, so the connection stays
            // open and idle.
            c->stop();
            if (++answered + lost == o.connections)
                QTimer::singleShot(o.hold * 1000, [] { QCoreApplication::quit(); });
        };
        clients.back()->onDone = [&](Client *c) {
            // Only a close before any answer counts as lost. A held connection that closes later
            // is not counted a second time.
            if (c->answers == 0 && ++lost + answered == o.connections)
                QTimer::singleShot(o.hold * 1000, [] { QCoreApplication::quit(); });
        };
    }
    for (auto &c : clients)
        c->start();
    QTimer::singleShot(o.timeout * 1000, [] { QCoreApplication::quit(); });
    QCoreApplication::exec();
    const qint64 after = rssKb(o.pid);
    int served = 0;
    for (const auto &c : clients)
        served += c->outcome == Client::Outcome::Served;
    std::printf("RESULT mode=idle connections=%d held=%d rss_before_kb=%lld rss_after_kb=%lld "
                "per_connection_kb=%.1f\n",
                o.connections, served, static_cast<long long>(before), static_cast<long long>(after),
                served ? double(after - before) / served : -1.0);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    installMainThreadDispatcher("SPEAKERD_DISPATCHER");
    QCoreApplication app(argc, argv);
    Options o;
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: bench_httpload rps|bell|idle --port P --path /f [--connections N] "
                             "[--seconds S] [--timeout S] [--pid PID] [--hold S]\n");
        return 2;
    }
    o.mode = args.at(1);
    // Arguments are read as key/value pairs. Unknown keys are skipped, and a trailing key without
    // a value is ignored.
    for (int i = 2; i + 1 < args.size(); i += 2) {
        const QString &k = args.at(i);
        const QString &v = args.at(i + 1);
        if (k == QLatin1String("--port"))
            o.port = static_cast<quint16>(v.toUInt());
        else if (k == QLatin1String("--path"))
            o.path = v.toUtf8();
        else if (k == QLatin1String("--connections"))
            o.connections = v.toInt();
        else if (k == QLatin1String("--seconds"))
            o.seconds = v.toInt();
        else if (k == QLatin1String("--timeout"))
            o.timeout = v.toInt();
        else if (k == QLatin1String("--pid"))
            o.pid = v.toLongLong();
        else if (k == QLatin1String("--hold"))
            o.hold = v.toInt();
    }
    if (o.mode == QLatin1String("rps"))
        return runRps(o);
    if (o.mode == QLatin1String("bell"))
        return runBell(o);
    if (o.mode == QLatin1String("idle"))
        return runIdle(o);
    // An unknown mode exits with 2, the same status as a missing mode.
    std::fprintf(stderr, "bench_httpload: unknown mode\n");
    return 2;
}
