// The set of upstream links and one virtual device against a stand-in upper server on loopback:
// link file load and save, retry timing, identification, command answers and audio sessions.

#include "peer/qvdev.h"
#include "peer/qvinit.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const QString kSeed = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString kSeed2 = QStringLiteral("fedcba9876543210fedcba9876543210");

// Upper server stand-in: records when each command connection arrived and what it sent; the
// behaviour decides what it does with the connection.
class FakeUpper : public QObject {
public:
    enum Behaviour { Keep, CloseAtOnce, Garbage };
    explicit FakeUpper(Behaviour b) : m_behaviour(b)
    {
        QVERIFY(m_server.listen(QHostAddress::LocalHost, 0));
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = m_server.nextPendingConnection()) {
                m_arrivals.append(m_clock.elapsed());
                if (m_behaviour == CloseAtOnce) {
                    s->close();
                    s->deleteLater();
                    continue;
                }
                if (m_behaviour == Garbage)
                    s->write(QByteArray("\x00\xffZZ??", 6));
                m_last = s;
                connect(s, &QTcpSocket::readyRead, this, [this, s] { m_received += s->readAll(); });
            }
        });
        m_clock.start();
    }
    quint16 port() const { return m_server.serverPort(); }
    QList<qint64> m_arrivals;
    QByteArray m_received;
    QPointer<QTcpSocket> m_last;
    QTcpServer m_server;

private:
    Behaviour m_behaviour;
    QElapsedTimer m_clock;
};

ForwardedNode node(const QString &seed, quint16 port, const QStringList &local = {QStringLiteral("aa")})
{
    ForwardedNode n;
    n.Fseed = seed;
    n.Fip = QStringLiteral("127.0.0.1");
    n.Fport3333 = port;
    n.level = 3;
    n.skyport2 = 6002;
    n.Lip = QStringLiteral("127.0.0.1");
    n.localseedlist = local;
    return n;
}

QJsonArray fileArray(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(f.readAll()).array();
}

QStringList seedsInFile(const QString &path)
{
    QStringList seeds;
    for (const QJsonValue &v : fileArray(path))
        seeds.append(v.toObject().value(QStringLiteral("Fseed")).toString());
    seeds.sort();
    return seeds;
}

} // namespace

class TstQVinit : public QObject {
    Q_OBJECT
private slots:
    void loadBadFile_data();
    void loadBadFile();
    void loadStartsLinksAndSaveKeepsThem();
    void badSeedInTheFileIsRefusedAtLoad_data();
    void badSeedInTheFileIsRefusedAtLoad();
    void addEditRemoveRewriteTheFile();
    void failingUpperIsRetriedOnTheRetryPeriod_data();
    void failingUpperIsRetriedOnTheRetryPeriod();
    void removedWhileConnectingLeavesNothing();
    void connectWithoutAnswerIsGivenUp();
    void identificationAndCommandAnswers();
    void audioSessionsFollowTheGap();
};

void TstQVinit::loadBadFile_data()
{
    QTest::addColumn<QByteArray>("content"); // null: no file
    QTest::addColumn<QString>("log");
    QTest::newRow("missing") << QByteArray() << QStringLiteral("QVinit: no link file");
    QTest::newRow("not JSON") << QByteArray("[{\"Fseed\":") << QStringLiteral("QVinit: bad link file");
    QTest::newRow("object, not array")
        << QByteArray("{\"Fseed\":\"x\"}") << QStringLiteral("QVinit: bad link file");
}

void TstQVinit::loadBadFile()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, log);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("snupdatareload.json"));
    if (!content.isNull()) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    QVinit links(nullptr, nullptr, QString(), QString());
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QRegularExpression::escape(log)));
    links.load(path);
    QVERIFY(links.activeSeeds().isEmpty());
    QVERIFY(links.waitingSeeds().isEmpty());
}

