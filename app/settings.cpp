#include "app/settings.h"
#include "app/logcategory.h"

#include "device/seedhash.h"
#include "device/wireprotocol.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonObject>
#include <QNetworkInterface>
#include <QSettings>

namespace {

// Reads typed values from the "Settings" group; a missing key keeps the field's default.
// Values of secret keys never reach the log: only key names are named in warnings.
class SettingsReader {
public:
    explicit SettingsReader(QSettings &ini) : m_ini(ini) {}

    bool has(const QString &key) const { return m_ini.contains(key); }

    void read(const char *key, QString &field) const
    {
        const QString k = QLatin1String(key);
        if (has(k))
            field = text(k);
    }

    // Non-numeric text reads as 0: a port of 0 is what the operator wrote, not a guess of ours.
    void read(const char *key, int &field) const
    {
        const QString k = QLatin1String(key);
        if (!has(k))
            return;
        const QString t = text(k).trimmed();
        bool ok = false;
        const int v = t.toInt(&ok);
        if (!ok)
            qCWarning(lcApp).noquote() << "config: Settings/" + k << "is not an integer (" + t + "), using 0";
        field = ok ? v : 0;
    }

    void read(const char *key, bool &field) const
    {
        const QString k = QLatin1String(key);
        if (!has(k))
            return;
        const QString t = text(k).trimmed().toLower();
        if (t == QLatin1String("true") || t == QLatin1String("1") || t == QLatin1String("yes") ||
            t == QLatin1String("on")) {
            field = true;
        } else if (t == QLatin1String("false") || t == QLatin1String("0") || t == QLatin1String("no") ||
                   t == QLatin1String("off")) {
            field = false;
        } else {
            qCWarning(lcApp).noquote() << "config: Settings/" + k << "is not a boolean (" + t + "), using"
                                       << (field ? "true" : "false");
        }
    }

private:
    // An unquoted value holding commas comes back from QSettings as a list; the key's text is
    // the whole value, so join it again.
    QString text(const QString &key) const
    {
        const QVariant v = m_ini.value(key);
        if (v.type() == QVariant::StringList)
            return v.toStringList().join(QLatin1Char(','));
        return v.toString();
    }

    QSettings &m_ini;
};

QString readPem(const QString &dir, const char *name)
{
    QFile f(QDir(dir).filePath(QLatin1String(name)));
    if (!f.open(QIODevice::ReadOnly)) {
        qCInfo(lcApp).noquote() << "config:" << QLatin1String(name) << "not readable, key text left empty";
        return QString();
    }
    return QString::fromUtf8(f.readAll());
}

// Says why the file gives nothing; the caller then goes on with defaults.
void reportFileProblems(const QString &path, const QSettings &ini)
{
    const QFileInfo fi(path);
    if (!fi.exists()) {
        qCWarning(lcApp).noquote() << "config:" << path << "not found, using defaults";
        return;
    }
    QFile probe(path);
    if (!fi.isFile() || !probe.open(QIODevice::ReadOnly)) {
        qCWarning(lcApp).noquote() << "config:" << path << "cannot be read, using defaults";
        return;
    }
    if (ini.status() == QSettings::FormatError)
        qCWarning(lcApp).noquote() << "config:" << path
                                   << "is malformed, using defaults for what could not be read";
}

} // namespace

QStringList systemAddresses()
{
    QStringList out;
    const QList<QHostAddress> all = QNetworkInterface::allAddresses();
    for (const QHostAddress &a : all)
        out << a.toString();
    return out;
}

QString redactedSecret(const QString &value)
{
    return value.isEmpty() ? QStringLiteral("<unset>")
                           : QStringLiteral("<set, %1 characters>").arg(value.size());
}

QString detectLocalAddress(const QStringList &addresses)
{
    for (const QString &a : addresses) {
        if (a.startsWith(QLatin1String("127.0.0")))
            continue;
        // Four dot-separated parts that also parse as IPv4: an IPv4-mapped IPv6 text such as
        // "::ffff:10.0.0.5" has four parts too but is not an address devices can reach.
        if (a.split(QLatin1Char('.')).size() == 4 &&
            QHostAddress(a).protocol() == QAbstractSocket::IPv4Protocol)
            return a;
    }
    return QString();
}

