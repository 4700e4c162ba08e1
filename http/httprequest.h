#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QMap>
#include <QMultiMap>
#include <QString>

class HandlerDatabase;
class QSettings;
class QTemporaryFile;
class sqlite;

// One HTTP request read incrementally from the bytes of one connection.
class HttpRequest {
    Q_DISABLE_COPY(HttpRequest)
public:
    enum RequestStatus { waitForRequest = 0, waitForHeader = 1, waitForBody = 2, complete = 3, abort_ = 4 };

    explicit HttpRequest(const QSettings *settings);
    // The limits maxRequestSize and maxMultiPartSize given directly.
    HttpRequest(int maxRequestSize, qint64 maxMultiPartSize);
    ~HttpRequest();

    RequestStatus getStatus() const;
    // The status code that answers an aborted request: 400 when its body length is ambiguous
    // (Transfer-Encoding, repeated or non-decimal Content-Length), else 413; 0 while not aborted.
    int abortStatusCode() const;

    QByteArray getMethod() const;         // "GET", "POST", ...
    QByteArray getPath() const;           // URL-decoded path without the query
    const QByteArray &getRawPath() const; // as received, with the query
    QByteArray getVersion() const;        // "HTTP/1.1"

    // Header names are matched case-insensitively; the first value when a name repeats.
    QByteArray getHeader(const QByteArray &name) const;
    QList<QByteArray> getHeaders(const QByteArray &name) const;
    QMultiMap<QByteArray, QByteArray> getHeaderMap() const; // lower-case names

    // From the query string, an urlencoded body or the fields of a multipart body.
    QByteArray getParameter(const QByteArray &name) const;
    QList<QByteArray> getParameters(const QByteArray &name) const;
    QMultiMap<QByteArray, QByteArray> getParameterMap() const;

    QByteArray getBody() const; // ordinary bodies only; multipart bodies go to temporary files

    QByteArray getCookie(const QByteArray &name) const;
    QMap<QByteArray, QByteArray> &getCookieMap();

    // The temporary file of an uploaded form field, or null; owned by the request.
    QTemporaryFile *getUploadedFile(const QByteArray &fieldName) const;

    QHostAddress getPeerAddress() const;

    // The database object of the connection handler that read this request (its own thread's).
    // The object is opened (or reopened after a lost connection) on the first call per request.
    sqlite *database() const;
    void setDatabase(sqlite *db);
    void setDatabaseSource(HandlerDatabase *source);

    // Feeds the bytes that arrived on the connection; consumes what the current state can use
    // and leaves the rest in buffer for the next request on the connection.
    void feed(QByteArray &buffer, const QHostAddress &peer);

private:
    void finish();

    struct Data;
    Data *d;
};
