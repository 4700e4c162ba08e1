#pragma once

#include "http/httprequesthandler.h"
#include "webapi/apicontext.h"

#include <QByteArray>

class DeviceSnapshot;
class HttpSessionStore;
class Severinit;
class TemplateCache;
class Task_workque;
class TokenTable;
class qrData;
class sqlite;

// The web server's handler: picks the controller for each request's path. One object for the
// life of the process, created on the main thread; service() runs on the connection handlers'
// threads and only reads what the constructor set up.
class RequestMapper : public HttpRequestHandler {
public:
    // taskmain: the start-up database object (lite-mode flag, settings, token table load);
    // server: the device server (command port, live device state); taskQueue may be null;
    // tokens is loaded here and shared with the WebSocket gateway; staticFiles serves every
    // path outside the web API (may be null: such paths answer 404). The data relay for the
    // search scripts listens on relayPort (RDDATAPORT) from here on.
    RequestMapper(sqlite *taskmain, Severinit *server, const QByteArray &serverKey, Task_workque *taskQueue,
                  TokenTable *tokens, HttpRequestHandler *staticFiles, int relayPort,
                  QObject *parent = nullptr);
    ~RequestMapper() override;

    // The demonstration pages' session store and templates (either may stay null: their pages
    // then answer an error). Set before the listener starts.
    void setSessionStore(HttpSessionStore *sessions) { m_sessions = sessions; }
    void setTemplates(TemplateCache *templates) { m_templates = templates; }

    void service(HttpRequest &request, HttpResponse &response) override;

    TokenTable *tokens() const { return m_shared.tokens; }
    // The largest upload an endpoint stores (the listener's maxMultiPartSize). Set before serving.
    void setMaxUploadBytes(qint64 bytes) { m_settings.maxUploadBytes = bytes; }
    qrData *relay() const { return m_shared.relay; }
    // The main thread's live state for the handler threads; start-up adds the sources of the
    // status figures to it.
    DeviceSnapshot *snapshot() const { return m_snapshot; }

private:
    api::WebSettings m_settings;
    api::ApiContext m_shared;
    DeviceSnapshot *m_snapshot;
    HttpRequestHandler *m_staticFiles;
    HttpSessionStore *m_sessions = nullptr;
    TemplateCache *m_templates = nullptr;
};
