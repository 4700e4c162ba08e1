/*
 * Answers one web API request. It sets JSON and open cross-origin headers and copies the shared
 * context with this request's method and path. It then writes either the parameter refusal or the
 * routed endpoint's reply.
 */
#include "webapi/dumpcontroller.h"

#include "http/httprequest.h"
#include "http/httpresponse.h"
#include "webapi/apiserve.h"

DumpController_add_user::DumpController_add_user(const api::ApiContext &shared) : m_shared(shared) {}

void DumpController_add_user::service(HttpRequest &request, HttpResponse &response)
{
    response.setHeader("Content-Type", "application/json");
    response.setHeader("Access-Control-Allow-Origin", "*");

    api::ApiContext ctx = m_shared;
    ctx.request = &request;
    ctx.method = request.getMethod();
    ctx.path = request.getPath();

    const bool uniapp = request.getHeaders("from-header").contains("uniapp");
    const api::Parameters p = api::parameters(uniapp, request.getBody(), request.getParameterMap());
    response.write(p.refusal.isEmpty() ? api::serve(ctx, p.params) : p.refusal, true);
}
