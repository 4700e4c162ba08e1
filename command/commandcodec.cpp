/*
 * Turns JSON into compact reply text, frames reply bodies, reads request fields and parses
 * length-framed requests. compactJson strips blanks from Qt's output. CompactJsonWriter builds the
 * same text itself in a buffer larger than the text, whose valid prefix m_len marks.
 * FramedRequestReader moves from Header to Body to Done across feed calls, keeping the header
 * bytes in m_body until parseFrameHeader can judge them. After Done, each further feed returns
 * Failed.
 */
#include "command/commandcodec.h"

#include <QJsonDocument>
#include <QJsonValue>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace cmd {

namespace {

// Drops every space and newline byte, in place.
void removeBlanks(QByteArray &text)
{
    char *begin = text.data();
    char *end = std::remove_if(begin, begin + text.size(), [](char c) { return c == ' ' || c == '\n'; });
    // remove_if only moves the kept bytes forward, so the tail it leaves must be cut off: "a b\n"
    // becomes "ab".
    text.truncate(static_cast<int>(end - begin));
}

// A character that the JSON writer copies as it is and that is not a blank.
constexpr bool plainChar(uint u)
{
    return u > 0x20 && u < 0x7f && u != '"' && u != '\\';
}

// One string value as Qt's JSON writer escapes it, quotes included, blanks removed. Used for the
// rare text that is not plain ASCII, so that every escape stays exactly the writer's own.
QByteArray escapedByQt(const QString &text)
{
    // Wrapping the text in a one-element array gets Qt's own escaping for a lone string.
    QByteArray one = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact); // ["..."]
    removeBlanks(one);
    // mid drops the surrounding brackets and keeps the quotes, so ["x\"y"] gives "x\"y".
    return one.mid(1, one.size() - 2);
}

} // namespace

QByteArray compactJson(const QJsonObject &obj)
{
    // The compact form differs from the indented one only by blanks, which go anyway; writing it
    // spares the indentation.
    QByteArray text = QJsonDocument(obj).toJson(QJsonDocument::Compact);
    removeBlanks(text);
    return text;
}

CompactJsonWriter::CompactJsonWriter(int reserve)
{
    if (reserve > 0)
        m_out.resize(reserve);
}

void CompactJsonWriter::grow(int needed)
{
    // Growing to at least double the size keeps repeated room calls cheap; 256 is the smallest
    // buffer.
    m_out.resize(std::max({needed, 2 * m_out.size(), 256}));
}

// Plain characters are copied, anything else hands the whole text to Qt's escaping.
template <typename Unit, typename ToString>
void CompactJsonWriter::text(const Unit *p, qsizetype n, ToString toString)
{
    const int start = m_len;
    // start is saved so that the fast copy can be rolled back if a unit turns out not to be plain.
    char *dst = room(static_cast<int>(n) + 2); // plain text: one byte per unit, two quotes
    *dst++ = '"';
    for (const Unit *end = p + n; p != end; ++p) {
        const uint u = static_cast<uint>(*p);
        // Skipping spaces here matches removeBlanks on compactJson output.
        if (u == ' ')
            continue;
        if (!plainChar(u)) {
            // Resetting m_len discards the partly copied text; the escaped form brings its own
            // quotes.
            m_len = start;
            const QByteArray escaped = escapedByQt(toString());
            std::copy(escaped.cbegin(), escaped.cend(), room(escaped.size()));
            return;
        }
        *dst++ = static_cast<char>(u);
    }
    *dst++ = '"';
    // m_len comes from dst, which lags the reserved end by one byte per skipped space: "a b"
    // reserves 5 bytes and keeps 4, "ab" quoted.
    m_len = static_cast<int>(dst - m_out.constData());
}

void CompactJsonWriter::beginObject()
{
    separate();
    put('{');
    // The first member after '{' takes no comma.
    m_needComma = false;
}

void CompactJsonWriter::endObject()
{
    put('}');
    // A closed container counts as an element, so a following sibling is preceded by a comma.
    m_needComma = true;
}

void CompactJsonWriter::beginArray()
{
    separate();
    put('[');
    m_needComma = false;
}

