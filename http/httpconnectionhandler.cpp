#include "http/httpconnectionhandler.h"
#include "http/logcategory.h"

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
    : m_settings(settings), m_requestHandler(requestHandler),
      m_ssl(sslConfiguration ? std::make_unique<QSslConfiguration>(*sslConfiguration) : nullptr),
      m_thread(new QThread), m_readTimer(new QTimer(this)), m_headerTimer(new QTimer(this)),
      m_database(std::make_unique<HandlerDatabase>(database))
{
    m_readTimer->setSingleShot(true);
    m_headerTimer->setSingleShot(true);
    connect(m_readTimer, &QTimer::timeout, this, &HttpConnectionHandler::readTimeout);
    connect(m_headerTimer, &QTimer::timeout, this, &HttpConnectionHandler::headerTimeout);
    connect(m_thread, &QThread::finished, this, &HttpConnectionHandler::thread_done);
    if (epollDispatcher) {
        auto *dispatcher = new EpollDispatcher;
        if (dispatcher->isValid())
            m_thread->setEventDispatcher(dispatcher);
        else
            delete dispatcher;
    }
    moveToThread(m_thread);
    m_thread->start(QThread::InheritPriority);
}

HttpConnectionHandler::~HttpConnectionHandler()
{
    // Runs on the pool's thread: the connection state belongs to the handler's thread and is
    // taken down there, queued behind what that thread is doing, before the thread ends itself.
    if (m_thread->isRunning())
        stop();
    // A thread that stop() ended may still be on its way out.
    m_thread->wait();
    delete m_thread;
}

void HttpConnectionHandler::stop()
{
    // Queued behind the request being served, if any, on the handler's own thread.
    QMetaObject::invokeMethod(
        this,
        [this] {
            teardown();
            m_thread->quit();
        },
        Qt::QueuedConnection);
}

void HttpConnectionHandler::teardown()
{
    m_readTimer->stop();
    m_headerTimer->stop();
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
        delete m_socket;
        m_socket = nullptr;
    }
    delete m_request;
    m_request = nullptr;
    // Its database object is deleted by the thread's last pass, which comes right after this.
    m_database.reset();
}

void HttpConnectionHandler::readSettings()
{
    m_readTimeoutMs = readHttpIntSetting(m_settings, QStringLiteral("readTimeout"), 10000);
    m_headerTimeoutMs = readHttpIntSetting(m_settings, QStringLiteral("headerTimeout"), 10000);
    m_maxRequestSize = readHttpIntSetting(m_settings, QStringLiteral("maxRequestSize"), 16000);
    m_maxMultiPartSize = readHttpInt64Setting(m_settings, QStringLiteral("maxMultiPartSize"), 1000000);
}

void HttpConnectionHandler::handleConnection(qintptr socketDescriptor)
{
    m_busy.store(true);
    m_buffer.clear();
    delete m_request;
    m_request = nullptr;
    m_closing = false;
    m_lostDuringRead = false;
    readSettings();

    QTcpSocket *socket = m_ssl ? new QSslSocket(this) : new QTcpSocket(this);
    if (!socket->setSocketDescriptor(socketDescriptor)) {
        qCCritical(lcHttp, "HttpConnectionHandler (%p): cannot initialize socket: %s",
                   static_cast<void *>(this), qPrintable(socket->errorString()));
        ::close(static_cast<int>(socketDescriptor));
        delete socket;
        m_busy.store(false);
        return;
    }
    m_socket = socket;
    m_peer = socket->peerAddress();
    socket->setReadBufferSize(kReadChunk);
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    connect(socket, &QIODevice::readyRead, this, &HttpConnectionHandler::read);
    connect(socket, &QAbstractSocket::disconnected, this, &HttpConnectionHandler::disconnected);
    if (m_ssl) {
        auto *sslSocket = static_cast<QSslSocket *>(socket);
        sslSocket->setSslConfiguration(*m_ssl);
        sslSocket->startServerEncryption();
    }
    m_readTimer->start(m_readTimeoutMs);
}

void HttpConnectionHandler::read()
{
    if (m_inRead || m_closing || !m_socket)
        return;
    m_inRead = true;
    readRequests();
    m_inRead = false;
    // A socket lost in the middle (a failed write inside the application's answer) is let go
    // only now that nothing of this call uses it any more.
    if (m_lostDuringRead)
        finishConnection();
}

