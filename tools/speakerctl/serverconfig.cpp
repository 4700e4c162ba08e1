/*
 * Works out from a server configuration file whether the web side is reachable, with which key,
 * and at which addresses. It runs the server's own loadSettings, with its log output muted, to get
 * the server key and the detected address, then reads the [listener] group directly with
 * QSettings. webEnabled is set only at the end, once every check has passed; each early return
 * instead leaves a sentence in why.
 */
#include "tools/speakerctl/serverconfig.h"

#include "app/settings.h"

#include <QFileInfo>
#include <QHostAddress>
#include <QSettings>

namespace {

// The settings loader reports every key it reads; speakerctl prints only its own lines.
void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

QUrl listenerUrl(bool tls, const QString &host, int port)
{
    QUrl url;
    url.setScheme(tls ? QStringLiteral("https") : QStringLiteral("http"));
    url.setHost(host);
    url.setPort(port);
    url.setPath(QStringLiteral("/"));
    return url;
}

} // namespace

QString defaultConfigPath()
{
    // Candidates are relative to the current working directory and tried in this order.
    for (const QString &candidate : {QStringLiteral("config.ini"), QStringLiteral("run/config.ini")}) {
        if (QFileInfo::exists(candidate))
            return candidate;
    }
    return QString();
}

ServerConfig readServerConfig(const QString &path)
{
    ServerConfig c;
    c.path = path;
    if (path.isEmpty()) {
        c.why = QStringLiteral(
            "no configuration file (looked for config.ini and run/config.ini; name one with --config)");
        return c;
    }
    if (!QFileInfo::exists(path)) {
        c.why = QStringLiteral("no configuration file at %1").arg(path);
        return c;
    }
    // The silent handler is in place only around loadSettings; the previous handler is restored
    // right after, so later messages appear normally.
    const QtMessageHandler previous = qInstallMessageHandler(quiet);
    const Settings s = loadSettings(path, systemAddresses, QFileInfo(path).absolutePath());
    qInstallMessageHandler(previous);
    // The key is copied before the checks below, so it is present even in a result without a web
    // side.
    c.serverKey = s.serverKey;

    const QSettings ini(path, QSettings::IniFormat);
    const int port = ini.value(QStringLiteral("listener/port")).toInt();
    if (s.isonly_media) {
        c.why = QStringLiteral("isonly_media=true in %1: the server runs without its web side").arg(path);
        return c;
    }
    // A missing port key converts to 0 and is reported here.
    if (port <= 0 || port > 65535) {
        c.why = QStringLiteral("no HTTP port in %1: set port in group [listener]").arg(path);
        return c;
    }
    // TLS is assumed only when both the key file and the certificate file are named.
    const bool tls = !ini.value(QStringLiteral("listener/sslKeyFile")).toString().isEmpty() &&
                     !ini.value(QStringLiteral("listener/sslCertFile")).toString().isEmpty();
    // A listener bound to one address is reached there; one on every address from loopback.
    const QString bound = ini.value(QStringLiteral("listener/host")).toString().trimmed();
    const QHostAddress boundAddress(bound);
    const bool anyAddress = bound.isEmpty() || boundAddress == QHostAddress::Any ||
                            boundAddress == QHostAddress::AnyIPv4 || boundAddress == QHostAddress::AnyIPv6;
    c.localUrl = listenerUrl(tls, anyAddress ? QStringLiteral("127.0.0.1") : bound, port);
    // Devices and other machines use the address the server announces.
    QString shown = anyAddress ? s.LocalIP : bound;
    if (shown.isEmpty())
        shown = s.localAddress.isEmpty() ? QStringLiteral("127.0.0.1") : s.localAddress;
    c.consoleUrl = listenerUrl(tls, shown, port);
    c.webEnabled = true;
    return c;
}
