/*
 * Builds and parses the device side of the upstream link with free functions over byte arrays. A
 * raw read passes through stripLeadingFixedFrames() and then stripTrailingHeartbeats(), and
 * parseCommand() classifies what remains by its first byte, passing "A1" lists to
 * rewritePlayList(). identificationFrame(), statusReply() and stateReport() produce the outgoing
 * frames.
 */
#include "peer/upstreamprotocol.h"

#include <QList>

namespace upstream {

namespace {
const QByteArray kHeartbeat("OKOK");
const QByteArray kInfoRequest("JXXXXX");
constexpr int kSeedBytes = 16;
constexpr int kDataChannelSize = 7; // "K" + 4 address bytes + 2 port bytes
} // namespace

bool isValidSeed(const QString &fseed)
{
    // 16 seed bytes need exactly 32 hex digits: 31 or 33 characters fail, and so does any non-hex
    // character.
    if (fseed.size() != 2 * kSeedBytes)
        return false;
    for (const QChar c : fseed) {
        const bool hex = (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
                         (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
                         (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
        if (!hex)
            return false;
    }
    return true;
}

QByteArray identificationFrame(const QString &fseed, char mark, char volume)
{
    if (!isValidSeed(fseed))
        return {};
    // 32 digits decode to 16 bytes, and the mark and volume bring the frame to 18.
    QByteArray frame = QByteArray::fromHex(fseed.toLatin1());
    frame.append(mark);
    frame.append(volume);
    return frame;
}

QByteArray statusReply(char volume)
{
    // Only the volume varies between replies; every other field is fixed text or zero.
    return QStringLiteral(
               R"(J{"debug":1,"Bit":1,"kind":%1,"vol":%2,"Mic_d":%3,"Mic_e":%4,"l_ip":"127.0.0.1","Date":"%5"})")
        .arg(kReportKind)
        .arg(static_cast<int>(volume))
        .arg(0)
        .arg(0)
        .arg(QStringLiteral("1971-10-10 12:30:30"))
        .toLatin1();
}

QByteArray stripLeadingFixedFrames(const QByteArray &read)
{
    int at = 0;
    for (;;) {
        // The strict ">" strips a frame only when bytes follow it. "OKOKV5" becomes "V5", while
        // "JXXXXXOKOK" stops at a lone "OKOK", which parseCommand() ignores.
        if (read.size() - at > kHeartbeat.size() && read.mid(at, kHeartbeat.size()) == kHeartbeat)
            at += kHeartbeat.size();
        else if (read.size() - at > kInfoRequest.size() && read.mid(at, kInfoRequest.size()) == kInfoRequest)
            at += kInfoRequest.size();
        else
            break;
    }
    return at == 0 ? read : read.mid(at);
}

QByteArray stripTrailingHeartbeats(const QByteArray &read)
{
    int end = read.size();
    // ">= 1" always leaves at least one byte: "OKOKOKOK" strips once to "OKOK" and then stops.
    while (end - kHeartbeat.size() >= 1 &&
           read.mid(end - kHeartbeat.size(), kHeartbeat.size()) == kHeartbeat) {
        // A 7-byte read starting with 'K' is a data channel order whose last four address/port
        // bytes can spell "OKOK", so it is kept whole.
        if (read.at(0) == 'K' && end == kDataChannelSize)
            break;
        end -= kHeartbeat.size();
    }
    return end == read.size() ? read : read.left(end);
}

QByteArray rewritePlayList(const QByteArray &frame, const QByteArray &upstreamCdn, const QByteArray &localCdn,
                           QByteArray *before, QByteArray *after)
{
    // Each entry is Base64 on its own; decoding the whole list at once would run the entries
    // together, so they are rewritten one by one.
    const QList<QByteArray> entries = frame.mid(2).split('|');
    QList<QByteArray> decoded, rewritten, encoded;
    for (const QByteArray &entry : entries) {
        const QByteArray text = QByteArray::fromBase64(entry);
        QByteArray changed = text;
        if (!upstreamCdn.isEmpty())
            changed.replace(upstreamCdn, localCdn);
        decoded.append(text);
        rewritten.append(changed);
        // An entry that does not change keeps its original bytes, so nothing is re-encoded
        // differently from what the upper server sent.
        encoded.append(changed == text ? entry : changed.toBase64());
    }
    if (before)
        *before = decoded.join('|');
    if (after)
        *after = rewritten.join('|');
    // The "A1" prefix is put back unchanged in front of the re-joined entries.
    return frame.left(2) + encoded.join('|');
}

Command parseCommand(const QByteArray &rawRead, const QByteArray &upstreamCdn, const QByteArray &localCdn)
{
    const QByteArray read = stripTrailingHeartbeats(stripLeadingFixedFrames(rawRead));
    Command cmd;
    if (read.isEmpty())
        return cmd;
    switch (read.at(0)) {
    case 'K':
        // Under 6 bytes is a status query, 7 or more a data channel (bytes past the seventh
        // unused), and exactly 6 leaves kind at Ignore.
        if (read.size() < 6) {
            cmd.kind = Command::StatusQuery;
        } else if (read.size() >= kDataChannelSize) {
            const auto *b = reinterpret_cast<const uchar *>(read.constData());
            cmd.kind = Command::DataChannel;
            cmd.dataAddress = QStringLiteral("%1.%2.%3.%4").arg(b[1]).arg(b[2]).arg(b[3]).arg(b[4]);
            // Big-endian port: bytes 0x1F 0x90 give 8080.
            cmd.dataPort = static_cast<quint16>((b[5] << 8) | b[6]);
        }
        // A 6-byte "K" lacks the low port byte: ignored.
        break;
    case 'V':
        // Only an exact 2-byte read sets the volume; "V" alone or longer reads are ignored.
        if (read.size() == 2) {
            cmd.kind = Command::Volume;
            cmd.volume = read.at(1);
        }
        break;
    case 'A':
    case 'I':
    case 'X':
        cmd.kind = Command::Relay;
        // Only "A1" with a payload is rewritten; other 'A', 'I' and 'X' reads are relayed byte for
        // byte.
        if (read.startsWith("A1") && read.size() > 2)
            cmd.message =
                rewritePlayList(read, upstreamCdn, localCdn, &cmd.playListBefore, &cmd.playListAfter);
        else
            cmd.message = read;
        break;
    default:
        break;
    }
    return cmd;
}

int localState(bool busy, int deviceStatus)
{
    if (busy)
        return 2;
    // busy wins; otherwise device status 2 reports 2 and every other status reports 1.
    return deviceStatus == 2 ? 2 : 1;
}

QByteArray stateReport(int state)
{
    return state == 2 ? QByteArrayLiteral("UA2") : QByteArrayLiteral("UA1");
}

} // namespace upstream
