#include "app/settings.h"
#include "device/seedhash.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

namespace {

// Collects every message logged while it lives, also on behalf of enclosing captures. Messages
// logged with no capture active are dropped, so expected warnings do not flood the test output.
class LogCapture {
public:
    LogCapture() : m_outer(s_top), m_prev(qInstallMessageHandler(&LogCapture::handler)) { s_top = this; }
    ~LogCapture()
    {
        s_top = m_outer;
        qInstallMessageHandler(m_prev);
    }
    const QStringList &lines() const { return m_lines; }
    bool has(const QString &text) const
    {
        for (const QString &l : m_lines)
            if (l.contains(text))
                return true;
        return false;
    }

private:
    static void handler(QtMsgType, const QMessageLogContext &, const QString &msg)
    {
        for (LogCapture *c = s_top; c; c = c->m_outer)
            c->m_lines.append(msg);
    }
    static inline LogCapture *s_top = nullptr;
    LogCapture *m_outer;
    QtMessageHandler m_prev;
    QStringList m_lines;
};

// Every key of group "Settings" mapped to its field, so the table can name fields by key.
using Getter = std::function<QVariant(const Settings &)>;
const QMap<QString, Getter> &fields()
{
#define F(name)                                                                                              \
    {                                                                                                        \
        QStringLiteral(#name), [](const Settings &s) { return QVariant::fromValue(s.name); }                 \
    }
    static const QMap<QString, Getter> map = {
        F(DPort),
        F(DataPortBack3),
        F(TSWait),
        F(PackSize),
        F(AryLen),
        F(Check_),
        F(Check_len),
        F(OPort0),
        F(OPort1),
        F(Netcross_Port0),
        F(Netcross_Port1),
        F(DataPort),
        F(DataPortBack2),
        F(BjPort),
        F(ManagePort),
        F(Pastcmd),
        F(PS1),
        F(PS2),
        F(RDDATAPORT),
        F(maxCommandSize),
        F(liveSourceIdleMs),
        F(ISLOCALHOST),
        F(locipsss),
        F(LocalIP),
        F(askey),
        F(ASKEY),
        F(pvkey),
        F(pukey),
        F(key),
        F(snupdatareload),
        F(upstreamcdn),
        F(localcdn),
        F(wbport),
        F(Meida_ip),
        F(Meida_port),
        F(HashKey),
        F(HashRoundConstants),
        F(EnableRedis),
        F(RedisIP),
        F(RedisPort),
        F(RedisAUTH),
        F(isonly_media),
        F(task_ip),
        F(sqltask_port),
        F(task_username),
        F(task_passwd),
        F(basename),
        F(dbk),
        F(sqltaskid),
        F(taskstart),
        F(taskend),
        F(nocdn),
        F(cdn_str),
        F(src_ipstr),
        F(preurl),
        F(wxcxpreurl),
        F(ttsxfAPPID),
        F(ttsxfAPISecret),
        F(ttsxfAPIKey),
        F(mp3Encoder),
        F(SqliteKey),
    };
#undef F
    return map;
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

AddressProvider addressesOf(const QStringList &list)
{
    return [list] { return list; };
}

const AddressProvider kLanHost = addressesOf({QStringLiteral("127.0.0.1"), QStringLiteral("192.0.2.7")});

} // namespace

class TstSettings : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    int m_files = 0;

    // Writes raw INI text, so the test controls quoting and commas exactly. Every call writes a
    // new file: QSettings caches files by path and would not notice a same-size rewrite within
    // the same second.
    QString writeIni(const QString &text)
    {
        const QString path = m_dir.filePath(QStringLiteral("config%1.ini").arg(++m_files));
        return writeFile(path, text.toUtf8()) ? path : QString();
    }

    Settings load(const QString &settingsBody, const AddressProvider &addrs = kLanHost)
    {
        const LogCapture quiet;
        return loadSettings(writeIni(QStringLiteral("[Settings]\n") + settingsBody), addrs, m_dir.path());
    }

private slots:
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    // One row per key: its default when absent, then a written value; plus the bad-value rules.
    void keys_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("line"); // INI value text; null: key absent
        QTest::addColumn<QVariant>("expected");

        struct Row {
            const char *key;
            QVariant def;
            const char *text;
            QVariant written;
        };
        const Row rows[] = {
            {"DPort", 3333, "4000", 4000},
            {"DataPortBack3", 7682, "4001", 4001},
            {"TSWait", 3000, "1500", 1500},
            {"PackSize", 2048, "1024", 1024},
            {"AryLen", 20, "40", 40},
            {"Check_", 3000, "2500", 2500},
            {"Check_len", 10, "12", 12},
            {"OPort0", 6001, "5001", 5001},
            {"OPort1", 6001, "5002", 5002},
            {"Netcross_Port0", 6000, "5003", 5003},
            {"Netcross_Port1", 6001, "5004", 5004},
            {"DataPort", 6002, "5005", 5005},
            {"DataPortBack2", 7681, "5006", 5006},
            {"BjPort", 6004, "5007", 5007},
            {"ManagePort", 6007, "5008", 5008},
            {"Pastcmd", 6008, "5009", 5009},
            {"PS1", 6003, "5010", 5010},
            {"PS2", 6006, "5011", 5011},
            {"RDDATAPORT", 7636, "5012", 5012},
            {"maxCommandSize", 1048576, "65536", 65536},
            {"liveSourceIdleMs", 0, "30000", 30000},
            {"ISLOCALHOST", false, "true", true},
            {"locipsss", QString(), "10.4.4.4", QStringLiteral("10.4.4.4")},
            {"LocalIP", QString(), "10.1.2.3", QStringLiteral("10.1.2.3")},
            {"askey", QString(), "seen-in-log", QStringLiteral("seen-in-log")},
            {"ASKEY", QStringLiteral("5c0e7a19d2b84f63a1e9c47d08b2f365"), "00112233445566778899aabbccddeeff",
             QStringLiteral("00112233445566778899aabbccddeeff")},
            // The PEM files replace whatever the INI file says.
            {"pvkey", QString(), "ini-private", QString()},
            {"pukey", QString(), "ini-public", QString()},
            {"key", QString(), "k1", QStringLiteral("k1")},
            {"snupdatareload", QStringLiteral("./snupdatareload.json"), "/etc/links.json",
             QStringLiteral("/etc/links.json")},
            {"upstreamcdn", QStringLiteral("cdn.example.com"), "up.example.net",
             QStringLiteral("up.example.net")},
            {"localcdn", QStringLiteral("192.0.2.7:8080"), "cdn.lan:81", QStringLiteral("cdn.lan:81")},
            {"wbport", 0, "7000", 7000},
            {"Meida_ip", QString(), "10.7.7.7", QStringLiteral("10.7.7.7")},
            {"Meida_port", 0, "7001", 7001},
            {"HashKey", QString(), "abc", QStringLiteral("abc")},
            {"HashRoundConstants", QString(), "1,2,3,4", QStringLiteral("1,2,3,4")},
            {"EnableRedis", false, "1", true},
            {"RedisIP", QStringLiteral("127.0.0.1"), "10.0.0.9", QStringLiteral("10.0.0.9")},
            {"RedisPort", 6379, "6380", 6380},
            {"RedisAUTH", QStringLiteral("864209753"), "r", QStringLiteral("r")},
            {"isonly_media", false, "TRUE", true},
            {"task_ip", QStringLiteral("127.0.0.1"), "db.lan", QStringLiteral("db.lan")},
            {"sqltask_port", 3306, "3307", 3307},
            {"task_username", QStringLiteral("root"), "speaker", QStringLiteral("speaker")},
            {"task_passwd", QStringLiteral("507319"), "p", QStringLiteral("p")},
            {"basename", QStringLiteral("ipspeaker"), "other", QStringLiteral("other")},
            {"dbk", 0, "1", 1},
            {"sqltaskid", 1000, "2000", 2000},
            {"taskstart", 21276, "0", 0},
            {"taskend", 82800, "86399", 86399},
            {"nocdn", true, "false", false},
            {"cdn_str", QStringLiteral("cdn.example.com"), "c.example.org", QStringLiteral("c.example.org")},
            {"src_ipstr", QStringLiteral("media.example.com:10080"), "m.lan:1", QStringLiteral("m.lan:1")},
            {"preurl", QStringLiteral("http://192.168.1.100:12080/"), "http://FUCKHOST:1/",
             QStringLiteral("http://FUCKHOST:1/")},
            {"wxcxpreurl", QStringLiteral("https://storage.example.com/speaker/"), "https://s/",
             QStringLiteral("https://s/")},
            {"ttsxfAPPID", QStringLiteral("none"), "app", QStringLiteral("app")},
            {"ttsxfAPISecret", QStringLiteral("none"), "sec", QStringLiteral("sec")},
            {"ttsxfAPIKey", QStringLiteral("none"), "apikey", QStringLiteral("apikey")},
            {"mp3Encoder", QStringLiteral("lame"), "/opt/lame/bin/lame",
             QStringLiteral("/opt/lame/bin/lame")},
            {"SqliteKey", QStringLiteral("731950286"), "sk", QStringLiteral("sk")},
        };
        for (const Row &r : rows) {
            QTest::addRow("%s default", r.key) << QString::fromLatin1(r.key) << QString() << r.def;
            QTest::addRow("%s set", r.key)
                << QString::fromLatin1(r.key) << QString::fromLatin1(r.text) << r.written;
        }
        QCOMPARE(int(std::size(rows)), fields().size());

        QTest::newRow("int not numeric") << "DPort"
                                         << "33a3" << QVariant(0);
        QTest::newRow("int empty") << "PS1"
                                   << "" << QVariant(0);
        QTest::newRow("int spaces") << "PS2"
                                    << "  17  " << QVariant(17);
        // A bound of nothing would refuse every command: it keeps its default.
        QTest::newRow("maxCommandSize 0") << "maxCommandSize"
                                          << "0" << QVariant(1048576);
        QTest::newRow("maxCommandSize negative") << "maxCommandSize"
                                                 << "-5" << QVariant(1048576);
        QTest::newRow("bool 0") << "nocdn"
                                << "0" << QVariant(false);
        QTest::newRow("bool garbage keeps default") << "nocdn"
                                                    << "maybe" << QVariant(true);
        QTest::newRow("unquoted commas kept") << "preurl"
                                              << "http://h/a,b" << QVariant("http://h/a,b");
        QTest::newRow("quoted value") << "task_passwd"
                                      << "\"a;b\"" << QVariant("a;b");
        QTest::newRow("case-sensitive key") << "dport"
                                            << "1" << QVariant();
    }

