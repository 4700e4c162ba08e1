#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QString>
#include <QStringList>

#include <array>
#include <functional>

// The start-up settings: every key of group "Settings" of config.ini under the key's own name,
// plus the values derived from them. Filled once by loadSettings() before any long-lived object
// exists and then handed field by field to the constructors; nothing re-reads it at run time.
struct Settings {
    // Device link and command ports
    int DPort = 3333;
    int DataPortBack3 = 7682;
    int TSWait = 3000;
    int PackSize = 2048;
    int AryLen = 20;
    int Check_ = 3000;
    int Check_len = 10;
    int OPort0 = 6001;
    int OPort1 = 6001;
    int Netcross_Port0 = 6000;
    int Netcross_Port1 = 6001;
    int DataPort = 6002;
    int DataPortBack2 = 7681;
    int BjPort = 6004;
    int ManagePort = 6007;
    int Pastcmd = 6008;
    int PS1 = 6003;
    int PS2 = 6006;
    int RDDATAPORT = 7636;

    // Identity, keys and addresses
    bool ISLOCALHOST = false;
    QString locipsss; // empty unless set; the effective value is localAddress
    QString LocalIP;  // empty when absent ("LocalIP Error") unless ISLOCALHOST fills it
    QString askey;    // read and logged only
    QString ASKEY = QStringLiteral("5c0e7a19d2b84f63a1e9c47d08b2f365");
    QString pvkey; // text of rsa_private_key.pem, empty when the file cannot be read
    QString pukey; // text of rsa_public_key.pem, likewise
    QString key;
    QString snupdatareload = QStringLiteral("./snupdatareload.json");
    QString upstreamcdn = QStringLiteral("cdn.example.com");
    QString localcdn; // default: localAddress + ":8080"
    int wbport = 0;
    QString Meida_ip;
    int Meida_port = 0;
    // 128 hex digits: the 64 bytes of the seed-hash key, in order.
    QString HashKey;
    // Four hex 32-bit values, comma-separated: round constants 26, 32, 33 and 62 of the seed hash.
    QString HashRoundConstants;

    // Redis
    bool EnableRedis = false;
    QString RedisIP = QStringLiteral("127.0.0.1");
    int RedisPort = 6379;
    QString RedisAUTH = QStringLiteral("864209753");

    // Database, tasks and web
    bool isonly_media = false;
    QString task_ip = QStringLiteral("127.0.0.1");
    int sqltask_port = 3306;
    QString task_username = QStringLiteral("root");
    QString task_passwd = QStringLiteral("507319");
    QString basename = QStringLiteral("ipspeaker");
    int dbk = 0;
    int sqltaskid = 1000;
    int taskstart = 21276;
    int taskend = 82800;
    bool nocdn = true;
    QString cdn_str = QStringLiteral("cdn.example.com");
    QString src_ipstr = QStringLiteral("media.example.com:10080");
    QString preurl = QStringLiteral("http://192.168.1.100:12080/");
    QString wxcxpreurl = QStringLiteral("https://storage.example.com/speaker/");
    QString ttsxfAPPID = QStringLiteral("none");
    QString ttsxfAPISecret = QStringLiteral("none");
    QString ttsxfAPIKey = QStringLiteral("none");
    // MP3 encoder the web API runs on uploads and speech files: a program name or path.
    QString mp3Encoder = QStringLiteral("lame");
    // Key of the encrypted lite-mode database file.
    QString SqliteKey = QStringLiteral("731950286");

    // Derived values
    QString localAddress;                        // detected IPv4 address, or locipsss when set
    QByteArray hashKey;                          // 64 bytes parsed from HashKey (its default when malformed)
    std::array<quint32, 4> hashRoundConstants{}; // parsed from HashRoundConstants, likewise
    QString serverKey; // lowercase hex seed hash of the ASKEY bytes; empty when refused
    QJsonArray nodes;  // [{"nodeip": LocalIP, "nodeport3": PS2, "nocdn": nocdn}]
};

// The host address of the default preurl; ISLOCALHOST replaces it with the local address.
inline constexpr char kDefaultPreurlHost[] = "192.168.1.100";

// Address texts of all interfaces in platform order; injectable so tests can describe any host.
using AddressProvider = std::function<QStringList()>;
QStringList systemAddresses();

// First address that is IPv4 and does not start with "127.0.0"; empty when none qualifies.
QString detectLocalAddress(const QStringList &addresses);

// What the log shows in place of a key: whether it is set and how long it is, never its text.
// ASKEY is the seed of the server key, so knowing it (with the hash key) is knowing the key.
QString redactedSecret(const QString &value);

// Reads group "Settings" of the INI file at path. Never fails: a missing, unreadable or malformed
// file behaves as an empty one (with a log line). pemDir is where rsa_private_key.pem and
// rsa_public_key.pem are read from; empty means the working directory.
Settings loadSettings(const QString &path, const AddressProvider &addresses = systemAddresses,
                      const QString &pemDir = QString());
