/*
 * Decodes Redis replies from a byte buffer into tagged string lists and encodes argument lists as
 * Redis command arrays, with no I/O of its own. parseReply builds a Decoder over the buffer at an
 * offset, decodes one top-level value, and maps its Ok, More or Bad step onto a ParseResult. A
 * More result consumes nothing, so the caller can retry from the same offset once more bytes
 * arrive. splitCommandText and encodeCommand are independent of decoding: one turns typed text
 * into arguments, the other frames them for the wire.
 */
#include "redis/resp.h"

namespace resp {
namespace {

// Ok means a whole value was read, More means the buffer ended first, Bad means fail() has set
// m_error.
enum class Step { Ok, More, Bad };

// Recursive-descent decoder over one buffer. `pos` only moves forward; on More the caller
// throws the partial result away and retries from the same offset once more bytes are in.
class Decoder {
public:
    Decoder(const QByteArray &buffer, int offset, const Limits &limits)
        : m_buf(buffer), m_pos(offset), m_limits(limits)
    {
    }

    // Only the top-level value adds a type tag; nested values add just their text. depth counts
    // enclosing arrays. The type byte is taken even when More follows, which is harmless because
    // the caller discards the decoder.
    Step value(QStringList &out, int depth, bool topLevel)
    {
        if (m_pos >= m_buf.size())
            return Step::More;
        const char type = m_buf.at(m_pos++);
        switch (type) {
        case '+':
        case '-':
        case ':': {
            int start = 0, len = 0;
            const Step s = line(start, len);
            if (s != Step::Ok)
                return s;
            // An integer is validated but kept as its text, so ":42\r\n" yields "integer", "42".
            if (type == ':') {
                qint64 ignored = 0;
                if (!toNumber(start, len, ignored))
                    return fail(QStringLiteral("malformed integer"));
            }
            if (topLevel)
                out << (type == '+'   ? QStringLiteral("string")
                        : type == '-' ? QStringLiteral("error")
                                      : QStringLiteral("integer"));
            out << QString::fromUtf8(m_buf.constData() + start, len);
            return Step::Ok;
        }
        case '$': {
            qint64 n = 0;
            const Step s = length(n);
            if (s != Step::Ok)
                return s;
            if (topLevel)
                out << QStringLiteral("bulk");
            if (n == -1) {
                out << QStringLiteral("NULL");
                return Step::Ok;
            }
            // Checked before the availability test, so an oversized announced length fails at once
            // instead of waiting for bytes that will never be accepted.
            if (n > m_limits.maxBulkLength)
                return fail(QStringLiteral("bulk string too long"));
            // Widened to qint64 so the sum cannot overflow int near the end of a large buffer.
            if (qint64(m_pos) + n + 2 > qint64(m_buf.size()))
                return Step::More;
            const int len = int(n);
            // For "$3\r\nfoo\r\n", m_pos sits on 'f', so the CR and LF must be at m_pos+3 and
            // m_pos+4.
            if (m_buf.at(m_pos + len) != '\r' || m_buf.at(m_pos + len + 1) != '\n')
                return fail(QStringLiteral("bulk string not terminated"));
            out << QString::fromUtf8(m_buf.constData() + m_pos, len);
            m_pos += len + 2;
            return Step::Ok;
        }
        case '*': {
            qint64 n = 0;
            const Step s = length(n);
            if (s != Step::Ok)
                return s;
            // "*-1\r\n" yields just "list" at top level, but a nested null array becomes one
            // "NULL" element.
            if (n == -1) {
                out << (topLevel ? QStringLiteral("list") : QStringLiteral("NULL"));
                return Step::Ok;
            }
            if (n > m_limits.maxElements)
                return fail(QStringLiteral("array too long"));
            // The top array is at depth 0, so arrays at depths 0 to 7 pass with maxDepth 8, and a
            // ninth nesting level fails.
            if (depth + 1 > m_limits.maxDepth)
                return fail(QStringLiteral("arrays nested too deep"));
            if (topLevel)
                out << QStringLiteral("list");
            // Elements are appended to the same list, so nested arrays come out flattened, without
            // tags or counts.
            for (qint64 i = 0; i < n; ++i) {
                const Step e = value(out, depth + 1, false);
                if (e != Step::Ok)
                    return e;
            }
            return Step::Ok;
        }
        default:
            return fail(QStringLiteral("unknown reply type"));
        }
    }

    int pos() const { return m_pos; }
    const QString &error() const { return m_error; }

private:
    Step fail(const QString &why)
    {
        m_error = why;
        return Step::Bad;
    }

