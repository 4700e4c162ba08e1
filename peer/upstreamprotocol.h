#pragma once

// Bytes exchanged with an upper server by a virtual device (QVdev). The upper server treats this
// server as one ordinary speaker, so the frames are the device's side of the device protocol:
// identification frames on both connections, and the command reads the upper server sends.
//
// Pure functions over byte arrays; no sockets, no state, safe on any thread.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

namespace upstream {

constexpr char kCommandMark = '-'; // identification on the command connection
constexpr char kDataMark = '*';    // identification on the data connection
constexpr char kInitialVolume = '?';
constexpr int kReportKind = 7; // "kind" announced in the status reply

// Seed bytes decoded from the hexadecimal Fseed, the mark and the volume byte: the 18-byte
// registration frame. Empty when Fseed is not 32 hexadecimal digits (it could never register).
QByteArray identificationFrame(const QString &fseed, char mark, char volume);
bool isValidSeed(const QString &fseed);

// "J{...}" answer to a short "K" status query.
QByteArray statusReply(char volume);

// What one command read from the upper server asks for.
struct Command {
    enum Kind {
        Ignore,      // unknown, malformed, heartbeat only
        StatusQuery, // "K" shorter than 6 bytes: answer statusReply()
        DataChannel, // "K" + 4 address bytes + 2 port bytes: answer "k", open the data link
        Volume,      // "V" + volume byte
        Relay,       // "A..."/"I..."/"X...": pass `message` to the local devices, answer "OKOK"
    };
    Kind kind = Ignore;
    QString dataAddress;  // DataChannel: dotted IPv4
    quint16 dataPort = 0; // DataChannel
    char volume = 0;      // Volume
    QByteArray message;   // Relay: the frame to send on, "A1" lists already rewritten
    // Relay of an "A1" list: the decoded entries before and after the CDN prefix rewrite, joined
    // by "|", for the log. Empty otherwise.
    QByteArray playListBefore;
    QByteArray playListAfter;
};

// Server-to-device frames without payload that may arrive glued in front of a command in one
// read ("OKOK" heartbeats, the "JXXXXX" information request); they are skipped so the command
// behind them is not lost.
QByteArray stripLeadingFixedFrames(const QByteArray &read);

// "OKOK" heartbeats glued behind a command in the same read, split off so the command is neither
// relayed with them nor dropped for its length. The 7 bytes of a data channel order stay whole
// even when they end in "OKOK", and a read that is nothing but heartbeats is left as it is.
QByteArray stripTrailingHeartbeats(const QByteArray &read);

// Interprets one command read. Every occurrence of upstreamCdn in an "A1" play list becomes
// localCdn (an empty upstreamCdn rewrites nothing).
Command parseCommand(const QByteArray &read, const QByteArray &upstreamCdn, const QByteArray &localCdn);

// An "A1" play list ("A1" + Base64 entries joined by "|") with every entry decoded, the prefix
// replaced, and re-encoded. before/after receive the decoded entries joined by "|".
QByteArray rewritePlayList(const QByteArray &frame, const QByteArray &upstreamCdn, const QByteArray &localCdn,
                           QByteArray *before = nullptr, QByteArray *after = nullptr);

// State reported to the upper server from the first local device: 2 while it is busy or
// playing, 1 otherwise.
int localState(bool busy, int deviceStatus);
QByteArray stateReport(int state); // "UA2" for state 2, "UA1" otherwise

} // namespace upstream
