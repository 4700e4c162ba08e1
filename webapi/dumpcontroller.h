#pragma once

#include "http/httprequesthandler.h"
#include "webapi/apicontext.h"

// Serves one web API request: reply headers, parameter map, method rules, path table. Made on
// the stack of the connection handler's thread for each request.
class DumpController_add_user : public HttpRequestHandler {
public:
    // shared: the request mapper's part of the context, outliving this object.
    explicit DumpController_add_user(const api::ApiContext &shared);

    void service(HttpRequest &request, HttpResponse &response) override;

private:
    const api::ApiContext &m_shared;
};
