/*
 * Keeps the handlers of one listener in a list guarded by m_mutex. getConnectionHandler reuses an
 * idle handler or builds a new one up to maxThreads, marking it busy before the lock is released,
 * and the handler clears the flag itself when its connection ends. A timer calls cleanup, which
 * deletes at most one surplus idle handler per tick. stop() sets m_stopping so no handler is
 * handed out or removed, asks every handler to end its thread, and counts the finished threads
 * back on this object's thread before emitting stopped().
 */
#include "http/httpconnectionhandlerpool.h"
#include "http/logcategory.h"

#include <QDebug>
#include <QFile>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QThread>

#include "eventloop/epolldispatcher.h"
#include "http/httpconnectionhandler.h"
#include "http/httpsettings.h"

HttpConnectionHandlerPool::HttpConnectionHandlerPool(const QSettings *settings,
                                                     HttpRequestHandler *requestHandler,
                                                     const DatabaseTemplate &database, QObject *parent)
    : QObject(parent), m_settings(settings), m_requestHandler(requestHandler), m_database(database),
      // Handler threads run on the same kind of dispatcher as the thread that builds the pool.
      m_epollDispatcher(EpollDispatcher::current() != nullptr)
{
    // Runs before any handler exists, so every handler is built with the same m_ssl, or with null
    // when TLS could not be set up.
    loadSslConfig();
    connect(&m_cleanupTimer, &QTimer::timeout, this, &HttpConnectionHandlerPool::cleanup);
    // The interval is read once here, so a later change to cleanupInterval takes effect only in a
    // new pool; the default is 1000 ms.
    m_cleanupTimer.start(readHttpIntSetting(m_settings, QStringLiteral("cleanupInterval"), 1000));
}

HttpConnectionHandlerPool::~HttpConnectionHandlerPool()
{
    QMutexLocker lock(&m_mutex);
    // Each handler's destructor queues its teardown and joins its thread, so this blocks under the
    // mutex until every handler thread has ended.
    qDeleteAll(m_pool);
    m_pool.clear();
    qCDebug(lcHttp, "HttpConnectionHandlerPool (%p): destroyed", static_cast<void *>(this));
}

HttpConnectionHandler *HttpConnectionHandlerPool::getConnectionHandler()
{
    QMutexLocker lock(&m_mutex);
    if (m_stopping)
        return nullptr;
    for (HttpConnectionHandler *handler : qAsConst(m_pool)) {
        // Testing and setting busy under m_mutex keeps two callers from taking the same handler;
        // only the handler's own thread sets the flag back to false.
        if (!handler->isBusy()) {
            handler->setBusy();
            return handler;
        }
    }
    // maxThreads is read on every call: with the default 100 and 100 busy handlers, the caller
    // gets null.
    if (m_pool.size() < readHttpIntSetting(m_settings, QStringLiteral("maxThreads"), 100)) {
        auto *handler = new HttpConnectionHandler(m_settings, m_requestHandler, m_ssl.get(), m_database,
                                                  m_epollDispatcher);
        handler->setBusy();
        m_pool.append(handler);
        return handler;
    }
    return nullptr;
}

int HttpConnectionHandlerPool::size() const
{
    QMutexLocker lock(&m_mutex);
    return m_pool.size();
}

int HttpConnectionHandlerPool::idleCount() const
{
    QMutexLocker lock(&m_mutex);
    int idle = 0;
    // A snapshot only, since handler threads clear their busy flags without taking the mutex.
    for (const HttpConnectionHandler *handler : m_pool)
        idle += handler->isBusy() ? 0 : 1;
    return idle;
}

void HttpConnectionHandlerPool::stop()
{
    QList<HttpConnectionHandler *> handlers;
    {
        QMutexLocker lock(&m_mutex);
        if (m_stopping)
            return;
        m_stopping = true;
        // Copied so the handlers are told to stop without holding the mutex.
        handlers = m_pool;
    }
    m_cleanupTimer.stop();
    m_running = handlers.size();
    qCDebug(lcHttp, "HttpConnectionHandlerPool (%p): stopping %i handlers", static_cast<void *>(this),
            m_running);
    if (m_running == 0) {
        // Queued so that stopped() always comes after stop() has returned, as it does when there
        // are handlers.
        QMetaObject::invokeMethod(this, &HttpConnectionHandlerPool::stopped, Qt::QueuedConnection);
        return;
    }
    // QThread::finished is emitted on the ending thread; the direct lambda only queues the
    // decrement to this object's thread, so m_running is touched from one thread alone. With three
    // handlers, m_running starts at 3 and stopped() follows the third finished thread.
    for (HttpConnectionHandler *handler : qAsConst(handlers)) {
        // finished comes on the ending handler thread, which hands the count to this one.
        connect(
            handler->thread(), &QThread::finished, this,
            [this] {
                QMetaObject::invokeMethod(
                    this,
                    [this] {
                        if (--m_running == 0)
                            emit stopped();
                    },
                    Qt::QueuedConnection);
            },
            Qt::DirectConnection);
        handler->stop();
    }
}

