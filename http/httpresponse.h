#pragma once

#include <QByteArray>
#include <QMap>

#include "http/httpcookie.h"

class QFile;
class QTcpSocket;

// The answer to one request, written to the connection's socket.
class HttpResponse {
    Q_DISABLE_COPY(HttpResponse)
public:
    explicit HttpResponse(QTcpSocket *socket);
    ~HttpResponse();

    void setHeader(const QByteArray &name, const QByteArray &value);
    void setHeader(const QByteArray &name, int value);
    QMap<QByteArray, QByteArray> &getHeaders();
    QMap<QByteArray, HttpCookie> &getCookies();
    void setCookie(const HttpCookie &cookie);

    void setStatus(int statusCode, const QByteArray &description = QByteArray());
    int getStatusCode() const;

    // Writes data; the headers go out before the first write. With lastPart and no
    // Content-Length set, the length is set to data's size; otherwise the body is chunked
    // unless the connection is to close.
    void write(const QByteArray &data, bool lastPart = false);
    // Writes length bytes of file, from its current position, like write(). On a plain TCP
    // connection with a Content-Length the kernel copies them straight from the file to the
    // socket; otherwise they go out in blocks of 64 KiB.
    void writeFile(QFile &file, qint64 length, bool lastPart = false);
    bool hasSentLastPart() const;
    void redirect(const QByteArray &url);
    void flush();
    bool isConnected() const;

    // The connection handler's settings for this response: a HEAD request gets the headers but
    // no body bytes; a client that takes nothing of what is written for writeTimeoutMs is cut off.
    void setHeadOnly(bool headOnly);
    void setWriteTimeout(int writeTimeoutMs);
    bool hasSentHeaders() const;
    // Header value by name, matched case-insensitively; empty when not set.
    QByteArray header(const QByteArray &name) const;

private:
    struct Data;
    Data *d;
};
