#include "app/startup.h"
#include "app/logcategory.h"

#include "app/crashhandler.h"
#include "app/settings.h"
#include "app/shutdown.h"
#include "app/unixsignals.h"
#include "audio/livefanout.h"
#include "command/cmdthread.h"
#include "command/commandtable.h"
#include "command/fcrsev.h"
#include "device/severinit.h"
#include "device/severlisten.h"
#include "eventloop/epolldispatcher.h"
#include "http/httplistener.h"
#include "http/httpparser.h"
#include "http/httpsessionstore.h"
#include "http/httpsettings.h"
#include "http/staticfilecontroller.h"
#include "peer/maincellinit.h"
#include "peer/qvinit.h"
#include "peer/tokentable.h"
#include "redis/fuck_redis.h"
#include "schedule/sqlcipher/sqlcipherdriver.h"
#include "schedule/sqlite.h"
#include "schedule/task_workque.h"
#include "webapi/devicesnapshot.h"
#include "webapi/htmltemplate.h"
#include "webapi/requestmapper.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QSettings>
#include <QSqlDatabase>
#include <QTextCodec>

#include <csignal>
#include <cstdlib>
#include <memory>

namespace {

// First argument, when given, is the configuration path; further arguments are ignored.
QString configPath(const QStringList &args)
{
    if (args.size() > 1)
        return args.at(1);
    return QDir::current().filePath(QStringLiteral("config.ini"));
}

// The device server's share of the start-up settings.
DeviceServerConfig deviceServerConfig(const Settings &cfg)
{
    DeviceServerConfig d;
    d.snupdatareload = cfg.snupdatareload;
    d.upstreamcdn = cfg.upstreamcdn;
    d.localcdn = cfg.localcdn;
    d.pvkey = cfg.pvkey;
    d.pukey = cfg.pukey;
    d.key = cfg.key;
    d.ASKEY = cfg.ASKEY;
    d.TSWait = cfg.TSWait;
    d.PackSize = cfg.PackSize;
    d.AryLen = cfg.AryLen;
    d.Check_ = cfg.Check_;
    d.Check_len = cfg.Check_len;
    d.LocalIP = cfg.LocalIP;
    d.OPort0 = cfg.OPort0;
    d.OPort1 = cfg.OPort1;
    d.BjPort = cfg.BjPort;
    d.DataPort = cfg.DataPort;
    d.ManagePort = cfg.ManagePort;
    d.Netcross_Port0 = cfg.Netcross_Port0;
    d.Netcross_Port1 = cfg.Netcross_Port1;
    d.DataPortBack2 = cfg.DataPortBack2;
    d.Pastcmd = cfg.Pastcmd;
    d.seedHash = SeedHash(cfg.hashKey, cfg.hashRoundConstants);
    return d;
}

// One group of the configuration file, owned by the application object.
QSettings *settingsGroup(const QString &path, const QString &group, QObject *owner)
{
    auto *settings = new QSettings(path, QSettings::IniFormat, owner);
    settings->beginGroup(group);
    return settings;
}

} // namespace

