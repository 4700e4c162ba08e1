/*
 * Holds the state of one request and advances it as feed() receives connection bytes. The head
 * collects in headBuffer and is parsed again with httpparser::parseHead only when a new line end
 * could matter. The body is then copied into body or streamed into a MultipartReader. finish()
 * decodes parameters from the query, an urlencoded body and multipart fields, reads the cookies
 * and marks the request complete. database() opens the handler's database lazily through the
 * source given to setDatabaseSource().
 */
#include "http/httprequest.h"
#include "http/logcategory.h"

#include <QDebug>
#include <QTemporaryFile>

#include <memory>

#include "http/handlerdatabase.h"
#include "http/httpparser.h"
#include "http/httpsettings.h"
#include "http/multipartreader.h"

// Private state behind d, owned by the request and deleted in its destructor.
struct HttpRequest::Data {
    httpparser::Limits limits;
    RequestStatus status = waitForRequest;
    int abortCode = 0;

    QByteArray headBuffer; // the head received so far
    httpparser::RequestHead head;
    // Copy of the head's headers, kept for getHeaderMap().
    QMultiMap<QByteArray, QByteArray> headers;

    // Counts body bytes fed so far; the body is done when this equals contentLength.
    qint64 bodyReceived = 0;
    QByteArray body;
    std::unique_ptr<MultipartReader> multipart;

    QMap<QByteArray, QByteArray> parameters;
    QMap<QByteArray, QByteArray> cookies;
    QHostAddress peer;

    // Cached after the first acquire from dbSource, or set directly by setDatabase().
    sqlite *db = nullptr;
    HandlerDatabase *dbSource = nullptr;
};

HttpRequest::HttpRequest(const QSettings *settings) : d(new Data)
{
    d->limits.maxRequestSize = readHttpIntSetting(settings, QStringLiteral("maxRequestSize"), 16000);
    d->limits.maxMultiPartSize = readHttpInt64Setting(settings, QStringLiteral("maxMultiPartSize"), 1000000);
}

HttpRequest::HttpRequest(int maxRequestSize, qint64 maxMultiPartSize) : d(new Data)
{
    d->limits.maxRequestSize = maxRequestSize;
    d->limits.maxMultiPartSize = maxMultiPartSize;
}

HttpRequest::~HttpRequest()
{
    delete d;
}

HttpRequest::RequestStatus HttpRequest::getStatus() const
{
    return d->status;
}

int HttpRequest::abortStatusCode() const
{
    return d->abortCode;
}

QByteArray HttpRequest::getMethod() const
{
    return d->head.method;
}

QByteArray HttpRequest::getPath() const
{
    const QByteArray &raw = d->head.rawPath;
    const int q = raw.indexOf('?');
    // Only the path part is decoded, and '+' stays a plus; "/a%20b?x=1" gives "/a b".
    return httpparser::urlDecode(q < 0 ? raw : raw.left(q), false);
}

const QByteArray &HttpRequest::getRawPath() const
{
    return d->head.rawPath;
}

QByteArray HttpRequest::getVersion() const
{
    return d->head.version;
}

QByteArray HttpRequest::getHeader(const QByteArray &name) const
{
    const QByteArray key = name.toLower();
    // Names in head.headers are already lower case, so lowering the argument is enough.
    for (const auto &h : d->head.headers) {
        if (h.first == key)
            return h.second;
    }
    return QByteArray();
}

QList<QByteArray> HttpRequest::getHeaders(const QByteArray &name) const
{
    const QByteArray key = name.toLower();
    QList<QByteArray> values;
    for (const auto &h : d->head.headers) {
        if (h.first == key)
            values.append(h.second);
    }
    return values;
}

QMultiMap<QByteArray, QByteArray> HttpRequest::getHeaderMap() const
{
    return d->headers;
}

QByteArray HttpRequest::getParameter(const QByteArray &name) const
{
    return d->parameters.value(name);
}

QList<QByteArray> HttpRequest::getParameters(const QByteArray &name) const
{
    // parameters is a QMap, so a name has at most one value and the list holds zero or one
    // element.
    const auto it = d->parameters.constFind(name);
    if (it == d->parameters.cend())
        return {};
    return {it.value()};
}

QMultiMap<QByteArray, QByteArray> HttpRequest::getParameterMap() const
{
    QMultiMap<QByteArray, QByteArray> map;
    for (auto it = d->parameters.cbegin(); it != d->parameters.cend(); ++it)
        map.insert(it.key(), it.value());
    return map;
}

QByteArray HttpRequest::getBody() const
{
    return d->body;
}

QByteArray HttpRequest::getCookie(const QByteArray &name) const
{
    return d->cookies.value(name);
}

QMap<QByteArray, QByteArray> &HttpRequest::getCookieMap()
{
    return d->cookies;
}

QTemporaryFile *HttpRequest::getUploadedFile(const QByteArray &fieldName) const
{
    return d->multipart ? d->multipart->file(fieldName) : nullptr;
}

QHostAddress HttpRequest::getPeerAddress() const
{
    return d->peer;
}

sqlite *HttpRequest::database() const
{
    // Though const, this fills the cached pointer, so acquire runs once per request unless it
    // returns null, in which case the next call tries again.
    if (!d->db && d->dbSource)
        d->db = d->dbSource->acquire();
    return d->db;
}

void HttpRequest::setDatabase(sqlite *db)
{
    d->db = db;
}

void HttpRequest::setDatabaseSource(HandlerDatabase *source)
{
    d->dbSource = source;
}

