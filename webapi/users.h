#pragma once

#include "webapi/apicontext.h"

// Accounts and tokens: every function is an endpoint (see routes.cpp for its paths).
namespace api {

QByteArray createAccount(ApiContext &ctx, const ParamMap &params);         // "/user/adduser"
QByteArray loadSchema(ApiContext &ctx, const ParamMap &params);            // "/user/dbreset"
QByteArray issueToken(ApiContext &ctx, const ParamMap &params);            // "/user/gtoken"
QByteArray checkAccount(ApiContext &ctx, const ParamMap &params);          // "/user/checkuser.php"
QByteArray accountSummary(ApiContext &ctx, const ParamMap &params);        // "/get_user_info.php"
QByteArray accountSummaryWarning(ApiContext &ctx, const ParamMap &params); // "/get_user_infonsp.php"
QByteArray accountDump(ApiContext &ctx, const ParamMap &params);           // "/get_user_infoh.php"

} // namespace api