void TstQVinit::loadStartsLinksAndSaveKeepsThem()
{
    FakeUpper upper(FakeUpper::Keep);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("links.json"));
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QStringLiteral(R"([{"Fip":"127.0.0.1","Fport3333":%1,"Fseed":"%2","level":4,"skyport2":7,)"
                               R"("localseedlist":["s1","s2"]}, 5, {"Fip":"x"}])")
                    .arg(upper.port())
                    .arg(kSeed)
                    .toUtf8());
    }
    QVinit links(nullptr, nullptr, QString(), QString());
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("element 1")));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("element 2")));
    links.load(path);
    QCOMPARE(links.activeSeeds(), QStringList{kSeed});
    QTRY_COMPARE(upper.m_arrivals.size(), 1);
    QVERIFY(links.save());
    const QJsonArray saved = fileArray(path);
    QCOMPARE(saved.size(), 1);
    const QJsonObject o = saved.at(0).toObject();
    QCOMPARE(o.value("Fip").toString(), QStringLiteral("127.0.0.1"));
    QCOMPARE(o.value("Lip").toString(), QStringLiteral("127.0.0.1"));
    QCOMPARE(o.value("Fport3333").toInt(), int(upper.port()));
    QCOMPARE(o.value("level").toInt(), 4);
    QCOMPARE(o.value("skyport2").toInt(), 7);
    QCOMPARE(o.value("localseedlist").toArray(), QJsonArray({"s1", "s2"}));
}

void TstQVinit::badSeedInTheFileIsRefusedAtLoad_data()
{
    QTest::addColumn<QString>("seed");
    QTest::newRow("too short") << kSeed.left(30);
    QTest::newRow("not hex") << QStringLiteral("0123456789abcdef0123456789abcdeg");
    QTest::newRow("empty") << QString();
}

// A link that could never register upstream is refused once, at load, instead of reconnecting
// every retry period for ever; the file keeps it until it is removed.
void TstQVinit::badSeedInTheFileIsRefusedAtLoad()
{
    QFETCH(QString, seed);
    FakeUpper upper(FakeUpper::Keep);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("links.json"));
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QJsonDocument(QJsonArray{QJsonObject{{"Fip", "127.0.0.1"},
                                                     {"Fport3333", upper.port()},
                                                     {"Fseed", seed},
                                                     {"level", 1},
                                                     {"skyport2", 7},
                                                     {"localseedlist", QJsonArray{"s1"}}},
                                         QJsonObject{{"Fip", "127.0.0.1"},
                                                     {"Fport3333", upper.port()},
                                                     {"Fseed", kSeed2},
                                                     {"level", 1},
                                                     {"skyport2", 7},
                                                     {"localseedlist", QJsonArray{"s2"}}}})
                    .toJson());
    }
    QVinit links(nullptr, nullptr, QString(), QString());
    links.setRetryInterval(100);
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("refused link, seed is not 32 hex")));
    links.load(path);
    QCOMPARE(links.activeSeeds(), QStringList{kSeed2});
    QCOMPARE(links.refusedSeeds(), QStringList{seed});
    QTRY_COMPARE(upper.m_arrivals.size(), 1);
    // Several retry periods later the good link is still the only one that ever connected.
    QTest::qWait(500);
    QCOMPARE(upper.m_arrivals.size(), 1);
    QVERIFY(links.waitingSeeds().isEmpty());

    QVERIFY(links.save());
    QCOMPARE(seedsInFile(path), (QStringList{seed, kSeed2}));
    links.removeNode(seed);
    QVERIFY(links.refusedSeeds().isEmpty());
    QCOMPARE(seedsInFile(path), QStringList{kSeed2});
}

void TstQVinit::addEditRemoveRewriteTheFile()
{
    // The upper server refuses: the links fail and wait, and must still be in the file.
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 deadPort = closed.serverPort();
    closed.close();

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("links.json"));
    QVinit links(nullptr, nullptr, QString(), QString());
    links.setFilePath(path);
    links.addNode(node(kSeed, deadPort));
    links.addNode(node(kSeed2, deadPort, {QStringLiteral("b1")}));
    QCOMPARE(seedsInFile(path), (QStringList{kSeed, kSeed2}));
    QTRY_COMPARE(links.waitingSeeds().size(), 2);

    links.setLocalList(kSeed, {QStringLiteral("x1"), QStringLiteral("x2")});
    const QJsonArray afterEdit = fileArray(path);
    QCOMPARE(afterEdit.size(), 2);
    for (const QJsonValue &v : afterEdit) {
        if (v.toObject().value("Fseed").toString() == kSeed)
            QCOMPARE(v.toObject().value("localseedlist").toArray(), QJsonArray({"x1", "x2"}));
    }

    links.removeNode(kSeed2);
    QCOMPARE(seedsInFile(path), QStringList{kSeed});
    // Adding the same seed again replaces the link instead of doubling it.
    links.addNode(node(kSeed, deadPort, {QStringLiteral("y")}));
    QCOMPARE(seedsInFile(path), QStringList{kSeed});
    links.removeNode(kSeed);
    QCOMPARE(fileArray(path).size(), 0);
    // No temporary file is left beside the link file.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("links.json")});

    // A seed that can never register is refused up front.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("refused link")));
    links.addNode(node(QStringLiteral("abc"), deadPort));
    QVERIFY(links.activeSeeds().isEmpty());
}

