#pragma once

#include "webapi/apicontext.h"

// Search scripts and the static directory endpoint: every function is an endpoint (see
// routes.cpp). None of them identifies the caller; the scripts check the caller's id and token
// themselves.
namespace api {

QByteArray findScript(ApiContext &ctx, const ParamMap &params);        // "/user/fnkukei": node find.js
QByteArray findScriptRelay(ApiContext &ctx, const ParamMap &params);   // "/user/fnckukei": node findsc.js
QByteArray findScriptWorkDir(ApiContext &ctx, const ParamMap &params); // "/user/fnokukei": node find.so
QByteArray staticDirectory(ApiContext &ctx, const ParamMap &params);   // "/user/fucktext"

} // namespace api