void CompactJsonWriter::endArray()
{
    put(']');
    m_needComma = true;
}

void CompactJsonWriter::key(QLatin1String name)
{
    separate();
    text(reinterpret_cast<const uchar *>(name.data()), name.size(), [name] { return QString(name); });
    put(':');
    // The value after ':' must not be preceded by a comma.
    m_needComma = false;
}

void CompactJsonWriter::value(int v)
{
    separate();
    constexpr int kMaxDigits = 11; // "-2147483648"
    char *dst = room(kMaxDigits);
    const std::to_chars_result r = std::to_chars(dst, dst + kMaxDigits, v);
    // Unused digit room is given back: 42 uses 2 of the 11 bytes, so m_len shrinks by 9.
    m_len -= kMaxDigits - static_cast<int>(r.ptr - dst);
    m_needComma = true;
}

void CompactJsonWriter::value(bool v)
{
    separate();
    const QLatin1String word(v ? "true" : "false");
    std::copy(word.begin(), word.end(), room(word.size()));
    m_needComma = true;
}

void CompactJsonWriter::value(QStringView s)
{
    separate();
    text(s.utf16(), s.size(), [s] { return s.toString(); });
    m_needComma = true;
}

void CompactJsonWriter::latin1Value(const char *bytes, int size)
{
    separate();
    text(reinterpret_cast<const uchar *>(bytes), size,
         [bytes, size] { return QString::fromLatin1(bytes, size); });
    m_needComma = true;
}

QByteArray CompactJsonWriter::take()
{
    // The bytes past m_len are only unused room and are cut off; swapping leaves the writer empty
    // and reusable.
    m_out.truncate(m_len);
    QByteArray out;
    out.swap(m_out);
    m_len = 0;
    m_needComma = false;
    return out;
}

QByteArray frame(const QByteArray &body)
{
    // "abc" becomes "3\nabc"; the length counts bytes, not characters.
    return QByteArray::number(body.size()) + '\n' + body;
}

QByteArray framedReply(const QJsonObject &obj)
{
    return frame(compactJson(obj));
}

QByteArray protocolError(int code)
{
    return framedReply(QJsonObject{{QStringLiteral("info"), code}, {QStringLiteral("res"), false}});
}

QByteArray replyBody(const QByteArray &reply, bool *framed)
{
    const FrameHeader header = parseFrameHeader(reply);
    // Only an Ok header counts as framed; "WELL" has no newline, so it is Invalid and comes back
    // unchanged.
    const bool isFramed = header.status == FrameHeader::Ok;
    if (framed)
        *framed = isFramed;
    return isFramed ? reply.mid(header.consumed) : reply;
}

int intField(const QJsonObject &obj, const QString &key)
{
    const QJsonValue v = obj.value(key);
    if (!v.isDouble())
        return 0;
    const double d = v.toDouble();
    // Checked before any conversion: a value outside int range must not reach the cast.
    if (!std::isfinite(d) || d < std::numeric_limits<int>::min() || d > std::numeric_limits<int>::max())
        return 0;
    const int i = static_cast<int>(d);
    // The round trip rejects fractions: 2.5 casts to 2, and 2.0 differs from 2.5, so 0 is
    // returned.
    return static_cast<double>(i) == d ? i : 0;
}

QString stringField(const QJsonObject &obj, const QString &key)
{
    return obj.value(key).toString();
}

QStringList stringList(const QJsonArray &array)
{
    QStringList out;
    out.reserve(array.size());
    for (const QJsonValue &v : array)
        out.append(v.toString());
    return out;
}

QByteArray mp3list(const QStringList &entries)
{
    QByteArray out;
    for (int i = 0; i < entries.size(); ++i) {
        if (i > 0)
            out.append('|');
        // Each entry is encoded on its own; Base64 never produces '|', so the separators stay
        // unambiguous.
        out.append(entries.at(i).toLocal8Bit().toBase64());
    }
    return out;
}

