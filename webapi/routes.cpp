// The routing tables of the web server, as data. Order matters: the first prefix the path
// starts with wins, so a longer path such as "/user/listdevices" is served as "/user/listdev".

#include "webapi/routes.h"

#include "webapi/devices.h"
#include "webapi/files.h"
#include "webapi/groups.h"
#include "webapi/playback.h"
#include "webapi/scripts.h"
#include "webapi/speech.h"
#include "webapi/tasks.h"
#include "webapi/users.h"
#include "webapi/warnings.h"

namespace api {
namespace {

// Endpoint of "/user/test": answers the fixed body "dbtest" and reads neither the context nor the
// parameters, so it needs no caller and runs no statement.
QByteArray dbTest(ApiContext &, const ParamMap &)
{
    return QByteArrayLiteral("dbtest");
}

// Builds the tables' prefixes from string literals, which live for the whole program, so each row
// keeps only a pointer and a length.
constexpr QLatin1String P(const char *s)
{
    return QLatin1String(s);
}

} // namespace

QByteArray notServed(ApiContext &, const ParamMap &)
{
    return QByteArray();
}

// The table is built once, on the first call, as a function-local static, which C++ initialises
// thread-safely, and is only read afterwards, so the connection handlers' threads can share it.
const QVector<ControllerRoute> &controllerRoutes()
{
    // Only the status and metrics rows are exact: "/status.json/x" matches no later row and goes
    // to the static files. The other rows match by prefix, so "/username" also reaches the web API
    // and "/filez" the upload controller.
    static const QVector<ControllerRoute> table = {
        {P("/status.json"), Controller::Status, true},
        {P("/metrics"), Controller::Metrics, true},
        {P("/dump"), Controller::Dump},
        {P("/template"), Controller::Template},
        {P("/user"), Controller::Api},
        {P("/get_user_infoh.php"), Controller::Api},
        {P("/get_devicelistweb.php"), Controller::Api},
        {P("/get_user_infonsp.php"), Controller::Api},
        {P("/get_user_info.php"), Controller::Api},
        {P("/get_user_node.php"), Controller::Api},
        {P("/checkuser.php"), Controller::Api},
        {P("/add_user_devices_cross.php"), Controller::Api},
        {P("/form"), Controller::Form},
        {P("/file"), Controller::FileUpload},
        {P("/session"), Controller::Session},
        {P("/login"), Controller::Login},
    };
    return table;
}

const QVector<Route> &getRoutes()
{
    // Only these two paths have a GET row; findRoute returns null for a GET to any other path of
    // this table.
    static const QVector<Route> table = {
        {P("/user/startwarning"), startWarning, nullptr},
        {P("/get_devicelistweb.php"), deviceListWeb, nullptr},
    };
    return table;
}

const QVector<Route> &postRoutes()
{
    // The bare ".php" rows repeat "/user/" ones so both spellings reach the same endpoint, apart
    // from "/get_user_infoh.php" and "/get_user_node.php", which have no "/user/" row. Four rows
    // carry a lite endpoint: listdev, listfile, wxxclistfile and delfile.
    static const QVector<Route> table = {
        {P("/user/adduser"), createAccount, nullptr},
        {P("/user/dbreset"), loadSchema, nullptr},
        {P("/user/gtoken"), issueToken, nullptr},
        {P("/user/checkuser.php"), checkAccount, nullptr},
        {P("/user/deviceadd"), addDevices, nullptr},
        {P("/user/listdev"), listDevices, onlineList},
        {P("/user/deldevs"), deleteDevice, nullptr},
        {P("/user/uploadfile"), uploadFile, nullptr},
        {P("/user/wxtouxianguploadfile"), avatarUpload, nullptr},
        {P("/user/wxlogopnguploadfile"), logoUpload, nullptr},
        {P("/user/wxuploadfile"), rawFileProbe, nullptr},
        {P("/user/allfileupload"), sharedFileUpload, nullptr},
        {P("/user/swapupload"), carouselUpload, nullptr},
        {P("/user/listfile"), listFiles, listFilesLite},
        {P("/user/wxxclistfile"), listFilesShort, listFilesLite},
        {P("/user/delfile"), deleteFile, deleteFileLite},
        {P("/user/add_task"), addTask, nullptr},
        {P("/user/test"), dbTest, nullptr},
        {P("/user/list_task"), listTasks, nullptr},
        {P("/user/sndebug"), debugSwitch, nullptr},
        {P("/user/del_task"), deleteTask, nullptr},
        {P("/user/edit_task"), editTask, nullptr},
        {P("/user/editsns_task"), setTaskDevices, nullptr},
        {P("/user/editfiles_task"), setTaskFiles, nullptr},
        {P("/user/enabletask"), enableTask, nullptr},
        {P("/user/disabletask"), disableTask, nullptr},
        {P("/user/starttask"), startTask, nullptr},
        {P("/user/stoptask"), stopTask, nullptr},
        {P("/user/tmpstartpl"), startTempPlay, nullptr},
        {P("/user/tmplistpl"), listTempPlays, nullptr},
        {P("/user/tmpstoppl"), stopTempPlay, nullptr},
        {P("/user/getone_task"), readTask, nullptr},
        {P("/user/savettsfile"), saveSpeechFile, nullptr},
        {P("/user/ttsplayfile"), speechPlayFile, nullptr},
        {P("/user/urlplay"), urlPlay, nullptr},
        {P("/user/urlq39play"), urlStreamPlay, nullptr},
        {P("/user/urlstop"), urlStop, nullptr},
        {P("/user/urlq39stop"), urlStreamStop, nullptr},
        {P("/user/editvols"), setVolumes, nullptr},
        {P("/user/addgname"), addGroup, nullptr},
        {P("/user/listgroups"), listGroups, nullptr},
        {P("/user/editgname"), renameGroup, nullptr},
        {P("/user/editgdevs"), setGroupDevices, nullptr},
        {P("/user/listdetailgroups"), listGroupsWithDevices, nullptr},
        {P("/user/getonegdevs"), groupDevices, nullptr},
        {P("/user/delgroup"), deleteGroup, nullptr},
        {P("/user/addplant"), addTaskGroup, nullptr},
        {P("/user/deleteplant"), deleteTaskGroup, nullptr},
        {P("/user/listplant"), listTaskGroups, nullptr},
        {P("/user/plantedittask"), moveTaskToGroup, nullptr},
        {P("/user/plantenable"), enableTaskGroup, nullptr},
        {P("/user/plantdisable"), disableTaskGroup, nullptr},
        {P("/user/devicedisable"), disableDevices, nullptr},
        {P("/user/deviceenable"), enableDevices, nullptr},
        {P("/user/resn"), changeSerial, nullptr},
        {P("/user/redevname"), renameDevice, nullptr},
        {P("/user/olist"), onlineList, nullptr},
        {P("/user/wplantadd"), addWarningPlan, nullptr},
        {P("/user/wplantlist"), listWarningPlans, nullptr},
        {P("/user/wplantrm"), deleteWarningPlan, nullptr},
        {P("/user/wplantrg"), registerPlan, nullptr},
        {P("/user/wfilerg"), registerFile, nullptr},
        {P("/user/wfilelistrg"), listRegistrations, nullptr},
        {P("/user/wfileunrg"), unregister, nullptr},
        {P("/user/wfileforceunrg"), forceClear, nullptr},
        {P("/user/fnkukei"), findScript, nullptr},
        {P("/user/fnckukei"), findScriptRelay, nullptr},
        {P("/user/fnokukei"), findScriptWorkDir, nullptr},
        {P("/user/get_user_info.php"), accountSummary, nullptr},
        {P("/user/get_user_infonsp.php"), accountSummaryWarning, nullptr},
        {P("/user/add_user_devices_cross.php"), addDeviceByPassword, nullptr},
        {P("/get_user_infoh.php"), accountDump, nullptr},
        {P("/get_user_infonsp.php"), accountSummaryWarning, nullptr},
        {P("/get_user_info.php"), accountSummary, nullptr},
        {P("/get_user_node.php"), accountSummary, nullptr},
        {P("/checkuser.php"), checkAccount, nullptr},
        {P("/add_user_devices_cross.php"), addDeviceByPassword, nullptr},
        {P("/user/fucktext"), staticDirectory, nullptr},
    };
    return table;
}

// The first row that matches in table order wins; a path matching none, "/" included, goes to the
// static files handler.
Controller controllerFor(const QByteArray &path)
{
    for (const ControllerRoute &r : controllerRoutes()) {
        // "/metrics" gives Metrics, but "/metrics2" fails the exact test, matches no prefix row,
        // and goes to the static files.
        if (r.exact ? path == r.prefix.data() : path.startsWith(r.prefix.data()))
            return r.controller;
    }
    return Controller::StaticFiles;
}

// The pointer returned points into the static table, so it stays valid for the life of the
// process.
const Route *findRoute(const QVector<Route> &table, const QByteArray &path)
{
    for (const Route &r : table) {
        // Matches by prefix only, so "/user/olistx" is served by the "/user/olist" row.
        if (path.startsWith(r.prefix.data()))
            return &r;
    }
    return nullptr;
}

Endpoint endpointFor(const Route &route, bool lite)
{
    // Lite mode changes the endpoint only when the row has one: "/user/listfile" in lite mode
    // gives listFilesLite, while "/user/add_task" still gives addTask, which itself refuses lite
    // mode through taskCaller.
    return lite && route.liteEndpoint ? route.liteEndpoint : route.endpoint;
}

} // namespace api
