#pragma once

#include <QList>
#include <QMutex>
#include <QObject>
#include <QSslConfiguration>
#include <QTimer>

#include <memory>

#include "http/handlerdatabase.h"

class HttpConnectionHandler;
class HttpRequestHandler;
class QSettings;

// The connection handlers of one listener: hands out an idle one (creating handlers up to
// maxThreads), and every cleanupInterval removes one idle handler while more than minThreads are
// idle. Holds the TLS configuration when sslKeyFile and sslCertFile are set.
class HttpConnectionHandlerPool : public QObject {
    Q_OBJECT
public:
    HttpConnectionHandlerPool(const QSettings *settings, HttpRequestHandler *requestHandler,
                              const DatabaseTemplate &database = DatabaseTemplate(),
                              QObject *parent = nullptr);
    ~HttpConnectionHandlerPool() override;

    // An idle handler, already marked busy, or null when maxThreads handlers are all busy or the
    // pool is stopping.
    HttpConnectionHandler *getConnectionHandler();

    // Stops every handler without blocking the calling (main) thread, which keeps serving what
    // the handlers' requests ask of it: each handler answers the request it is serving, drops its
    // connection and ends its thread. stopped() follows once every thread has ended (queued, also
    // when there was none). No handler is handed out or removed from then on.
    void stop();
    bool isStopping() const;

    int size() const;
    int idleCount() const;
    bool usesTls() const { return m_ssl != nullptr; }

signals:
    void stopped();

public slots:
    void cleanup();

private:
    void loadSslConfig();

    const QSettings *m_settings;
    HttpRequestHandler *m_requestHandler;
    DatabaseTemplate m_database;
    bool m_epollDispatcher;
    std::unique_ptr<QSslConfiguration> m_ssl;
    mutable QMutex m_mutex;                // guards m_pool
    QList<HttpConnectionHandler *> m_pool; // guarded by m_mutex
    bool m_stopping = false;               // guarded by m_mutex
    int m_running = 0;                     // threads stop() still waits for; main thread only
    QTimer m_cleanupTimer;
};
