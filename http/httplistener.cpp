/*
 * Accepts TCP connections and hands each bare descriptor to a connection handler taken from a
 * pool, or answers with a fixed 503 text itself when the pool gives none. listen() builds the pool
 * on its first call from the settings, the request handler and the database copied by
 * setDatabase(), so setDatabase() must come first. incomingConnection() queues handleConnection()
 * onto the chosen handler, so the socket is created in that handler's thread.
 */
#include "http/httplistener.h"
#include "http/logcategory.h"

#include <QDebug>
#include <QTcpSocket>

#include <unistd.h>

#include "eventloop/listenbacklog.h"
#include "http/httpconnectionhandler.h"
#include "http/httpconnectionhandlerpool.h"
#include "http/httpsettings.h"
#include "http/lingeringclose.h"

namespace {
// Milliseconds given to closeLingering() for a refused connection.
constexpr int kRefusalLingerMs = 2000;
}

HttpListener::HttpListener(QSettings *settings, HttpRequestHandler *requestHandler, QObject *parent)
    : QTcpServer(parent), m_settings(settings), m_requestHandler(requestHandler)
{
    // Lets qintptr be used by name as a queued argument type.
    qRegisterMetaType<qintptr>("qintptr");
}

HttpListener::~HttpListener()
{
    // Listening stops before the pool is deleted, so no new descriptor can reach a freed pool.
    close();
    delete m_pool;
    qCDebug(lcHttp, "HttpListener: destroyed");
}

void HttpListener::setDatabase(const sqlite &db)
{
    m_database = DatabaseTemplate::from(db);
}

bool HttpListener::listen()
{
    // The pool is built once, on the first listen(); a setDatabase() call after that no longer
    // reaches it.
    if (!m_pool)
        m_pool = new HttpConnectionHandlerPool(m_settings, m_requestHandler, m_database);
    const QString host = readHttpSetting(m_settings, QStringLiteral("host")).toString();
    const int port = readHttpIntSetting(m_settings, QStringLiteral("port"), 0);
    const QHostAddress address = host.isEmpty() ? QHostAddress(QHostAddress::Any) : QHostAddress(host);
    if (!QTcpServer::listen(address, static_cast<quint16>(port))) {
        qCCritical(lcHttp, "HttpListener: Cannot bind on port %i: %s", port, qPrintable(errorString()));
        return false;
    }
    widenListenBacklog(this);
    qCInfo(lcHttp, "HttpListener: Listening on port %i", static_cast<int>(serverPort()));
    return true;
}

void HttpListener::close()
{
    if (!isListening())
        return;
    QTcpServer::close();
    qCDebug(lcHttp, "HttpListener: closed");
}

void HttpListener::incomingConnection(qintptr socketDescriptor)
{
    // Without a pool (listen() never called) or without an idle handler, the connection is
    // refused.
    HttpConnectionHandler *handler = m_pool ? m_pool->getConnectionHandler() : nullptr;
    if (!handler) {
        refuse(socketDescriptor);
        return;
    }
    // The socket is built in the handler's thread from the bare descriptor.
    QMetaObject::invokeMethod(
        handler, [handler, socketDescriptor] { handler->handleConnection(socketDescriptor); },
        Qt::QueuedConnection);
}

void HttpListener::refuse(qintptr socketDescriptor)
{
    qCDebug(lcHttp, "HttpListener: Too many incoming connections");
    auto *socket = new QTcpSocket(this);
    // If the descriptor cannot be adopted, it is closed directly so that it does not stay open
    // with no owner.
    if (!socket->setSocketDescriptor(socketDescriptor)) {
        ::close(static_cast<int>(socketDescriptor));
        delete socket;
        return;
    }
    // The socket is a child of the listener and deletes itself once the client disconnects.
    connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    socket->write("HTTP/1.1 503 too many connections\r\nConnection: close\r\n\r\nToo many connections\r\n");
    closeLingering(socket, kRefusalLingerMs);
}
