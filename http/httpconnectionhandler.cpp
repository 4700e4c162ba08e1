#include "http/httpconnectionhandler.h"

#include <QDebug>
#include <QSslSocket>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <exception>

#include <unistd.h>

#include "eventloop/epolldispatcher.h"
#include "http/httprequest.h"
#include "http/httprequesthandler.h"
#include "http/httpresponse.h"
#include "http/httpsettings.h"
#include "http/lingeringclose.h"

namespace {

// Bytes taken from the socket per step, and the most Qt buffers for one connection: a client can
// never make a handler hold more of its input than this beyond what the current request takes.
constexpr int kReadChunk = 64 * 1024;
// How long a closing connection waits for the client to take the answer and hang up.
constexpr int kMaxLingerMs = 2000;

const QByteArray k413 = "HTTP/1.1 413 entity too large\r\nConnection: close\r\n\r\n413 Entity too large\r\n";
const QByteArray k400 = "HTTP/1.1 400 bad request\r\nConnection: close\r\n\r\n400 Bad request\r\n";

} // namespace

HttpConnectionHandler::HttpConnectionHandler(const QSettings *settings, HttpRequestHandler *requestHandler,
                                             const QSslConfiguration *sslConfiguration,
                                             const DatabaseTemplate &database, bool epollDispatcher)
    : settings_(settings), requestHandler_(requestHandler),
      ssl_(sslConfiguration ? std::make_unique<QSslConfiguration>(*sslConfiguration) : nullptr),
      thread_(new QThread), readTimer_(new QTimer(this)), headerTimer_(new QTimer(this)),
      database_(std::make_unique<HandlerDatabase>(database)) {
    readTimer_->setSingleShot(true);
    headerTimer_->setSingleShot(true);
    connect(readTimer_, &QTimer::timeout, this, &HttpConnectionHandler::readTimeout);
    connect(headerTimer_, &QTimer::timeout, this, &HttpConnectionHandler::headerTimeout);
    connect(thread_, &QThread::finished, this, &HttpConnectionHandler::thread_done);
    if (epollDispatcher) {
        auto *dispatcher = new EpollDispatcher;
        if (dispatcher->isValid())
            thread_->setEventDispatcher(dispatcher);
        else
            delete dispatcher;
    }
    moveToThread(thread_);
    thread_->start(QThread::InheritPriority);
}

HttpConnectionHandler::~HttpConnectionHandler() {
    // Runs on the pool's thread: the connection state belongs to the handler's thread and is
    // taken down there before the thread ends.
    if (thread_->isRunning()) {
        QMetaObject::invokeMethod(this, [this] { teardown(); }, Qt::BlockingQueuedConnection);
        thread_->quit();
        thread_->wait();
    }
    delete thread_;
}

void HttpConnectionHandler::teardown() {
    readTimer_->stop();
    headerTimer_->stop();
    if (socket_) {
        socket_->disconnect(this);
        socket_->abort();
        delete socket_;
        socket_ = nullptr;
    }
    delete request_;
    request_ = nullptr;
    // Its database object is deleted by the thread's last pass, which comes right after this.
    database_.reset();
}

void HttpConnectionHandler::readSettings() {
    readTimeoutMs_ = readHttpIntSetting(settings_, QStringLiteral("readTimeout"), 10000);
    headerTimeoutMs_ = readHttpIntSetting(settings_, QStringLiteral("headerTimeout"), 10000);
    maxRequestSize_ = readHttpIntSetting(settings_, QStringLiteral("maxRequestSize"), 16000);
    maxMultiPartSize_ = readHttpInt64Setting(settings_, QStringLiteral("maxMultiPartSize"), 1000000);
}

void HttpConnectionHandler::handleConnection(qintptr socketDescriptor) {
    busy_.store(true);
    buffer_.clear();
    delete request_;
    request_ = nullptr;
    closing_ = false;
    lostDuringRead_ = false;
    readSettings();

    QTcpSocket *socket = ssl_ ? new QSslSocket(this) : new QTcpSocket(this);
    if (!socket->setSocketDescriptor(socketDescriptor)) {
        qCritical("HttpConnectionHandler (%p): cannot initialize socket: %s", static_cast<void *>(this),
                  qPrintable(socket->errorString()));
        ::close(static_cast<int>(socketDescriptor));
        delete socket;
        busy_.store(false);
        return;
    }
    socket_ = socket;
    peer_ = socket->peerAddress();
    socket->setReadBufferSize(kReadChunk);
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    connect(socket, &QIODevice::readyRead, this, &HttpConnectionHandler::read);
    connect(socket, &QAbstractSocket::disconnected, this, &HttpConnectionHandler::disconnected);
    if (ssl_) {
        auto *sslSocket = static_cast<QSslSocket *>(socket);
        sslSocket->setSslConfiguration(*ssl_);
        sslSocket->startServerEncryption();
    }
    readTimer_->start(readTimeoutMs_);
}

void HttpConnectionHandler::read() {
    if (inRead_ || closing_ || !socket_)
        return;
    inRead_ = true;
    readRequests();
    inRead_ = false;
    // A socket lost in the middle (a failed write inside the application's answer) is let go
    // only now that nothing of this call uses it any more.
    if (lostDuringRead_)
        finishConnection();
}

