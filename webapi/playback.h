#pragma once

#include "webapi/apicontext.h"

// Playing something now: temporary plays of an account's files, queued for the scheduler in
// `taskpop`, and URL plays and stops handed straight to the devices through the command port.
// Every function is an endpoint (see routes.cpp).
namespace api {

QByteArray startTempPlay(ApiContext &ctx, const ParamMap &params); // "/user/tmpstartpl"
QByteArray listTempPlays(ApiContext &ctx, const ParamMap &params); // "/user/tmplistpl"
QByteArray stopTempPlay(ApiContext &ctx, const ParamMap &params);  // "/user/tmpstoppl"
QByteArray urlPlay(ApiContext &ctx, const ParamMap &params);       // "/user/urlplay"
QByteArray urlStreamPlay(ApiContext &ctx, const ParamMap &params); // "/user/urlq39play"
QByteArray urlStop(ApiContext &ctx, const ParamMap &params);       // "/user/urlstop"
QByteArray urlStreamStop(ApiContext &ctx, const ParamMap &params); // "/user/urlq39stop"

} // namespace api
