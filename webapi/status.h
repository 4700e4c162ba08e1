#pragma once

#include "http/httprequesthandler.h"
#include "webapi/devicesnapshot.h"

#include <QByteArray>
#include <QString>

// The server's own pages for operators and monitoring, outside the web API: "/status.json" and
// "/metrics" (Prometheus text format, version 0.0.4). Both carry the same figures, read in one
// call from the main thread's snapshot; the database figure is the handler thread's own
// connection. Neither needs a login: they hold counts and the version, no serial number or name.
namespace api {

struct ServiceStatus {
    DeviceSnapshot::Summary summary;
    bool databaseReachable = false;
    QString version;
};

QByteArray statusJson(const ServiceStatus &status);
QByteArray metricsText(const ServiceStatus &status);

} // namespace api

// Serves one status request; made on the stack of the connection handler's thread.
class StatusController : public HttpRequestHandler {
public:
    enum class Format { Json, Prometheus };

    // snapshot may be null (every figure then reads 0 and false).
    StatusController(DeviceSnapshot *snapshot, Format format);

    // GET and HEAD; other methods answer 405.
    void service(HttpRequest &request, HttpResponse &response) override;

private:
    DeviceSnapshot *m_snapshot;
    Format m_format;
};
