#pragma once

#include "http/httprequesthandler.h"

class HttpSessionStore;
class TemplateCache;

// The demonstration pages the request mapper serves beside the web API: each controller is made
// on the stack of the connection handler's thread for one request. Every value taken from the
// request is escaped before it goes into a page; none of them checks a token.

// "/dump": the request as the server read it (method, path, version, headers, parameters, cookies,
// body), and two cookies set.
class DumpController : public HttpRequestHandler {
public:
    void service(HttpRequest &request, HttpResponse &response) override;
};

// "/template": the template "demo" in the caller's language with the path and the headers.
class TemplateController : public HttpRequestHandler {
public:
    explicit TemplateController(TemplateCache *templates) : m_templates(templates) {}
    void service(HttpRequest &request, HttpResponse &response) override;

private:
    TemplateCache *m_templates;
};

// "/form": a form posting a name and a city, and the page showing what was posted.
class FormController : public HttpRequestHandler {
public:
    void service(HttpRequest &request, HttpResponse &response) override;
};

// "/file": a form uploading a JPEG image, and the image sent back.
class FileUploadController : public HttpRequestHandler {
public:
    void service(HttpRequest &request, HttpResponse &response) override;
};

// "/session": the time the browser's session started.
class SessionController : public HttpRequestHandler {
public:
    explicit SessionController(HttpSessionStore *sessions) : m_sessions(sessions) {}
    void service(HttpRequest &request, HttpResponse &response) override;

private:
    HttpSessionStore *m_sessions;
};

// "/login": HTTP Basic authentication that accepts any name and password.
class LoginController : public HttpRequestHandler {
public:
    void service(HttpRequest &request, HttpResponse &response) override;
};
