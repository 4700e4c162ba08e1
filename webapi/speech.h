#pragma once

#include "webapi/apicontext.h"

// Speech files made from text by the speech script (tts.js, run with node) and encoded for the
// devices. Every function that takes (ApiContext &, const ParamMap &) is an endpoint.
namespace api {

QByteArray saveSpeechFile(ApiContext &ctx, const ParamMap &params); // "/user/savettsfile"
QByteArray speechPlayFile(ApiContext &ctx, const ParamMap &params); // "/user/ttsplayfile"

} // namespace api
