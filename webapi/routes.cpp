// The routing tables of the web server, as data. Order matters: the first prefix the path
// starts with wins, so a longer path such as "/user/listdevices" is served as "/user/listdev".

#include "webapi/routes.h"

#include "webapi/devices.h"
#include "webapi/scripts.h"
#include "webapi/users.h"

namespace api {
namespace {

QByteArray dbTest(ApiContext &, const ParamMap &) {
    return QByteArrayLiteral("dbtest");
}

constexpr QLatin1String P(const char *s) {
    return QLatin1String(s);
}

} // namespace

QByteArray notServed(ApiContext &, const ParamMap &) {
    return QByteArray();
}

const QVector<ControllerRoute> &controllerRoutes() {
    static const QVector<ControllerRoute> table = {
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

const QVector<Route> &getRoutes() {
    static const QVector<Route> table = {
        {P("/user/startwarning"), notServed, nullptr}, // warnings
        {P("/get_devicelistweb.php"), deviceListWeb, nullptr},
    };
    return table;
}

const QVector<Route> &postRoutes() {
    static const QVector<Route> table = {
        {P("/user/adduser"), createAccount, nullptr},
        {P("/user/dbreset"), loadSchema, nullptr},
        {P("/user/gtoken"), issueToken, nullptr},
        {P("/user/checkuser.php"), checkAccount, nullptr},
        {P("/user/deviceadd"), addDevices, nullptr},
        {P("/user/listdev"), listDevices, onlineList},
        {P("/user/deldevs"), deleteDevice, nullptr},
        {P("/user/uploadfile"), notServed, nullptr},              // files
        {P("/user/wxtouxianguploadfile"), notServed, nullptr},    // files
        {P("/user/wxlogopnguploadfile"), notServed, nullptr},     // files
        {P("/user/wxuploadfile"), notServed, nullptr},            // files
        {P("/user/allfileupload"), notServed, nullptr},           // files
        {P("/user/swapupload"), notServed, nullptr},              // files
        {P("/user/listfile"), notServed, notServed},              // files
        {P("/user/wxxclistfile"), notServed, notServed},          // files
        {P("/user/delfile"), notServed, notServed},               // files
        {P("/user/add_task"), notServed, nullptr},                // tasks
        {P("/user/test"), dbTest, nullptr},
        {P("/user/list_task"), notServed, nullptr},               // tasks
        {P("/user/sndebug"), debugSwitch, nullptr},
        {P("/user/del_task"), notServed, nullptr},                // tasks
        {P("/user/edit_task"), notServed, nullptr},               // tasks
        {P("/user/editsns_task"), notServed, nullptr},            // tasks
        {P("/user/editfiles_task"), notServed, nullptr},          // tasks
        {P("/user/enabletask"), notServed, nullptr},              // tasks
        {P("/user/disabletask"), notServed, nullptr},             // tasks
        {P("/user/starttask"), notServed, nullptr},               // tasks
        {P("/user/stoptask"), notServed, nullptr},                // tasks
        {P("/user/tmpstartpl"), notServed, nullptr},              // tasks
        {P("/user/tmplistpl"), notServed, nullptr},               // tasks
        {P("/user/tmpstoppl"), notServed, nullptr},               // tasks
        {P("/user/getone_task"), notServed, nullptr},             // tasks
        {P("/user/savettsfile"), notServed, nullptr},             // files
        {P("/user/ttsplayfile"), notServed, nullptr},             // files
        {P("/user/urlplay"), notServed, nullptr},                 // tasks
        {P("/user/urlq39play"), notServed, nullptr},              // tasks
        {P("/user/urlstop"), notServed, nullptr},                 // tasks
        {P("/user/urlq39stop"), notServed, nullptr},              // tasks
        {P("/user/editvols"), setVolumes, nullptr},
        {P("/user/addgname"), notServed, nullptr},                // groups
        {P("/user/listgroups"), notServed, nullptr},              // groups
        {P("/user/editgname"), notServed, nullptr},               // groups
        {P("/user/editgdevs"), notServed, nullptr},               // groups
        {P("/user/listdetailgroups"), notServed, nullptr},        // groups
        {P("/user/getonegdevs"), notServed, nullptr},             // groups
        {P("/user/delgroup"), notServed, nullptr},                // groups
        {P("/user/addplant"), notServed, nullptr},                // groups
        {P("/user/deleteplant"), notServed, nullptr},             // groups
        {P("/user/listplant"), notServed, nullptr},               // groups
        {P("/user/plantedittask"), notServed, nullptr},           // groups
        {P("/user/plantenable"), notServed, nullptr},             // groups
        {P("/user/plantdisable"), notServed, nullptr},            // groups
        {P("/user/devicedisable"), disableDevices, nullptr},
        {P("/user/deviceenable"), enableDevices, nullptr},
        {P("/user/resn"), changeSerial, nullptr},
        {P("/user/redevname"), renameDevice, nullptr},
        {P("/user/olist"), onlineList, nullptr},
        {P("/user/wplantadd"), notServed, nullptr},               // warnings
        {P("/user/wplantlist"), notServed, nullptr},              // warnings
        {P("/user/wplantrm"), notServed, nullptr},                // warnings
        {P("/user/wplantrg"), notServed, nullptr},                // warnings
        {P("/user/wfilerg"), notServed, nullptr},                 // warnings
        {P("/user/wfilelistrg"), notServed, nullptr},             // warnings
        {P("/user/wfileunrg"), notServed, nullptr},               // warnings
        {P("/user/wfileforceunrg"), notServed, nullptr},          // warnings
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

Controller controllerFor(const QByteArray &path) {
    for (const ControllerRoute &r : controllerRoutes()) {
        if (path.startsWith(r.prefix.data()))
            return r.controller;
    }
    return Controller::StaticFiles;
}

const Route *findRoute(const QVector<Route> &table, const QByteArray &path) {
    for (const Route &r : table) {
        if (path.startsWith(r.prefix.data()))
            return &r;
    }
    return nullptr;
}

Endpoint endpointFor(const Route &route, bool lite) {
    return lite && route.liteEndpoint ? route.liteEndpoint : route.endpoint;
}

} // namespace api
