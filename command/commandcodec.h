#pragma once

// Byte formats of the command interface: reply compaction and framing, the file list sent to
// devices, request field reading, level range tests, and the reader of length-framed requests.
// Everything here is free of sockets and state except FramedRequestReader, which only holds the
// bytes of one request; all of it may be used from any thread.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <QtGlobal>

namespace cmd {

// ---------------------------------------------------------------------------------------------
// Replies

// Indented JSON of obj (keys in ascending order) with every space and newline byte removed,
// also those inside string values.
QByteArray compactJson(const QJsonObject &obj);

// Writes the same compacted text as compactJson straight from values, for replies too large to
// go through a QJsonObject first (the device listing). The caller emits the keys of every object
// in ascending order; the writer places the separators and drops every space, also inside
// strings, so its output equals compactJson of the equivalent object byte for byte.
class CompactJsonWriter {
public:
    explicit CompactJsonWriter(int reserve = 0);

    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    void key(QLatin1String name);
    void value(int v);
    void value(bool v);
    void value(QStringView s);
    void value(const char *) = delete; // would otherwise be taken as a bool
    // Bytes shown as Latin-1 text.
    void latin1Value(const char *bytes, int size);
    // key(name), then value(v).
    template <typename T> void field(QLatin1String name, const T &v)
    {
        key(name);
        value(v);
    }

    // The text written so far; the writer is left empty.
    QByteArray take();

private:
    // n more bytes at the end of the text, to be filled by the caller. Writing through this
    // instead of QByteArray::append keeps the per-byte work inline.
    char *room(int n)
    {
        if (m_len + n > m_out.size())
            grow(m_len + n);
        char *p = m_out.data() + m_len;
        m_len += n;
        return p;
    }
    void grow(int needed);
    void put(char c) { *room(1) = c; }
    void separate()
    {
        if (m_needComma)
            put(',');
    }
    // Quoted text with spaces dropped.
    template <typename Unit, typename ToString> void text(const Unit *p, qsizetype n, ToString toString);

    QByteArray m_out; // the text is its first m_len bytes; the rest is room to write into
    int m_len = 0;
    bool m_needComma = false; // an element of the open container was already written
};

// Decimal byte length of body, "\n", body.
QByteArray frame(const QByteArray &body);

// frame(compactJson(obj)).
QByteArray framedReply(const QJsonObject &obj);

// {"info":code,"res":false}, framed; for the protocol errors 5 and 6.
QByteArray protocolError(int code);

// Splits a reply read from a command port: a framed reply gives its body, anything else (raw
// "WELL"/"DISS", or a reply whose length line is broken) is returned unchanged. *framed tells
// which case applied; a framed reply shorter than announced is returned as far as it arrived.
QByteArray replyBody(const QByteArray &reply, bool *framed = nullptr);

// ---------------------------------------------------------------------------------------------
// Request fields

// Integer value of a field: a JSON number that is a whole value within int range; anything else
// (absent, text, fraction, huge) reads as 0.
int intField(const QJsonObject &obj, const QString &key);

// Text value of a field; anything that is not a JSON string reads as "".
QString stringField(const QJsonObject &obj, const QString &key);

// Elements of a JSON array, each read as text (non-text elements read as "").
QStringList stringList(const QJsonArray &array);

// ---------------------------------------------------------------------------------------------
// Device file lists

// Each entry in the local 8-bit encoding, Base64-encoded, joined with "|".
QByteArray mp3list(const QStringList &entries);

// GPIO play-list templates: the file entry followed by the switch word, exactly as devices
// expect it (three spaces before the second "&&").
enum class GpioSwitch { On132, On133, Off132, Off133 };
QString gpioEntry(GpioSwitch which, const QString &file);

// ---------------------------------------------------------------------------------------------
// Levels

// level - 1, taken as an unsigned number, below limit: accepts 1..limit, refuses 0 and negatives.
constexpr bool levelInRange(int level, unsigned limit)
{
    return static_cast<unsigned>(level) - 1u < limit;
}

constexpr unsigned kVolLimit = 23;  // VOL
constexpr unsigned kVolVLimit = 63; // VOL_V, VOL_S
constexpr unsigned kMicLimit = 7;   // each microphone level

// Device value of VOL level 1..23; 0 outside the range.
int volumeTableValue(int level);

// ---------------------------------------------------------------------------------------------
// Length-framed requests

// Header of a framed request: decimal length, "\n".
struct FrameHeader {
    enum Status {
        Incomplete, // fewer than 3 bytes: wait for more
        Invalid,    // no newline, or a length that is not a positive number
        Ok,
    };
    Status status = Incomplete;
    qint64 length = 0; // announced body length (Ok only)
    int consumed = 0;  // header bytes including the newline (Ok only)
};
FrameHeader parseFrameHeader(const QByteArray &buffer);

// Reads one framed request over successive socket reads.
//
// The header must arrive with at least two body bytes; after that reads are appended until the
// announced length is held. The body is everything after the header, including bytes beyond the
// announced length that arrived with the request. At most kMaxReads reads are accepted, and at
// most maxBytes bytes are held: a request announced larger, or more bytes than that, is TooLarge.
class FramedRequestReader {
public:
    static constexpr int kMaxReads = 999;
    static constexpr qint64 kDefaultMaxBytes = 1024 * 1024;

    enum Step {
        NeedMore, // keep reading
        Ready,    // body() holds the request
        Ignored,  // the header is not acceptable: stop reading, answer nothing
        Failed,   // lost connection or too many reads: close without an answer
        TooLarge, // over the byte bound: close without an answer
    };

    explicit FramedRequestReader(qint64 maxBytes = kDefaultMaxBytes) : m_maxBytes(maxBytes) {}
    qint64 maxBytes() const { return m_maxBytes; }

    // One read: the bytes it delivered and whether the socket is still connected.
    Step feed(const QByteArray &read, bool connected);

    QByteArray body() const { return m_body; }
    qint64 announced() const { return m_announced; }
    int reads() const { return m_reads; }

private:
    Step tooLarge();

    enum class Phase { Header, Body, Done };
    qint64 m_maxBytes;
    Phase m_phase = Phase::Header;
    int m_reads = 0;
    qint64 m_announced = 0;
    QByteArray m_body; // header bytes while Phase::Header
};

} // namespace cmd
