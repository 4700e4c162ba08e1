#pragma once

// Bytes exchanged with a networked speaker on its control and media connections.
//
// Neither connection has a length prefix: every read (all bytes available when the socket
// signals readable) is one frame. Everything here is a pure function over byte arrays, free of
// sockets and state, so it may be called from any thread.
//
// Builders return the complete frame to write. A builder whose arguments cannot be encoded
// (an address that is not dotted IPv4, a port outside 0..65535, an invalid time) returns an
// empty QByteArray; the caller then sends nothing.

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QtGlobal>

#include <array>

namespace wire {

// ---------------------------------------------------------------------------------------------
// Sizes the protocol fixes

constexpr int kRegistrationFrameSize = 18; // first read on both connections
constexpr int kSerialSize = 16;            // serial bytes at the start of a registration
constexpr int kStatusFrameSize = 4;        // control read that only carries a status value
constexpr int kDeviceInfoFrameSize = 45;   // 41 data bytes followed by "DEIF"
constexpr int kMediaChunkRequestSize = 5;  // media read asking for the next chunk
constexpr int kKeepAliveChunkSize = 4;     // size of the media keep-alive chunk "HELL"

// ---------------------------------------------------------------------------------------------
// Registration and serial numbers

// Lowercase hexadecimal text of the given bytes (32 digits for a 16-byte serial).
QString serialText(const QByteArray &serialBytes);

// Parses a registration frame. An 18-byte frame gives the record "status"="1", "vol"=byte 17
// (signed) as decimal text, "severip"/"localip"/"localmask"/"localwg"="0.0.0.0", "leixing"="1",
// "xuhao"="1", "severport"="0", "sn"=hex of bytes 0..15, "res_____"=true; any other length gives
// a record holding only "res_____"=false.
QJsonObject didiv3(const QByteArray &frame);

// ---------------------------------------------------------------------------------------------
// Device volume table

// Attenuation byte for volume level 1..25; 31 for any other level.
ulong to_vol(ulong level);

// Volume level whose attenuation byte equals the argument; 18 for a byte not in the table.
ulong back_vol(ulong volumeByte);

// ---------------------------------------------------------------------------------------------
// Addresses

// Octets of a dotted IPv4 text: the first four parts split on "." must each be a decimal number
// 0..255 (extra parts are ignored). Returns false and leaves *octets untouched otherwise.
bool parseIPv4(const QString &dotted, std::array<quint8, 4> *octets);

// ---------------------------------------------------------------------------------------------
// Server to device, control connection. Integer "byte" arguments are written as their low 8 bits.

QByteArray heartbeatFrame();             // "OKOK"
QByteArray setVolFrame(int volumeByte);  // "SETVOL" + byte (set_vol)
QByteArray setVolVFrame(int volumeByte); // "V" + byte (set_vol_V)
QByteArray micFrame(int micD, int micE); // "M" + mic_d byte + mic_e byte
QByteArray debugFrame(int ks);           // "IK" when ks = 1, else "IS"
QByteArray gpioFrame(int ks);            // "G00" when ks = 1, else "G01"
QByteArray devInfoRequestFrame();        // "JXXXXX"

QByteArray addMp3listFrame(const QByteArray &mp3list);      // "A1" + list (addMp3list)
QByteArray addMp3list2Frame(const QByteArray &mp3list);     // "A6" + list (addMp3list2)
QByteArray streamlistFrame(const QByteArray &mp3list);      // "AS" + list (addStreamlist[back])
QByteArray newMp3listStartFrame(const QByteArray &mp3list); // "A3" + list (NewMp3list_start)
QByteArray playMp3UrlFrame(const QByteArray &mp3url);       // "A4" + URL (Play_Mp3_url)
QByteArray execMp3UrlFrame(const QByteArray &mp3list);      // "A2" + list (exec_Mp3_url)
QByteArray stopcurlFrame();                                 // "A5"
QByteArray stopcurl2Frame();                                // "A7"
QByteArray arFrame();                                       // "AR" (_AR)
QByteArray aatFrame();                                      // "A@" (_AAT)
QByteArray aatAllFrame();                                   // "AF" (_AAT_ALL)

// "A#" + UTF-8 of md5 + "`" + url + "`" + path (_AATS).
QByteArray aatsFrame(const QString &url, const QString &md5, const QString &path);

QByteArray cdnUrlFrame(const QString &nginx);  // "A0" + address, local 8-bit
QByteArray cdnUrl2Frame(const QString &nginx); // "A&" + address, local 8-bit

// "AT" + taskid "||" starttime "||" UTF-8 mak_Data "||" mp3list (add_unlineTasklist).
QByteArray unlineTaskFrame(int taskid, int starttime, const QString &makData, const QByteArray &mp3list);

// As unlineTaskFrame, then "||" clen "||" kind "||" startdate "||" enddate
// (add_unlineTasklistGS; note the frame carries startdate before enddate).
QByteArray unlineTaskFrameGS(int taskid, int starttime, const QString &makData, const QByteArray &mp3list,
                             int clen, int kind, int startdate, int enddate);

QByteArray removeUnlineTaskFrame(int taskid); // "AD" + taskid
QByteArray stopUnlineTaskFrame(int taskid);   // "AE" + taskid
QByteArray testUnlineTaskFrame(int taskid);   // "AS" + taskid
QByteArray getUnlineTasklistFrame();          // "AL"

// "AM" + year-1970, month, day, hour, minute, second of the given (local) time, one byte each;
// empty for an invalid QDateTime.
QByteArray timeFrame(const QDateTime &localTime);

// "X" + the bytes decoded from the Base64 text (PLAY_TTS).
QByteArray ttsFrame(const QString &base64Text);

// "Y" + IPv4 octets + port high, low byte (push_ipinfo); empty when not encodable.
QByteArray ipInfoFrame(const QString &ip, int port);

// "T" + IPv4 octets + port high, low byte (dotbackconnect); empty when not encodable.
QByteArray talkbackFrame(const QString &ip, int port);

// "K" + octets of LocalIP + OPort0 high, low byte (media-connect); empty when not encodable.
QByteArray mediaConnectFrame(const QString &localIp, int port);

// ---------------------------------------------------------------------------------------------
// Device to server, control connection

// What a control read is, decided by the first matching rule in this order.
enum class ControlFrame {
    Status,           // exactly 4 bytes: status value in byte 3; never reaches the session parser
    NextChunkRequest, // contains "MP__3" anywhere
    DeviceInfo,       // ends with "DEIF" (decode with decodeDeviceInfoFrame)
    DeviceInfoS,      // ends with "DEIFS": logged only
    VolumeReport,     // ends with "VOL": byte 0 is the device's volume byte
    DeviceInfoJson,   // starts with "J" (read with parseDeviceInfoJson)
    StatusBytes,      // starts with "Y": kept whole as the session's status bytes
    AlarmInput,       // starts with "K", exactly 3 bytes: byte 1 channel, byte 2 state
    LocalPlayback,    // starts with "U" (read with parseLocalPlaybackReport)
    Ignored,          // anything else, including an empty read
};

// Classifies one control read (any length, including empty).
ControlFrame classifyControlFrame(const QByteArray &frame);

// Byte 3 of a 4-byte status frame, sign-extended; 0 for a frame of any other size.
int statusValue(const QByteArray &frame);

// Decodes a device-information frame: "xuhao" (u16 BE at 18), "leixing" (s8 at 20), "sn" (hex of
// 12 bytes at 21), "severip" (dotted octets at 33), "severport" (u16 BE at 37), "vol" (s8 at 39),
// "status" (s8 at 40). Numbers are JSON numbers. A frame shorter than 45 bytes or not ending in
// "DEIF" gives an empty object.
QJsonObject decodeDeviceInfoFrame(const QByteArray &frame);

// Values of the device-information JSON ("J" + JSON object), answer to "JXXXXX".
struct DeviceInfoJson {
    static constexpr int kDebugUnchanged = 0;