void HttpConnectionHandler::readRequests() {
    while (socket_ && !closing_ && !lostDuringRead_) {
        const qint64 available = socket_->bytesAvailable();
        if (buffer_.size() < kReadChunk && available > 0) {
            buffer_ += socket_->read(qMin<qint64>(available, kReadChunk - buffer_.size()));
            // Silence is what the read timer measures.
            readTimer_->start(readTimeoutMs_);
        }
        if (buffer_.isEmpty())
            return;
        if (!request_) {
            request_ = new HttpRequest(maxRequestSize_, maxMultiPartSize_);
            request_->setDatabaseSource(database_.get());
            continueSent_ = false;
        }
        // The head must be complete within headerTimeout of its first byte, however the bytes
        // trickle in.
        if (request_->getStatus() == HttpRequest::waitForRequest && !headerTimer_->isActive())
            headerTimer_->start(headerTimeoutMs_);
        request_->feed(buffer_, peer_);

        switch (request_->getStatus()) {
        case HttpRequest::waitForRequest:
        case HttpRequest::waitForHeader:
            break;
        case HttpRequest::waitForBody:
            headerTimer_->stop();
            if (!continueSent_ && request_->getVersion() == "HTTP/1.1" &&
                request_->getHeader("expect").compare("100-continue", Qt::CaseInsensitive) == 0) {
                socket_->write("HTTP/1.1 100 Continue\r\n\r\n");
                socket_->flush();
                continueSent_ = true;
            }
            break;
        case HttpRequest::abort_:
            headerTimer_->stop();
            reject(request_->abortStatusCode());
            return;
        case HttpRequest::complete:
            headerTimer_->stop();
            readTimer_->stop();
            if (!respond())
                return;
            break;
        }
    }
}

bool HttpConnectionHandler::respond() {
    HttpResponse response(socket_);
    response.setWriteTimeout(readTimeoutMs_);
    bool closeAfter = request_->getHeader("Connection").compare("close", Qt::CaseInsensitive) == 0 ||
                      request_->getVersion() == "HTTP/1.0";
    if (closeAfter)
        response.setHeader("Connection", "close");
    response.setHeadOnly(request_->getMethod() == "HEAD");

    try {
        requestHandler_->service(*request_, response);
    } catch (const std::exception &e) {
        qCritical("HttpConnectionHandler (%p): An uncatched exception occured in the request handler: %s",
                  static_cast<void *>(this), e.what());
    } catch (...) {
        qCritical("HttpConnectionHandler (%p): An uncatched exception occured in the request handler",
                  static_cast<void *>(this));
    }
    if (!response.hasSentLastPart())
        response.write(QByteArray(), true);

    if (!closeAfter) {
        closeAfter = response.header("Connection").compare("close", Qt::CaseInsensitive) == 0 ||
                     (response.header("Content-Length").isEmpty() &&
                      response.header("Transfer-Encoding").compare("chunked", Qt::CaseInsensitive) != 0);
    }
    delete request_;
    request_ = nullptr;

    if (!socket_ || socket_->state() != QAbstractSocket::ConnectedState) {
        lostDuringRead_ = true;
        return false;
    }
    if (closeAfter) {
        closeConnection();
        return false;
    }
    readTimer_->start(readTimeoutMs_);
    return true;
}

void HttpConnectionHandler::reject(int statusCode) {
    delete request_;
    request_ = nullptr;
    buffer_.clear();
    socket_->write(statusCode == 400 ? k400 : k413);
    closeConnection();
}

void HttpConnectionHandler::closeConnection() {
    closing_ = true;
    buffer_.clear();
    readTimer_->stop();
    headerTimer_->stop();
    closeLingering(socket_, qMin(readTimeoutMs_, kMaxLingerMs));
}

void HttpConnectionHandler::readTimeout() {
    if (!socket_)
        return;
    // Silent while a request was expected or incomplete: no answer, the connection just ends.
    if (!closing_)
        closeConnection();
}

void HttpConnectionHandler::headerTimeout() {
    if (!socket_ || closing_)
        return;
    qWarning("HttpConnectionHandler (%p): request head not complete within %d ms, connection closed",
             static_cast<void *>(this), headerTimeoutMs_);
    socket_->abort();
}

void HttpConnectionHandler::disconnected() {
    if (inRead_) {
        lostDuringRead_ = true;
        return;
    }
    finishConnection();
}

void HttpConnectionHandler::finishConnection() {
    readTimer_->stop();
    headerTimer_->stop();
    if (socket_) {
        socket_->disconnect(this);
        socket_->close();
        // Called from the socket's own signal: it goes when its call has returned.
        socket_->deleteLater();
        socket_ = nullptr;
    }
    delete request_;
    request_ = nullptr;
    buffer_.clear();
    closing_ = false;
    lostDuringRead_ = false;
    busy_.store(false);
}

void HttpConnectionHandler::thread_done() {
    readTimer_->stop();
    if (socket_)
        socket_->close();
}
