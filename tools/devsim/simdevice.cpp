/*
 * Plays one speaker against the server over a control connection and a media connection. The
 * control side registers with an 18-byte frame, splits each read into commands, answers the info
 * request with JSON and, on a 7-byte "K" command, opens the media connection to the address and
 * port it carries unless options override them. On the media side it registers again and then
 * counts what arrives as chunks or keep-alives, either grouped by a quiet time measured with the
 * settle timer or, when chunkBytes is set, by byte count on a MediaLink that takes over the
 * socket. After each chunk a request for the next goes out, at once or through the request timer,
 * and late answers to requests made after audio are counted as stalls. stop() sets m_stopped
 * first, so that the disconnects it causes do not schedule a reconnect.
 */
#include "tools/devsim/simdevice.h"

#include "device/medialink.h"

#include <QDateTime>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// Heartbeats are counted but never recorded and never passed on through commandReceived.
const QByteArray kHeartbeat("OKOK");
const QByteArray kDevInfoRequest("JXXXXX");
const QByteArray kKeepAlive("HELL");
const QByteArray kChunkRequest("MP__3"); // 5 bytes; the server does not read the content

// Length of the server command at the start of `rest`, or 0 when it runs to the end of the read
// (list and text commands carry no length).
int fixedCommandLength(const QByteArray &rest)
{
    // Maps a command prefix to its full length. When a command's prefix matches but the read is
    // shorter than its length, 0 comes back and the partial command is treated as running to the
    // end of the read. For example, "SETVOL" plus one byte followed by "OKOK" splits into a 7-byte
    // command and a heartbeat.
    struct Fixed {
        const char *prefix;
        int length;
    };
    static const Fixed table[] = {
        {"OKOK", 4}, {"JXXXXX", 6}, {"SETVOL", 7}, {"AM", 8}, {"A5", 2}, {"A7", 2},
        {"AR", 2},   {"A@", 2},     {"AF", 2},     {"AL", 2}, {"K", 7},  {"Y", 7},
        {"T", 7},    {"V", 2},      {"M", 3},      {"IK", 2}, {"IS", 2}, {"G0", 3},
    };
    for (const Fixed &f : table) {
        if (rest.startsWith(f.prefix))
            return rest.size() >= f.length ? f.length : 0;
    }
    return 0;
}

} // namespace

// Every timer is single-shot and is restarted where it is needed. Negative delays are clamped to
// 0, and the stall time to at least 1 ms.
SimDevice::SimDevice(const SimDeviceOptions &options, QObject *parent) : QObject(parent), m_options(options)
{
    m_settle.setSingleShot(true);
    m_settle.setInterval(qMax(0, m_options.chunkSettleMs));
    connect(&m_settle, &QTimer::timeout, this, &SimDevice::finishChunk);

    m_request.setSingleShot(true);
    m_request.setInterval(qMax(0, m_options.chunkRequestDelayMs));
    connect(&m_request, &QTimer::timeout, this, &SimDevice::requestChunk);

    m_stall.setSingleShot(true);
    m_stall.setInterval(qMax(1, m_options.stallThresholdMs));
    // Each time the stall timer runs out, one stall is counted. It is armed by requestChunk after
    // audio and stopped when media data arrives.
    connect(&m_stall, &QTimer::timeout, this, [this] { ++m_stalls; });

    m_reconnect.setSingleShot(true);
    // A reconnect is simply start() again, which replaces the control socket.
    connect(&m_reconnect, &QTimer::timeout, this, &SimDevice::start);
}

SimDevice::~SimDevice()
{
    // Sockets are children and die after this body; cut their signals so none reaches a
    // half-destroyed device.
    if (m_control)
        m_control->disconnect(this);
    if (m_media)
        m_media->disconnect(this);
    if (m_mediaLink)
        m_mediaLink->disconnect(this);
}

// The serial is cut or zero-padded to 16 bytes and followed by 0x01 and the volume byte, 18 bytes
// in all.
QByteArray SimDevice::registrationFrame(const QByteArray &serial, qint8 volume)
{
    QByteArray frame = serial.left(16);
    frame.append(QByteArray(16 - frame.size(), '\0'));
    frame.append('\x01');
    frame.append(static_cast<char>(volume));
    return frame;
}

// Up to 12 bytes come from the prefix, zero-padded, followed by the index as 4 big-endian bytes.
// For example, prefix "de51" and index 258 give de 51, then ten zero bytes, then 00 00 01 02.
QByteArray SimDevice::serialFor(const QByteArray &hexPrefix, quint32 index)
{
    QByteArray serial = QByteArray::fromHex(hexPrefix).left(12);
    serial.append(QByteArray(12 - serial.size(), '\0'));
    for (int shift = 24; shift >= 0; shift -= 8)
        serial.append(static_cast<char>((index >> shift) & 0xff));
    return serial;
}

