#include "http/httpconnectionhandlerpool.h"

#include <QDebug>
#include <QFile>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QThread>

#include "eventloop/epolldispatcher.h"
#include "http/httpconnectionhandler.h"
#include "http/httpsettings.h"

HttpConnectionHandlerPool::HttpConnectionHandlerPool(const QSettings *settings, HttpRequestHandler *requestHandler,
                                                     const DatabaseTemplate &database, QObject *parent)
    : QObject(parent), settings_(settings), requestHandler_(requestHandler), database_(database),
      // Handler threads run on the same kind of dispatcher as the thread that builds the pool.
      epollDispatcher_(EpollDispatcher::current() != nullptr) {
    loadSslConfig();
    connect(&cleanupTimer_, &QTimer::timeout, this, &HttpConnectionHandlerPool::cleanup);
    cleanupTimer_.start(readHttpIntSetting(settings_, QStringLiteral("cleanupInterval"), 1000));
}

HttpConnectionHandlerPool::~HttpConnectionHandlerPool() {
    QMutexLocker lock(&mutex_);
    qDeleteAll(pool_);
    pool_.clear();
    qDebug("HttpConnectionHandlerPool (%p): destroyed", static_cast<void *>(this));
}

HttpConnectionHandler *HttpConnectionHandlerPool::getConnectionHandler() {
    QMutexLocker lock(&mutex_);
    if (stopping_)
        return nullptr;
    for (HttpConnectionHandler *handler : qAsConst(pool_)) {
        if (!handler->isBusy()) {
            handler->setBusy();
            return handler;
        }
    }
    if (pool_.size() < readHttpIntSetting(settings_, QStringLiteral("maxThreads"), 100)) {
        auto *handler = new HttpConnectionHandler(settings_, requestHandler_, ssl_.get(), database_, epollDispatcher_);
        handler->setBusy();
        pool_.append(handler);
        return handler;
    }
    return nullptr;
}

int HttpConnectionHandlerPool::size() const {
    QMutexLocker lock(&mutex_);
    return pool_.size();
}

int HttpConnectionHandlerPool::idleCount() const {
    QMutexLocker lock(&mutex_);
    int idle = 0;
    for (const HttpConnectionHandler *handler : pool_)
        idle += handler->isBusy() ? 0 : 1;
    return idle;
}

void HttpConnectionHandlerPool::stop() {
    QList<HttpConnectionHandler *> handlers;
    {
        QMutexLocker lock(&mutex_);
        if (stopping_)
            return;
        stopping_ = true;
        handlers = pool_;
    }
    cleanupTimer_.stop();
    running_ = handlers.size();
    qDebug("HttpConnectionHandlerPool (%p): stopping %i handlers", static_cast<void *>(this), running_);
    if (running_ == 0) {
        QMetaObject::invokeMethod(this, &HttpConnectionHandlerPool::stopped, Qt::QueuedConnection);
        return;
    }
    for (HttpConnectionHandler *handler : qAsConst(handlers)) {
        // Queued: finished comes from the handler's thread.
        connect(handler->thread(), &QThread::finished, this, [this] {
            if (--running_ == 0)
                emit stopped();
        }, Qt::QueuedConnection);
        handler->stop();
    }
}

bool HttpConnectionHandlerPool::isStopping() const {
    QMutexLocker lock(&mutex_);
    return stopping_;
}

void HttpConnectionHandlerPool::cleanup() {
    QMutexLocker lock(&mutex_);
    if (stopping_)
        return;
    const int minThreads = readHttpIntSetting(settings_, QStringLiteral("minThreads"), 1);
    int idle = 0;
    for (int i = 0; i < pool_.size(); ++i) {
        HttpConnectionHandler *handler = pool_.at(i);
        if (handler->isBusy())
            continue;
        if (++idle > minThreads) {
            pool_.removeAt(i);
            delete handler;
            qDebug("HttpConnectionHandlerPool: Removed connection handler (%p), pool size is now %li",
                   static_cast<void *>(handler), static_cast<long>(pool_.size()));
            break;
        }
    }
}

void HttpConnectionHandlerPool::loadSslConfig() {
    const QString keyFileName = readHttpSetting(settings_, QStringLiteral("sslKeyFile")).toString();
    const QString certFileName = readHttpSetting(settings_, QStringLiteral("sslCertFile")).toString();
    if (keyFileName.isEmpty() || certFileName.isEmpty())
        return;
    if (!QSslSocket::supportsSsl()) {
        qCritical("HttpConnectionHandlerPool: TLS is not available in this build, running without it");
        return;
    }
    const QString certPath = configRelativePath(settings_, certFileName);
    const QString keyPath = configRelativePath(settings_, keyFileName);

    QFile certFile(certPath);
    QSslCertificate certificate;
    if (certFile.open(QIODevice::ReadOnly))
        certificate = QSslCertificate(&certFile, QSsl::Pem);
    if (certificate.isNull()) {
        qCritical("HttpConnectionHandlerPool: cannot open sslCertFile %s", qPrintable(certPath));
        return;
    }
    QFile keyFile(keyPath);
    QSslKey key;
    if (keyFile.open(QIODevice::ReadOnly)) {
        const QByteArray pem = keyFile.readAll();
        key = QSslKey(pem, QSsl::Rsa, QSsl::Pem);
        if (key.isNull())
            key = QSslKey(pem, QSsl::Ec, QSsl::Pem);
    }
    if (key.isNull()) {
        qCritical("HttpConnectionHandlerPool: cannot open sslKeyFile %s", qPrintable(keyPath));
        return;
    }

    auto config = std::make_unique<QSslConfiguration>(QSslConfiguration::defaultConfiguration());
    config->setLocalCertificate(certificate);
    config->setPrivateKey(key);
    config->setProtocol(QSsl::SecureProtocols);
    const bool verifyPeer = readHttpSetting(settings_, QStringLiteral("verifyPeer"), false).toBool();
    config->setPeerVerifyMode(verifyPeer ? QSslSocket::VerifyPeer : QSslSocket::VerifyNone);
    if (!readHttpSetting(settings_, QStringLiteral("caCertFile")).toString().isEmpty())
        qCritical("HttpConnectionHandlerPool: Using a caCertFile requires Qt 5.15 or newer");
    ssl_ = std::move(config);
    qDebug("HttpConnectionHandlerPool: SSL settings loaded");
}
