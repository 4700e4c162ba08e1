#include "webapi/scripts.h"
#include "webapi/logcategory.h"

#include "peer/qrdata.h"
#include "webapi/childprocess.h"
#include "webapi/reply.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

namespace api {
namespace {

// A script that has not finished by then is killed with everything it started; what it printed
// so far is the reply.
constexpr int kScriptTimeoutMs = 30000;
// The most of a script's output that is passed on.
constexpr qint64 kMaxScriptOutput = 16 * 1024 * 1024;

struct ScriptForm {
    const char *file;
    bool besideExecutable; // else in the working directory
    bool relay;            // the parameters are parked on the data relay for the script to fetch
};

constexpr ScriptForm kFind{"find.js", true, false};
constexpr ScriptForm kFindRelay{"findsc.js", true, true};
constexpr ScriptForm kFindWorkDir{"find.so", false, false};

// The connection settings of the start-up database: `sqlme`.
QJsonObject databaseSettings(const ApiContext &ctx)
{
    const WebSettings *s = ctx.settings;
    if (!s)
        return QJsonObject{{QStringLiteral("sqlmedbk"), ctx.lite ? 0 : 1}};
    return QJsonObject{
        {QStringLiteral("sqlmeip"), s->dbHost},       {QStringLiteral("sqlmeport"), s->dbPort},
        {QStringLiteral("sqlmeusername"), s->dbUser}, {QStringLiteral("sqlmepasswd"), s->dbPassword},
        {QStringLiteral("sqlmebasename"), s->dbName}, {QStringLiteral("sqlmedbk"), ctx.lite ? 0 : 1}};
}

QByteArray runSearch(ApiContext &ctx, const ParamMap &params, const ScriptForm &form)
{
    const QString programDir = ctx.settings ? ctx.settings->programDir : QString();
    const QString dir = form.besideExecutable ? programDir : QDir::currentPath();
    const QString script = QDir(dir).absoluteFilePath(QLatin1String(form.file));
    if (!QFileInfo(script).isFile()) {
        qCWarning(lcWebapi) << "search script missing:" << script;
        return QByteArray();
    }

    QJsonObject parameters;
    for (auto it = params.cbegin(); it != params.cend(); ++it)
        parameters.insert(QString::fromLocal8Bit(it.key()), QString::fromLocal8Bit(it.value()));
    // The server's own members come last, so no parameter can stand in for them.
    QJsonObject input = parameters;
    input.insert(QStringLiteral("sqlme"), databaseSettings(ctx));
    input.insert(QStringLiteral("__path"), QString::fromUtf8(ctx.path));
    if (form.relay) {
        if (!ctx.relay) {
            qCWarning(lcWebapi) << "search script: no data relay for" << form.file;
            return QByteArray();
        }
        const int key = ctx.relay->park(QJsonDocument(parameters).toJson(QJsonDocument::Indented));
        input.insert(QStringLiteral("__key"), key);
        input.insert(QStringLiteral("__port"), ctx.relayPort);
    }

    ChildOptions options;
    options.timeoutMs = kScriptTimeoutMs;
    options.maxOutput = kMaxScriptOutput;
    options.workingDirectory = dir;
    options.input = QJsonDocument(input).toJson(QJsonDocument::Indented);
    // The scripts' shared code and npm modules are installed beside the executable; find.so,
    // which lives in the working directory, finds them through this.
    if (!programDir.isEmpty())
        options.environment.insert(QStringLiteral("NODE_PATH"), programDir + QLatin1Char(':') + programDir +
                                                                    QStringLiteral("/node_modules"));
    const ChildRun run = runChild(QStringLiteral("node"), {script}, options);
    if (!run.succeeded())
        qCWarning(lcWebapi).noquote() << "search script" << form.file << run.describe(kScriptTimeoutMs);
    if (run.truncated)
        qCWarning(lcWebapi) << "search script" << form.file << "output cut at" << kMaxScriptOutput << "bytes";
    return run.output;
}

} // namespace

QByteArray findScript(ApiContext &ctx, const ParamMap &params)
{
    return runSearch(ctx, params, kFind);
}

QByteArray findScriptRelay(ApiContext &ctx, const ParamMap &params)
{
    return runSearch(ctx, params, kFindRelay);
}

QByteArray findScriptWorkDir(ApiContext &ctx, const ParamMap &params)
{
    return runSearch(ctx, params, kFindWorkDir);
}

QByteArray staticDirectory(ApiContext &, const ParamMap &)
{
    const QString dirPath = QDir::currentPath() + QStringLiteral("/etc/docroot/static/");
    if (!QDir().mkpath(dirPath))
        qCWarning(lcWebapi) << "static directory not made:" << dirPath;
    return Reply(
        QJsonObject{{QStringLiteral("dirpath"), dirPath}, {QStringLiteral("dir"), QDir::tempPath()}});
}

} // namespace api