// Fixed-length commands are cut off one after another. The first command of unknown length takes
// the rest of the read, with any heartbeats at its end split off, so "xyOKOK" gives "xy" and then
// "OKOK". The loop keeps at least one byte in front of the heartbeats it strips.
QList<QByteArray> SimDevice::splitControlRead(const QByteArray &read)
{
    QList<QByteArray> out;
    int pos = 0;
    while (pos < read.size()) {
        const QByteArray rest = read.mid(pos);
        const int len = fixedCommandLength(rest);
        if (len == 0) {
            // A list or text command runs to the end of the read, but a heartbeat written right
            // after it can arrive in the same read; it is split off rather than taken as text.
            QByteArray command = rest;
            int heartbeats = 0;
            while (command.size() > kHeartbeat.size() && command.endsWith(kHeartbeat)) {
                command.chop(kHeartbeat.size());
                ++heartbeats;
            }
            out.append(command);
            for (int i = 0; i < heartbeats; ++i)
                out.append(kHeartbeat);
            break;
        }
        out.append(rest.left(len));
        pos += len;
    }
    return out;
}

// The hex of the 16 serial bytes exactly as the registration frame carries them; the volume does
// not affect it.
QString SimDevice::sn() const
{
    return QString::fromLatin1(registrationFrame(m_options.serial, 0).left(16).toHex());
}

// Also used for reconnects. The old socket is cut from this device before abort(), so its
// disconnect cannot schedule another reconnect, and it is deleted later because this may run
// inside one of its own signals.
void SimDevice::start()
{
    m_stopped = false;
    m_reconnect.stop();
    if (m_control) {
        m_control->disconnect(this);
        m_control->abort();
        m_control->deleteLater();
    }
    m_serverSpoke = false;
    m_control = new QTcpSocket(this);
    connect(m_control, &QTcpSocket::connected, this, &SimDevice::onControlConnected);
    connect(m_control, &QTcpSocket::readyRead, this, &SimDevice::onControlReadyRead);
    connect(m_control, &QTcpSocket::disconnected, this, &SimDevice::onControlDisconnected);
    connect(m_control, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
        // A refused or failed connect never reaches disconnected(): treat it as a loss.
        if (m_control && m_control->state() == QAbstractSocket::UnconnectedState)
            onControlDisconnected();
    });
    m_control->connectToHost(m_options.host, m_options.port);
}

// m_stopped is set before abort(), so the disconnected() signal that abort() can emit does not
// start the reconnect timer.
void SimDevice::stop()
{
    m_stopped = true;
    m_reconnect.stop();
    m_request.stop();
    m_stall.stop();
    if (m_control)
        m_control->abort();
    closeMedia();
}

// A socket reports its own close through disconnected(). A MediaLink has its signals cut by
// dropMediaLink(), so the same handling is called here directly.
void SimDevice::closeMedia()
{
    if (m_media)
        m_media->abort();
    if (m_mediaLink) {
        dropMediaLink();
        onMediaDisconnected(); // as QTcpSocket::abort() reports it
    }
}

// The receiver is cleared and the signals are cut before close(), so closing cannot call back into
// this device.
void SimDevice::dropMediaLink()
{
    if (!m_mediaLink)
        return;
    m_mediaLink->setReceiver(nullptr);
    m_mediaLink->disconnect(this);
    m_mediaLink->close();
    m_mediaLink->deleteLater();
    m_mediaLink = nullptr;
}

// The link's true/false result is turned into a byte count or -1, the same convention that
// QTcpSocket::write uses.
qint64 SimDevice::writeMedia(const QByteArray &bytes)
{
    if (m_mediaLink)
        return m_mediaLink->write(bytes) ? bytes.size() : -1;
    return m_media ? m_media->write(bytes) : -1;
}

// A new media connection starts from nothing: any earlier socket or link, pending bytes and timers
// from the previous connection are dropped so they do not count toward this one.
void SimDevice::openMedia(const QString &host, quint16 port)
{
    if (m_media) {
        m_media->disconnect(this);
        m_media->abort();
        m_media->deleteLater();
    }
    dropMediaLink();
    m_pendingChunk.clear();
    m_settle.stop();
    m_request.stop();
    m_stall.stop();
    m_media = new QTcpSocket(this);
    connect(m_media, &QTcpSocket::connected, this, &SimDevice::onMediaConnected);
    connect(m_media, &QTcpSocket::readyRead, this, &SimDevice::onMediaReadyRead);
    connect(m_media, &QTcpSocket::disconnected, this, &SimDevice::onMediaDisconnected);
    m_media->connectToHost(host, port);
}

