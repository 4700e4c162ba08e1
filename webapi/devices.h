#pragma once

#include "webapi/apicontext.h"

// Devices of an account and actions on them: every function is an endpoint (see routes.cpp).
namespace api {

QByteArray addDevices(ApiContext &ctx, const ParamMap &params);          // "/user/deviceadd"
QByteArray listDevices(ApiContext &ctx, const ParamMap &params);         // "/user/listdev"
QByteArray onlineList(ApiContext &ctx, const ParamMap &params);          // "/user/olist"
QByteArray deleteDevice(ApiContext &ctx, const ParamMap &params);        // "/user/deldevs"
QByteArray renameDevice(ApiContext &ctx, const ParamMap &params);        // "/user/redevname"
QByteArray changeSerial(ApiContext &ctx, const ParamMap &params);        // "/user/resn"
QByteArray setVolumes(ApiContext &ctx, const ParamMap &params);          // "/user/editvols"
QByteArray debugSwitch(ApiContext &ctx, const ParamMap &params);         // "/user/sndebug"
QByteArray enableDevices(ApiContext &ctx, const ParamMap &params);       // "/user/deviceenable"
QByteArray disableDevices(ApiContext &ctx, const ParamMap &params);      // "/user/devicedisable"
QByteArray deviceListWeb(ApiContext &ctx, const ParamMap &params);       // GET "/get_devicelistweb.php"
QByteArray addDeviceByPassword(ApiContext &ctx, const ParamMap &params); // "/add_user_devices_cross.php"

} // namespace api
