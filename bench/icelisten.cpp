// bench_icelisten: N HTTP listeners on one Icecast 2 mount, counting the audio bytes each one
// receives, for the comparison run in bench/run.sh.
//
//   bench_icelisten [--host H] --port P [--mount /live.mp3] --count N --duration S
//                   [--min-rate BYTES/S] [--slack-bytes B] [--batch N] [--batch-interval MS]
//
// Listeners connect in batches; a line "connected=C receiving=R" reports progress every second
// (R: listeners whose response header ended, so audio flows). The measured
// window opens on SIGUSR1 (or at the start) and closes at the end (--duration, SIGTERM or SIGINT);
// then one machine-readable line is printed:
//   RESULT count=N connected=C all_connected_ms=T window_ms=W min_bytes=B median_bytes=M
//          needed_bytes=X below=K dropped=D
// where below counts listeners that received fewer than X = min-rate x window - slack audio bytes
// and dropped counts listeners whose connection ended early (Icecast drops a listener that falls
// too far behind its queue).

#include "eventloop/epolldispatcher.h"
#include <QByteArray>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMap>
#include <QTcpSocket>
#include <QTextStream>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <vector>

namespace {

volatile std::sig_atomic_t g_stop = 0;
volatile std::sig_atomic_t g_window = 0;

void requestStop(int)
{
    g_stop = 1;
}

void requestWindow(int)
{
    g_window = 1;
}

struct Listener {
    QTcpSocket *socket = nullptr;
    QByteArray header; // response header until its blank line has been seen
    bool inBody = false;
    bool connected = false;
    bool dropped = false;
    qint64 bytes = 0;       // audio bytes since connecting
    qint64 windowStart = 0; // bytes at the start of the window
};

} // namespace