    void keys()
    {
        QFETCH(QString, key);
        QFETCH(QString, line);
        QFETCH(QVariant, expected);

        const QString body = line.isNull() ? QString() : key + QLatin1Char('=') + line + QLatin1Char('\n');
        const Settings s = load(body);
        if (!fields().contains(key)) { // a misspelt key is simply another key: DPort keeps its default
            QCOMPARE(s.DPort, 3333);
            return;
        }
        const QVariant got = fields().value(key)(s);
        QCOMPARE(got.toString(), expected.toString());
        QCOMPARE(got.type() == QVariant::Bool, expected.type() == QVariant::Bool);
    }

    // The sample config.ini documents every key of [Settings] with the value that applies when it
    // is absent.
    void sampleConfigMatchesDefaults()
    {
        QFile sample(QStringLiteral(SPEAKER_SOURCE_DIR "/config.ini"));
        QVERIFY(sample.open(QIODevice::ReadOnly | QIODevice::Text));
        const QRegularExpression keyLine(QStringLiteral("^;(\\w+)=(.*)$"));
        const QRegularExpression groupLine(QStringLiteral("^\\[(\\w+)\\]$"));
        QString body;
        QStringList documented;
        QString group;
        while (!sample.atEnd()) {
            const QString line = QString::fromUtf8(sample.readLine()).trimmed();
            const QRegularExpressionMatch g = groupLine.match(line);
            if (g.hasMatch())
                group = g.captured(1);
            const QRegularExpressionMatch m = keyLine.match(line);
            if (!m.hasMatch() || group != QLatin1String("Settings")) // the HTTP groups are the server's own
                continue;
            documented << m.captured(1);
            if (!m.captured(2).isEmpty()) // keys without a default are documented empty
                body += m.captured(1) + QLatin1Char('=') + m.captured(2) + QLatin1Char('\n');
        }
        documented.sort();
        QStringList all = fields().keys();
        all.sort();
        QCOMPARE(documented, all);

        const Settings written = load(body);
        const Settings absent = load(QString());
        for (auto it = fields().cbegin(); it != fields().cend(); ++it) {
            if (it.key().startsWith(QLatin1String("Hash"))) // raw texts; their parsed values follow
                continue;
            QVERIFY2(it.value()(written) == it.value()(absent), qPrintable(it.key()));
        }
        QCOMPARE(written.hashKey, absent.hashKey);
        QVERIFY(written.hashRoundConstants == absent.hashRoundConstants);
    }