void TstQVinit::failingUpperIsRetriedOnTheRetryPeriod_data()
{
    QTest::addColumn<int>("behaviour");
    QTest::newRow("closes at once") << int(FakeUpper::CloseAtOnce);
    QTest::newRow("sends garbage then drops") << int(FakeUpper::Garbage);
}

void TstQVinit::failingUpperIsRetriedOnTheRetryPeriod()
{
    QFETCH(int, behaviour);
    const int retryMs = 400;
    FakeUpper upper(static_cast<FakeUpper::Behaviour>(behaviour));
    QVinit links(nullptr, nullptr, QString(), QString());
    links.setRetryInterval(retryMs);
    links.setCheckInterval(20);
    links.addNode(node(kSeed, upper.port()));
    QTRY_COMPARE(upper.m_arrivals.size(), 1);
    if (behaviour == FakeUpper::Garbage) {
        // Garbage alone is ignored; the link stays up until the upper server drops it.
        QTRY_VERIFY(upper.m_received.size() >= 18);
        QTest::qWait(100);
        QCOMPARE(links.activeSeeds(), QStringList{kSeed});
        upper.m_last->abort();
    }
    // A stand-in that closes at once makes every attempt fail; the garbage one keeps the second.
    const int expected = behaviour == FakeUpper::Garbage ? 2 : 3;
    QTRY_COMPARE_WITH_TIMEOUT(upper.m_arrivals.size(), expected, 4 * retryMs);
    QTest::qWait(retryMs / 2);
    // Never a tight loop: attempts are at least most of a retry period apart.
    for (int i = 1; i < upper.m_arrivals.size(); ++i)
        QVERIFY2(upper.m_arrivals.at(i) - upper.m_arrivals.at(i - 1) > retryMs / 4,
                 qPrintable(QString::number(upper.m_arrivals.at(i) - upper.m_arrivals.at(i - 1))));
    QCOMPARE(upper.m_arrivals.size(), expected);
}

void TstQVinit::removedWhileConnectingLeavesNothing()
{
    FakeUpper upper(FakeUpper::Keep);
    QVinit links(nullptr, nullptr, QString(), QString());
    links.setRetryInterval(50);
    links.addNode(node(kSeed, upper.port()));
    QPointer<QVdev> dev = links.link(kSeed);
    QVERIFY(dev);
    links.removeNode(kSeed);
    QTRY_VERIFY(dev.isNull());
    QTest::qWait(200); // several retry ticks: nothing comes back
    QVERIFY(links.activeSeeds().isEmpty());
    QVERIFY(links.waitingSeeds().isEmpty());
    QVERIFY(links.findChildren<QVdev *>().isEmpty());
}

// An upper server whose path drops the SYN (here: a listener whose accept queue is full): the
// attempt is given up after the connect timeout and reported, so the retry can try again, instead
// of waiting out the kernel's SYN retries.
void TstQVinit::connectWithoutAnswerIsGivenUp()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QVERIFY(fd >= 0);
    auto closeFd = qScopeGuard([fd] { ::close(fd); });
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    QVERIFY(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && ::listen(fd, 0) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0);
    const quint16 port = ntohs(a.sin_port);
    QTcpSocket filler; // takes the one place of the accept queue, which is never emptied
    filler.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(filler.waitForConnected(3000));

    QVdev dev(node(kSeed, port), QString(), QString(), nullptr);
    dev.setConnectTimeout(300);
    QSignalSpy errors(&dev, &QVdev::error);
    QElapsedTimer clock;
    clock.start();
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("no answer to the connect")));
    dev.start();
    QTRY_COMPARE_WITH_TIMEOUT(errors.count(), 1, 5000);
    QVERIFY(clock.elapsed() >= 250);
    QVERIFY(!dev.isCommandConnected());
    QTest::qWait(100);
    QCOMPARE(errors.count(), 1);
}

