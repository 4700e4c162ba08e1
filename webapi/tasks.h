#pragma once

#include "webapi/apicontext.h"
#include "webapi/apierror.h"
#include "webapi/identify.h"

#include <initializer_list>

// Timed tasks of an account: every function is an endpoint (see routes.cpp). They write the
// `task` rows with their device and file links and queue start and stop requests in `taskpop`,
// which the scheduler consumes; none of them plays anything itself.
namespace api {

// The door of every task and temporary-play endpoint: in lite mode the refusal with `dbk` 0
// before anything else, then the account token with the task form of its failures (unknown id:
// "ER_"; a missing parameter: `missing`).
Caller taskCaller(const ApiContext &ctx, const ParamMap &params, std::initializer_list<const char *> required,
                  ApiError missing);

QByteArray addTask(ApiContext &ctx, const ParamMap &params);        // "/user/add_task"
QByteArray editTask(ApiContext &ctx, const ParamMap &params);       // "/user/edit_task"
QByteArray setTaskDevices(ApiContext &ctx, const ParamMap &params); // "/user/editsns_task"
QByteArray setTaskFiles(ApiContext &ctx, const ParamMap &params);   // "/user/editfiles_task"
QByteArray deleteTask(ApiContext &ctx, const ParamMap &params);     // "/user/del_task"
QByteArray listTasks(ApiContext &ctx, const ParamMap &params);      // "/user/list_task"
QByteArray readTask(ApiContext &ctx, const ParamMap &params);       // "/user/getone_task"
QByteArray enableTask(ApiContext &ctx, const ParamMap &params);     // "/user/enabletask"
QByteArray disableTask(ApiContext &ctx, const ParamMap &params);    // "/user/disabletask"
QByteArray startTask(ApiContext &ctx, const ParamMap &params);      // "/user/starttask"
QByteArray stopTask(ApiContext &ctx, const ParamMap &params);       // "/user/stoptask"

} // namespace api