namespace {

void abortRequest(HttpRequest::RequestStatus &status, int &code, int statusCode, const char *message)
{
    qCWarning(lcHttp, "%s", message);
    status = HttpRequest::abort_;
    code = statusCode;
}

} // namespace

void HttpRequest::feed(QByteArray &buffer, const QHostAddress &peer)
{
    using httpparser::HeadStatus;
    // Runs only while the request still expects bytes; after complete or abort_, the remaining
    // bytes stay in buffer for the next request.
    while (!buffer.isEmpty() &&
           (d->status == waitForRequest || d->status == waitForHeader || d->status == waitForBody)) {
        if (d->status != waitForBody) {
            // Take what could still belong to the head; one byte beyond the limit tells a head
            // that is too long.
            const int oldSize = d->headBuffer.size();
            // With a limit of 16000 and 15990 bytes held, at most 11 bytes are taken.
            const int take = qMin(buffer.size(), d->limits.maxRequestSize + 1 - oldSize);
            d->headBuffer.append(buffer.constData(), take);
            buffer.remove(0, take);
            // Parsing is skipped while no new line end could change the outcome, unless the buffer
            // has passed the limit, where parseHead reports TooManyBytes.
            if (d->headBuffer.size() <= d->limits.maxRequestSize &&
                !httpparser::headMayHaveAdvanced(d->headBuffer, oldSize, d->status == waitForHeader))
                continue;

            httpparser::HeadResult r = httpparser::parseHead(d->headBuffer, d->limits);
            switch (r.status) {
            case HeadStatus::NeedMore:
                // The peer is recorded as soon as the request line is complete.
                if (r.requestLineComplete && d->status == waitForRequest) {
                    d->status = waitForHeader;
                    d->peer = peer;
                }
                continue;
            case HeadStatus::BrokenFirstLine:
                abortRequest(d->status, d->abortCode, 413,
                             "HttpRequest: received broken HTTP request, invalid first line");
                return;
            case HeadStatus::TooManyBytes:
                abortRequest(d->status, d->abortCode, 413, "HttpRequest: received too many bytes");
                return;
            case HeadStatus::BodyTooLarge:
                abortRequest(d->status, d->abortCode, 413, "HttpRequest: expected body is too large");
                return;
            case HeadStatus::MultipartTooLarge:
                abortRequest(d->status, d->abortCode, 413,
                             "HttpRequest: expected multipart body is too large");
                return;
            case HeadStatus::AmbiguousLength:
                abortRequest(d->status, d->abortCode, 400,
                             "HttpRequest: refused a request whose body length is ambiguous "
                             "(Transfer-Encoding or a repeated or malformed Content-Length)");
                return;
            case HeadStatus::Complete:
                break;
            }
            // The peer is set again here for a head that arrived in a single feed.
            d->head = std::move(r.head);
            d->peer = peer;
            for (const auto &h : d->head.headers)
                d->headers.insert(h.first, h.second);
            // Bytes after the head are its body or the next request on the connection.
            buffer.prepend(d->headBuffer.mid(r.consumed));
            // Clearing headBuffer lets the next head on the connection start empty.
            d->headBuffer = QByteArray();
            // A request without a body completes here; the bytes after it stay in buffer.
            if (d->head.contentLength == 0) {
                finish();
                return;
            }
            d->status = waitForBody;
            if (d->head.isMultipart())
                d->multipart = std::make_unique<MultipartReader>(d->head.boundary, d->limits.maxRequestSize);
            else
                d->body.reserve(static_cast<int>(d->head.contentLength));
            continue;
        }

        // take never goes past the end of this body, so the bytes of a pipelined next request stay
        // in buffer.
        const qint64 take = qMin<qint64>(buffer.size(), d->head.contentLength - d->bodyReceived);
        if (d->multipart) {
            // Only a failure the reader marks fatal aborts with 413; other false returns let
            // reading go on.
            if (!d->multipart->feed(buffer.constData(), take) && d->multipart->fatal()) {
                qCWarning(lcHttp).noquote() << d->multipart->error();
                d->status = abort_;
                d->abortCode = 413;
                return;
            }
        } else {
            d->body.append(buffer.constData(), static_cast<int>(take));
        }
        if (take == buffer.size())
            buffer.clear();
        else
            buffer.remove(0, static_cast<int>(take));
        d->bodyReceived += take;
        // The body is complete at exactly contentLength bytes.
        if (d->bodyReceived == d->head.contentLength) {
            finish();
            return;
        }
    }
}

void HttpRequest::finish()
{
    const QByteArray &raw = d->head.rawPath;
    const int q = raw.indexOf('?');
    if (q >= 0)
        httpparser::decodeParameters(raw.mid(q + 1), d->parameters);
    // Matched case-insensitively by prefix, so a charset parameter is allowed. Body parameters are
    // inserted after the query's and replace those with the same name.
    if (getHeader("content-type").toLower().startsWith("application/x-www-form-urlencoded"))
        httpparser::decodeParameters(d->body, d->parameters);
    if (d->multipart) {
        // A malformed body still yields the parts read before the fault.
        if (!d->multipart->finish())
            qCWarning(lcHttp).noquote() << d->multipart->error();
        // Multipart fields go in last, so they replace query parameters of the same name.
        const QMap<QByteArray, QByteArray> &fields = d->multipart->fields();
        for (auto it = fields.cbegin(); it != fields.cend(); ++it)
            d->parameters.insert(it.key(), it.value());
    }
    // Every Cookie header is read in arrival order; a cookie in a later header replaces one of the
    // same name.
    for (const QByteArray &cookie : getHeaders("cookie"))
        httpparser::parseCookieHeader(cookie, d->cookies);
    d->status = complete;
}
