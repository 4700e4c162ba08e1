/*
 * Builds and parses the byte frames of the speaker protocol with Qt byte arrays and JSON. Outbound
 * frames are an ASCII prefix followed by text, by decimal numbers joined with "||", or by single
 * bytes cut down by lowByte. Address frames go through parseIPv4 and come out empty when it fails.
 * Inbound reads are first sorted by classifyControlFrame, and the matching decoder then takes
 * fields from fixed offsets or from the JSON after the prefix. The volume functions map between
 * levels and bytes through one constant table, and nothing here keeps state.
 */
#include "device/wireprotocol.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QStringList>

#include <algorithm>

namespace wire {

namespace {

// Attenuation byte of volume levels 1..25 (index 0 is level 1).
constexpr std::array<quint8, 25> kVolumeBytes{
    {112, 101, 90, 88, 85, 79, 74, 69, 64, 59, 56, 52, 47, 43, 41, 38, 35, 31, 29, 26, 24, 22, 20, 18, 16}};
// These are the fallbacks for values outside the table. 31 is itself the table's byte for level
// 18, so to_vol and back_vol agree on out-of-range input.
constexpr ulong kVolumeByteOutOfTable = 31;
constexpr ulong kVolumeLevelOutOfTable = 18;

inline char lowByte(int v)
{
    // Going through quint32 and masking keeps only the low 8 bits of any int, e.g. 300 becomes 44
    // and -1 becomes 255.
    return char(quint8(quint32(v) & 0xffu));
}

QByteArray withPrefix(const char *prefix, const QByteArray &payload)
{
    return QByteArray(prefix) + payload;
}

QByteArray withPrefix(const char *prefix, int number)
{
    // The number is written as decimal text, not as a binary field: prefix "AD" with 42 gives
    // "AD42".
    return QByteArray(prefix) + QByteArray::number(number);
}

// prefix + four octets + port big-endian; empty when the address or port cannot be encoded.
QByteArray addressFrame(char prefix, const QString &ip, int port)
{
    std::array<quint8, 4> octets{};
    if (!parseIPv4(ip, &octets) || port < 0 || port > 0xffff)
        return QByteArray();
    QByteArray f;
    f.reserve(7);
    f.append(prefix);
    for (quint8 o : octets)
        f.append(char(o));
    f.append(char(quint8(port >> 8)));
    f.append(char(quint8(port & 0xff)));
    return f;
}

inline quint16 loadBe16(const QByteArray &b, int at)
{
    // Each char is cast to quint8 first so that a byte of 0x80 or more is not sign-extended; bytes
    // 0x01, 0x02 give 258. The caller must make sure at + 1 is in range.
    return quint16((quint16(quint8(b.at(at))) << 8) | quint8(b.at(at + 1)));
}

QString withoutNewlines(QString s)
{
    s.remove(QLatin1Char('\n'));
    return s;
}

} // namespace

// ---------------------------------------------------------------------------------------------

QString serialText(const QByteArray &serialBytes)
{
    // toHex gives two lowercase digits per byte, so the text is always twice the byte count.
    return QString::fromLatin1(serialBytes.toHex());
}

QJsonObject didiv3(const QByteArray &frame)
{
    QJsonObject rec;
    // Only the exact length is tested; the content of a wrong-sized read is never inspected.
    if (frame.size() != kRegistrationFrameSize) {
        rec.insert(QStringLiteral("res_____"), false);
        return rec;
    }
    const QString any = QStringLiteral("0.0.0.0");
    rec.insert(QStringLiteral("status"), QStringLiteral("1"));
    // Byte 17 is read as signed, so 0xF0 becomes "-16". Values in this record are strings, unlike
    // decodeDeviceInfoFrame, which stores JSON numbers.
    rec.insert(QStringLiteral("vol"), QString::number(qint8(frame.at(17))));
    rec.insert(QStringLiteral("severip"), any);
    rec.insert(QStringLiteral("localip"), any);
    rec.insert(QStringLiteral("localmask"), any);
    rec.insert(QStringLiteral("localwg"), any);
    rec.insert(QStringLiteral("leixing"), QStringLiteral("1"));
    rec.insert(QStringLiteral("xuhao"), QStringLiteral("1"));
    rec.insert(QStringLiteral("severport"), QStringLiteral("0"));
    rec.insert(QStringLiteral("sn"), serialText(frame.left(kSerialSize)));
    rec.insert(QStringLiteral("res_____"), true);
    return rec;
}

ulong to_vol(ulong level)
{
    // Levels are 1-based: level 1 reads index 0, while 0 or anything above 25 returns the fallback
    // byte.
    if (level < 1 || level > kVolumeBytes.size())
        return kVolumeByteOutOfTable;
    return kVolumeBytes[level - 1];
}

ulong back_vol(ulong volumeByte)
{
    // A linear search over 25 distinct entries, so at most one index matches. The index is turned
    // back into a 1-based level, e.g. byte 112 at index 0 gives level 1.
    const auto it = std::find(kVolumeBytes.cbegin(), kVolumeBytes.cend(), volumeByte);
    if (it == kVolumeBytes.cend())
        return kVolumeLevelOutOfTable;
    return ulong(it - kVolumeBytes.cbegin()) + 1;
}

bool parseIPv4(const QString &dotted, std::array<quint8, 4> *octets)
{
    const QStringList parts = dotted.split(QLatin1Char('.'));
    // Fewer than four parts fails. Parts past the fourth are never examined, so "1.2.3.4.5" yields
    // 1.2.3.4.
    if (parts.size() < 4)
        return false;
    // Octets collect in a local copy and are stored only after all four pass, so a failure leaves
    // the caller's array unchanged.
    std::array<quint8, 4> parsed{};
    for (int i = 0; i < 4; ++i) {
        const QString &p = parts.at(i);
        // Only plain digits: QString::toUInt would also take blanks and a sign.
        if (p.isEmpty() || p.size() > 3 ||
            !std::all_of(p.cbegin(), p.cend(), [](QChar c) { return c >= '0' && c <= '9'; }))
            return false;
        const uint v = p.toUInt();
        // The three-digit cap still lets "999" through, so this range check is needed. Leading
        // zeros are read as decimal: "010" is 10.
        if (v > 255)
            return false;
        parsed[size_t(i)] = quint8(v);
    }
    *octets = parsed;
    return true;
}

// ---------------------------------------------------------------------------------------------

QByteArray heartbeatFrame()
{
    return QByteArrayLiteral("OKOK");
}
QByteArray setVolFrame(int volumeByte)
{
    return QByteArrayLiteral("SETVOL") + lowByte(volumeByte);
}
QByteArray setVolVFrame(int volumeByte)
{
    return QByteArrayLiteral("V") + lowByte(volumeByte);
}

QByteArray micFrame(int micD, int micE)
{
    // Three bytes: "M", then micD and micE, each cut to its low 8 bits.
    QByteArray f("M");
    f.append(lowByte(micD));
    f.append(lowByte(micE));
    return f;
}

QByteArray debugFrame(int ks)
{
    return ks == 1 ? QByteArrayLiteral("IK") : QByteArrayLiteral("IS");
}
QByteArray gpioFrame(int ks)
{
    return ks == 1 ? QByteArrayLiteral("G00") : QByteArrayLiteral("G01");
}
QByteArray devInfoRequestFrame()
{
    return QByteArrayLiteral("JXXXXX");
}

QByteArray addMp3listFrame(const QByteArray &mp3list)
{
    return withPrefix("A1", mp3list);
}
QByteArray addMp3list2Frame(const QByteArray &mp3list)
{
    return withPrefix("A6", mp3list);
}
QByteArray streamlistFrame(const QByteArray &mp3list)
{
    return withPrefix("AS", mp3list);
}
QByteArray newMp3listStartFrame(const QByteArray &mp3list)
{
    return withPrefix("A3", mp3list);
}
QByteArray playMp3UrlFrame(const QByteArray &mp3url)
{
    return withPrefix("A4", mp3url);
}
QByteArray execMp3UrlFrame(const QByteArray &mp3list)
{
    return withPrefix("A2", mp3list);
}
QByteArray stopcurlFrame()
{
    return QByteArrayLiteral("A5");
}
QByteArray stopcurl2Frame()
{
    return QByteArrayLiteral("A7");
}
QByteArray arFrame()
{
    return QByteArrayLiteral("AR");
}
QByteArray aatFrame()
{
    return QByteArrayLiteral("A@");
}
QByteArray aatAllFrame()
{
    return QByteArrayLiteral("AF");
}

QByteArray aatsFrame(const QString &url, const QString &md5, const QString &path)
{
    // On the wire the md5 comes first, even though url is the first parameter.
    return withPrefix("A#", (md5 + QLatin1Char('`') + url + QLatin1Char('`') + path).toUtf8());
}

QByteArray cdnUrlFrame(const QString &nginx)
{
    // toLocal8Bit encodes with the host's locale, so non-ASCII addresses depend on that locale,
    // unlike the UTF-8 used by aatsFrame.
    return withPrefix("A0", nginx.toLocal8Bit());
}
QByteArray cdnUrl2Frame(const QString &nginx)
{
    return withPrefix("A&", nginx.toLocal8Bit());
}

QByteArray unlineTaskFrame(int taskid, int starttime, const QString &makData, const QByteArray &mp3list)
{
    // Numbers become decimal text joined by "||": taskid 7, starttime 3600, makData "x" and list
    // "L" give "AT7||3600||x||L".
    return withPrefix("AT", taskid) + "||" + QByteArray::number(starttime) + "||" + makData.toUtf8() + "||" +
           mp3list;
}

QByteArray unlineTaskFrameGS(int taskid, int starttime, const QString &makData, const QByteArray &mp3list,
                             int clen, int kind, int startdate, int enddate)
{
    // Builds on unlineTaskFrame, so both frames share their first four fields and stay in step if
    // that layout changes.
    return unlineTaskFrame(taskid, starttime, makData, mp3list) + "||" + QByteArray::number(clen) + "||" +
           QByteArray::number(kind) + "||" + QByteArray::number(startdate) + "||" +
           QByteArray::number(enddate);
}

QByteArray removeUnlineTaskFrame(int taskid)
{
    return withPrefix("AD", taskid);
}
QByteArray stopUnlineTaskFrame(int taskid)
{
    return withPrefix("AE", taskid);
}
QByteArray testUnlineTaskFrame(int taskid)
{
    // Uses the same "AS" prefix as streamlistFrame; here it is followed by decimal digits rather
    // than a list.
    return withPrefix("AS", taskid);
}
QByteArray getUnlineTasklistFrame()
{
    return QByteArrayLiteral("AL");
}

QByteArray timeFrame(const QDateTime &localTime)
{
    if (!localTime.isValid())
        return QByteArray();
    const QDate d = localTime.date();
    const QTime t = localTime.time();
    QByteArray f("AM");
    // Each field is one byte through lowByte. The year is stored as an offset from 1970, so
    // offsets above 255 wrap, and month and day are 1-based as QDate gives them. No time-zone
    // conversion happens; the fields are taken as the QDateTime holds them.
    f.append(lowByte(d.year() - 1970));
    f.append(lowByte(d.month()));
    f.append(lowByte(d.day()));
    f.append(lowByte(t.hour()));
    f.append(lowByte(t.minute()));
    f.append(lowByte(t.second()));
    return f;
}

QByteArray ttsFrame(const QString &base64Text)
{
    // The Base64 text is decoded here, so the frame carries raw bytes after "X", not Base64
    // characters.
    return withPrefix("X", QByteArray::fromBase64(base64Text.toLatin1()));
}

QByteArray ipInfoFrame(const QString &ip, int port)
{
    return addressFrame('Y', ip, port);
}
QByteArray talkbackFrame(const QString &ip, int port)
{
    return addressFrame('T', ip, port);
}
QByteArray mediaConnectFrame(const QString &localIp, int port)
{
    return addressFrame('K', localIp, port);
}

// ---------------------------------------------------------------------------------------------

ControlFrame classifyControlFrame(const QByteArray &frame)
{
    // Order matters: the size test runs first, so any 4-byte read, even "xVOL" or "JXYZ", is a
    // status frame.
    if (frame.size() == kStatusFrameSize)
        return ControlFrame::Status;
    // "MP__3" is matched anywhere in the read, so it wins over the suffix tests below.
    if (frame.contains("MP__3"))
        return ControlFrame::NextChunkRequest;
    if (frame.endsWith("DEIF"))
        return ControlFrame::DeviceInfo;
    // A read ending in "DEIFS" does not end in "DEIF", so the earlier test never catches it.
    if (frame.endsWith("DEIFS"))
        return ControlFrame::DeviceInfoS;
    if (frame.endsWith("VOL"))
        return ControlFrame::VolumeReport;
    if (frame.startsWith('J'))
        return ControlFrame::DeviceInfoJson;
    if (frame.startsWith('Y'))
        return ControlFrame::StatusBytes;
    // A "K" read of any other length falls through. It does not start with "U", so it ends up
    // Ignored, as does an empty read.
    if (frame.startsWith('K') && frame.size() == 3)
        return ControlFrame::AlarmInput;
    if (frame.startsWith('U'))
        return ControlFrame::LocalPlayback;
    return ControlFrame::Ignored;
}

int statusValue(const QByteArray &frame)
{
    // The qint8 cast sign-extends: byte 0xFF gives -1.
    return frame.size() == kStatusFrameSize ? int(qint8(frame.at(3))) : 0;
}

QJsonObject decodeDeviceInfoFrame(const QByteArray &frame)
{
    // The size check guarantees that offsets up to 40 exist. Longer frames are accepted and are
    // still read from the front.
    if (frame.size() < kDeviceInfoFrameSize || !frame.endsWith("DEIF"))
        return QJsonObject();
    QJsonObject o;
    o.insert(QStringLiteral("xuhao"), int(loadBe16(frame, 18)));
    o.insert(QStringLiteral("leixing"), int(qint8(frame.at(20))));
    // Only 12 serial bytes are read here, so the text is 24 hex digits, not the 32 of a
    // registration.
    o.insert(QStringLiteral("sn"), serialText(frame.mid(21, 12)));
    o.insert(QStringLiteral("severip"), QStringLiteral("%1.%2.%3.%4")
                                            .arg(quint8(frame.at(33)))
                                            .arg(quint8(frame.at(34)))
                                            .arg(quint8(frame.at(35)))
                                            .arg(quint8(frame.at(36))));
    o.insert(QStringLiteral("severport"), int(loadBe16(frame, 37)));
    o.insert(QStringLiteral("vol"), int(qint8(frame.at(39))));
    o.insert(QStringLiteral("status"), int(qint8(frame.at(40))));
    return o;
}

bool parseDeviceInfoJson(const QByteArray &frame, DeviceInfoJson *out)
{
    QJsonParseError err{};
    // mid(1) drops the "J" prefix; a read of just "J" parses empty input and fails.
    const QJsonDocument doc = QJsonDocument::fromJson(frame.mid(1), &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return false;
    const QJsonObject o = doc.object();

    // Fields go into a local first and are copied out only after parsing succeeds, so *out stays
    // untouched on failure.
    DeviceInfoJson info;
    info.kind = o.value(QLatin1String("kind")).toInt();
    info.vol = o.value(QLatin1String("vol")).toInt();
    info.micD = o.value(QLatin1String("Mic_d")).toInt();
    info.micE = o.value(QLatin1String("Mic_e")).toInt();
    info.lIp = withoutNewlines(o.value(QLatin1String("l_ip")).toString());
    info.date = withoutNewlines(o.value(QLatin1String("Date")).toString());
    // A missing key and a present key are told apart. A missing key records mode 2, while 0 or the
    // string "1" (toInt gives 0) records kDebugUnchanged.
    if (!o.contains(QLatin1String("debug")))
        info.debugMode = 2;
    else if (o.value(QLatin1String("debug")).toInt() == 1)
        info.debugMode = 1;
    else
        info.debugMode = DeviceInfoJson::kDebugUnchanged;
    *out = info;
    return true;
}

int LocalPlaybackReport::version() const
{
    // QString::toInt returns 0 when the text is not a whole decimal number, e.g. "12a" gives 0.
    return text().toInt();
}

LocalPlaybackReport parseLocalPlaybackReport(const QByteArray &frame)
{
    struct Prefix {
        const char *text;
        LocalPlaybackReport::Kind kind;
    };
    // The three-letter prefixes are tried before the two-letter "UV". None is a prefix of another,
    // so the first match is the only one.
    static const Prefix kPrefixes[] = {
        {"UA1", LocalPlaybackReport::PlayStopped},  {"UA2", LocalPlaybackReport::PlayingPath},
        {"UA3", LocalPlaybackReport::LocalPlaying}, {"UA4", LocalPlaybackReport::LocalWaiting},
        {"UA5", LocalPlaybackReport::LocalPause},   {"UB1", LocalPlaybackReport::PreloadDone},
        {"UC1", LocalPlaybackReport::PurgeDone},    {"UD1", LocalPlaybackReport::TimeRequest},
        {"UT1", LocalPlaybackReport::TaskList},     {"UT2", LocalPlaybackReport::UpdateTime},
        {"UV", LocalPlaybackReport::Version},
    };
    LocalPlaybackReport r;
    for (const Prefix &p : kPrefixes) {
        if (frame.startsWith(p.text)) {
            r.kind = p.kind;
            // The argument is everything after the prefix: "UA2/music/a.mp3" gives PlayingPath
            // with argument "/music/a.mp3". With no match, kind stays Unknown.
            r.argument = frame.mid(int(qstrlen(p.text)));
            break;
        }
    }
    return r;
}

QString updateTimeText(const QString &deviceText, const QDateTime &serverTime)
{
    QString s = deviceText;
    // Only spaces are replaced: device text "a b" becomes "a-b#", followed by the formatted server
    // time.
    s.replace(QLatin1Char(' '), QLatin1Char('-'));
    return s + QLatin1Char('#') + serverTime.toString(QStringLiteral("yyyy-MM-dd:hh:mm:ss"));
}

QByteArray keepAliveChunk()
{
    return QByteArrayLiteral("HELL");
}

bool isMediaChunkRequest(const QByteArray &read)
{
    // Only the length is tested; any five bytes count.
    return read.size() == kMediaChunkRequestSize;
}

} // namespace wire
