#pragma once

#include "http/httprequesthandler.h"
#include "webapi/apicontext.h"

#include <QByteArray>

class DeviceSnapshot;
class Severinit;
class Task_workque;
class TokenTable;
class sqlite;

// The web server's handler: picks the controller for each request's path. One object for the
// life of the process, created on the main thread; service() runs on the connection handlers'
// threads and only reads what the constructor set up.
class RequestMapper : public HttpRequestHandler {
public:
    // taskmain: the start-up database object (lite-mode flag, settings, token table load);
    // server: the device server (command port, live device state); taskQueue may be null;
    // tokens is loaded here and shared with the WebSocket gateway; staticFiles serves every
    // path outside the web API (may be null: such paths answer 404).
    RequestMapper(sqlite *taskmain, Severinit *server, const QByteArray &serverKey, Task_workque *taskQueue,
                  TokenTable *tokens, HttpRequestHandler *staticFiles, QObject *parent = nullptr);
    ~RequestMapper() override;

    void service(HttpRequest &request, HttpResponse &response) override;

    TokenTable *tokens() const { return m_shared.tokens; }
    // The largest upload an endpoint stores (the listener's maxMultiPartSize). Set before serving.
    void setMaxUploadBytes(qint64 bytes) { m_settings.maxUploadBytes = bytes; }

private:
    api::WebSettings m_settings;
    api::ApiContext m_shared;
    DeviceSnapshot *m_snapshot;
    HttpRequestHandler *m_staticFiles;
};