bool HttpConnectionHandlerPool::isStopping() const
{
    QMutexLocker lock(&m_mutex);
    return m_stopping;
}

void HttpConnectionHandlerPool::cleanup()
{
    QMutexLocker lock(&m_mutex);
    if (m_stopping)
        return;
    // minThreads is read on every tick, default 1.
    const int minThreads = readHttpIntSetting(m_settings, QStringLiteral("minThreads"), 1);
    int idle = 0;
    for (int i = 0; i < m_pool.size(); ++i) {
        HttpConnectionHandler *handler = m_pool.at(i);
        if (handler->isBusy())
            continue;
        // With minThreads 1 and a pool of [busy, idle, idle], the second idle handler brings idle
        // to 2 and is removed; the break ends the loop at once, so the removal cannot shift the
        // index of a handler still to be visited.
        if (++idle > minThreads) {
            m_pool.removeAt(i);
            delete handler;
            qCDebug(lcHttp,
                    "HttpConnectionHandlerPool: Removed connection handler (%p), pool size is now %li",
                    static_cast<void *>(handler), static_cast<long>(m_pool.size()));
            break;
        }
    }
}

void HttpConnectionHandlerPool::loadSslConfig()
{
    const QString keyFileName = readHttpSetting(m_settings, QStringLiteral("sslKeyFile")).toString();
    const QString certFileName = readHttpSetting(m_settings, QStringLiteral("sslCertFile")).toString();
    // TLS needs both files; with only one set, the pool runs plain TCP without a message.
    if (keyFileName.isEmpty() || certFileName.isEmpty())
        return;
    if (!QSslSocket::supportsSsl()) {
        qCCritical(lcHttp,
                   "HttpConnectionHandlerPool: TLS is not available in this build, running without it");
        return;
    }
    const QString certPath = configRelativePath(m_settings, certFileName);
    const QString keyPath = configRelativePath(m_settings, keyFileName);

    QFile certFile(certPath);
    QSslCertificate certificate;
    if (certFile.open(QIODevice::ReadOnly))
        certificate = QSslCertificate(&certFile, QSsl::Pem);
    if (certificate.isNull()) {
        qCCritical(lcHttp, "HttpConnectionHandlerPool: cannot open sslCertFile %s", qPrintable(certPath));
        return;
    }
    QFile keyFile(keyPath);
    QSslKey key;
    if (keyFile.open(QIODevice::ReadOnly)) {
        const QByteArray pem = keyFile.readAll();
        // The key is tried as RSA first, then as EC.
        key = QSslKey(pem, QSsl::Rsa, QSsl::Pem);
        if (key.isNull())
            key = QSslKey(pem, QSsl::Ec, QSsl::Pem);
    }
    if (key.isNull()) {
        qCCritical(lcHttp, "HttpConnectionHandlerPool: cannot open sslKeyFile %s", qPrintable(keyPath));
        return;
    }

    auto config = std::make_unique<QSslConfiguration>(QSslConfiguration::defaultConfiguration());
    config->setLocalCertificate(certificate);
    config->setPrivateKey(key);
    config->setProtocol(QSsl::SecureProtocols);
    const bool verifyPeer = readHttpSetting(m_settings, QStringLiteral("verifyPeer"), false).toBool();
    // verifyPeer defaults to false, so client certificates are not requested.
    config->setPeerVerifyMode(verifyPeer ? QSslSocket::VerifyPeer : QSslSocket::VerifyNone);
    if (!readHttpSetting(m_settings, QStringLiteral("caCertFile")).toString().isEmpty())
        qCCritical(lcHttp, "HttpConnectionHandlerPool: Using a caCertFile requires Qt 5.15 or newer");
    // m_ssl is set only once every step has succeeded; any early return leaves it null, and
    // usesTls() reports false.
    m_ssl = std::move(config);
    qCDebug(lcHttp, "HttpConnectionHandlerPool: SSL settings loaded");
}
