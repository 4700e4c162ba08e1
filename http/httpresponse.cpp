#include "http/httpresponse.h"
#include "http/logcategory.h"

#include <QDebug>
#include <QFile>
#include <QSslSocket>
#include <QTcpSocket>

#include <cerrno>

#include <poll.h>
#include <sys/sendfile.h>

namespace {

// Bytes a response may leave queued in the socket before its writer waits for the client: a file
// is read in blocks of 64 KiB, and one block in flight is enough to keep the link busy.
constexpr qint64 kMaxQueuedBytes = 96 * 1024;
constexpr qint64 kFileBlock = 65536;

QByteArray reasonPhrase(int code)
{
    switch (code) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 413:
        return "Payload Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// Header and cookie texts come partly from request data; a line break in them would let that data
// write headers of its own or a second response.
QByteArray headerSafe(QByteArray text)
{
    if (text.contains('\r') || text.contains('\n') || text.contains('\0')) {
        qCWarning(lcHttp, "HttpResponse: line break removed from a header");
        text.replace('\r', ' ').replace('\n', ' ').replace('\0', ' ');
    }
    return text;
}

} // namespace

struct HttpResponse::Data {
    QTcpSocket *socket = nullptr;
    int statusCode = 200;
    QByteArray statusText = "OK";
    QMap<QByteArray, QByteArray> headers;
    QMap<QByteArray, HttpCookie> cookies;
    bool sentHeaders = false;
    bool sentLastPart = false;
    bool chunked = false;
    bool headOnly = false;
    int writeTimeoutMs = 10000;
    qint64 declaredLength = -1; // Content-Length as sent, -1 without one
    qint64 bodyWritten = 0;

    QMap<QByteArray, QByteArray>::iterator find(const QByteArray &name)
    {
        for (auto it = headers.begin(); it != headers.end(); ++it) {
            if (it.key().compare(name, Qt::CaseInsensitive) == 0)
                return it;
        }
        return headers.end();
    }
    bool writeToSocket(const QByteArray &data);
    bool waitUntilQueued(qint64 maxQueued);
    bool sendFileDirect(QFile &file, qint64 length);
};

HttpResponse::HttpResponse(QTcpSocket *socket) : d(new Data)
{
    d->socket = socket;
}

HttpResponse::~HttpResponse()
{
    delete d;
}

void HttpResponse::setHeader(const QByteArray &name, const QByteArray &value)
{
    if (d->sentHeaders) {
        qCWarning(lcHttp, "HttpResponse: header %s set after the headers were sent", name.constData());
        return;
    }
    // One entry per name whatever its spelling, so "content-length" replaces "Content-Length".
    auto it = d->find(name);
    if (it != d->headers.end())
        d->headers.erase(it);
    d->headers.insert(name, value);
}

void HttpResponse::setHeader(const QByteArray &name, int value)
{
    setHeader(name, QByteArray::number(value));
}

QMap<QByteArray, QByteArray> &HttpResponse::getHeaders()
{
    return d->headers;
}

QByteArray HttpResponse::header(const QByteArray &name) const
{
    const auto it = d->find(name);
    return it == d->headers.end() ? QByteArray() : it.value();
}

QMap<QByteArray, HttpCookie> &HttpResponse::getCookies()
{
    return d->cookies;
}

void HttpResponse::setCookie(const HttpCookie &cookie)
{
    if (d->sentHeaders) {
        qCWarning(lcHttp, "HttpResponse: cookie %s set after the headers were sent", cookie.name.constData());
        return;
    }
    if (!cookie.name.isEmpty())
        d->cookies.insert(cookie.name, cookie);
}

void HttpResponse::setStatus(int statusCode, const QByteArray &description)
{
    d->statusCode = statusCode;
    d->statusText = description.isEmpty() ? reasonPhrase(statusCode) : description;
}

int HttpResponse::getStatusCode() const
{
    return d->statusCode;
}

void HttpResponse::setHeadOnly(bool headOnly)
{
    d->headOnly = headOnly;
}

void HttpResponse::setWriteTimeout(int writeTimeoutMs)
{
    d->writeTimeoutMs = writeTimeoutMs;
}

bool HttpResponse::hasSentHeaders() const
{
    return d->sentHeaders;
}

bool HttpResponse::Data::writeToSocket(const QByteArray &data)
{
    if (data.isEmpty())
        return true;
    if (!socket || socket->state() != QAbstractSocket::ConnectedState)
        return false;
    if (socket->write(data) != data.size())
        return false;
    socket->flush();
    // Keep at most one block queued: a thousand clients fetching the same large file must not
    // each hold a copy of it in memory.
    return waitUntilQueued(kMaxQueuedBytes);
}

// Waits while more than maxQueued bytes wait in the socket; a client that takes nothing for
// writeTimeoutMs is cut off.
bool HttpResponse::Data::waitUntilQueued(qint64 maxQueued)
{
    while (socket->bytesToWrite() > maxQueued) {
        const qint64 before = socket->bytesToWrite();
        if (!socket->waitForBytesWritten(writeTimeoutMs) && socket->bytesToWrite() >= before) {
            if (socket->state() == QAbstractSocket::ConnectedState) {
                qCWarning(lcHttp, "HttpResponse: client took nothing for %d ms, connection dropped",
                          writeTimeoutMs);
                socket->abort();
            }
            return false;
        }
    }
    return true;
}

// The file goes from the page cache to the socket without passing through this process. What Qt
// still holds for the socket leaves first, so the order of the bytes is kept.
bool HttpResponse::Data::sendFileDirect(QFile &file, qint64 length)
{
    if (!waitUntilQueued(0))
        return false;
    const int fd = static_cast<int>(socket->socketDescriptor());
    off_t offset = static_cast<off_t>(file.pos());
    qint64 left = length;
    while (left > 0) {
        const ssize_t n =
            ::sendfile(fd, file.handle(), &offset, static_cast<size_t>(qMin<qint64>(left, 1 << 20)));
        if (n > 0) {
            left -= n;
            bodyWritten += n;
            continue;
        }
        if (n == 0) // the file is shorter than it was
            break;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            break;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, writeTimeoutMs) == 0) {
            qCWarning(lcHttp, "HttpResponse: client took nothing for %d ms, connection dropped",
                      writeTimeoutMs);
            socket->abort();
            return false;
        }
    }
    file.seek(offset);
    return left == 0;
}