    int kind = 0; // "kind"; 0 when absent or not a number
    int vol = 0;  // "vol"
    int micD = 0; // "Mic_d"
    int micE = 0; // "Mic_e"
    QString lIp;  // "l_ip" with newlines removed
    QString date; // "Date" with newlines removed
    // Debug mode to record: 2 when "debug" is absent, 1 when it is 1, kDebugUnchanged otherwise.
    int debugMode = kDebugUnchanged;
};

// Reads a "J" frame: skips the prefix byte and parses the rest as a JSON object. Returns false
// (and leaves *out untouched) when the rest is not a JSON object.
bool parseDeviceInfoJson(const QByteArray &frame, DeviceInfoJson *out);

// A local-playback report ("U" frame). The session applies it.
struct LocalPlaybackReport {
    enum Kind {
        Unknown,      // "U" followed by anything not listed below: ignored
        PlayStopped,  // "UA1": file-play status 0, path "Nothing"
        PlayingPath,  // "UA2": file-play status 1, path = argument
        LocalPlaying, // "UA3"
        LocalWaiting, // "UA4": file-play status 0
        LocalPause,   // "UA5": file-play status 0
        PreloadDone,  // "UB1"
        PurgeDone,    // "UC1"
        TimeRequest,  // "UD1": the server answers with timeFrame()
        TaskList,     // "UT1": argument = task list bytes
        UpdateTime,   // "UT2": argument = device text, see updateTimeText()
        Version,      // "UV": argument = version number as text, see version()
    };

    Kind kind = Unknown;
    QByteArray argument; // bytes after the prefix (empty for Unknown)

    QString text() const { return QString::fromUtf8(argument); }
    // Decimal value of the argument of a "UV" report; 0 when not a number.
    int version() const;
};

// Parses a frame starting with "U"; any other frame gives kind Unknown.
LocalPlaybackReport parseLocalPlaybackReport(const QByteArray &frame);

// Value published for a "UT2" report: the device text with spaces replaced by "-", then "#",
// then serverTime as "yyyy-MM-dd:hh:mm:ss".
QString updateTimeText(const QString &deviceText, const QDateTime &serverTime);

// ---------------------------------------------------------------------------------------------
// Media connection

// The keep-alive chunk "HELL" queued every 10 s while a media connection is attached.
QByteArray keepAliveChunk();

// True for a media read that asks for the next chunk (exactly 5 bytes, content not interpreted).
bool isMediaChunkRequest(const QByteArray &read);

} // namespace wire