QString gpioEntry(GpioSwitch which, const QString &file)
{
    QString tmpl;
    switch (which) {
    case GpioSwitch::On132:
        tmpl = QStringLiteral("@url && gpio132_on   && .mp3");
        break;
    case GpioSwitch::On133:
        tmpl = QStringLiteral("@url && gpio133_on   && .mp3");
        break;
    case GpioSwitch::Off132:
        tmpl = QStringLiteral("@url && gpio132_off   && .mp3");
        break;
    case GpioSwitch::Off133:
        tmpl = QStringLiteral("@url && gpio133_off   && .mp3");
        break;
    }
    return tmpl.replace(QStringLiteral("@url"), file);
}

int volumeTableValue(int level)
{
    static constexpr std::array<int, kVolLimit> table{
        {112, 101, 90, 88, 85, 79, 74, 69, 64, 59, 56, 52, 47, 43, 41, 38, 35, 31, 29, 26, 24, 22, 20}};
    // The range check guards the index: level 1 gives table[0] = 112, level 23 gives 20, and 0 or
    // 24 give 0.
    return levelInRange(level, kVolLimit) ? table[static_cast<size_t>(level - 1)] : 0;
}

FrameHeader parseFrameHeader(const QByteArray &buffer)
{
    FrameHeader h;
    // With fewer than 3 bytes the status stays Incomplete; from here on a failed test means
    // Invalid.
    if (buffer.size() < 3)
        return h;
    h.status = FrameHeader::Invalid;
    const int nl = buffer.indexOf('\n');
    if (nl < 0)
        return h;
    bool ok = false;
    const qint64 length = buffer.left(nl).toLongLong(&ok);
    // A zero or negative length is refused, as is any text before the newline that does not parse
    // as a number.
    if (!ok || length <= 0)
        return h;
    h.status = FrameHeader::Ok;
    h.length = length;
    h.consumed = nl + 1;
    return h;
}

FramedRequestReader::Step FramedRequestReader::tooLarge()
{
    m_phase = Phase::Done;
    m_body.clear();
    return TooLarge;
}

FramedRequestReader::Step FramedRequestReader::feed(const QByteArray &read, bool connected)
{
    // Reads are counted from the first call, so header reads count toward kMaxReads too.
    ++m_reads;
    switch (m_phase) {
    case Phase::Header: {
        // A header split into pieces of fewer than 3 bytes is gathered until it can be judged.
        m_body.append(read);
        // The bound is checked before parsing, so a header that never brings a newline cannot grow
        // past maxBytes.
        if (m_body.size() > m_maxBytes)
            return tooLarge();
        const FrameHeader h = parseFrameHeader(m_body);
        if (h.status == FrameHeader::Incomplete)
            return connected ? NeedMore : Failed;
        // The first judged read must carry at least two body bytes.
        if (h.status == FrameHeader::Invalid || m_body.size() - h.consumed < 2) {
            m_phase = Phase::Done;
            m_body.clear();
            return Ignored;
        }
        // A request that could never be held is refused before its body is gathered.
        if (h.length > m_maxBytes)
            return tooLarge();
        m_announced = h.length;
        // Bytes after the header stay as the body: "3\nabcd" leaves "abcd", whose 4 bytes already
        // reach 3, so the result is Ready with the extra byte kept.
        m_body.remove(0, h.consumed);
        if (m_body.size() >= m_announced) {
            m_phase = Phase::Done;
            return Ready;
        }
        m_phase = Phase::Body;
        return NeedMore;
    }
    case Phase::Body:
        // The test comes before the append, so a read that arrives after the close is dropped.
        if (m_reads > kMaxReads || !connected) {
            m_phase = Phase::Done;
            m_body = QByteArrayLiteral("error");
            return Failed;
        }
        m_body.append(read);
        if (m_body.size() > m_maxBytes)
            return tooLarge();
        if (m_body.size() >= m_announced) {
            m_phase = Phase::Done;
            return Ready;
        }
        return NeedMore;
    case Phase::Done:
        break;
    }
    // Reached only in Done: one request per reader, so any further feed fails.
    m_body = QByteArrayLiteral("error");
    return Failed;
}

} // namespace cmd
