#pragma once

// The live-source hello: its length framing and its content. Pure functions over buffers, usable
// from any thread.

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace live {

// ---------------------------------------------------------------------------------------------
// Framing: decimal byte length, "\n", then exactly that many bytes of JSON.

struct HelloFrame {
    enum Status {
        Incomplete, // a prefix of a well-formed frame: wait for more bytes
        Complete,   // message holds the hello; consumed counts header and body
        Invalid,    // not a frame (bad length line, length out of range)
    };
    Status status = Incomplete;
    QByteArray message;
    int consumed = 0;
};

// Largest hello accepted: room for tens of thousands of serial numbers, and a bound on what a
// connection that never finishes its hello can make the server hold.
constexpr int kMaxHelloBytes = 1024 * 1024;

// Longest length line ("1048576" plus slack); a longer line without "\n" is not a frame.
constexpr int kMaxLengthDigits = 10;

// Reads the frame at the start of buffer. Bytes after the frame (the first audio, when the source
// did not wait for "WELL") are left for the caller: they start at `consumed`.
HelloFrame parseHelloFrame(const QByteArray &buffer, int maxBytes = kMaxHelloBytes);

// ---------------------------------------------------------------------------------------------
// Content

// Parses a hello. The result always carries `res` (bool) and `info` (int):
//   info 4: not JSON (debug line "Pares Error" with the bytes);
//   info 3: a field is missing (`cmd`, `Umask`, `ulevel`, `plevel`, `Umagic`, `snlist`), or
//           `snlist` is not an array;
//   otherwise `Umask`, `ulevel`, `plevel`, `snlist` are copied, `Umagic` is `umagic` (the hello's
//   own value is not used), and `cmd` "PLAYLIST" gives res true / info 0, "TALKBACK" res true /
//   info 1, anything else res false / info 2.
QJsonObject didi3(const QByteArray &data, int umagic);
// As above with a fresh random task number in 0..9999.
QJsonObject didi3(const QByteArray &data);

// What the server does with a parsed hello.
struct HelloDecision {
    enum Kind { Refuse, PlayList, TalkBack };
    Kind kind = Refuse;
    QString name;       // Umask
    int taskId = 0;     // Umagic of the parsed hello
    int userLevel = 0;  // ulevel, 1..999
    int playLevel = 0;  // plevel, 1..9
    QStringList snlist; // each serial number once, in order of first appearance
};

constexpr int kMaxUserLevel = 999;
constexpr int kMaxPlayLevel = 9;

// Refuse unless res is true, ulevel is a whole number in 1..999 and plevel one in 1..9; a
// talk-back stream also needs exactly one serial number.
HelloDecision decide(const QJsonObject &parsed);

} // namespace live
