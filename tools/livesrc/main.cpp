// livesrc: plays an MP3 file to speakers through a live-source port of speakerd.
//
//   livesrc [--host H] --port P --sn SN [--sn SN ...] [--name N] [--ulevel L] [--plevel L]
//           [--talkback] [--bitrate KBPS] [--fast] [--loop SECONDS] file.mp3
//
// Sends the framed hello, waits for "WELL" and streams the file at its bit rate (read from the
// first MPEG audio frame, or --bitrate), or as fast as the connection takes it with --fast.
// Exit status: 0 streamed, 1 usage, 2 no connection, 3 refused ("DISS" or no answer), 4 file.

#include <QByteArray>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTextStream>
#include <QThread>
#include <QTimer>

#include <cstdio>

namespace {

QTextStream &err()
{
    // A single stream is shared by all messages so they come out in order; it buffers, which is
    // why the progress line is flushed explicitly before streaming.
    static QTextStream s(stderr);
    return s;
}

// Bit rate in kbit/s of the first MPEG audio frame after an optional ID3v2 tag; 0 when none.
int mp3Bitrate(const QByteArray &data)
{
    // Skips an ID3v2 tag: a 10-byte header followed by a size stored as four 7-bit bytes. For
    // example, size bytes 00 00 02 01 give (2<<7)|1 = 257, so the scan starts at 267.
    int pos = 0;
    if (data.startsWith("ID3") && data.size() >= 10) {
        const auto b = [&data](int i) { return int(uchar(data.at(i))) & 0x7f; };
        pos = 10 + ((b(6) << 21) | (b(7) << 14) | (b(8) << 7) | b(9));
    }
    // Layer III rates are indexed by the header's 4-bit bit-rate field; MPEG-2 and MPEG-2.5 share
    // the second table.
    static const int v1l3[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
    static const int v2l3[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
    // Looks at no more than 64 KiB past the tag, and i + 3 < size keeps the three header bytes in
    // range.
    for (int i = pos; i + 3 < data.size() && i < pos + 65536; ++i) {
        const uchar h1 = uchar(data.at(i)), h2 = uchar(data.at(i + 1)), h3 = uchar(data.at(i + 2));
        // A frame header begins with 11 set bits.
        if (h1 != 0xff || (h2 & 0xe0) != 0xe0)
            continue;
        const int version = (h2 >> 3) & 3; // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
        const int layer = (h2 >> 1) & 3;   // 1: layer III
        const int index = h3 >> 4;
        // Reserved versions, non-layer-III headers, free format (0) and the invalid index (15) are
        // skipped, so a false sync inside tag or audio data is unlikely to yield a rate.
        if (version == 1 || layer != 1 || index == 0 || index == 15)
            continue;
        return version == 3 ? v1l3[index] : v2l3[index];
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("livesrc"));

    QCommandLineParser p;
    p.setApplicationDescription(QStringLiteral("Plays an MP3 file to speakers as a live source."));
    p.addHelpOption();
    p.addOptions({
        {QStringLiteral("host"), QStringLiteral("Server address."), QStringLiteral("host"),
         QStringLiteral("127.0.0.1")},
        {QStringLiteral("port"), QStringLiteral("Live-source port (DataPort or DataPortBack2)."),
         QStringLiteral("port"), QStringLiteral("6002")},
        {QStringLiteral("sn"), QStringLiteral("Target serial number (repeat for more)."),
         QStringLiteral("sn")},
        {QStringLiteral("name"), QStringLiteral("Stream name."), QStringLiteral("name"),
         QStringLiteral("livesrc")},
        {QStringLiteral("ulevel"), QStringLiteral("User level 1..999."), QStringLiteral("level"),
         QStringLiteral("100")},
        {QStringLiteral("plevel"), QStringLiteral("Play level 1..9."), QStringLiteral("level"),
         QStringLiteral("5")},
        {QStringLiteral("talkback"), QStringLiteral("Talk-back stream to one device.")},
        {QStringLiteral("bitrate"), QStringLiteral("Bit rate in kbit/s (default: from the file)."),
         QStringLiteral("kbps")},
        {QStringLiteral("fast"), QStringLiteral("Send as fast as the connection takes it.")},
        {QStringLiteral("loop"), QStringLiteral("Repeat the file for this many seconds."),
         QStringLiteral("seconds")},
    });
    p.addPositionalArgument(QStringLiteral("file"), QStringLiteral("MP3 file to play."));
    p.process(app);

    const QStringList files = p.positionalArguments();
    const QStringList sns = p.values(QStringLiteral("sn"));
    bool portOk = false;
    const int port = p.value(QStringLiteral("port")).toInt(&portOk);
    if (files.size() != 1 || sns.isEmpty() || !portOk || port < 1 || port > 65535) {
        err() << "usage: livesrc --port P --sn SN [--sn SN ...] file.mp3 (see --help)\n";
        return 1;
    }
    QFile file(files.first());
    if (!file.open(QIODevice::ReadOnly)) {
        err() << "livesrc: cannot read " << files.first() << ": " << file.errorString() << "\n";
        return 4;
    }
    const QByteArray audio = file.readAll();
    if (audio.isEmpty()) {
        err() << "livesrc: empty file\n";
        return 4;
    }
    // An unparsable --bitrate converts to 0 and, like a file with no recognisable frame, falls
    // back to 128 kbit/s.
    int kbps =
        p.isSet(QStringLiteral("bitrate")) ? p.value(QStringLiteral("bitrate")).toInt() : mp3Bitrate(audio);
    if (kbps <= 0)
        kbps = 128;
    const bool fast = p.isSet(QStringLiteral("fast"));
    // Without --loop, the empty value converts to 0 and the file plays once. Fractional seconds
    // are accepted.
    const qint64 loopMs = qint64(p.value(QStringLiteral("loop")).toDouble() * 1000);

    QJsonObject hello{{QStringLiteral("cmd"), p.isSet(QStringLiteral("talkback"))
                                                  ? QStringLiteral("TALKBACK")
                                                  : QStringLiteral("PLAYLIST")},
                      {QStringLiteral("Umask"), p.value(QStringLiteral("name"))},
                      {QStringLiteral("ulevel"), p.value(QStringLiteral("ulevel")).toInt()},
                      {QStringLiteral("plevel"), p.value(QStringLiteral("plevel")).toInt()},
                      {QStringLiteral("Umagic"), 0},
                      {QStringLiteral("snlist"), QJsonArray::fromStringList(sns)}};
    const QByteArray json = QJsonDocument(hello).toJson(QJsonDocument::Compact);

    QTcpSocket sock;
    sock.connectToHost(p.value(QStringLiteral("host")), quint16(port));
    if (!sock.waitForConnected(5000)) {
        err() << "livesrc: cannot connect: " << sock.errorString() << "\n";
        return 2;
    }
    // The hello is framed as its decimal length, a newline and the JSON; for example, a 40-byte
    // JSON goes out as "40\n" followed by it.
    sock.write(QByteArray::number(json.size()) + '\n' + json);
    QByteArray answer;
    QElapsedTimer waited;
    waited.start();
    // The whole wait shares one 5 s deadline. Only the 4 missing bytes are read, so anything that
    // follows stays buffered and is discarded later by readAll.
    while (answer.size() < 4 && waited.elapsed() < 5000 &&
           sock.waitForReadyRead(int(5000 - waited.elapsed())))
        answer.append(sock.read(4 - answer.size()));
    // Anything other than exactly "WELL" counts as a refusal, including "DISS", a partial answer
    // or silence.
    if (answer != "WELL") {
        err() << "livesrc: refused ("
              << (answer.isEmpty() ? QStringLiteral("no answer") : QString::fromLatin1(answer)) << ")\n";
        return 3;
    }
    err() << "livesrc: streaming " << audio.size() << " bytes at "
          << (fast ? QStringLiteral("full speed") : QStringLiteral("%1 kbit/s").arg(kbps)) << " to "
          << sns.size() << " device(s)\n";
    err().flush();

    // Pacing: the bytes due are computed from the time since the start, so timer jitter never
    // accumulates into drift.
    const double bytesPerMs = kbps * 1000.0 / 8.0 / 1000.0;
    // At 128 kbit/s, bytesPerMs is 16.
    QElapsedTimer clock;
    clock.start();
    qint64 sent = 0;
    // With --loop the byte budget follows from the duration: 10 s at 128 kbit/s is 160000 bytes,
    // and the modulo below wraps the file to fill it.
    const qint64 total = loopMs > 0 ? qint64(loopMs * bytesPerMs) : audio.size();
    while (sent < total && sock.state() == QAbstractSocket::ConnectedState) {
        // The +1 makes the first pass send a byte immediately and keeps the sender slightly ahead
        // of the clock. Fast mode makes the whole budget due at once.
        const qint64 due = fast ? total : qMin(total, qint64(clock.elapsed() * bytesPerMs) + 1);
        while (sent < due) {
            const qint64 at = sent % audio.size();
            // Each write is capped at 16 KiB and at the end of the file, so it never reads past
            // the audio and the next one restarts at offset 0.
            const qint64 n = qMin(due - sent, qMin<qint64>(audio.size() - at, 16384));
            // A short write or -1 means the socket refused the data.
            if (sock.write(audio.constData() + at, n) != n) {
                err() << "livesrc: connection lost\n";
                return 2;
            }
            sent += n;
            // Without this wait, fast mode would queue the whole budget in the socket's memory
            // buffer. Waiting up to 1 s keeps the buffer near 256 KiB.
            if (fast && sock.bytesToWrite() > 256 * 1024)
                sock.waitForBytesWritten(1000);
        }
        sock.flush();
        // Remote closes and errors are seen here; a refused stream ends the loop.
        sock.waitForReadyRead(fast ? 0 : 20);
        // Whatever the server sends while streaming is discarded.
        sock.readAll();
    }
    // Drains the buffered bytes before closing; the loop ends once the buffer is empty or a 5 s
    // wait fails.
    while (sock.bytesToWrite() > 0 && sock.waitForBytesWritten(5000)) {
    }
    sock.disconnectFromHost();
    // disconnectFromHost can finish at once when nothing is pending, so waiting is only needed
    // otherwise.
    if (sock.state() != QAbstractSocket::UnconnectedState)
        sock.waitForDisconnected(2000);
    err() << "livesrc: sent " << sent << " bytes in " << clock.elapsed() << " ms\n";
    // A connection that drops ends the streaming loop early, leaving sent short of total, which
    // gives exit status 2.
    return sent == total ? 0 : 2;
}
