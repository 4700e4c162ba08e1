#pragma once

#include "webapi/apicontext.h"

#include <QByteArray>
#include <QMultiMap>

// What DumpController_add_user does with a request once the HTTP side is taken away, so it can
// be run and tested without a connection.
namespace api {

// The fixed replies for a uniapp body that cannot be used (`res` is the string "false").
inline constexpr char kUniEmptyObject[] = "{\"res\":\"false\",\"info\":\"uni_error1\"}";
inline constexpr char kUniBadBody[] = "{\"res\":\"false\",\"info\":\"uni_error2\"}";

struct Parameters {
    ParamMap params;
    QByteArray refusal; // non-empty: answer this and serve nothing
};

// The parameter map of a request. A uniapp request (header "from-header" exactly "uniapp") sends
// a JSON object whose members are the parameters (non-string values read as empty); otherwise
// the request's own parameters are used, one value per name.
Parameters parameters(bool uniapp, const QByteArray &body,
                      const QMultiMap<QByteArray, QByteArray> &requestParams);

// The method rules and the path tables: the reply body for ctx.method and ctx.path.
QByteArray serve(ApiContext &ctx, const ParamMap &params);

} // namespace api