// The stall timer is armed only when the last thing received was audio, so a request answered
// after a keep-alive is never counted as a stall.
void SimDevice::requestChunk()
{
    if (!mediaConnected())
        return;
    writeMedia(kChunkRequest);
    if (m_lastWasAudio)
        m_stall.start();
}

qint64 SimDevice::sendControl(const QByteArray &bytes)
{
    return controlConnected() ? m_control->write(bytes) : -1;
}

qint64 SimDevice::sendMedia(const QByteArray &bytes)
{
    return mediaConnected() ? writeMedia(bytes) : -1;
}

bool SimDevice::controlConnected() const
{
    return m_control && m_control->state() == QAbstractSocket::ConnectedState;
}

bool SimDevice::mediaConnected() const
{
    return (m_media && m_media->state() == QAbstractSocket::ConnectedState) ||
           (m_mediaLink && m_mediaLink->isOpen());
}

// Counts every successful connect, reconnects included, and registers before anything else is
// sent.
void SimDevice::onControlConnected()
{
    ++m_controlConnects;
    m_control->write(registrationFrame(m_options.serial, m_options.volume));
    emit registered();
}

// Raw reads are kept only when frames are recorded; counters and signals run in every mode.
void SimDevice::onControlReadyRead()
{
    const QByteArray read = m_control->readAll();
    if (read.isEmpty())
        return;
    m_serverSpoke = true;
    if (m_options.recordFrames)
        m_controlReads.append(read);
    const QList<QByteArray> parts = splitControlRead(read);
    for (const QByteArray &command : parts)
        handleCommand(command);
}

// Heartbeats return early, so they reach neither m_commands nor commandReceived.
void SimDevice::handleCommand(const QByteArray &command)
{
    if (command == kHeartbeat) {
        ++m_heartbeats;
        emit heartbeatReceived();
        return;
    }
    if (m_options.recordFrames)
        m_commands.append(command);
    if (command == kDevInfoRequest) {
        ++m_devInfoRequests;
        if (m_options.answerDevInfo)
            answerDevInfo();
    } else if (command.size() == 7 && command.startsWith('K')) {
        ++m_mediaConnectRequests;
        emit mediaConnectReceived(command);
        const auto *b = reinterpret_cast<const uchar *>(command.constData());
        const QString host = m_options.mediaHost.isEmpty()
                                 ? QStringLiteral("%1.%2.%3.%4").arg(b[1]).arg(b[2]).arg(b[3]).arg(b[4])
                                 : m_options.mediaHost;
        const quint16 port =
            m_options.mediaPort != 0 ? m_options.mediaPort : static_cast<quint16>((b[5] << 8) | b[6]);
        // A device keeps one media connection; a repeated "K" while it is up changes nothing.
        const bool mediaUp = (m_media && m_media->state() != QAbstractSocket::UnconnectedState) ||
                             (m_mediaLink && m_mediaLink->isOpen());
        if (m_options.openMediaOnConnect && !mediaUp)
            openMedia(host, port);
    }
    emit commandReceived(command);
}

// Replies with "J" and compact JSON; the kind, volume and local address come from this device,
// while the mic and debug values are fixed.
void SimDevice::answerDevInfo()
{
    QJsonObject info;
    info.insert(QStringLiteral("kind"), m_options.kind);
    info.insert(QStringLiteral("vol"), static_cast<int>(m_options.volume));
    info.insert(QStringLiteral("Mic_d"), 3);
    info.insert(QStringLiteral("Mic_e"), 4);
    info.insert(QStringLiteral("l_ip"), m_control->localAddress().toString());
    info.insert(QStringLiteral("Date"), QDateTime::currentDateTime().toString(Qt::ISODate));
    info.insert(QStringLiteral("debug"), 2);
    sendControl("J" + QJsonDocument(info).toJson(QJsonDocument::Compact));
}

// Reached both through disconnected() and through a failed connect; it reconnects unless stop()
// ran or the delay is negative.
void SimDevice::onControlDisconnected()
{
    ++m_controlDisconnects;
    m_serverSpoke = false;
    emit controlClosed();
    if (!m_stopped && m_options.reconnectDelayMs >= 0)
        m_reconnect.start(m_options.reconnectDelayMs);
}

