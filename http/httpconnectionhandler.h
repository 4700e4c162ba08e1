#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QSslConfiguration>

#include <atomic>
#include <memory>

#include "http/handlerdatabase.h"

class HttpRequest;
class HttpRequestHandler;
class QSettings;
class QTcpSocket;
class QThread;
class QTimer;

// Serves one connection at a time on a thread of its own: reads requests, hands each complete one
// to the application's request handler and decides after each answer whether the connection
// stays open. Owned by the pool, which creates and destroys it on the main thread; everything
// else runs on the handler's thread. The busy flag is set by the pool when it hands the handler
// out and cleared by the handler's thread once the connection is gone.
class HttpConnectionHandler : public QObject {
    Q_OBJECT
public:
    // sslConfiguration null: plain TCP. epollDispatcher: run the thread on the epoll dispatcher.
    HttpConnectionHandler(const QSettings *settings, HttpRequestHandler *requestHandler,
                          const QSslConfiguration *sslConfiguration, const DatabaseTemplate &database,
                          bool epollDispatcher);
    ~HttpConnectionHandler() override;

    bool isBusy() const { return m_busy.load(); }
    void setBusy() { m_busy.store(true); }
    // Ends the handler's thread without waiting for it: the request being served is answered
    // first, then the connection is dropped and the thread finishes (QThread::finished). Any
    // thread may call it; the destructor only joins the finished thread then.
    void stop();

public slots:
    // Takes over an accepted descriptor; runs on the handler's thread (queued).
    void handleConnection(qintptr socketDescriptor);

private slots:
    void read();
    void readTimeout();
    void headerTimeout();
    void disconnected();
    void thread_done();

private:
    void readSettings();
    void readRequests();
    bool respond();
    void reject(int statusCode);
    void closeConnection();
    void finishConnection();
    void teardown();

    const QSettings *m_settings;
    HttpRequestHandler *m_requestHandler;
    std::unique_ptr<QSslConfiguration> m_ssl;
    QThread *m_thread;
    QTimer *m_readTimer;
    QTimer *m_headerTimer;
    std::unique_ptr<HandlerDatabase> m_database;
    std::atomic<bool> m_busy{false};

    // Settings, read anew for every connection (a QSettings read is too slow for every request).
    int m_readTimeoutMs = 10000;
    int m_headerTimeoutMs = 10000;
    int m_maxRequestSize = 16000;
    qint64 m_maxMultiPartSize = 1000000;

    // The connection being served.
    QTcpSocket *m_socket = nullptr;
    QHostAddress m_peer;
    QByteArray m_buffer;              // received bytes not yet taken by a request
    HttpRequest *m_request = nullptr; // the request being read
    bool m_continueSent = false;      // "100 Continue" went out for m_request
    bool m_inRead = false;            // read() is on the stack
    bool m_lostDuringRead = false;    // the socket went away while read() was on the stack
    bool m_closing = false;           // the answer is out, the connection is ending
};