void HttpResponse::write(const QByteArray &data, bool lastPart)
{
    if (d->sentLastPart) {
        qCWarning(lcHttp, "HttpResponse: write after the last part");
        return;
    }
    // Head, data and terminator leave in one write: separate small segments would wait for the
    // client's delayed acknowledgement.
    QByteArray out;
    if (!d->sentHeaders) {
        const bool hasLength = d->find("Content-Length") != d->headers.end();
        if (lastPart && !hasLength) {
            setHeader("Content-Length", QByteArray::number(data.size()));
        } else if (!hasLength && header("Connection").compare("close", Qt::CaseInsensitive) != 0) {
            // A length set by the application delimits the body by itself; chunks would contradict it.
            setHeader("Transfer-Encoding", "chunked");
            d->chunked = true;
        }
        out.reserve(256 + data.size());
        out += "HTTP/1.1 " + QByteArray::number(d->statusCode) + ' ' + headerSafe(d->statusText) + "\r\n";
        for (auto it = d->headers.cbegin(); it != d->headers.cend(); ++it)
            out += headerSafe(it.key()) + ": " + headerSafe(it.value()) + "\r\n";
        for (auto it = d->cookies.cbegin(); it != d->cookies.cend(); ++it)
            out += "Set-Cookie: " + headerSafe(it.value().toByteArray()) + "\r\n";
        out += "\r\n";
        d->sentHeaders = true;
        bool ok = false;
        const qint64 length = header("Content-Length").toLongLong(&ok);
        d->declaredLength = ok ? length : -1;
    }
    if (!d->headOnly)
        d->bodyWritten += data.size();
    if (!d->headOnly) {
        if (d->chunked) {
            if (!data.isEmpty()) {
                out += QByteArray::number(data.size(), 16) + "\r\n";
                out += data;
                out += "\r\n";
            }
            if (lastPart)
                out += "0\r\n\r\n";
        } else if (out.isEmpty()) {
            out = data;
        } else {
            out += data;
        }
    }
    d->writeToSocket(out);
    if (lastPart) {
        flush();
        d->sentLastPart = true;
        // A body that breaks its own length would make the client read the next response at the
        // wrong place (a file that shrank while it was sent): the connection must end.
        if (!d->headOnly && d->declaredLength >= 0 && d->bodyWritten != d->declaredLength && isConnected()) {
            qCWarning(lcHttp,
                      "HttpResponse: sent %lld bytes for a Content-Length of %lld, connection dropped",
                      static_cast<long long>(d->bodyWritten), static_cast<long long>(d->declaredLength));
            d->socket->abort();
        }
    }
}

void HttpResponse::writeFile(QFile &file, qint64 length, bool lastPart)
{
    if (d->sentLastPart) {
        qCWarning(lcHttp, "HttpResponse: write after the last part");
        return;
    }
    if (!d->sentHeaders)
        write(QByteArray(), false);
    const bool direct = !d->headOnly && !d->chunked && d->declaredLength >= 0 && file.handle() >= 0 &&
                        d->socket && !qobject_cast<QSslSocket *>(d->socket) && isConnected();
    if (direct) {
        d->sendFileDirect(file, length);
    } else if (!d->headOnly) {
        qint64 left = length;
        while (left > 0 && isConnected()) {
            const QByteArray block = file.read(qMin(kFileBlock, left));
            if (block.isEmpty())
                break;
            left -= block.size();
            write(block, lastPart && left == 0);
        }
    }
    if (lastPart && !d->sentLastPart)
        write(QByteArray(), true);
}

bool HttpResponse::hasSentLastPart() const
{
    return d->sentLastPart;
}

void HttpResponse::redirect(const QByteArray &url)
{
    setStatus(303, "See Other");
    setHeader("Location", url);
    write("Redirect", true);
}

void HttpResponse::flush()
{
    if (d->socket && d->socket->state() == QAbstractSocket::ConnectedState)
        d->socket->flush();
}

bool HttpResponse::isConnected() const
{
    return d->socket && d->socket->isOpen() && d->socket->state() == QAbstractSocket::ConnectedState;
}
