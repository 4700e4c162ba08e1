#include "webapi/requestmapper.h"

#include "device/severinit.h"
#include "http/httprequest.h"
#include "http/httpresponse.h"
#include "peer/tokentable.h"
#include "schedule/schema.h"
#include "schedule/sqlite.h"
#include "webapi/devicesnapshot.h"
#include "webapi/dumpcontroller.h"
#include "webapi/routes.h"

#include <QCoreApplication>
#include <QDebug>

RequestMapper::RequestMapper(sqlite *taskmain, Severinit *server, const QByteArray &serverKey,
                             Task_workque *taskQueue, TokenTable *tokens, HttpRequestHandler *staticFiles,
                             QObject *parent)
    : HttpRequestHandler(parent), m_snapshot(new DeviceSnapshot(server, this)), m_staticFiles(staticFiles) {
    if (taskmain) {
        m_settings.preurl = taskmain->preurl;
        m_settings.wxcxpreurl = taskmain->wxcxpreurl;
        m_settings.LocalIP = taskmain->LocalIP;
        m_settings.ttsAppId = taskmain->ttsxfAPPID;
        m_settings.ttsApiSecret = taskmain->ttsxfAPISecret;
        m_settings.ttsApiKey = taskmain->ttsxfAPIKey;
        m_settings.mp3Encoder = taskmain->mp3Encoder;
    }
    // The speech script is installed beside the executable.
    m_settings.ttsScript = QCoreApplication::applicationDirPath() + QStringLiteral("/tts.js");
    m_shared.lite = !taskmain || !taskmain->isMysql();
    m_shared.serverKey = serverKey;
    m_shared.ps2 = server ? server->PS2() : 0;
    m_shared.tokens = tokens;
    m_shared.hasTaskQueue = taskQueue != nullptr;
    m_shared.settings = &m_settings;
    m_shared.devices = m_snapshot;

    if (taskmain && taskmain->isOpen()) {
        // Accounts made by earlier versions kept short plain passwords; hashes need the room.
        if (taskmain->isMysql()) {
            QSqlError err;
            if (!schema::upgradeMysql(taskmain->database(), &err))
                qWarning() << "RequestMapper: accounts table not upgraded:" << err.text();
        }
        if (tokens && !tokens->load(taskmain))
            qWarning() << "RequestMapper: token table not loaded";
    }
    qDebug() << "RequestMapper: created";
}

RequestMapper::~RequestMapper() {
    qDebug() << "RequestMapper: deleted";
}

void RequestMapper::service(HttpRequest &request, HttpResponse &response) {
    switch (api::controllerFor(request.getPath())) {
    case api::Controller::Api: {
        DumpController_add_user controller(m_shared);
        controller.service(request, response);
        return;
    }
    case api::Controller::Dump:
    case api::Controller::Template:
    case api::Controller::Form:
    case api::Controller::FileUpload:
    case api::Controller::Session:
    case api::Controller::Login:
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
