/*
 * Turns a request into a parameter map and dispatches it by method and path. parameters chooses
 * between the request's own fields and a uniapp JSON body, and serve looks the path up in the GET
 * or the POST table, picking the lite or full endpoint.
 */
#include "webapi/apiserve.h"

#include "webapi/routes.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace api {

Parameters parameters(bool uniapp, const QByteArray &body,
                      const QMultiMap<QByteArray, QByteArray> &requestParams)
{
    Parameters out;
    if (!uniapp) {
        // Keeps the first value the iteration yields for each name and ignores later duplicates.
        for (auto it = requestParams.cbegin(); it != requestParams.cend(); ++it) {
            if (!out.params.contains(it.key()))
                out.params.insert(it.key(), it.value());
        }
        return out;
    }
    if (body.isEmpty()) {
        out.refusal = kUniBadBody;
        return out;
    }
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &err);
    if (err.error != QJsonParseError::NoError || doc.isNull()) {
        out.refusal = kUniBadBody;
        return out;
    }
    const QJsonObject obj = doc.object();
    // An array or scalar document also reads as an empty object here, so it gets the same
    // uni_error1 reply as {}.
    if (obj.isEmpty()) {
        out.refusal = kUniEmptyObject;
        return out;
    }
    for (auto it = obj.constBegin(); it != obj.constEnd(); ++it)
        out.params.insert(it.key().toLocal8Bit(), it.value().toString().toLocal8Bit());
    return out;
}

QByteArray serve(ApiContext &ctx, const ParamMap &params)
{
    // A GET with no matching GET route falls through and, not being a POST, gets the text "GET" as
    // its body. Any other method gets its own name back; an unmatched POST gets an empty body.
    if (ctx.method == "GET") {
        if (const Route *r = findRoute(getRoutes(), ctx.path))
            return endpointFor(*r, ctx.lite)(ctx, params);
    }
    if (ctx.method != "POST")
        return ctx.method;
    if (const Route *r = findRoute(postRoutes(), ctx.path))
        return endpointFor(*r, ctx.lite)(ctx, params);
    return QByteArray();
}

} // namespace api
