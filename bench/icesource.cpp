// bench_icesource: feeds an MP3 file to an Icecast 2 mount at the file's bit rate, as the source
// of the comparison run in bench/run.sh.
//
//   bench_icesource [--host H] --port P [--mount /live.mp3] [--user source] [--password PW]
//                   [--bitrate KBPS] --seconds S file.mp3
//
// Uses the SOURCE method with basic authentication (what Icecast 2.4 source clients speak) and
// repeats the file until S seconds of audio were sent. Pacing is computed from the time since the
// start, so timer jitter never accumulates into drift. Exit status: 0 streamed, 1 usage,
// 2 connection lost or refused, 4 file.

#include <QByteArray>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpSocket>
#include <QTextStream>

#include <csignal>

namespace {

volatile std::sig_atomic_t g_stop = 0;

void requestStop(int)
{
    g_stop = 1;
}

QTextStream &err()
{
    static QTextStream s(stderr);
    return s;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("bench_icesource"));

    QCommandLineParser p;
    p.setApplicationDescription(QStringLiteral("Streams an MP3 file to an Icecast 2 mount in real time."));
    p.addHelpOption();
    p.addOptions({
        {QStringLiteral("host"), QStringLiteral("Icecast address."), QStringLiteral("host"),
         QStringLiteral("127.0.0.1")},
        {QStringLiteral("port"), QStringLiteral("Icecast port."), QStringLiteral("port")},
        {QStringLiteral("mount"), QStringLiteral("Mount point."), QStringLiteral("mount"),
         QStringLiteral("/live.mp3")},
        {QStringLiteral("user"), QStringLiteral("Source user."), QStringLiteral("user"),
         QStringLiteral("source")},
        {QStringLiteral("password"), QStringLiteral("Source password (default: $ICE_SOURCE_PASSWORD)."),
         QStringLiteral("pw")},
        {QStringLiteral("bitrate"), QStringLiteral("Bit rate in kbit/s."), QStringLiteral("kbps"),
         QStringLiteral("128")},
        {QStringLiteral("seconds"), QStringLiteral("Seconds of audio to send."), QStringLiteral("s"),
         QStringLiteral("60")},
    });
    p.addPositionalArgument(QStringLiteral("file"), QStringLiteral("MP3 file to send."));
    p.process(app);

    bool portOk = false;
    const int port = p.value(QStringLiteral("port")).toInt(&portOk);
    const int kbps = p.value(QStringLiteral("bitrate")).toInt();
    const double seconds = p.value(QStringLiteral("seconds")).toDouble();
    if (p.positionalArguments().size() != 1 || !portOk || port < 1 || port > 65535 || kbps <= 0 ||
        seconds <= 0) {
        err() << "usage: bench_icesource --port P --seconds S file.mp3 (see --help)\n";
        return 1;
    }
    QFile file(p.positionalArguments().first());
    if (!file.open(QIODevice::ReadOnly)) {
        err() << "bench_icesource: cannot read " << file.fileName() << ": " << file.errorString() << "\n";
        return 4;
    }
    const QByteArray audio = file.readAll();
    if (audio.isEmpty()) {
        err() << "bench_icesource: empty file\n";
        return 4;
    }
    // The password comes from the environment by default so that it never shows in `ps`.
    const QByteArray password = p.isSet(QStringLiteral("password"))
                                    ? p.value(QStringLiteral("password")).toUtf8()
                                    : qgetenv("ICE_SOURCE_PASSWORD");

    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);

    QTcpSocket sock;
    sock.connectToHost(p.value(QStringLiteral("host")), quint16(port));
    if (!sock.waitForConnected(5000)) {
        err() << "bench_icesource: cannot connect: " << sock.errorString() << "\n";
        return 2;
    }
    const QByteArray auth = (p.value(QStringLiteral("user")).toUtf8() + ':' + password).toBase64();
    sock.write("SOURCE " + p.value(QStringLiteral("mount")).toUtf8() +
               " HTTP/1.0\r\n"
               "Authorization: Basic " +
               auth +
               "\r\n"
               "Content-Type: audio/mpeg\r\n"
               "ice-name: bench\r\n"
               "ice-public: 0\r\n\r\n");
    QByteArray answer;
    QElapsedTimer waited;
    waited.start();
    while (!answer.contains("\r\n\r\n") && waited.elapsed() < 5000 &&
           sock.waitForReadyRead(int(5000 - waited.elapsed())))
        answer.append(sock.readAll());
    if (!answer.startsWith("HTTP/1.0 200") && !answer.startsWith("HTTP/1.1 200")) {
        err() << "bench_icesource: refused: " << answer.left(answer.indexOf('\r')) << "\n";
        return 2;
    }

    const double bytesPerMs = kbps * 1000.0 / 8.0 / 1000.0;
    const qint64 total = qint64(seconds * 1000 * bytesPerMs);
    QElapsedTimer clock;
    clock.start();
    qint64 sent = 0;
    while (sent < total && !g_stop && sock.state() == QAbstractSocket::ConnectedState) {
        const qint64 due = qMin(total, qint64(clock.elapsed() * bytesPerMs) + 1);
        while (sent < due) {
            const qint64 at = sent % audio.size();
            const qint64 n = qMin(due - sent, qMin<qint64>(audio.size() - at, 16384));
            if (sock.write(audio.constData() + at, n) != n) {
                err() << "bench_icesource: connection lost\n";
                return 2;
            }
            sent += n;
        }
        sock.flush();
        sock.waitForReadyRead(20); // also the pacing sleep; Icecast sends nothing back
        sock.readAll();
    }
    sock.disconnectFromHost();
    if (sock.state() != QAbstractSocket::UnconnectedState)
        sock.waitForDisconnected(2000);
    err() << "bench_icesource: sent " << sent << " bytes in " << clock.elapsed() << " ms\n";
    return sent == total || g_stop ? 0 : 2;
}