// In counting mode the socket is handed to a MediaLink only once the registration frame has been
// fully written. If bytes are still waiting, the socket stays and its reads go through
// onMediaReadyReadCounting. The socket is cut from this device before adopt(), so its readyRead()
// no longer reaches onMediaReadyRead; a null link is treated as a closed connection.
void SimDevice::onMediaConnected()
{
    m_lastWasAudio = false;
    m_pendingBytes = 0;
    m_media->write(registrationFrame(m_options.serial, m_options.volume));
    if (m_options.chunkBytes > 0) {
        // Counting mode: past registration the link is only requests out and audio in.
        m_media->flush();
        if (m_media->bytesToWrite() == 0) {
            QTcpSocket *socket = m_media;
            socket->disconnect(this);
            m_media = nullptr;
            m_mediaLink = MediaLink::adopt(socket, this, 8192);
            if (!m_mediaLink) {
                onMediaDisconnected();
                return;
            }
            m_mediaLink->setReceiver(this);
            connect(m_mediaLink, &MediaLink::disconnected, this, [this] {
                dropMediaLink();
                onMediaDisconnected();
            });
        }
    }
    emit mediaOpened();
}

// Counts the link's latest read exactly as the socket path counts its reads.
void SimDevice::onMediaLinkRead()
{
    const QByteArray read = m_mediaLink->lastRead();
    countMedia(read.constData(), read.size());
}

// Drains the socket 8192 bytes at a time until a read returns nothing.
void SimDevice::onMediaReadyReadCounting()
{
    char buf[8192];
    for (;;) {
        const qint64 n = m_media->read(buf, sizeof buf);
        if (n <= 0)
            return;
        countMedia(buf, n);
    }
}

// A chunk starts when no bytes are pending and is a keep-alive if its first bytes are "HELL"; a
// keep-alive ends at exactly 4 bytes, audio once at least chunkBytes have arrived. With chunkBytes
// 4096 and reads of 3000 and 1500 bytes, one chunk is counted and the 404 extra bytes are not
// carried into the next one.
void SimDevice::countMedia(const char *buf, qint64 n)
{
    if (m_pendingBytes == 0)
        m_pendingKeepAlive =
            n >= kKeepAlive.size() && kKeepAlive == QByteArray::fromRawData(buf, kKeepAlive.size());
    m_pendingBytes += n;
    m_mediaBytes += n;
    const bool keepAliveDone = m_pendingKeepAlive && m_pendingBytes == kKeepAlive.size();
    if (!keepAliveDone && m_pendingBytes < m_options.chunkBytes)
        return;
    // The clock is started only where a request goes out at once, so the late answer to a request
    // made after audio is counted as a stall at this point.
    if (m_lastWasAudio && m_requestClock.isValid() && m_requestClock.elapsed() >= m_options.stallThresholdMs)
        ++m_stalls;
    m_lastWasAudio = !keepAliveDone;
    if (m_lastWasAudio)
        ++m_chunks;
    else
        ++m_keepAlives;
    m_pendingBytes = 0;
    if (m_options.autoRequestChunks && m_options.chunkRequestDelayMs <= 0) {
        writeMedia(kChunkRequest);
        m_requestClock.start();
    } else if (m_options.autoRequestChunks) {
        m_request.start();
    }
}

// In quiet-time mode each read restarts the settle timer, so a chunk ends once no data has arrived
// for chunkSettleMs; any data stops the stall timer.
void SimDevice::onMediaReadyRead()
{
    if (m_options.chunkBytes > 0) {
        onMediaReadyReadCounting();
        return;
    }
    m_stall.stop();
    m_pendingChunk.append(m_media->readAll());
    m_settle.start();
}

// Only a chunk that is exactly "HELL" counts as a keep-alive; a keep-alive that shares a quiet
// period with audio counts as audio.
void SimDevice::finishChunk()
{
    if (m_pendingChunk.isEmpty())
        return;
    const QByteArray chunk = m_pendingChunk;
    m_pendingChunk.clear();
    m_mediaBytes += chunk.size();
    m_lastWasAudio = chunk != kKeepAlive;
    if (m_lastWasAudio)
        ++m_chunks;
    else
        ++m_keepAlives;
    if (m_options.recordFrames)
        m_mediaChunks.append(chunk);
    emit chunkReceived(chunk);
    if (m_options.autoRequestChunks)
        m_request.start();
}

void SimDevice::onMediaDisconnected()
{
    // Pending bytes are flushed as a last chunk, so a read cut short by the close still reaches
    // the counters.
    m_settle.stop();
    finishChunk();
    m_request.stop();
    m_stall.stop();
    emit mediaClosed();
}