    // One line up to CR LF, bounded so a peer that never sends CR LF cannot grow it forever.
    Step line(int &start, int &len)
    {
        const int end = m_buf.indexOf("\r\n", m_pos);
        if (end < 0) {
            // A line of the full length may be held with its CR while the LF is still to come.
            const int held = m_buf.size() - m_pos - (m_buf.endsWith('\r') ? 1 : 0);
            if (held > m_limits.maxLineLength)
                return fail(QStringLiteral("line too long"));
            return Step::More;
        }
        // The bound also applies once CR LF is found, so a long line that arrives in one read is
        // rejected too.
        if (end - m_pos > m_limits.maxLineLength)
            return fail(QStringLiteral("line too long"));
        start = m_pos;
        len = end - m_pos;
        m_pos = end + 2;
        return Step::Ok;
    }

    // A length line: -1 for null, otherwise a non-negative count.
    Step length(qint64 &n)
    {
        int start = 0, len = 0;
        const Step s = line(start, len);
        if (s != Step::Ok)
            return s;
        // Values below -1 are rejected, so "-2" is malformed while "-0" reads as 0.
        if (!toNumber(start, len, n) || n < -1)
            return fail(QStringLiteral("malformed length"));
        return Step::Ok;
    }

    // Strict decimal: optional minus, 1 to 18 digits, nothing else.
    bool toNumber(int start, int len, qint64 &out) const
    {
        const char *p = m_buf.constData() + start;
        bool negative = false;
        if (len > 0 && *p == '-') {
            negative = true;
            ++p;
            --len;
        }
        // At most 18 digits keeps v below the qint64 maximum. An empty text, a lone "-", or a
        // leading '+' all fail.
        if (len < 1 || len > 18)
            return false;
        qint64 v = 0;
        for (int i = 0; i < len; ++i) {
            if (p[i] < '0' || p[i] > '9')
                return false;
            v = v * 10 + (p[i] - '0');
        }
        out = negative ? -v : v;
        return true;
    }

    const QByteArray &m_buf;
    int m_pos;
    const Limits &m_limits;
    QString m_error;
};

} // namespace

ParseResult parseReply(const QByteArray &buffer, int offset, const Limits &limits)
{
    ParseResult result;
    // An offset equal to the size is allowed; it simply decodes as Incomplete.
    if (offset < 0 || offset > buffer.size()) {
        result.status = ParseStatus::ProtocolError;
        result.error = QStringLiteral("offset outside buffer");
        return result;
    }
    Decoder decoder(buffer, offset, limits);
    QStringList reply;
    switch (decoder.value(reply, 0, true)) {
    case Step::Ok:
        result.status = ParseStatus::Complete;
        result.reply = reply;
        // consumed counts from offset, so the caller adds it to its own offset to reach the next
        // reply.
        result.consumed = decoder.pos() - offset;
        break;
    case Step::More:
        // Incomplete stays the default status with consumed 0, unless the bytes already waiting
        // exceed maxReplyBytes.
        if (qint64(buffer.size() - offset) > limits.maxReplyBytes) {
            result.status = ParseStatus::ProtocolError;
            result.error = QStringLiteral("reply too large");
        }
        break;
    case Step::Bad:
        result.status = ParseStatus::ProtocolError;
        result.error = decoder.error();
        break;
    }
    return result;
}

// For SET k "a b", this yields SET, k, a b. For a"b c"d, it yields the single argument ab cd. A
// quote left open runs to the end of the text. A backslash not followed by a quote is kept as it
// is.
QStringList splitCommandText(const QString &text)
{
    QStringList args;
    QString current;
    const int n = text.size();
    int i = 0;
    while (i < n) {
        const QChar c = text.at(i);
        if (c.isSpace()) {
            if (!current.isEmpty())
                args << current;
            current.clear();
            ++i;
        } else if (c == QLatin1Char('"')) {
            ++i;
            while (i < n) {
                const QChar q = text.at(i);
                if (q == QLatin1Char('\\') && i + 1 < n && text.at(i + 1) == QLatin1Char('"')) {
                    current += QLatin1Char('"');
                    i += 2;
                } else if (q == QLatin1Char('"')) {
                    ++i;
                    break;
                } else {
                    current += q;
                    ++i;
                }
            }
        } else {
            current += c;
            ++i;
        }
    }
    // A lone pair of quotes leaves current empty, so it adds no argument.
    if (!current.isEmpty())
        args << current;
    return args;
}

QByteArray encodeCommand(const QStringList &args)
{
    QByteArray out;
    if (args.isEmpty())
        return out;
    // For GET and k, this builds "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n". Lengths count UTF-8 bytes, so
    // "é" is sent as $2.
    out += '*' + QByteArray::number(args.size()) + "\r\n";
    for (const QString &arg : args) {
        const QByteArray bytes = arg.toUtf8();
        out += '$' + QByteArray::number(bytes.size()) + "\r\n";
        out += bytes;
        out += "\r\n";
    }
    return out;
}

} // namespace resp
