#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>

// The pure core of request reading: functions of the bytes received so far, no sockets, no state.
namespace httpparser {

struct Limits {
    int maxRequestSize = 16000;        // request line, headers and an ordinary body together
    qint64 maxMultiPartSize = 1000000; // head and a multipart body together
};

// Request line and headers of one request, with what they say about the body.
struct RequestHead {
    QByteArray method;
    QByteArray rawPath; // as received, with the query
    QByteArray version;
    QList<QPair<QByteArray, QByteArray>> headers; // lower-case names, trimmed values, arrival order

    qint64 contentLength = 0; // 0: no body
    QByteArray boundary;      // set for a multipart/form-data body
    bool isMultipart() const { return !boundary.isEmpty(); }
};

enum class HeadStatus {
    NeedMore,          // no complete head yet
    Complete,          // head complete; the body (contentLength bytes) follows
    BrokenFirstLine,   // request line is not "METHOD PATH HTTP/x"
    TooManyBytes,      // the head, or head and expected body, exceed the limit
    BodyTooLarge,      // an ordinary body longer than maxRequestSize
    MultipartTooLarge, // a multipart body longer than maxMultiPartSize
    AmbiguousLength,   // Transfer-Encoding, repeated or non-decimal Content-Length
};

struct HeadResult {
    HeadStatus status = HeadStatus::NeedMore;
    RequestHead head;
    int consumed = 0;                 // bytes of the head (Complete only)
    bool requestLineComplete = false; // the first line has arrived (and was well formed)
};

// Parses the request head at the start of bytes. Empty lines before the request line are skipped.
// Lines end with "\n"; a "\r" before it is dropped. A header line starting with a space or a tab
// continues the previous header's value.
HeadResult parseHead(const QByteArray &bytes, const Limits &limits);

// Whether parseHead could answer differently for bytes than it did for their first oldSize bytes:
// before the request line only a line end can change the answer, after it only the empty line
// that ends the head (a size beyond the limit aside, which the caller checks). Lets a caller that
// is fed a little at a time parse once per line, and once per head after the request line.
bool headMayHaveAdvanced(const QByteArray &bytes, int oldSize, bool requestLineSeen);

// Percent escapes of two hexadecimal digits decoded; with plusAsSpace, '+' is a space too.
// Malformed escapes are kept as they are.
QByteArray urlDecode(const QByteArray &text, bool plusAsSpace);

// "a=1&b=2" into name/value pairs, both URL-decoded; a later pair of the same name replaces an
// earlier one. Pairs without a name are skipped.
void decodeParameters(const QByteArray &text, QMap<QByteArray, QByteArray> &into);

// Every "name=value" pair of one Cookie header, trimmed; later names replace earlier ones.
void parseCookieHeader(const QByteArray &value, QMap<QByteArray, QByteArray> &into);

// The boundary parameter of a multipart/form-data content type, quotes removed; empty for any
// other type.
QByteArray multipartBoundary(const QByteArray &contentType);

} // namespace httpparser
