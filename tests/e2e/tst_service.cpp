// speakerd as a service: SIGTERM and SIGINT end it in order with status 0 while devices, a live
// source, HTTP keep-alive clients and scheduler runs are connected, a restart binds every port at
// once, and "/status.json" and "/metrics" (Prometheus text) report what the simulators hold.

#include "tests/common/scratchdb.h"
#include "tests/common/testserver.h"
#include "tests/http/httpclient.h"
#include "tools/devsim/simdevice.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QtTest>

#include <csignal>
#include <memory>
#include <sys/types.h>
#include <vector>

namespace {

enum class Mode { MySql, Lite, MediaOnly };

// ---------------------------------------------------------------------------------------------
// Prometheus text exposition format 0.0.4, as a scraper reads it.

struct Exposition {
    QMap<QString, double> samples; // "name{labels}" as written -> value
    QMap<QString, QString> types;  // metric name -> type
};

// False with *error naming the first line a scraper would refuse: anything but a blank line, a
// comment or a sample; a malformed HELP or TYPE; a TYPE given twice or after the metric's samples;
// a sample of a metric without TYPE; a series given twice; a missing final newline.
bool parseExposition(const QByteArray &text, Exposition *out, QString *error)
{
    // Three anchored patterns cover the whole line: a sample is a metric name, an optional brace
    // block of name="value" labels (escapes limited to backslash, quote and n, trailing comma
    // allowed), whitespace, a value token, and an optional integer timestamp that is matched but
    // not kept; HELP needs a metric name, and TYPE needs a name plus one of the five type words
    // with nothing after it.
    static const QRegularExpression sample(QStringLiteral(
        R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(?:[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\[\\"n])*"(?:,[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\[\\"n])*")*,?)?\})?[ \t]+(\S+)(?:[ \t]+-?[0-9]+)?$)"));
    static const QRegularExpression help(
        QStringLiteral(R"(^#[ \t]+HELP[ \t]+([a-zA-Z_:][a-zA-Z0-9_:]*)(?:[ \t].*)?$)"));
    static const QRegularExpression type(QStringLiteral(
        R"(^#[ \t]+TYPE[ \t]+([a-zA-Z_:][a-zA-Z0-9_:]*)[ \t]+(counter|gauge|histogram|summary|untyped)$)"));
    // The final-newline check runs before any line is read, so an exposition that is otherwise
    // valid but cut short at its end fails as a whole.
    if (!text.endsWith('\n')) {
        *error = QStringLiteral("no final newline");
        return false;
    }
    // Metric names that have had at least one sample so far; a TYPE for any of them is late and
    // refused.
    QSet<QString> sampled;
    // The last byte is already known to be a newline and is dropped, so the split does not yield
    // an empty line after it.
    const QList<QByteArray> lines = text.left(text.size() - 1).split('\n');
    for (const QByteArray &raw : lines) {
        const QString line = QString::fromUtf8(raw);
        // Blank or whitespace-only lines are allowed anywhere.
        if (line.trimmed().isEmpty())
            continue;
        if (line.startsWith(QLatin1Char('#'))) {
            // Splitting after the '#' yields the keyword; comments whose first word is neither
            // HELP nor TYPE are ignored like plain comments.
            const QStringList words =
                line.mid(1).split(QRegularExpression(QStringLiteral("[ \t]+")), Qt::SkipEmptyParts);
            const QString keyword = words.value(0);
            if (keyword == QLatin1String("HELP") && !help.match(line).hasMatch()) {
                *error = QStringLiteral("bad HELP: ") + line;
                return false;
            }
            if (keyword == QLatin1String("TYPE")) {
                const QRegularExpressionMatch m = type.match(line);
                // Refused if the pattern fails, the name already has a type, or the name has
                // already been sampled, so a metric gets exactly one TYPE and it must come before
                // its samples.
                if (!m.hasMatch() || out->types.contains(m.captured(1)) || sampled.contains(m.captured(1))) {
                    *error = QStringLiteral("bad or late TYPE: ") + line;
                    return false;
                }
                out->types.insert(m.captured(1), m.captured(2));
            }
            continue;
        }
        const QRegularExpressionMatch m = sample.match(line);
        if (!m.hasMatch()) {
            *error = QStringLiteral("not a sample: ") + line;
            return false;
        }
        bool ok = false;
        const QString v = m.captured(3);
        double value = v.toDouble(&ok);
        if (!ok && (v == QLatin1String("NaN") || v == QLatin1String("+Inf") || v == QLatin1String("-Inf"))) {
            ok = true;
            value = 0;
        }
        // The series key is the name joined to the label block exactly as written, so x{a="1"} and
        // x{a="1",} are different keys, and lookups must spell labels the same way the server
        // does.
        const QString series = m.captured(1) + m.captured(2);
        // A sample is refused when its value did not convert, when its metric name has no earlier
        // TYPE (the type is looked up by the bare name, so histogram suffixes such as _bucket
        // would need their own TYPE), or when the same series key appeared before.
        if (!ok || !out->types.contains(m.captured(1)) || out->samples.contains(series)) {
            *error = QStringLiteral("bad value, untyped or repeated series: ") + line;
            return false;
        }
        sampled.insert(m.captured(1));
        out->samples.insert(series, value);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------

QByteArray framedHello(const QStringList &sn)
{
    // Key names are the ones the server reads; snlist is the list of device serials the stream is
    // addressed to.
    const QJsonObject o{{"cmd", "PLAYLIST"}, {"Umask", "e2e"}, {"ulevel", 5},
                        {"plevel", 5},       {"Umagic", 0},    {"snlist", QJsonArray::fromStringList(sn)}};
    const QByteArray json = QJsonDocument(o).toJson(QJsonDocument::Compact);
    // Framing is the JSON length in decimal, a newline, then the compact JSON: an 80-byte object
    // goes out as "80\n" followed by those 80 bytes.
    return QByteArray::number(json.size()) + '\n' + json;
}

QByteArray get(const QByteArray &path)
{
    // HTTP/1.1 without "Connection: close", so the server keeps the connection open after
    // replying; checkFigures and the shutdown test rely on that.
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// Every listener this configuration opens, by its port key.
QStringList listenerKeys(Mode mode)
{
    QStringList keys{QStringLiteral("DPort"),
                     QStringLiteral("DataPortBack3"),
                     QStringLiteral("Netcross_Port0"),
                     QStringLiteral("DataPort"),
                     QStringLiteral("DataPortBack2"),
                     QStringLiteral("BjPort"),
                     QStringLiteral("PS1"),
                     QStringLiteral("PS2")};
    // In media-only mode the last three listeners are not opened, so only the first eight keys are
    // checked after a restart.
    if (mode != Mode::MediaOnly)
        keys << QStringLiteral("listener/port") << QStringLiteral("wbport") << QStringLiteral("RDDATAPORT");
    return keys;
}

bool listening(quint16 port)
{
    // True when connectLoopback reports a connection to the port; the socket is closed again when
    // it goes out of scope.
    QTcpSocket s;
    return connectLoopback(&s, port, 2000);
}

} // namespace

// Needed so Mode can be a QTest data column and be read back by QFETCH.
Q_DECLARE_METATYPE(Mode)

class TstE2eService : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void stopsInOrderAndRestarts_data();
    void stopsInOrderAndRestarts();
    void logLinesCarryLevelAndCategory();

private:
    void configure(TestServer &srv, Mode mode);
    void checkFigures(quint16 httpPort, QTcpSocket *client, const QJsonObject &expected);

    // Scratch database used only by the MySQL row; setUp in initTestCase and tearDown in
    // cleanupTestCase bracket every test.
    ScratchDb m_scratch{QStringLiteral("speaker_e2eservice"), QStringLiteral("fixture")};
    // True only when the scratch database is configured and its setUp succeeded; the MySQL row is
    // skipped otherwise.
    bool m_mysql = false;
};

void TstE2eService::initTestCase()
{
    if (!m_scratch.configured())
        return;
    QVERIFY2(m_scratch.setUp(), qPrintable(m_scratch.lastError()));
    m_mysql = true;
}

void TstE2eService::cleanupTestCase()
{
    m_scratch.tearDown();
}

void TstE2eService::configure(TestServer &srv, Mode mode)
{
    // Media address and port point at this server's own DataPort on loopback, so the live stream
    // and device media stay on this one process.
    srv.announceMediaOnLoopback();
    srv.set("Meida_ip", "127.0.0.1");
    srv.set("Meida_port", srv.port("DataPort"));
    if (mode == Mode::MediaOnly) {
        srv.set("isonly_media", true);
    } else if (mode == Mode::MySql) {
        m_scratch.configure(srv);
        srv.set("taskstart", -1);
        srv.set("taskend", 86400);
        srv.set("preurl", "http://127.0.0.1/");
        // Redis is turned on only when SPEAKER_TEST_REDIS_PORT is set; the expected "redis"
        // figures in the test use the same condition, so the two must stay in step.
        const QByteArray redisPort = qgetenv("SPEAKER_TEST_REDIS_PORT");
        if (!redisPort.isEmpty()) {
            srv.set("EnableRedis", true);
            srv.set("RedisIP", QString::fromLocal8Bit(qgetenv("SPEAKER_TEST_REDIS_HOST")));
            srv.set("RedisPort", redisPort.toInt());
            srv.set("RedisAUTH", QString::fromLocal8Bit(qgetenv("SPEAKER_TEST_REDIS_PASSWORD")));
        }
    }
    // Config is written last so every set() above lands in the file the server reads on start.
    srv.writeConfig();
}

// Polls "/status.json" on the keep-alive client until it holds the expected figures, then checks
// "/metrics" (on a connection of its own) against the same figures.
void TstE2eService::checkFigures(quint16 httpPort, QTcpSocket *client, const QJsonObject &expected)
{
    QJsonObject status;
    QElapsedTimer t;
    t.start();
    // Bytes read past one reply stay in rest and are handed to the next readReply on this
    // keep-alive connection, so pipelined leftovers are not lost between polls.
    QByteArray rest;
    for (;;) {
        client->write(get("/status.json"));
        const HttpReply r = readReply(client, &rest, 5000);
        QCOMPARE(r.status, 200);
        QCOMPARE(r.header("content-type"), QByteArray("application/json"));
        status = QJsonDocument::fromJson(r.body).object();
        bool same = true;
        // Only the top-level keys named in expected are compared, and each nested object
        // ("devices", "tasks", ...) must match whole; extra keys in the status are ignored.
        for (auto it = expected.begin(); it != expected.end(); ++it)
            same = same && status.value(it.key()) == it.value();
        if (same)
            break;
        // Gives the server up to 10 s, polling every 100 ms, to reach the figures; on timeout the
        // last status JSON is the failure message.
        QVERIFY2(t.elapsed() < 10000, QJsonDocument(status).toJson().constData());
        QTest::qWait(100);
    }
    QVERIFY(status.value("uptime_seconds").isDouble());
    QVERIFY(!status.value("version").toString().isEmpty());

    // Metrics are fetched on a fresh connection so the keep-alive client's state does not affect
    // them, and compared with the status just accepted rather than with expected.
    const HttpReply m = fetch(httpPort, get("/metrics"));
    QCOMPARE(m.status, 200);
    QVERIFY(m.header("content-type").startsWith("text/plain; version=0.0.4"));
    Exposition ex;
    QString error;
    QVERIFY2(parseExposition(m.body, &ex, &error), qPrintable(error + "\n" + m.body));
    const QJsonObject devices = status.value("devices").toObject();
    const QJsonObject tasks = status.value("tasks").toObject();
    // Each gauge must equal the matching status field; booleans become 1 or 0, so Redis enabled
    // but unreachable would give speakerd_redis_enabled 1 and speakerd_redis_up 0.
    const QMap<QString, double> same{
        {"speakerd_devices_registered", devices.value("registered").toDouble()},
        {"speakerd_devices_online", devices.value("online").toDouble()},
        {"speakerd_devices_playing", devices.value("playing").toDouble()},
        {"speakerd_devices_out_of_use", devices.value("out_of_use").toDouble()},
        {"speakerd_live_streams", status.value("live_streams").toDouble()},
        {"speakerd_tasks_running", tasks.value("running").toDouble()},
        {"speakerd_temporary_plays_running", tasks.value("temporary_plays").toDouble()},
        {"speakerd_redis_enabled", status.value("redis").toObject().value("enabled").toBool() ? 1.0 : 0.0},
        {"speakerd_redis_up", status.value("redis").toObject().value("reachable").toBool() ? 1.0 : 0.0},
        {"speakerd_database_up", status.value("database").toObject().value("reachable").toBool() ? 1.0 : 0.0},
    };
    // A missing metric fails first with its name, before the value and the "gauge" type are
    // compared.
    for (auto it = same.cbegin(); it != same.cend(); ++it) {
        QVERIFY2(ex.samples.contains(it.key()), qPrintable(it.key()));
        QCOMPARE(ex.samples.value(it.key()), it.value());
        QCOMPARE(ex.types.value(it.key()), QStringLiteral("gauge"));
    }
    // The build_info key is built with the label spelled exactly as the parser stores it, from the
    // status version, so status and metrics must report the same version string.
    const QString info =
        QStringLiteral("speakerd_build_info{version=\"%1\"}").arg(status.value("version").toString());
    QCOMPARE(ex.samples.value(info), 1.0);
}

void TstE2eService::stopsInOrderAndRestarts_data()
{
    // Each row pairs a configuration with the signal sent to stop it, so SIGTERM is covered by two
    // configurations and SIGINT by one.
    QTest::addColumn<Mode>("mode");
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("MySQL, scheduler and Redis, SIGTERM") << Mode::MySql << int(SIGTERM);
    QTest::newRow("lite, SIGINT") << Mode::Lite << int(SIGINT);
    QTest::newRow("media only, SIGTERM") << Mode::MediaOnly << int(SIGTERM);
}

void TstE2eService::stopsInOrderAndRestarts()
{
    QFETCH(Mode, mode);
    QFETCH(int, signalNumber);
    if (mode == Mode::MySql && !m_mysql)
        QSKIP("no MariaDB: SPEAKER_TEST_MYSQL_* not set");
    // Task tables are emptied first so the ids inserted below cannot collide with rows from an
    // earlier run.
    if (mode == Mode::MySql)
        QVERIFY2(m_scratch.clearTaskTables(), qPrintable(m_scratch.lastError()));

    TestServer srv;
    configure(srv, mode);
    // Three devices; the third is out of use. One link to an upper server that is not there.
    std::vector<std::unique_ptr<SimDevice>> devices;
    // Serials are derived from a fixed prefix and the index 1 to 3, so they are the same on every
    // run.
    for (quint32 i = 1; i <= 3; ++i) {
        SimDeviceOptions o;
        o.port = srv.port("DPort");
        o.serial = SimDevice::serialFor("5e7c1ce0", i);
        devices.push_back(std::make_unique<SimDevice>(o));
    }
    // The third device's serial goes into unuse.conf as a one-element JSON array, marking it out
    // of use.
    const QString outOfUse = devices[2]->sn();
    const QByteArray unuse = QJsonDocument(QJsonArray{outOfUse}).toJson();
    // One link entry whose local seed list holds the first device; its ports are this server's
    // ManagePort and Pastcmd.
    const QByteArray links =
        QJsonDocument(QJsonArray{QJsonObject{{"Fip", "127.0.0.1"},
                                             {"Fport3333", int(srv.port("ManagePort"))},
                                             {"Fseed", "f00dfeed0000000000000000000000aa"},
                                             {"level", 5},
                                             {"skyport2", int(srv.port("Pastcmd"))},
                                             {"localseedlist", QJsonArray{devices[0]->sn()}},
                                             {"Lip", "127.0.0.1"}}})
            .toJson();
    // Both files are written before start so the server reads them at startup; the same bytes are
    // checked for integrity after shutdown.
    for (const auto &[name, bytes] : {std::make_pair(QStringLiteral("unuse.conf"), unuse),
                                      std::make_pair(QStringLiteral("snupdatareload.json"), links)}) {
        QFile f(srv.filePath(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }

    QVERIFY(srv.start());
    // Devices start only after "speakerd: ready", so their first connect finds DPort open.
    QVERIFY2(srv.waitForOutput(QStringLiteral("speakerd: ready"), 15000), qPrintable(srv.output()));
    for (const auto &d : devices)
        d->start();
    for (const auto &d : devices)
        QTRY_VERIFY_WITH_TIMEOUT(d->online(), 10000);

    // A live source streaming to all three, fed until the server goes.
    QTcpSocket source;
    QVERIFY(connectLoopback(&source, srv.port("DataPort")));
    // The hello names all three devices, including the out-of-use one, so the test can see that
    // the third receives nothing.
    source.write(framedHello({devices[0]->sn(), devices[1]->sn(), devices[2]->sn()}));
    QTRY_VERIFY_WITH_TIMEOUT(source.bytesAvailable() >= 4, 5000);
    // The server accepts a source by answering with the four bytes "WELL" before any stream data
    // is sent.
    QCOMPARE(source.read(4), QByteArray("WELL"));
    QTimer feed;
    // The lambda writes 2048 bytes every 20 ms while the socket is connected; after the server
    // closes it, ticks do nothing until feed.stop().
    connect(&feed, &QTimer::timeout, &source, [&source] {
        if (source.state() == QAbstractSocket::ConnectedState)
            source.write(QByteArray(2048, 'm'));
    });
    feed.start(20);
    // More than two chunks on both served devices shows the stream is flowing through before
    // anything else is added.
    QTRY_VERIFY_WITH_TIMEOUT(devices[0]->chunks() > 2 && devices[1]->chunks() > 2, 10000);

    // A stored task and a temporary play, both long, on the first device.
    int tasks = 0;
    int temporaryPlays = 0;
    if (mode == Mode::MySql) {
        // The device row ties id 1 to the first device's serial; the task, its seed and file rows
        // below refer to that id and to task 7.
        QVERIFY(m_scratch.exec(QStringLiteral("INSERT INTO sbox_device_info (id, user_id, device_seed, "
                                              "userid_seed) VALUES (1, 1, '%1', '1%1')")
                                   .arg(devices[0]->sn())));
        QVERIFY(m_scratch.exec("INSERT INTO userfile (id, userid, filename, url, len, crl) VALUES (1, 1, "
                               "'a', 'mp3/a.mp3', 600, '')"));
        QVERIFY(m_scratch.exec(
            "INSERT INTO task (id, userid, start_time, task_name, nodeid, len, enable, week, kind, jiange) "
            "VALUES (7, 1, 0, 'long', 1, 600, 1, 1111111, 1, 0)"));
        QVERIFY(m_scratch.exec("INSERT INTO taskseed (taskid, devseedid) VALUES (7, 1)"));
        QVERIFY(m_scratch.exec("INSERT INTO taskfile (taskid, fileid) VALUES (7, 1)"));
        // Two pending requests: kind 1 asks to start task 7, kind 2 is a temporary play of the
        // same 600-long file to the first device through PS2.
        QVERIFY(
            m_scratch.exec("INSERT INTO taskpop (taskid, status, kind, info) VALUES (7, 1, 1, 'webstart')"));
        QVERIFY(m_scratch.exec(
            QStringLiteral("INSERT INTO taskpop (taskid, status, kind, ip, port, urls, seeds, playmode, "
                           "len, jiange, userid) VALUES (0, 1, 2, '127.0.0.1', %1, "
                           "'http://127.0.0.1/mp3/a.mp3,600', '%2', 1, 600, 0, 1)")
                .arg(srv.port("PS2"))
                .arg(devices[0]->sn())));
        // Only the MySQL row has a scheduler, so only there are the expected task and
        // temporary-play counts 1; other rows expect 0.
        tasks = temporaryPlays = 1;
    }

    // Keep-alive HTTP clients, one request each, left open.
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    // The HTTP listener is not opened in media-only mode, so no clients or figures are checked
    // there.
    if (mode != Mode::MediaOnly) {
        for (int i = 0; i < 3; ++i) {
            clients.push_back(std::make_unique<QTcpSocket>());
            QVERIFY(connectLoopback(clients.back().get(), srv.port("listener/port")));
            clients.back()->write(get("/status.json"));
            // Each client makes one request and is kept open; shutdown must then close these idle
            // keep-alive connections itself.
            QCOMPARE(readReply(clients.back().get()).status, 200);
        }
        // What the simulators hold: three registered and online, two receiving the stream, the
        // third out of use.
        int online = 0;
        int playing = 0;
        for (const auto &d : devices) {
            online += d->online() ? 1 : 0;
            playing += d->chunks() > 0 ? 1 : 0;
        }
        // Figures come from what the simulators observed, not from the server: three online, two
        // with chunks, the out-of-use third with none.
        QCOMPARE(online, 3);
        QCOMPARE(playing, 2);
        // Mirrors configure(): Redis is expected enabled, and reachable, only in the MySQL row
        // with SPEAKER_TEST_REDIS_PORT set.
        const bool redis = mode == Mode::MySql && !qEnvironmentVariableIsEmpty("SPEAKER_TEST_REDIS_PORT");
        const QJsonObject expected{
            {"devices",
             QJsonObject{{"registered", 3}, {"online", online}, {"playing", playing}, {"out_of_use", 1}}},
            {"live_streams", 1},
            {"tasks", QJsonObject{{"running", tasks}, {"temporary_plays", temporaryPlays}}},
            {"redis", QJsonObject{{"enabled", redis}, {"reachable", redis}}},
            {"database", QJsonObject{{"reachable", true}}},
        };
        checkFigures(srv.port("listener/port"), clients.front().get(), expected);
    }

    // The signal: out within 5 s with status 0, every connection closed from the server's side.
    QElapsedTimer stopClock;
    stopClock.start();
    // The signal is sent directly to the server process so its own handler runs; a nonzero return
    // from kill fails at once.
    QCOMPARE(::kill(pid_t(srv.process().processId()), signalNumber), 0);
    QVERIFY2(srv.process().waitForFinished(5000), qPrintable(srv.output().right(3000)));
    const qint64 stopMs = stopClock.elapsed();
    qInfo("stopped after %lld ms", stopMs);
    const QString out = srv.output();
    QVERIFY2(stopMs < 5000, qPrintable(QString::number(stopMs)));
    // NormalExit means the process exited by itself rather than being ended by the signal, so the
    // handler ran the ordered stop.
    QCOMPARE(srv.process().exitStatus(), QProcess::NormalExit);
    // On a nonzero exit code the tail of the output is printed before the comparison fails, since
    // that failure message would carry no log.
    if (srv.process().exitCode() != 0)
        qInfo().noquote() << out.right(20000);
    QCOMPARE(srv.process().exitCode(), 0);
    QVERIFY(out.contains(QLatin1String("received, stopping")));
    QVERIFY(out.contains(QLatin1String("speakerd: stopped")));

    // Each device must see both its control and media connections dropped by the server within 3
    // s.
    for (const auto &d : devices)
        QTRY_VERIFY_WITH_TIMEOUT(!d->controlConnected() && !d->mediaConnected(), 3000);
    QTRY_COMPARE_WITH_TIMEOUT(source.state(), QAbstractSocket::UnconnectedState, 3000);
    for (const auto &c : clients) {
        bool closed = false;
        // readUntilClosed reports through closed whether the peer closed the connection within 3
        // s.
        readUntilClosed(c.get(), 3000, &closed);
        QVERIFY(closed);
    }
    feed.stop();

    // The files the server keeps are whole.
    for (const auto &[name, bytes] : {std::make_pair(QStringLiteral("unuse.conf"), unuse),
                                      std::make_pair(QStringLiteral("snupdatareload.json"), links)}) {
        QFile f(srv.filePath(name));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QJsonParseError err;
        const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &err);
        // Each file must still parse as a JSON array of exactly one element, so it was not left
        // truncated or half-written by the stop.
        QVERIFY2(err.error == QJsonParseError::NoError && doc.isArray() && doc.array().size() == 1,
                 qPrintable(name));
    }
    if (mode == Mode::MySql) {
        // The scheduler's writes are in: the task marked running, both requests served.
        QCOMPARE(m_scratch.value("SELECT statu FROM task WHERE id = 7").toInt(), 1);
        QCOMPARE(m_scratch.value("SELECT status FROM taskpop WHERE kind = 1").toInt(), 0);
        QCOMPARE(m_scratch.value("SELECT status FROM taskpop WHERE kind = 2").toInt(), 11);
    }

    // Started again at once, it binds every port.
    QVERIFY(srv.start());
    QVERIFY2(srv.waitForOutput(QStringLiteral("speakerd: ready"), 15000), qPrintable(srv.output()));
    for (const QString &key : listenerKeys(mode))
        QVERIFY2(listening(srv.port(key)), qPrintable(key + "\n" + srv.output()));
    // Each string is a message the server prints when a bind or start-up step fails; none may
    // appear in the output.
    for (const char *failure : {"exit er", "Cannot bind", "init_skyscrapersev 1 false",
                                "init_skyscrapersev 2 false", "fcr_init: false"})
        QVERIFY2(!srv.output().contains(QLatin1String(failure)), qPrintable(srv.output()));
    // stop() returning 0 is the clean exit code from this second run.
    QCOMPARE(srv.stop(), 0);
}

// Every line names its time, level and category; debug lines only when QT_LOGGING_RULES asks for
// them; a password sent to the web API is in no line, not even at debug level.
void TstE2eService::logLinesCarryLevelAndCategory()
{
    // Date, time with milliseconds, a level word, then a lowercase dotted category and a colon;
    // every nonempty output line must start this way.
    static const QRegularExpression line(QStringLiteral(
        "^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} (debug|info|warning|critical|fatal) [a-z.]+: "));
    const QByteArray password = "Pw-4f1d9c7e-never-logged";
    // First run with no logging rules, second with speakerd debug categories enabled.
    for (const QString &rules : {QString(), QStringLiteral("speakerd.*.debug=true")}) {
        TestServer srv;
        configure(srv, Mode::Lite);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Inherited QT_LOGGING_RULES and QT_MESSAGE_PATTERN are removed so the caller's
        // environment cannot change which lines appear or how they look.
        env.remove(QStringLiteral("QT_LOGGING_RULES"));
        env.remove(QStringLiteral("QT_MESSAGE_PATTERN"));
        if (!rules.isEmpty())
            env.insert(QStringLiteral("QT_LOGGING_RULES"), rules);
        srv.process().setProcessEnvironment(env);
        QVERIFY(srv.start());
        QVERIFY2(srv.waitForOutput(QStringLiteral("speakerd: ready"), 15000), qPrintable(srv.output()));
        const quint16 http = srv.port("listener/port");
        // status > 0 only means a reply arrived; whether the login succeeds does not matter, only
        // that the password reached the web API.
        QVERIFY(
            sendRequest(http, "POST", "/user/gtoken", formBody({{"username", "op"}, {"passwd", password}}))
                .status > 0);
        QVERIFY(sendRequest(http, "POST", "/user/checkuser.php",
                            formBody({{"username", "op"}, {"passwd", password}}))
                    .status > 0);
        QCOMPARE(srv.stop(), 0);

        const QString out = srv.output();
        QVERIFY2(out.contains(QLatin1String(" info speakerd.app: Use config:")), qPrintable(out));
        QVERIFY2(out.contains(QLatin1String(" info speakerd.http: HttpListener: Listening on port")),
                 qPrintable(out));
        // A handler thread's web API router says it is made at debug level.
        QCOMPARE(out.contains(QLatin1String(" debug speakerd.webapi: RequestMapper: created")),
                 !rules.isEmpty());
        // The password must be absent in both runs, including the one with debug logging on.
        QVERIFY(!out.contains(QLatin1String(password)));
        for (const QString &l : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            QVERIFY2(line.match(l).hasMatch(), qPrintable(l));
    }
}

// A GUI-less application object gives the event loop that QTimer, QTest::qWait and the QTRY_
// macros need.
QTEST_GUILESS_MAIN(TstE2eService)
#include "tst_service.moc"
