#pragma once

#include "webapi/apicontext.h"
#include "webapi/childprocess.h"

#include <QString>
#include <QStringList>

// Speech files made from text by the speech script (tts.js, run with node) and encoded for the
// devices. Every function that takes (ApiContext &, const ParamMap &) is an endpoint.
namespace api {

QByteArray saveSpeechFile(ApiContext &ctx, const ParamMap &params);  // "/user/savettsfile"
QByteArray speechPlayFile(ApiContext &ctx, const ParamMap &params);  // "/user/ttsplayfile"

// The script's command line: volume, speed, voice, output file name, text file. The service
// credentials travel in the environment (speechEnvironment), never here.
QStringList speechArguments(const QString &script, int volume, int speed, const QString &voice,
                            const QString &outputName, const QString &textPath);
ChildOptions speechOptions(const WebSettings &settings, const QString &workingDirectory);

} // namespace api