int main(int argc, char **argv)
{
    // Thousands of sockets in one process: Qt's own dispatchers scan them all on every wake-up.
    installMainThreadDispatcher("ICELISTEN_DISPATCHER");
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("bench_icelisten"));

    QCommandLineParser p;
    p.setApplicationDescription(
        QStringLiteral("HTTP listeners on an Icecast 2 mount that count what they receive."));
    p.addHelpOption();
    p.addOptions({
        {QStringLiteral("host"), QStringLiteral("Icecast address."), QStringLiteral("host"),
         QStringLiteral("127.0.0.1")},
        {QStringLiteral("port"), QStringLiteral("Icecast port."), QStringLiteral("port")},
        {QStringLiteral("mount"), QStringLiteral("Mount point."), QStringLiteral("mount"),
         QStringLiteral("/live.mp3")},
        {QStringLiteral("count"), QStringLiteral("Number of listeners."), QStringLiteral("n"),
         QStringLiteral("1")},
        {QStringLiteral("duration"), QStringLiteral("Seconds to run."), QStringLiteral("s"),
         QStringLiteral("30")},
        {QStringLiteral("min-rate"), QStringLiteral("Audio bytes per second a listener needs in the window."),
         QStringLiteral("bytes/s"), QStringLiteral("0")},
        {QStringLiteral("slack-bytes"), QStringLiteral("Bytes a listener may miss at the window's edges."),
         QStringLiteral("b"), QStringLiteral("4096")},
        {QStringLiteral("batch"), QStringLiteral("Listeners connecting per batch."), QStringLiteral("n"),
         QStringLiteral("200")},
        {QStringLiteral("batch-interval"), QStringLiteral("Milliseconds between batches."),
         QStringLiteral("ms"), QStringLiteral("20")},
    });
    p.process(app);

    bool ok = true;
    const auto num = [&](const char *name) {
        bool good = false;
        const qint64 v = p.value(QLatin1String(name)).toLongLong(&good);
        ok = ok && good;
        return v;
    };
    const int port = int(num("port"));
    const int count = int(num("count"));
    const int duration = int(num("duration"));
    const qint64 minRate = num("min-rate");
    const qint64 slackBytes = num("slack-bytes");
    const int batch = int(qMax<qint64>(1, num("batch")));
    const int batchInterval = int(qMax<qint64>(0, num("batch-interval")));
    if (!ok || port < 1 || port > 65535 || count < 1 || duration < 1) {
        QTextStream(stderr) << "usage: bench_icelisten --port P --count N --duration S (see --help)\n";
        return 1;
    }
    const QString host = p.value(QStringLiteral("host"));
    const QByteArray request = "GET " + p.value(QStringLiteral("mount")).toUtf8() +
                               " HTTP/1.0\r\n"
                               "Host: " +
                               host.toUtf8() + "\r\nUser-Agent: bench_icelisten\r\n\r\n";

    std::vector<Listener> listeners(static_cast<size_t>(count));
    static char sink[65536]; // audio is counted, never kept
    QElapsedTimer clock;
    clock.start();
    QElapsedTimer window;
    window.start();
    qint64 allConnectedMs = -1;
    int connectedCount = 0;
    QMap<int, int> errors;  // socket error code -> listeners that saw it
    int receivingCount = 0; // listeners that have seen the end of the response header

    const auto open = [&](int i) {
        Listener &l = listeners[size_t(i)];
        l.socket = new QTcpSocket(&app);
        l.socket->setReadBufferSize(0);
        QObject::connect(l.socket, &QTcpSocket::connected, [&, i] {
            Listener &me = listeners[size_t(i)];
            me.connected = true;
            me.socket->write(request);
            if (++connectedCount == count)
                allConnectedMs = clock.elapsed();
        });
        QObject::connect(l.socket, &QTcpSocket::readyRead, [&, i] {
            Listener &me = listeners[size_t(i)];
            for (;;) {
                const qint64 n = me.socket->read(sink, sizeof sink);
                if (n <= 0)
                    break;
                if (me.inBody) {
                    me.bytes += n;
                    continue;
                }
                me.header.append(sink, int(n));
                const int end = me.header.indexOf("\r\n\r\n");
                if (end >= 0) {
                    me.inBody = true;
                    ++receivingCount;
                    me.bytes += me.header.size() - (end + 4);
                    me.header.clear();
                } else if (me.header.size() > 16384) {
                    me.socket->abort(); // not an audio stream
                    break;
                }
            }
        });
        QObject::connect(l.socket, &QTcpSocket::disconnected,
                         [&, i] { listeners[size_t(i)].dropped = true; });
        QObject::connect(l.socket, &QAbstractSocket::errorOccurred, [&, i](QAbstractSocket::SocketError e) {
            listeners[size_t(i)].dropped = true;
            ++errors[e];
        });
        l.socket->connectToHost(host, quint16(port));
    };

    int next = 0;
    QTimer batcher;
    QObject::connect(&batcher, &QTimer::timeout, [&] {
        for (int end = qMin(count, next + batch); next < end; ++next)
            open(next);
        if (next >= count)
            batcher.stop();
    });
    batcher.start(batchInterval);

    QTimer::singleShot(duration * 1000, &app, &QCoreApplication::quit);
    QTimer stopPoll; // signal handlers only set a flag; the loop notices it here
    QObject::connect(&stopPoll, &QTimer::timeout, [&] {
        if (g_stop)
            QCoreApplication::quit();
        if (g_window) {
            g_window = 0;
            for (Listener &l : listeners)
                l.windowStart = l.bytes;
            window.start();
        }
    });
    stopPoll.start(100);
    QTextStream out(stdout);
    QTimer progress;
    QObject::connect(&progress, &QTimer::timeout, [&] {
        out << "connected=" << connectedCount << " receiving=" << receivingCount << Qt::endl;
    });
    progress.start(1000);
    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);
    std::signal(SIGUSR1, requestWindow);

    app.exec();

    const qint64 windowMs = window.elapsed();
    const qint64 minBytes = qMax<qint64>(0, minRate * windowMs / 1000 - slackBytes);
    std::vector<qint64> inWindow;
    inWindow.reserve(listeners.size());
    int below = 0;
    int dropped = 0;
    for (const Listener &l : listeners) {
        const qint64 got = l.bytes - l.windowStart;
        inWindow.push_back(got);
        below += got < minBytes ? 1 : 0;
        dropped += l.dropped ? 1 : 0;
    }
    std::sort(inWindow.begin(), inWindow.end());
    out << "RESULT count=" << count << " connected=" << connectedCount << " receiving=" << receivingCount
        << " all_connected_ms=" << allConnectedMs << " window_ms=" << windowMs
        << " min_bytes=" << inWindow.front() << " median_bytes=" << inWindow[inWindow.size() / 2]
        << " needed_bytes=" << minBytes << " below=" << below << " dropped=" << dropped;
    for (auto it = errors.cbegin(); it != errors.cend(); ++it)
        out << " error" << it.key() << '=' << it.value();
    out << Qt::endl;
    for (Listener &l : listeners) {
        if (l.socket)
            l.socket->abort();
    }
    return 0;
}
