/*
 * Turns the server's status figures into an indented JSON document or into Prometheus text, and
 * serves them through StatusController. service fills one ServiceStatus from a single snapshot
 * summary call, the handler thread's database object and the application version, then hands it to
 * statusJson or metricsText according to the format fixed at construction. Both formatters only
 * read that struct, so they can be called without a request.
 */
#include "webapi/status.h"

#include "http/httprequest.h"
#include "http/httpresponse.h"
#include "schedule/sqlite.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

namespace api {
namespace {

// One gauge of the metrics page: name, help text, value.
struct Gauge {
    const char *name;
    const char *help;
    qint64 value;
};

// Escapes a Prometheus label value: a backslash or double quote gets a backslash in front and a
// newline becomes the two characters \n, so a version a"b comes out as a\"b. It works on the UTF-8
// bytes, so non-ASCII text passes through unchanged.
QByteArray labelValue(const QString &text)
{
    QByteArray out;
    for (char c : text.toUtf8()) {
        if (c == '\\' || c == '"')
            out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

} // namespace

QByteArray statusJson(const ServiceStatus &st)
{
    const DeviceSnapshot::Summary &s = st.summary;
    const QJsonObject devices{{QStringLiteral("registered"), s.registered},
                              {QStringLiteral("online"), s.online},
                              {QStringLiteral("playing"), s.playing},
                              {QStringLiteral("out_of_use"), s.outOfUse}};
    const QJsonObject tasks{{QStringLiteral("running"), s.runningTasks},
                            {QStringLiteral("temporary_plays"), s.temporaryPlays}};
    const QJsonObject redis{{QStringLiteral("enabled"), s.redisEnabled},
                            {QStringLiteral("reachable"), s.redisConnected}};
    const QJsonObject database{{QStringLiteral("reachable"), st.databaseReachable}};
    // Uptime is whole seconds by integer division: 1999 ms gives 1.
    const QJsonObject root{
        {QStringLiteral("version"), st.version}, {QStringLiteral("uptime_seconds"), s.uptimeMs / 1000},
        {QStringLiteral("devices"), devices},    {QStringLiteral("live_streams"), s.liveStreams},
        {QStringLiteral("tasks"), tasks},        {QStringLiteral("redis"), redis},
        {QStringLiteral("database"), database}};
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

QByteArray metricsText(const ServiceStatus &st)
{
    const DeviceSnapshot::Summary &s = st.summary;
    const Gauge gauges[] = {
        {"speakerd_uptime_seconds", "Seconds since the server started.", s.uptimeMs / 1000},
        {"speakerd_devices_registered", "Devices registered since the server started.", s.registered},
        {"speakerd_devices_online", "Devices with a control connection.", s.online},
        {"speakerd_devices_playing", "Online devices playing audio.", s.playing},
        {"speakerd_devices_out_of_use", "Registered devices taken out of use.", s.outOfUse},
        {"speakerd_live_streams", "Live sources being streamed to devices.", s.liveStreams},
        {"speakerd_tasks_running", "Stored broadcast tasks running.", s.runningTasks},
        {"speakerd_temporary_plays_running", "Temporary plays running.", s.temporaryPlays},
        {"speakerd_redis_enabled", "1 when device status is published to Redis.", s.redisEnabled ? 1 : 0},
        {"speakerd_redis_up", "1 when the Redis server is connected.", s.redisConnected ? 1 : 0},
        {"speakerd_database_up", "1 when the database answers.", st.databaseReachable ? 1 : 0},
    };
    // The version is exposed as a label on a gauge with the constant value 1, since a Prometheus
    // sample value can only be a number.
    QByteArray out;
    out += "# HELP speakerd_build_info Version of the running server.\n";
    out += "# TYPE speakerd_build_info gauge\n";
    out += "speakerd_build_info{version=\"" + labelValue(st.version) + "\"} 1\n";
    // Each gauge gives three lines, HELP, TYPE gauge, and then the name with its value; the
    // boolean figures were turned into 1 or 0 in the table above.
    for (const Gauge &g : gauges) {
        out += QByteArray("# HELP ") + g.name + ' ' + g.help + '\n';
        out += QByteArray("# TYPE ") + g.name + " gauge\n";
        out += QByteArray(g.name) + ' ' + QByteArray::number(g.value) + '\n';
    }
    return out;
}

} // namespace api

StatusController::StatusController(DeviceSnapshot *snapshot, Format format)
    : m_snapshot(snapshot), m_format(format)
{
}

void StatusController::service(HttpRequest &request, HttpResponse &response)
{
    // Set before the method check, so the 405 answer carries it too.
    response.setHeader("Cache-Control", "no-store");
    const QByteArray method = request.getMethod();
    if (method != "GET" && method != "HEAD") {
        response.setStatus(405, "Method Not Allowed");
        response.setHeader("Allow", "GET, HEAD");
        response.write("405 Method Not Allowed", true);
        return;
    }
    api::ServiceStatus status;
    if (m_snapshot)
        status.summary = m_snapshot->summary();
    const sqlite *db = request.database();
    // False both when the handler thread has no database object and when it is not open; no query
    // is run to test it.
    status.databaseReachable = db && db->isOpen();
    status.version = QCoreApplication::applicationVersion();
    if (m_format == Format::Json) {
        response.setHeader("Content-Type", "application/json");
        response.write(api::statusJson(status), true);
    } else {
        // version=0.0.4 names the Prometheus text exposition format the body follows.
        response.setHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
        response.write(api::metricsText(status), true);
    }
}
