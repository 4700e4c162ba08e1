#pragma once

#include "webapi/apicontext.h"

#include <QByteArray>
#include <QLatin1String>
#include <QVector>

namespace api {

// Which controller serves a path (the request mapper's first decision).
enum class Controller {
    Status,      // "/status.json": the server's figures as JSON
    Metrics,     // "/metrics": the same figures in Prometheus text format
    Dump,        // "/dump"
    Template,    // "/template"
    Api,         // the web API (DumpController_add_user)
    Form,        // "/form"
    FileUpload,  // "/file"
    Session,     // "/session"
    Login,       // "/login"
    StaticFiles, // everything else
};

struct ControllerRoute {
    QLatin1String prefix;
    Controller controller;
    bool exact = false; // the path must be the prefix itself
};

// One web API path: the endpoint that serves it, and the one that serves it in lite mode
// (null: the same).
struct Route {
    QLatin1String prefix;
    Endpoint endpoint;
    Endpoint liteEndpoint;
};

// The tables, each in matching order: the first row whose prefix the path starts with wins.
const QVector<ControllerRoute> &controllerRoutes();
const QVector<Route> &getRoutes(); // GET requests served like POST ones
const QVector<Route> &postRoutes();

Controller controllerFor(const QByteArray &path);
// Null when no row matches.
const Route *findRoute(const QVector<Route> &table, const QByteArray &path);
Endpoint endpointFor(const Route &route, bool lite);

// Stands in for endpoints still to be written: answers as an unknown path does (empty body).
QByteArray notServed(ApiContext &ctx, const ParamMap &params);

} // namespace api
