#pragma once

// A raw HTTP client for loopback tests: sends bytes exactly as given and reads one response the
// way a client must (length, chunks or close), while the caller's event loop keeps running so an
// in-process listener can accept.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QPair>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

struct HttpReply {
    bool complete = false; // a whole response arrived
    int status = 0;
    QByteArray statusLine;
    QMap<QByteArray, QByteArray> headers; // lower-case names
    QList<QByteArray> setCookies;
    QByteArray body; // de-chunked
    QByteArray raw;  // everything of this response as received
    bool chunked = false;
    QByteArray header(const QByteArray &name) const { return headers.value(name.toLower()); }
};

// Runs the event loop until socket has news (bytes, disconnect) or ms pass.
inline void waitForSocket(QAbstractSocket *socket, int ms)
{
    if (socket->bytesAvailable() > 0 || socket->state() == QAbstractSocket::UnconnectedState)
        return;
    QEventLoop loop;
    QObject::connect(socket, &QIODevice::readyRead, &loop, &QEventLoop::quit);
    QObject::connect(socket, &QAbstractSocket::disconnected, &loop, &QEventLoop::quit);
    QObject::connect(socket, &QAbstractSocket::stateChanged, &loop, &QEventLoop::quit);
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Parses one response at the start of buf; sets consumed when it is complete. closed: the peer has
// closed, which ends a body that has neither length nor chunks.
inline HttpReply parseReply(const QByteArray &buf, bool closed, bool headRequest, int *consumed)
{
    HttpReply r;
    *consumed = 0;
    const int headEnd = buf.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return r;
    const QList<QByteArray> lines = buf.left(headEnd).split('\n');
    r.statusLine = lines.first().trimmed();
    r.status = r.statusLine.split(' ').value(1).toInt();
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const int colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "set-cookie")
            r.setCookies.append(value);
        r.headers.insert(name, value);
    }
    int pos = headEnd + 4;
    if (headRequest || r.status == 100) {
        r.complete = true;
    } else if (r.header("transfer-encoding").toLower() == "chunked") {
        r.chunked = true;
        for (;;) {
            const int eol = buf.indexOf("\r\n", pos);
            if (eol < 0)
                return r;
            bool ok = false;
            const int size = buf.mid(pos, eol - pos).trimmed().toInt(&ok, 16);
            if (!ok)
                return r;
            if (buf.size() < eol + 2 + size + 2)
                return r;
            r.body += buf.mid(eol + 2, size);
            pos = eol + 2 + size + 2;
            if (size == 0) {
                r.complete = true;
                break;
            }
        }
    } else if (r.headers.contains("content-length")) {
        const int length = r.header("content-length").toInt();
        if (buf.size() < pos + length)
            return r;
        r.body = buf.mid(pos, length);
        pos += length;
        r.complete = true;
    } else {
        if (!closed)
            return r;
        r.body = buf.mid(pos);
        pos = buf.size();
        r.complete = true;
    }
    r.raw = buf.left(pos);
    *consumed = pos;
    return r;
}

// Reads one response from socket; bytes after it stay in *rest for the next call.
inline HttpReply readReply(QAbstractSocket *socket, QByteArray *rest = nullptr, int timeoutMs = 10000,
                           bool headRequest = false)
{
    QByteArray local;
    QByteArray &buf = rest ? *rest : local;
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        buf += socket->readAll();
        const bool closed = socket->state() == QAbstractSocket::UnconnectedState;
        int consumed = 0;
        HttpReply r = parseReply(buf, closed, headRequest, &consumed);
        if (r.complete) {
            buf.remove(0, consumed);
            return r;
        }
        if (closed || deadline.hasExpired()) {
            r.raw = buf;
            return r;
        }
        waitForSocket(socket, static_cast<int>(qMin<qint64>(deadline.remainingTime(), 200)));
    }
}

// Everything that arrives until the peer closes or ms pass; *closed tells which.
inline QByteArray readUntilClosed(QAbstractSocket *socket, int timeoutMs, bool *closed = nullptr)
{
    QByteArray got;
    QDeadlineTimer deadline(timeoutMs);
    while (socket->state() != QAbstractSocket::UnconnectedState && !deadline.hasExpired()) {
        got += socket->readAll();
        waitForSocket(socket, static_cast<int>(qMin<qint64>(deadline.remainingTime(), 200)));
    }
    got += socket->readAll();
    if (closed)
        *closed = socket->state() == QAbstractSocket::UnconnectedState;
    return got;
}

// Connects to 127.0.0.1:port, running the event loop meanwhile.
inline bool connectLoopback(QAbstractSocket *socket, quint16 port, int timeoutMs = 5000)
{
    socket->connectToHost(QHostAddress::LocalHost, port);
    QDeadlineTimer deadline(timeoutMs);
    while (socket->state() != QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
        if (socket->state() == QAbstractSocket::UnconnectedState)
            return false;
        waitForSocket(socket, 50);
    }
    return socket->state() == QAbstractSocket::ConnectedState;
}

// One request on a fresh connection; the connection is closed afterwards.
inline HttpReply fetch(quint16 port, const QByteArray &request, int timeoutMs = 10000)
{
    QTcpSocket socket;
    if (!connectLoopback(&socket, port))
        return HttpReply();
    socket.write(request);
    return readReply(&socket, nullptr, timeoutMs, request.startsWith("HEAD "));
}

// An application/x-www-form-urlencoded body of the pairs, in order; values keep NUL bytes.
inline QByteArray formBody(const QList<QPair<QByteArray, QByteArray>> &params)
{
    QByteArray body;
    for (const auto &p : params) {
        if (!body.isEmpty())
            body += '&';
        body += QUrl::toPercentEncoding(QString::fromUtf8(p.first)) + '=' +
                QUrl::toPercentEncoding(QString::fromUtf8(p.second.constData(), p.second.size()));
    }
    return body;
}

// One request to 127.0.0.1:port on a fresh connection that closes after it: the extra header
// lines go as given, and a body is sent as a form unless they name another content type.
inline HttpReply sendRequest(quint16 port, const QByteArray &method, const QByteArray &path,
                             const QByteArray &body = QByteArray(),
                             const QByteArray &extraHeaders = QByteArray(), int timeoutMs = 30000)
{
    QByteArray req =
        method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extraHeaders;
    if (!body.isEmpty() && !extraHeaders.toLower().contains("content-type"))
        req += "Content-Type: application/x-www-form-urlencoded\r\n";
    req += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    return fetch(port, req, timeoutMs);
}
