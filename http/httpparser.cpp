/*
 * Implements the stateless parsing helpers. parseHead walks the buffer line by line with lineAt
 * and collects lower-cased headers; bodyVerdict then checks Content-Length, Transfer-Encoding and
 * the size limits to give the final status. headMayHaveAdvanced lets a caller skip parseHead when
 * no new line end could change its answer. The URL, parameter, cookie and boundary helpers are
 * independent and are used after a head is complete.
 */
#include "http/httpparser.h"

#include <limits>

namespace httpparser {

namespace {

// The line that starts at pos, without its "\r\n" or "\n"; eol is the index of the '\n' or -1.
QByteArray lineAt(const QByteArray &bytes, int pos, int *eol)
{
    *eol = bytes.indexOf('\n', pos);
    // With no '\n' the line is incomplete; callers read eol < 0 as needing more bytes.
    if (*eol < 0)
        return QByteArray();
    int end = *eol;
    // The check end > pos keeps a line that is only "\n" empty. For example, "GET / HTTP/1.1\r\n"
    // at pos 0 gives eol 15 and returns the 14 bytes before the '\r'.
    if (end > pos && bytes.at(end - 1) == '\r')
        --end;
    return bytes.mid(pos, end - pos);
}

bool isPlainDecimal(const QByteArray &text)
{
    // An empty value, a sign or any other character counts as not plain, so "+5" or "0x10" is
    // treated as ambiguous.
    if (text.isEmpty())
        return false;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// Digits beyond what any limit allows read as "too large", never as a wrapped-around number.
qint64 decimalValue(const QByteArray &digits)
{
    // Up to 15 digits stay far below qint64's maximum, so toLongLong cannot overflow. A 20-digit
    // length becomes the maximum and then fails the size checks.
    if (digits.size() > 15)
        return std::numeric_limits<qint64>::max();
    return digits.toLongLong();
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // -1 marks a non-hex character; urlDecode then keeps the '%' as it is.
    return -1;
}

HeadStatus bodyVerdict(RequestHead &head, int headSize, const Limits &limits)
{
    QList<QByteArray> lengths;
    QByteArray contentType;
    bool haveType = false;
    for (const auto &h : head.headers) {
        // This server reads no chunked request bodies, and a body whose length two parties could
        // read differently would be taken for the next request: refuse both.
        if (h.first == "transfer-encoding")
            return HeadStatus::AmbiguousLength;
        if (h.first == "content-length")
            lengths.append(h.second);
        else if (h.first == "content-type" && !haveType) {
            contentType = h.second;
            haveType = true;
        }
    }
    // Even two identical Content-Length values are refused.
    if (lengths.size() > 1)
        return HeadStatus::AmbiguousLength;
    if (lengths.size() == 1) {
        if (!isPlainDecimal(lengths.first()))
            return HeadStatus::AmbiguousLength;
        head.contentLength = decimalValue(lengths.first());
    }
    // No body: the limits do not apply and no boundary is looked for. Without a Content-Length
    // header the length stays 0.
    if (head.contentLength == 0)
        return HeadStatus::Complete;
    head.boundary = multipartBoundary(contentType);
    if (head.isMultipart()) {
        // A multipart body is checked alone and together with the head. With a limit of 1000000, a
        // 300-byte head and a 999800-byte body make 1000100 and give TooManyBytes, though the body
        // alone fits.
        if (head.contentLength > limits.maxMultiPartSize)
            return HeadStatus::MultipartTooLarge;
        if (headSize + head.contentLength > limits.maxMultiPartSize)
            return HeadStatus::TooManyBytes;
    } else {
        // Same two checks against maxRequestSize for an ordinary body.
        if (head.contentLength > limits.maxRequestSize)
            return HeadStatus::BodyTooLarge;
        if (headSize + head.contentLength > limits.maxRequestSize)
            return HeadStatus::TooManyBytes;
    }
    return HeadStatus::Complete;
}

} // namespace

HeadResult parseHead(const QByteArray &bytes, const Limits &limits)
{
    HeadResult r;
    const int n = bytes.size();
    int pos = 0;
    // Empty lines before a request line (left over after a body by some clients) are skipped.
    for (;;) {
        // A bare "\n" and a "\r\n" are both skipped; a lone '\r' stops the loop.
        if (pos < n && bytes.at(pos) == '\n')
            ++pos;
        else if (pos + 1 < n && bytes.at(pos) == '\r' && bytes.at(pos + 1) == '\n')
            pos += 2;
        else
            break;
    }

    int eol = -1;
    const QByteArray first = lineAt(bytes, pos, &eol).trimmed();
    if (eol < 0) {
        // Once more than maxRequestSize bytes are buffered without a full request line, waiting
        // longer cannot help.
        r.status = n > limits.maxRequestSize ? HeadStatus::TooManyBytes : HeadStatus::NeedMore;
        return r;
    }
    // A request line ending at or beyond the limit is refused even though it arrived whole.
    if (eol >= limits.maxRequestSize) {
        r.status = HeadStatus::TooManyBytes;
        return r;
    }
    const QList<QByteArray> parts = first.split(' ');
    // Exactly three parts are required; a double space yields an empty extra part and is refused.
    // The version is only checked for containing "HTTP".
    if (parts.size() != 3 || !parts.at(2).contains("HTTP")) {
        r.status = HeadStatus::BrokenFirstLine;
        return r;
    }
    r.head.method = parts.at(0);
    r.head.rawPath = parts.at(1);
    r.head.version = parts.at(2);
    // Reported even when the head later stays incomplete, so feed() can move to waitForHeader.
    r.requestLineComplete = true;
    pos = eol + 1;

    for (;;) {
        const QByteArray line = lineAt(bytes, pos, &eol);
        if (eol < 0) {
            r.status = n > limits.maxRequestSize ? HeadStatus::TooManyBytes : HeadStatus::NeedMore;
            return r;
        }
        pos = eol + 1;
        // pos includes the skipped leading empty lines, so they count against the same limit.
        if (pos > limits.maxRequestSize) {
            r.status = HeadStatus::TooManyBytes;
            return r;
        }
        // An empty line (after a '\r' is dropped) ends the head.
        if (line.isEmpty())
            break;
        if (line.at(0) == ' ' || line.at(0) == '\t') {
            const QByteArray more = line.trimmed();
            // A continuation before any header, or one of only blanks, is dropped; otherwise it
            // joins the last value with one space.
            if (!r.head.headers.isEmpty() && !more.isEmpty()) {
                QByteArray &value = r.head.headers.last().second;
                if (!value.isEmpty())
                    value += ' ';
                value += more;
            }
            continue;
        }
        const int colon = line.indexOf(':');
        // Lines without a colon, or starting with one, are skipped rather than refused.
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed().toLower();
        if (name.isEmpty())
            continue;
        r.head.headers.append(qMakePair(name, line.mid(colon + 1).trimmed()));
    }

    // pos now points past the empty line, so it is the head size both for the limit checks and for
    // consumed.
    r.status = bodyVerdict(r.head, pos, limits);
    if (r.status == HeadStatus::Complete)
        r.consumed = pos;
    return r;
}

bool headMayHaveAdvanced(const QByteArray &bytes, int oldSize, bool requestLineSeen)
{
    if (!requestLineSeen)
        return bytes.indexOf('\n', qMax(0, oldSize)) >= 0;
    // After the request line only the empty line that ends the head matters: "\n\n" or "\n\r\n",
    // possibly begun in the earlier bytes.
    const int n = bytes.size();
    // Starting two bytes back catches an end split across feeds, such as old bytes ending in
    // "\n\r" and new bytes starting with "\n".
    for (int i = bytes.indexOf('\n', qMax(0, oldSize - 2)); i >= 0; i = bytes.indexOf('\n', i + 1)) {
        if (i + 1 < n && bytes.at(i + 1) == '\n')
            return true;
        if (i + 2 < n && bytes.at(i + 1) == '\r' && bytes.at(i + 2) == '\n')
            return true;
    }
    return false;
}

QByteArray urlDecode(const QByteArray &text, bool plusAsSpace)
{
    QByteArray out;
    out.reserve(text.size());
    for (int i = 0; i < text.size(); ++i) {
        const char c = text.at(i);
        // i + 2 < size requires both digits to be present: "%41" becomes "A", while "%4" at the
        // end is copied as it is.
        if (c == '%' && i + 2 < text.size()) {
            const int hi = hexDigit(text.at(i + 1));
            const int lo = hexDigit(text.at(i + 2));
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += (plusAsSpace && c == '+') ? ' ' : c;
    }
    return out;
}

void decodeParameters(const QByteArray &text, QMap<QByteArray, QByteArray> &into)
{
    const QList<QByteArray> pairs = text.split('&');
    for (const QByteArray &pair : pairs) {
        const int eq = pair.indexOf('=');
        // Splitting at '&' and '=' happens before decoding, so an encoded "%26" or "%3D" stays
        // inside its name or value.
        const QByteArray name = urlDecode(eq < 0 ? pair : pair.left(eq), true);
        if (name.isEmpty())
            continue;
        // A name without '=' maps to an empty value; QMap::insert replaces an earlier value of the
        // same name.
        into.insert(name, eq < 0 ? QByteArray() : urlDecode(pair.mid(eq + 1), true));
    }
}

void parseCookieHeader(const QByteArray &value, QMap<QByteArray, QByteArray> &into)
{
    const QList<QByteArray> pairs = value.split(';');
    for (const QByteArray &raw : pairs) {
        const QByteArray pair = raw.trimmed();
        const int eq = pair.indexOf('=');
        // Cookie names and values are trimmed but not URL-decoded.
        const QByteArray name = (eq < 0 ? pair : pair.left(eq)).trimmed();
        if (name.isEmpty())
            continue;
        into.insert(name, eq < 0 ? QByteArray() : pair.mid(eq + 1).trimmed());
    }
}

QByteArray multipartBoundary(const QByteArray &contentType)
{
    const QByteArray lower = contentType.toLower();
    // The type is matched in lower case, but the boundary is cut from the original text so that
    // its case is kept.
    if (!lower.trimmed().startsWith("multipart/form-data"))
        return QByteArray();
    const int at = lower.indexOf("boundary=");
    if (at < 0)
        return QByteArray();
    // 9 is the length of "boundary=".
    QByteArray b = contentType.mid(at + 9);
    const int semi = b.indexOf(';');
    if (semi >= 0)
        b.truncate(semi);
    b = b.trimmed();
    if (b.size() >= 2 && b.startsWith('"') && b.endsWith('"'))
        b = b.mid(1, b.size() - 2);
    return b;
}

} // namespace httpparser