void TstQVinit::identificationAndCommandAnswers()
{
    FakeUpper upper(FakeUpper::Keep);
    QVdev dev(node(kSeed, upper.port()), QStringLiteral("http://up/"), QStringLiteral("http://lo/"), nullptr);
    QSignalSpy errors(&dev, &QVdev::error);
    dev.start();
    QTRY_COMPARE(upper.m_received.size(), 18);
    QCOMPARE(upper.m_received.left(16).toHex(), kSeed.toLatin1());
    QCOMPARE(upper.m_received.mid(16), QByteArray("-?"));
    upper.m_received.clear();

    upper.m_last->write("V\x21");
    QTRY_COMPARE(int(dev.volume()), 0x21);
    upper.m_last->write("K");
    QTRY_VERIFY(upper.m_received.startsWith("J{"));
    QVERIFY(upper.m_received.contains("\"vol\":33"));
    upper.m_received.clear();
    upper.m_last->write("A5");
    QTRY_COMPARE(upper.m_received, QByteArray("OKOK"));
    upper.m_received.clear();

    // Data channel: "k", then the data link identifies with "*".
    QTcpServer data;
    QVERIFY(data.listen(QHostAddress::LocalHost, 0));
    QByteArray k("K\x7f\0\0\x01", 5);
    k.append(char(data.serverPort() >> 8)).append(char(data.serverPort() & 0xff));
    upper.m_last->write(k);
    QTRY_COMPARE(upper.m_received, QByteArray("k"));
    QTRY_VERIFY(data.hasPendingConnections());
    QTcpSocket *ds = data.nextPendingConnection();
    QTRY_COMPARE(ds->bytesAvailable(), qint64(18));
    QCOMPARE(ds->readAll().mid(16), QByteArray("*!"));
    QVERIFY(dev.isDataConnected());

    // The upper server going away is a failure, reported once.
    upper.m_last->abort();
    QTRY_COMPARE(errors.size(), 1);
    QCOMPARE(errors.at(0).at(0).toString(), kSeed);
    ds->abort();
    QTest::qWait(50);
    QCOMPARE(errors.size(), 1);
}

void TstQVinit::audioSessionsFollowTheGap()
{
    const int tickMs = 40; // gap threshold: more than 5 ticks
    FakeUpper upper(FakeUpper::Keep);
    QTcpServer data;
    QVERIFY(data.listen(QHostAddress::LocalHost, 0));
    QVdev dev(node(kSeed, upper.port(), {QStringLiteral("l1"), QStringLiteral("l2")}), QString(), QString(),
              nullptr);
    dev.setCheckInterval(tickMs);
    QSignalSpy audio(&dev, &QVdev::relayAudio);
    dev.start();
    QTRY_VERIFY(upper.m_last);
    QByteArray k("K\x7f\0\0\x01", 5);
    k.append(char(data.serverPort() >> 8)).append(char(data.serverPort() & 0xff));
    upper.m_last->write(k);
    QTRY_VERIFY(data.hasPendingConnections());
    QTcpSocket *ds = data.nextPendingConnection();
    QTRY_COMPARE(ds->bytesAvailable(), qint64(18));
    ds->readAll();

    // Each read is answered with "HELL" whether or not it was audio.
    auto send = [&](const QByteArray &chunk) {
        ds->write(chunk);
        QTRY_VERIFY(ds->bytesAvailable() >= 4);
        QCOMPARE(ds->readAll(), QByteArray("HELL"));
    };
    send(QByteArray(100, 'a'));
    QTest::qWait(tickMs);
    send(QByteArray(100, 'b'));
    send(QByteArray("HELL")); // 5 bytes or fewer is no audio
    QCOMPARE(audio.size(), 2);
    QTest::qWait(tickMs * 9);
    send(QByteArray(100, 'c'));

    QCOMPARE(audio.size(), 3);
    const QString first = audio.at(0).at(0).toString();
    QCOMPARE(audio.at(1).at(0).toString(), first);
    QCOMPARE(audio.at(1).at(5).toString(), audio.at(0).at(5).toString());
    QVERIFY(audio.at(2).at(0).toString() != first ||
            audio.at(2).at(5).toString() != audio.at(0).at(5).toString());
    const QList<QVariant> &args = audio.at(0);
    QCOMPARE(args.at(0).toString().size(), 6);
    QCOMPARE(args.at(1).toByteArray(), QByteArray(100, 'a'));
    QVERIFY(args.at(2).toInt() >= 0 && args.at(2).toInt() < 10000);
    QCOMPARE(args.at(3).toInt(), 3);
    QCOMPARE(args.at(4).toInt(), QVdev::kPlayLevel);
    QVERIFY(QRegularExpression(QStringLiteral("^[a-zA-Z0-9]{20}$")).match(args.at(5).toString()).hasMatch());
    QCOMPARE(args.at(6).toStringList(), (QStringList{QStringLiteral("l1"), QStringLiteral("l2")}));
}

QTEST_GUILESS_MAIN(TstQVinit)
#include "tst_qvinit.moc"