int runServer(int argc, char **argv)
{
    // Step 1: local 8-bit conversions are UTF-8 whatever the platform locale says.
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));

    // Every log line carries its time, level and category ("speakerd.<folder>") before the text.
    // QT_MESSAGE_PATTERN replaces this form (e.g. without the time when journald adds its own);
    // QT_LOGGING_RULES chooses the levels per category, info and above by default.
    qSetMessagePattern(QStringLiteral("%{time yyyy-MM-dd hh:mm:ss.zzz} %{type} %{category}: %{message}"));

    // Step 2: console application, no GUI, on the chosen event dispatcher.
    const QByteArray dispatcherName = installMainThreadDispatcher("SPEAKERD_DISPATCHER");
    QCoreApplication app(argc, argv);
    app.setApplicationVersion(QStringLiteral(SPEAKERD_VERSION));
    qCInfo(lcApp).noquote() << "event dispatcher:" << dispatcherName;
    // SIGTERM and SIGINT stop the server in order and end it with status 0; they are taken from
    // the event loop once it runs.
    UnixSignalWatcher stopSignals({SIGTERM, SIGINT});
    ShutdownSequence shutdown;
    QObject::connect(&stopSignals, &UnixSignalWatcher::received, &shutdown, &ShutdownSequence::begin);
    QObject::connect(&shutdown, &ShutdownSequence::finished, &app, [] {
        qCInfo(lcApp) << "speakerd: stopped";
        QCoreApplication::exit(EXIT_SUCCESS);
    });

    // Step 3: choose the configuration file.
    const QStringList args = app.arguments();
    qCInfo(lcApp) << "argv:" << args;
    const QString cfgPath = configPath(args);
    qCInfo(lcApp).noquote() << "Use config:" << cfgPath;

    // Step 4: start-up settings from group "Settings".
    const Settings cfg = loadSettings(cfgPath);

    // Step 5: status publisher (EnableRedis), no parent, given LocalIP.
    std::unique_ptr<fuck_redis> publisher;
    if (cfg.EnableRedis) {
        publisher = std::make_unique<fuck_redis>();
        publisher->setServerAddress(cfg.LocalIP);
    }

    // Step 6: device server Severinit (media and live-source listeners, summary timer, input
    // event port, upstream link, server key).
    // Without the media listener no device receives audio: the server does not run.
    Severinit deviceServer(deviceServerConfig(cfg));
    if (!deviceServer.listen()) {
        qCCritical(lcApp) << "exit er5" << cfg.Netcross_Port0 << deviceServer.errorString();
        return EXIT_FAILURE;
    }
    // Live sources on DataPort and DataPortBack2: hello, one stream per source, packets fanned
    // out to the target sessions.
    LiveFanout liveFanout(&deviceServer);
    liveFanout.setIdleTimeout(cfg.liveSourceIdleMs);
    // Input event port on BjPort, fed by the alarm inputs of every session. A port that cannot
    // listen is logged ("fcr_init: false") and the server runs without it.
    fcr_sev inputEvents(static_cast<quint16>(cfg.BjPort));
    inputEvents.setMaxRead(cfg.maxCommandSize);
    QObject::connect(&deviceServer, &Severinit::sn_get_kg_back, &inputEvents, &fcr_sev::fuck_in);
    // Command table behind Diamonds_jsondidocom.
    CommandTable commandTable(&deviceServer);
    deviceServer.setCommandExecutor(&commandTable);
    // Upstream node link: the links of the link file start now; the forwarded-node commands
    // add, edit and remove them.
    QVinit upstreamLinks(&deviceServer, &liveFanout, cfg.upstreamcdn, cfg.localcdn);
    upstreamLinks.load(cfg.snupdatareload);
    commandTable.setNodeLink(&upstreamLinks);

    // Step 7: EnableRedis: attach the publisher to the device server and try_connect with
    // RedisIP, RedisPort, RedisAUTH; the result is the device server's Redis-connected flag.
    // Redis down at start: the server runs without publishing.
    if (publisher) {
        deviceServer.setStatusPublisher(publisher.get());
        deviceServer.setRedisConnected(publisher->try_connect(cfg.RedisIP, cfg.RedisPort, cfg.RedisAUTH));
    }

    // Step 8: control-port listener sever_listen (TSWait, DPort, DataPortBack3), then set_svi.
    // Both control ports are needed: a device registers on either.
    sever_listen controlListener(cfg.TSWait, cfg.DPort, cfg.DataPortBack3);
    if (!controlListener.listen()) {
        if (controlListener.failedListener() == sever_listen::Listener::DPort)
            qCCritical(lcApp) << "exit er2s" << cfg.DPort << controlListener.errorString();
        else
            qCCritical(lcApp) << "exit er1" << cfg.DataPortBack3 << controlListener.errorString();
        return EXIT_FAILURE;
    }
    sever_listen::Timings controlTimings = controlListener.timings();
    controlTimings.maxReadBytes = cfg.maxCommandSize;
    controlListener.setTimings(controlTimings);
    controlListener.set_svi(&deviceServer);

    // Step 9: Redis connected: 1563 ms reflushredis timer on the device server.
    if (deviceServer.isRedisConnected())
        deviceServer.startRefreshTimer(Severinit::kRefreshIntervalMs);

    // Step 10: PS2 stored in the device server.
    deviceServer.setPS2(cfg.PS2);

    // Step 11: unframed command port on PS1, length-framed command port on PS2. Without them no
    // tool, task or web request reaches a device, so a port that cannot bind ends the process
    // with a failure status.
    cmdthread commandPort(static_cast<quint16>(cfg.PS1));
    commandPort.setMaxRequestBytes(cfg.maxCommandSize);
    if (!commandPort.init(&deviceServer)) {
        qCCritical(lcApp) << "exit er3" << cfg.PS1 << commandPort.errorString();
        return EXIT_FAILURE;
    }
    cmdthread6 framedCommandPort(static_cast<quint16>(cfg.PS2));
    framedCommandPort.setMaxRequestBytes(cfg.maxCommandSize);
    if (!framedCommandPort.init(&deviceServer)) {
        qCCritical(lcApp) << "exit er6" << cfg.PS2 << framedCommandPort.errorString();
        return EXIT_FAILURE;
    }

    // The account tokens, shared by the web API's handler threads and the WebSocket gateway: both
    // are gone before the table.
    TokenTable tokens;
    // Templates of the demonstration pages, group "templates"; used by the handler threads.
    std::unique_ptr<TemplateCache> templates;
    // The HTTP listener goes before the application object's children (its settings, the request
    // handler) and the templates: its handler threads use them until they are stopped.
    std::unique_ptr<HttpListener> httpListener;
    std::unique_ptr<MainCellInit> gateway;

    // Step 12: media-only mode stops here: no database, task queue, web API, WebSocket gateway
    // or crash records.
    if (!cfg.isonly_media) {
        // Step 13: database object "taskmain" and its web settings (node description: cfg.nodes).
        // Lives as long as the application; the web API and the scheduler share it on this thread.
        registerSqlCipherDriver();
        auto *taskmain = new sqlite(cfg.task_ip, cfg.sqltask_port, cfg.task_username, cfg.task_passwd,
                                    cfg.basename, cfg.dbk, QStringLiteral("taskmain"), &app, cfg.SqliteKey);
        taskmain->createQueries();
        taskmain->preurl = cfg.preurl;
        taskmain->wxcxpreurl = cfg.wxcxpreurl;
        taskmain->LocalIP = cfg.LocalIP;
        taskmain->ttsxfAPPID = cfg.ttsxfAPPID;
        taskmain->ttsxfAPISecret = cfg.ttsxfAPISecret;
        taskmain->ttsxfAPIKey = cfg.ttsxfAPIKey;
        taskmain->mp3Encoder = cfg.mp3Encoder;

        // Step 14: database usable? log "true"/"false"; task queue when dbk > 0. A MySQL server
        // that is not reachable yet (still starting, restarting) does not leave the server
        // without a scheduler for good: the task queue connects once it is back.
        const bool dbUsable = taskmain->isOpen();
        qCInfo(lcApp) << (dbUsable ? "true" : "false");
        // The task queue poller: MySQL only; the lite back end has no scheduler.
        Task_workque *taskQueue = nullptr;
        if (cfg.dbk > 0) {
            Task_workque::Config tq;
            tq.nodes = cfg.nodes;
            tq.mediaIp = cfg.Meida_ip;
            tq.DPort = cfg.DPort;
            tq.DataPort = cfg.DataPort;
            tq.PS1 = cfg.PS1;
            tq.PS2 = cfg.PS2;
            tq.srcIpStr = cfg.src_ipstr;
            tq.cdnStr = cfg.cdn_str;
            tq.host = cfg.task_ip;
            tq.port = cfg.sqltask_port;
            tq.user = cfg.task_username;
            tq.password = cfg.task_passwd;
            tq.database = cfg.basename;
            tq.dbk = cfg.dbk;
            tq.taskStart = cfg.taskstart;
            tq.taskEnd = cfg.taskend;
            taskQueue = new Task_workque(tq, taskmain, nullptr, &app);
            // A database that refuses the account leaves no scheduler: the server ends.
            QObject::connect(taskQueue, &Task_workque::databaseLost, &app, [] {
                qCCritical(lcApp) << "Task_workque: database lost";
                QCoreApplication::exit(EXIT_FAILURE);
            });
            shutdown.setTaskQueue(taskQueue);
        }

        // Step 15: HTTP groups "logging", "sessions", "docroot", "listener" of cfgPath; session
        // store and static file controller, one of each for the whole process.
        settingsGroup(cfgPath, QStringLiteral("logging"), &app);
        QSettings *sessionSettings = settingsGroup(cfgPath, QStringLiteral("sessions"), &app);
        QSettings *docrootSettings = settingsGroup(cfgPath, QStringLiteral("docroot"), &app);
        QSettings *listenerSettings = settingsGroup(cfgPath, QStringLiteral("listener"), &app);
        auto *sessionStore = new HttpSessionStore(sessionSettings, &app);
        auto *staticFiles = new StaticFileController(docrootSettings, &app);
        // The TLS key may sit under the document root too.
        staticFiles->addSecretFile(configRelativePath(
            listenerSettings, listenerSettings->value(QStringLiteral("sslKeyFile")).toString()));
        templates =
            std::make_unique<TemplateCache>(settingsGroup(cfgPath, QStringLiteral("templates"), &app));

        // Step 16: WebSocket gateway (ASKEY, Meida_port, wbport, Meida_ip).
        qCInfo(lcApp) << "Meida_ip:" << cfg.Meida_ip << "wbport:" << cfg.wbport
                      << "Meida_port:" << cfg.Meida_port << "ASKEY:" << redactedSecret(cfg.ASKEY);
        gateway = std::make_unique<MainCellInit>(cfg.ASKEY, cfg.Meida_port, cfg.wbport, cfg.Meida_ip,
                                                 SeedHash(cfg.hashKey, cfg.hashRoundConstants));
        gateway->setTokenTable(&tokens);

        // Step 17: crash records.
        CrashHandler::install();

        // Step 18: request router (server key, database, device server, task queue or none), which
        // loads the token table, and the HTTP listener. Each handler thread opens its own
        // connection like taskmain's. A port that cannot be bound leaves the server without its
        // web side but running: devices and command ports do not depend on it.
        // The router also opens the data relay port (RDDATAPORT) for the search scripts.
        auto *router = new RequestMapper(taskmain, &deviceServer, cfg.serverKey.toLatin1(), taskQueue,
                                         &tokens, staticFiles, cfg.RDDATAPORT, &app);
        router->setMaxUploadBytes(readHttpInt64Setting(listenerSettings, QStringLiteral("maxMultiPartSize"),
                                                       httpparser::Limits().maxMultiPartSize));
        router->setSessionStore(sessionStore);
        router->setTemplates(templates.get());
        router->snapshot()->setLiveFanout(&liveFanout);
        router->snapshot()->setRedis(publisher.get());
        httpListener = std::make_unique<HttpListener>(listenerSettings, router);
        httpListener->setDatabase(*taskmain);
        httpListener->listen();
        shutdown.setHttpListener(httpListener.get());

        // Step 19: available database drivers.
        qCInfo(lcApp) << QSqlDatabase::drivers();
    }

    // Step 20: event loop.
    qCInfo(lcApp) << "speakerd: ready";
    stopSignals.enable();
    return app.exec();
}