Settings loadSettings(const QString &path, const AddressProvider &addresses, const QString &pemDir)
{
    Settings s;
    QSettings ini(path, QSettings::IniFormat);
    reportFileProblems(path, ini);
    ini.beginGroup(QStringLiteral("Settings"));
    const SettingsReader r(ini);

    // Local address detection comes before anything that may use it.
    const QStringList all = addresses ? addresses() : QStringList();
    for (const QString &a : all)
        qCInfo(lcApp).noquote() << "ISLOCALHOST::>>>" << a;
    s.localAddress = detectLocalAddress(all);

    r.read("Meida_ip", s.Meida_ip);
    r.read("wbport", s.wbport);
    r.read("askey", s.askey);
    r.read("Meida_port", s.Meida_port);
    qCInfo(lcApp).noquote() << "Meida_ip:" << s.Meida_ip << "wbport:" << s.wbport
                            << "askey:" << redactedSecret(s.askey) << "Meida_port:" << s.Meida_port;

    // Device link and command ports
    r.read("DPort", s.DPort);
    r.read("DataPortBack3", s.DataPortBack3);
    r.read("TSWait", s.TSWait);
    r.read("PackSize", s.PackSize);
    r.read("AryLen", s.AryLen);
    r.read("Check_", s.Check_);
    r.read("Check_len", s.Check_len);
    r.read("OPort0", s.OPort0);
    r.read("OPort1", s.OPort1);
    r.read("Netcross_Port0", s.Netcross_Port0);
    r.read("Netcross_Port1", s.Netcross_Port1);
    r.read("DataPort", s.DataPort);
    r.read("DataPortBack2", s.DataPortBack2);
    r.read("BjPort", s.BjPort);
    r.read("ManagePort", s.ManagePort);
    r.read("Pastcmd", s.Pastcmd);
    r.read("PS1", s.PS1);
    r.read("PS2", s.PS2);
    r.read("RDDATAPORT", s.RDDATAPORT);
    r.read("maxCommandSize", s.maxCommandSize);
    if (s.maxCommandSize <= 0) {
        qCWarning(lcApp) << "maxCommandSize must be positive, using 1048576";
        s.maxCommandSize = 1048576;
    }
    r.read("liveSourceIdleMs", s.liveSourceIdleMs);

    // Identity, keys and addresses
    r.read("ISLOCALHOST", s.ISLOCALHOST);
    r.read("locipsss", s.locipsss);
    if (r.has(QStringLiteral("locipsss")))
        s.localAddress = s.locipsss;
    r.read("LocalIP", s.LocalIP);
    r.read("ASKEY", s.ASKEY);
    r.read("pvkey", s.pvkey);
    r.read("pukey", s.pukey);
    r.read("key", s.key);
    r.read("snupdatareload", s.snupdatareload);
    r.read("upstreamcdn", s.upstreamcdn);
    s.localcdn = s.localAddress + QStringLiteral(":8080");
    r.read("localcdn", s.localcdn);
    r.read("HashKey", s.HashKey);
    r.read("HashRoundConstants", s.HashRoundConstants);

    // Redis
    r.read("EnableRedis", s.EnableRedis);
    r.read("RedisIP", s.RedisIP);
    r.read("RedisPort", s.RedisPort);
    r.read("RedisAUTH", s.RedisAUTH);

    // Database, tasks and web
    r.read("isonly_media", s.isonly_media);
    r.read("task_ip", s.task_ip);
    r.read("sqltask_port", s.sqltask_port);
    r.read("task_username", s.task_username);
    r.read("task_passwd", s.task_passwd);
    r.read("basename", s.basename);
    r.read("dbk", s.dbk);
    r.read("sqltaskid", s.sqltaskid);
    r.read("taskstart", s.taskstart);
    r.read("taskend", s.taskend);
    r.read("nocdn", s.nocdn);
    r.read("cdn_str", s.cdn_str);
    r.read("src_ipstr", s.src_ipstr);
    r.read("preurl", s.preurl);
    r.read("wxcxpreurl", s.wxcxpreurl);
    r.read("ttsxfAPPID", s.ttsxfAPPID);
    r.read("ttsxfAPISecret", s.ttsxfAPISecret);
    r.read("ttsxfAPIKey", s.ttsxfAPIKey);
    r.read("mp3Encoder", s.mp3Encoder);
    r.read("SqliteKey", s.SqliteKey);

    if (s.ISLOCALHOST) {
        qCInfo(lcApp).noquote() << "ISLOCALHOST::>>>" << s.localAddress;
        s.Meida_ip = s.localAddress;
        s.LocalIP = s.localAddress;
        qCInfo(lcApp).noquote() << "localcdn::>>>" << s.localcdn;
        s.preurl.replace(QLatin1String(kDefaultPreurlHost), s.localAddress);
        s.preurl.replace(QLatin1String("FUCKHOST"), s.localAddress);
    }
    qCInfo(lcApp).noquote() << "preurl:" << s.preurl;
    // Judged once ISLOCALHOST has had its say: devices are told this address in octets.
    std::array<quint8, 4> octets{};
    if (!wire::parseIPv4(s.LocalIP, &octets)) {
        qCWarning(lcApp) << "LocalIP Error";
        if (!s.LocalIP.isEmpty())
            qCWarning(lcApp).noquote() << "LocalIP" << s.LocalIP << "is not an IPv4 address";
    }

    // The PEM files always win over pvkey/pukey from the INI file.
    const QString dir = pemDir.isEmpty() ? QDir::currentPath() : pemDir;
    s.pvkey = readPem(dir, "rsa_private_key.pem");
    s.pukey = readPem(dir, "rsa_public_key.pem");

    // Malformed HashKey/HashRoundConstants fall back to the defaults with a warning from SeedHash.
    const SeedHash hash = SeedHash::fromSettings(s.HashKey, s.HashRoundConstants);
    s.hashKey = hash.key();
    s.hashRoundConstants = hash.roundConstants();
    s.serverKey = hash.serverKey(s.ASKEY);

    QJsonObject node;
    node.insert(QStringLiteral("nodeip"), s.LocalIP);
    node.insert(QStringLiteral("nodeport3"), s.PS2);
    node.insert(QStringLiteral("nocdn"), s.nocdn);
    s.nodes = QJsonArray{node};
    return s;
}
