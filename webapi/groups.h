#pragma once

#include "webapi/apicontext.h"

// Device groups (named sets of an account's devices) and task groups (timed tasks enabled and
// disabled together): every function is an endpoint (see routes.cpp). MySQL mode only.
namespace api {

QByteArray addGroup(ApiContext &ctx, const ParamMap &params);              // "/user/addgname"
QByteArray listGroups(ApiContext &ctx, const ParamMap &params);            // "/user/listgroups"
QByteArray renameGroup(ApiContext &ctx, const ParamMap &params);           // "/user/editgname"
QByteArray setGroupDevices(ApiContext &ctx, const ParamMap &params);       // "/user/editgdevs"
QByteArray listGroupsWithDevices(ApiContext &ctx, const ParamMap &params); // "/user/listdetailgroups"
QByteArray groupDevices(ApiContext &ctx, const ParamMap &params);          // "/user/getonegdevs"
QByteArray deleteGroup(ApiContext &ctx, const ParamMap &params);           // "/user/delgroup"

QByteArray addTaskGroup(ApiContext &ctx, const ParamMap &params);     // "/user/addplant"
QByteArray deleteTaskGroup(ApiContext &ctx, const ParamMap &params);  // "/user/deleteplant"
QByteArray listTaskGroups(ApiContext &ctx, const ParamMap &params);   // "/user/listplant"
QByteArray moveTaskToGroup(ApiContext &ctx, const ParamMap &params);  // "/user/plantedittask"
QByteArray enableTaskGroup(ApiContext &ctx, const ParamMap &params);  // "/user/plantenable"
QByteArray disableTaskGroup(ApiContext &ctx, const ParamMap &params); // "/user/plantdisable"

} // namespace api
