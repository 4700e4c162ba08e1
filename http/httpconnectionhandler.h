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

    bool isBusy() const { return busy_.load(); }
    void setBusy() { busy_.store(true); }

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

    const QSettings *settings_;
    HttpRequestHandler *requestHandler_;
    std::unique_ptr<QSslConfiguration> ssl_;
    QThread *thread_;
    QTimer *readTimer_;
    QTimer *headerTimer_;
    std::unique_ptr<HandlerDatabase> database_;
    std::atomic<bool> busy_{false};

    // Settings, read anew for every connection (a QSettings read is too slow for every request).
    int readTimeoutMs_ = 10000;
    int headerTimeoutMs_ = 10000;
    int maxRequestSize_ = 16000;
    qint64 maxMultiPartSize_ = 1000000;

    // The connection being served.
    QTcpSocket *socket_ = nullptr;
    QHostAddress peer_;
    QByteArray buffer_;             // received bytes not yet taken by a request
    HttpRequest *request_ = nullptr; // the request being read
    bool continueSent_ = false;     // "100 Continue" went out for request_
    bool inRead_ = false;           // read() is on the stack
    bool lostDuringRead_ = false;   // the socket went away while read() was on the stack
    bool closing_ = false;          // the answer is out, the connection is ending
};