void HttpConnectionHandler::readRequests()
{
    while (m_socket && !m_closing && !m_lostDuringRead) {
        const qint64 available = m_socket->bytesAvailable();
        if (m_buffer.size() < kReadChunk && available > 0) {
            m_buffer += m_socket->read(qMin<qint64>(available, kReadChunk - m_buffer.size()));
            // Silence is what the read timer measures.
            m_readTimer->start(m_readTimeoutMs);
        }
        if (m_buffer.isEmpty())
            return;
        if (!m_request) {
            m_request = new HttpRequest(m_maxRequestSize, m_maxMultiPartSize);
            m_request->setDatabaseSource(m_database.get());
            m_continueSent = false;
        }
        // The head must be complete within headerTimeout of its first byte, however the bytes
        // trickle in.
        if (m_request->getStatus() == HttpRequest::waitForRequest && !m_headerTimer->isActive())
            m_headerTimer->start(m_headerTimeoutMs);
        m_request->feed(m_buffer, m_peer);

        switch (m_request->getStatus()) {
        case HttpRequest::waitForRequest:
        case HttpRequest::waitForHeader:
            break;
        case HttpRequest::waitForBody:
            m_headerTimer->stop();
            if (!m_continueSent && m_request->getVersion() == "HTTP/1.1" &&
                m_request->getHeader("expect").compare("100-continue", Qt::CaseInsensitive) == 0) {
                m_socket->write("HTTP/1.1 100 Continue\r\n\r\n");
                m_socket->flush();
                m_continueSent = true;
            }
            break;
        case HttpRequest::abort_:
            m_headerTimer->stop();
            reject(m_request->abortStatusCode());
            return;
        case HttpRequest::complete:
            m_headerTimer->stop();
            m_readTimer->stop();
            if (!respond())
                return;
            break;
        }
    }
}

bool HttpConnectionHandler::respond()
{
    HttpResponse response(m_socket);
    response.setWriteTimeout(m_readTimeoutMs);
    bool closeAfter = m_request->getHeader("Connection").compare("close", Qt::CaseInsensitive) == 0 ||
                      m_request->getVersion() == "HTTP/1.0";
    if (closeAfter)
        response.setHeader("Connection", "close");
    response.setHeadOnly(m_request->getMethod() == "HEAD");

    try {
        m_requestHandler->service(*m_request, response);
    } catch (const std::exception &e) {
        qCCritical(lcHttp,
                   "HttpConnectionHandler (%p): An uncatched exception occured in the request handler: %s",
                   static_cast<void *>(this), e.what());
    } catch (...) {
        qCCritical(lcHttp,
                   "HttpConnectionHandler (%p): An uncatched exception occured in the request handler",
                   static_cast<void *>(this));
    }
    if (!response.hasSentLastPart())
        response.write(QByteArray(), true);

    if (!closeAfter) {
        closeAfter = response.header("Connection").compare("close", Qt::CaseInsensitive) == 0 ||
                     (response.header("Content-Length").isEmpty() &&
                      response.header("Transfer-Encoding").compare("chunked", Qt::CaseInsensitive) != 0);
    }
    delete m_request;
    m_request = nullptr;

    if (!m_socket || m_socket->state() != QAbstractSocket::ConnectedState) {
        m_lostDuringRead = true;
        return false;
    }
    if (closeAfter) {
        closeConnection();
        return false;
    }
    m_readTimer->start(m_readTimeoutMs);
    return true;
}

void HttpConnectionHandler::reject(int statusCode)
{
    delete m_request;
    m_request = nullptr;
    m_buffer.clear();
    m_socket->write(statusCode == 400 ? k400 : k413);
    closeConnection();
}

void HttpConnectionHandler::closeConnection()
{
    m_closing = true;
    m_buffer.clear();
    m_readTimer->stop();
    m_headerTimer->stop();
    closeLingering(m_socket, qMin(m_readTimeoutMs, kMaxLingerMs));
}

void HttpConnectionHandler::readTimeout()
{
    if (!m_socket)
        return;
    // Silent while a request was expected or incomplete: no answer, the connection just ends.
    if (!m_closing)
        closeConnection();
}

void HttpConnectionHandler::headerTimeout()
{
    if (!m_socket || m_closing)
        return;
    qCWarning(lcHttp, "HttpConnectionHandler (%p): request head not complete within %d ms, connection closed",
              static_cast<void *>(this), m_headerTimeoutMs);
    m_socket->abort();
}

void HttpConnectionHandler::disconnected()
{
    if (m_inRead) {
        m_lostDuringRead = true;
        return;
    }
    finishConnection();
}

void HttpConnectionHandler::finishConnection()
{
    m_readTimer->stop();
    m_headerTimer->stop();
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->close();
        // Called from the socket's own signal: it goes when its call has returned.
        m_socket->deleteLater();
        m_socket = nullptr;
    }
    delete m_request;
    m_request = nullptr;
    m_buffer.clear();
    m_closing = false;
    m_lostDuringRead = false;
    m_busy.store(false);
}

void HttpConnectionHandler::thread_done()
{
    m_readTimer->stop();
    if (m_socket)
        m_socket->close();
}
