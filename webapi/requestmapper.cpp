/*
 * Sets up the shared context of the web API from the task database and the server, then sends each
 * request to a controller picked by its path. The constructor copies database and speech settings
 * into m_settings and points m_shared at them. Every API controller built later therefore reads
 * the same settings, token table, device snapshot and relay. Controllers are created on the stack
 * for each request and get only what they need. Paths with no controller go to the static file
 * handler, or get a 404 when there is none.
 */
#include "webapi/requestmapper.h"
#include "webapi/logcategory.h"

#include "device/severinit.h"
#include "http/httprequest.h"
#include "http/httpresponse.h"
#include "peer/qrdata.h"
#include "peer/tokentable.h"
#include "schedule/schema.h"
#include "schedule/sqlite.h"
#include "webapi/demos.h"
#include "webapi/devicesnapshot.h"
#include "webapi/dumpcontroller.h"
#include "webapi/routes.h"
#include "webapi/status.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>

RequestMapper::RequestMapper(sqlite *taskmain, Severinit *server, const QByteArray &serverKey,
                             Task_workque *taskQueue, TokenTable *tokens, HttpRequestHandler *staticFiles,
                             int relayPort, QObject *parent)
    : HttpRequestHandler(parent), m_snapshot(new DeviceSnapshot(server, this)), m_staticFiles(staticFiles)
{
    // Without a task database every setting keeps its default, and lite mode is chosen below.
    if (taskmain) {
        m_settings.preurl = taskmain->preurl;
        m_settings.wxcxpreurl = taskmain->wxcxpreurl;
        m_settings.LocalIP = taskmain->LocalIP;
        m_settings.ttsAppId = taskmain->ttsxfAPPID;
        m_settings.ttsApiSecret = taskmain->ttsxfAPISecret;
        m_settings.ttsApiKey = taskmain->ttsxfAPIKey;
        m_settings.mp3Encoder = taskmain->mp3Encoder;
        const QSqlDatabase db = taskmain->database();
        m_settings.dbHost = db.hostName();
        m_settings.dbPort = db.port();
        m_settings.dbUser = db.userName();
        m_settings.dbPassword = db.password();
        // The lite file is named relative to the working directory; the scripts run elsewhere.
        m_settings.dbName =
            taskmain->isMysql() ? db.databaseName() : QDir::current().absoluteFilePath(db.databaseName());
    }
    // The speech and search scripts are installed beside the executable.
    m_settings.ttsScript = QCoreApplication::applicationDirPath() + QStringLiteral("/tts.js");
    m_settings.programDir = QCoreApplication::applicationDirPath();
    // Lite mode means there is no database, or one that is not MySQL.
    m_shared.lite = !taskmain || !taskmain->isMysql();
    m_shared.serverKey = serverKey;
    // Without a server the command port reads as 0.
    m_shared.ps2 = server ? server->PS2() : 0;
    m_shared.tokens = tokens;
    m_shared.hasTaskQueue = taskQueue != nullptr;
    // m_shared keeps the address of m_settings, so m_settings must live in this object as long as
    // controllers use m_shared.
    m_shared.settings = &m_settings;
    m_shared.devices = m_snapshot;
    // The relay is parented to this mapper and is deleted with it.
    m_shared.relay = new qrData(relayPort, this);
    m_shared.relayPort = relayPort;
    m_snapshot->setTaskQueue(taskQueue);

    // The schema upgrade and the token loading need an open database. A failure of either is only
    // logged, and construction still completes.
    if (taskmain && taskmain->isOpen()) {
        // Accounts made by earlier versions kept short plain passwords; hashes need the room.
        if (taskmain->isMysql()) {
            QSqlError err;
            if (!schema::upgradeMysql(taskmain->database(), &err))
                qCWarning(lcWebapi) << "RequestMapper: accounts table not upgraded:" << err.text();
        }
        if (tokens && !tokens->load(taskmain))
            qCWarning(lcWebapi) << "RequestMapper: token table not loaded";
    }
    qCDebug(lcWebapi) << "RequestMapper: created";
}

RequestMapper::~RequestMapper()
{
    qCDebug(lcWebapi) << "RequestMapper: deleted";
}

void RequestMapper::service(HttpRequest &request, HttpResponse &response)
{
    // Status and Metrics use the same controller over the device snapshot and differ only in
    // output format.
    switch (api::controllerFor(request.getPath())) {
    case api::Controller::Status: {
        StatusController controller(m_snapshot, StatusController::Format::Json);
        controller.service(request, response);
        return;
    }
    case api::Controller::Metrics: {
        StatusController controller(m_snapshot, StatusController::Format::Prometheus);
        controller.service(request, response);
        return;
    }
    case api::Controller::Api: {
        DumpController_add_user controller(m_shared);
        controller.service(request, response);
        return;
    }
    case api::Controller::Dump: {
        DumpController controller;
        controller.service(request, response);
        return;
    }
    case api::Controller::Template: {
        TemplateController controller(m_templates);
        controller.service(request, response);
        return;
    }
    case api::Controller::Form: {
        FormController controller;
        controller.service(request, response);
        return;
    }
    case api::Controller::FileUpload: {
        FileUploadController controller;
        controller.service(request, response);
        return;
    }
    case api::Controller::Session: {
        SessionController controller(m_sessions);
        controller.service(request, response);
        return;
    }
    case api::Controller::Login: {
        LoginController controller;
        controller.service(request, response);
        return;
    }
    // StaticFiles breaks out of the switch to reach the same fallback as any path the switch does
    // not return for.
    case api::Controller::StaticFiles:
        break;
    }
    if (m_staticFiles) {
        m_staticFiles->service(request, response);
        return;
    }
    response.setStatus(404, "Not found");
    response.write("404 Not found", true);
}