    // A missing, unreadable or malformed file gives defaults and says so.
    void badFiles_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("message");
        QTest::newRow("missing") << m_dir.filePath(QStringLiteral("nope.ini")) << "not found";
        QTest::newRow("directory") << m_dir.path() << "cannot be read";
    }

    void badFiles()
    {
        QFETCH(QString, path);
        QFETCH(QString, message);
        LogCapture log;
        const Settings s = loadSettings(path, kLanHost, m_dir.path());
        QVERIFY2(log.has(message), qPrintable(log.lines().join('\n')));
        QVERIFY(log.has(QStringLiteral("LocalIP Error")));
        QCOMPARE(s.DPort, 3333);
        QCOMPARE(s.LocalIP, QString());
        QCOMPARE(s.localcdn, QStringLiteral("192.0.2.7:8080"));
    }

    void malformedFileKeepsWhatItCan()
    {
        LogCapture log;
        const QString path = writeIni(QStringLiteral("[Settings]\nDPort=4444\n[broken\n\x01\x02=\n"));
        const Settings s = loadSettings(path, kLanHost, m_dir.path());
        QVERIFY(log.has(QStringLiteral("malformed")));
        QCOMPARE(s.PS1, 6003);
    }

    void localAddress_data()
    {
        QTest::addColumn<QStringList>("addresses");
        QTest::addColumn<QString>("detected");

        QTest::newRow("none") << QStringList() << "";
        QTest::newRow("loopback and IPv6 only")
            << QStringList{"127.0.0.1", "::1", "fe80::1%eth0", "fd00::2"} << "";
        QTest::newRow("first IPv4 after loopback")
            << QStringList{"127.0.0.1", "::1", "10.0.0.5", "192.168.1.2"} << "10.0.0.5";
        QTest::newRow("only 127.0.0 prefix is skipped")
            << QStringList{"127.0.0.1", "127.0.1.1", "10.0.0.5"} << "127.0.1.1";
        QTest::newRow("IPv4-mapped IPv6 is not IPv4")
            << QStringList{"::ffff:10.0.0.9", "10.0.0.7"} << "10.0.0.7";
    }

    void localAddress()
    {
        QFETCH(QStringList, addresses);
        QFETCH(QString, detected);
        LogCapture log;
        const Settings s = load(QString(), addressesOf(addresses));
        QCOMPARE(s.localAddress, detected);
        QCOMPARE(s.localcdn, detected + QStringLiteral(":8080"));
        for (const QString &a : addresses)
            QVERIFY(log.lines().contains(QStringLiteral("ISLOCALHOST::>>> ") + a));
    }

    void islocalhost_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("localIP");
        QTest::addColumn<QString>("meidaIp");
        QTest::addColumn<QString>("preurl");
        QTest::addColumn<QString>("localcdn");

        QTest::newRow("off leaves everything")
            << "LocalIP=10.1.1.1\nMeida_ip=10.2.2.2\npreurl=http://FUCKHOST/\n"
            << "10.1.1.1"
            << "10.2.2.2"
            << "http://FUCKHOST/"
            << "192.0.2.7:8080";
        QTest::newRow("on with detected address") << "ISLOCALHOST=true\nLocalIP=10.1.1.1\nMeida_ip=10.2.2.2\n"
                                                  << "192.0.2.7"
                                                  << "192.0.2.7"
                                                  << "http://192.0.2.7:12080/"
                                                  << "192.0.2.7:8080";
        QTest::newRow("on with locipsss") << "ISLOCALHOST=true\nlocipsss=10.9.9.9\npreurl=http://FUCKHOST:1/"
                                             "FUCKHOST/192.168.1.100/fuckhost\n"
                                          << "10.9.9.9"
                                          << "10.9.9.9"
                                          << "http://10.9.9.9:1/10.9.9.9/10.9.9.9/fuckhost"
                                          << "10.9.9.9:8080";
        QTest::newRow("explicit localcdn kept") << "ISLOCALHOST=1\nlocalcdn=cdn.lan\n"
                                                << "192.0.2.7"
                                                << "192.0.2.7"
                                                << "http://192.0.2.7:12080/"
                                                << "cdn.lan";
    }

    void islocalhost()
    {
        QFETCH(QString, body);
        QFETCH(QString, localIP);
        QFETCH(QString, meidaIp);
        QFETCH(QString, preurl);
        QFETCH(QString, localcdn);
        LogCapture log;
        const Settings s = load(body);
        QCOMPARE(s.LocalIP, localIP);
        QCOMPARE(s.Meida_ip, meidaIp);
        QCOMPARE(s.preurl, preurl);
        QCOMPARE(s.localcdn, localcdn);
        QVERIFY(log.lines().contains(QStringLiteral("preurl: ") + preurl));
        QCOMPARE(log.has(QStringLiteral("localcdn::>>> ")), s.ISLOCALHOST);
        // The node entry carries the final LocalIP.
        QCOMPARE(s.nodes.size(), 1);
        QCOMPARE(s.nodes.at(0).toObject().value(QStringLiteral("nodeip")).toString(), localIP);
    }

    // "LocalIP Error" means the address announced to devices is missing or unusable once every
    // source of it has had its say.
    void localIpError_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QStringList>("addresses");
        QTest::addColumn<bool>("error");
        const QStringList lan{"127.0.0.1", "192.0.2.7"};
        const QStringList loopbackOnly{"127.0.0.1", "::1"};
        QTest::newRow("given") << "LocalIP=10.1.1.1\n" << lan << false;
        QTest::newRow("absent") << "" << lan << true;
        QTest::newRow("not an IPv4 address") << "LocalIP=speaker.lan\n" << lan << true;
        QTest::newRow("absent, ISLOCALHOST fills it") << "ISLOCALHOST=true\n" << lan << false;
        QTest::newRow("ISLOCALHOST with locipsss") << "ISLOCALHOST=true\nlocipsss=10.9.9.9\n"
                                                   << loopbackOnly << false;
        QTest::newRow("ISLOCALHOST, nothing detected") << "ISLOCALHOST=true\n" << loopbackOnly << true;
    }

    void localIpError()
    {
        QFETCH(QString, body);
        QFETCH(QStringList, addresses);
        QFETCH(bool, error);
        LogCapture log;
        const Settings s = loadSettings(writeIni(QStringLiteral("[Settings]\n") + body),
                                        addressesOf(addresses), m_dir.path());
        QCOMPARE(log.lines().contains(QStringLiteral("LocalIP Error")), error);
        QCOMPARE(log.lines().filter(QStringLiteral("LocalIP Error")).size(), error ? 1 : 0);
        if (!error)
            QVERIFY(!s.LocalIP.isEmpty());
    }

    void nodeDescription()
    {
        const Settings s = load(QStringLiteral("LocalIP=10.1.1.1\nPS2=7777\nnocdn=false\n"));
        QCOMPARE(QJsonDocument(s.nodes).toJson(QJsonDocument::Compact),
                 QByteArray(R"([{"nocdn":false,"nodeip":"10.1.1.1","nodeport3":7777}])"));
    }

    void pemFiles()
    {
        QTemporaryDir pem;
        QVERIFY(writeFile(pem.filePath(QStringLiteral("rsa_private_key.pem")),
                          "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n"));
        const QString path = writeIni(QStringLiteral("[Settings]\npvkey=ini\npukey=ini\n"));
        const LogCapture quiet;
        const Settings s = loadSettings(path, kLanHost, pem.path());
        QCOMPARE(s.pvkey,
                 QStringLiteral("-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n"));
        QCOMPARE(s.pukey, QString()); // no public key file
    }

    // The server key is MD5(MD5(MD5(ASKEY bytes + hash key))) with the RFC constants.
    void serverKey_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QByteArray>("hashKey");
        QTest::addColumn<bool>("warns");

        QByteArray counting(64, '\0');
        for (int i = 0; i < 64; ++i)
            counting[i] = char(i);
        QTest::newRow("defaults") << "" << SeedHash::defaultKey() << false;
        QTest::newRow("configured key")
            << (QStringLiteral("HashKey=") + QString::fromLatin1(counting.toHex()) + QLatin1Char('\n'))
            << counting << false;
        QTest::newRow("key too short") << "HashKey=0011\n" << SeedHash::defaultKey() << true;
        QTest::newRow("key not hex") << (QStringLiteral("HashKey=") + QString(128, QLatin1Char('z')) +
                                         QLatin1Char('\n'))
                                     << SeedHash::defaultKey() << true;
        QTest::newRow("bad constants") << "HashRoundConstants=1,2,3\n" << SeedHash::defaultKey() << true;
    }

    void serverKey()
    {
        QFETCH(QString, body);
        QFETCH(QByteArray, hashKey);
        QFETCH(bool, warns);
        LogCapture log;
        const Settings s = load(body + QStringLiteral("ASKEY=000102030405060708090a0b0c0d0e0f\n"));
        QCOMPARE(s.hashKey, hashKey);
        QVERIFY(s.hashRoundConstants == SeedHash::defaultRoundConstants());
        QByteArray h = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f") + hashKey;
        for (int i = 0; i < 3; ++i)
            h = QCryptographicHash::hash(h, QCryptographicHash::Md5);
        QCOMPARE(s.serverKey, QString::fromLatin1(h.toHex()));
        QCOMPARE(log.has(QStringLiteral("Hash")), warns);
    }

    void roundConstantsParsed()
    {
        const Settings s = load(QStringLiteral("HashRoundConstants=\"0x1, 2, a, FFFFFFFF\"\n"));
        QVERIFY((s.hashRoundConstants == SeedHash::RoundConstants{1, 2, 0xa, 0xffffffffu}));
        // A changed constant changes the digest.
        QVERIFY(s.serverKey != load(QString()).serverKey);
    }

    void shortAskeyGivesNoServerKey()
    {
        LogCapture log;
        const Settings s = load(QStringLiteral("ASKEY=0011zz22\n"));
        QCOMPARE(s.serverKey, QString());
        QVERIFY(log.has(QStringLiteral("ASKEY decodes to")));
    }

    // Passwords, keys and PEM texts appear in no log line, whatever else goes wrong.
    void secretsNeverLogged()
    {
        QTemporaryDir pem;
        QVERIFY(writeFile(pem.filePath(QStringLiteral("rsa_private_key.pem")), "pem-secret-text"));
        const QString hashKey = QStringLiteral("ab").repeated(63) + QStringLiteral("zz"); // malformed
        const QString path =
            writeIni(QStringLiteral("[Settings]\ntask_passwd=pw-secret\nRedisAUTH=redis-secret\n"
                                    "SqliteKey=sqlite-secret\nkey=key-secret\naskey=askey-secret\n"
                                    "ASKEY=00112233445566778899aabbccddeeff\nHashKey=") +
                     hashKey + QStringLiteral("\nHashRoundConstants=c0ffee,bad\n"));
        LogCapture log;
        const Settings s = loadSettings(path, kLanHost, pem.path());
        QVERIFY(!s.serverKey.isEmpty());
        const QString all = log.lines().join(QLatin1Char('\n'));
        for (const QString &secret :
             {QStringLiteral("pw-secret"), QStringLiteral("redis-secret"), QStringLiteral("sqlite-secret"),
              QStringLiteral("key-secret"), QStringLiteral("pem-secret"), hashKey.left(32),
              QStringLiteral("c0ffee"), QStringLiteral("askey-secret"),
              QStringLiteral("00112233445566778899aabbccddeeff"), s.serverKey})
            QVERIFY2(!all.contains(secret), qPrintable(secret));
    }
};

QTEST_GUILESS_MAIN(TstSettings)
#include "tst_settings.moc"
