#pragma once

#include <QObject>

class HttpRequest;
class HttpResponse;

// The application's side of the HTTP server: service() runs on a connection handler's thread,
// up to maxThreads at once, so an implementation must be safe to call concurrently. The base
// answers 501.
class HttpRequestHandler : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY(HttpRequestHandler)
public:
    explicit HttpRequestHandler(QObject *parent = nullptr);
    ~HttpRequestHandler() override;

    virtual void service(HttpRequest &request, HttpResponse &response);
};
