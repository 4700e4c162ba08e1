#pragma once

#include "webapi/apicontext.h"

// Warning plans (an audio URL and the devices that play it when an alarm fires) and warning
// registrations (which URL a device fetches when its front or back alarm input fires): every
// function is an endpoint (see routes.cpp). Both database modes.
namespace api {

QByteArray addWarningPlan(ApiContext &ctx, const ParamMap &params);    // "/user/wplantadd"
QByteArray listWarningPlans(ApiContext &ctx, const ParamMap &params);  // "/user/wplantlist"
QByteArray deleteWarningPlan(ApiContext &ctx, const ParamMap &params); // "/user/wplantrm"
QByteArray registerPlan(ApiContext &ctx, const ParamMap &params);      // "/user/wplantrg"
QByteArray registerFile(ApiContext &ctx, const ParamMap &params);      // "/user/wfilerg"
QByteArray listRegistrations(ApiContext &ctx, const ParamMap &params); // "/user/wfilelistrg"
QByteArray unregister(ApiContext &ctx, const ParamMap &params);        // "/user/wfileunrg"
QByteArray forceClear(ApiContext &ctx, const ParamMap &params);        // "/user/wfileforceunrg"
// GET, no identification: the URL a registered device fetches when its alarm fires.
QByteArray startWarning(ApiContext &ctx, const ParamMap &params); // "/user/startwarning"

} // namespace api
