// The two command ports against real clients on loopback: the bounds on what one connection may
// hold and how long it may stay silent, and a client that leaves while its request waits on
// Redis in a nested event loop (a real redis-server of the test's own, stopped for the purpose).

#include "command/cmdthread.h"
#include "command/commandtable.h"
#include "device/saobj.h"
#include "device/severinit.h"
#include "redis/fuck_redis.h"
#include "tests/common/privateredis.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

#include <sys/socket.h>

namespace {

constexpr int kBound = 4096;
constexpr int kIdleMs = 400;

DeviceServerConfig freePorts()
{
    DeviceServerConfig c;
    c.Netcross_Port0 = 0;
    c.DataPort = 0;
    c.DataPortBack2 = 0;
    return c;
}

QByteArray framed(const QByteArray &body)
{
    return QByteArray::number(body.size()) + '\n' + body;
}

} // namespace

class TstCommandPorts : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void silentClientsAreClosed_data();
    void silentClientsAreClosed();
    void inputOverTheBoundClosesTheConnection_data();
    void inputOverTheBoundClosesTheConnection();
    void clientGoneDuringNestedWait_data();
    void clientGoneDuringNestedWait();

private:
    quint16 port(const QString &which) const
    {
        return which == QLatin1String("PS1") ? m_ps1->serverPort() : m_ps2->serverPort();
    }
    // The reply to LIST on PS2, for "the port still serves".
    QByteArray list();

    std::unique_ptr<Severinit> m_server;
    std::unique_ptr<CommandTable> m_table;
    std::unique_ptr<cmdthread> m_ps1;
    std::unique_ptr<cmdthread6> m_ps2;
};

void TstCommandPorts::init()
{
    m_server = std::make_unique<Severinit>(freePorts());
    m_table = std::make_unique<CommandTable>(m_server.get());
    m_table->setMonitorPort(0);
    m_server->setCommandExecutor(m_table.get());
    m_ps1 = std::make_unique<cmdthread>(0);
    m_ps2 = std::make_unique<cmdthread6>(0);
    for (CommandPort *p :
         {static_cast<CommandPort *>(m_ps1.get()), static_cast<CommandPort *>(m_ps2.get())}) {
        p->setMaxRequestBytes(kBound);
        p->setIdleTimeout(kIdleMs);
        QVERIFY(p->init(m_server.get()));
    }
}

void TstCommandPorts::cleanup()
{
    m_ps1.reset();
    m_ps2.reset();
    m_server->setStatusPublisher(nullptr);
    m_table.reset();
    m_server.reset();
}

QByteArray TstCommandPorts::list()
{
    QTcpSocket s;
    QByteArray got;
    connect(&s, &QTcpSocket::readyRead, this, [&] { got += s.readAll(); });
    s.connectToHost(QHostAddress::LocalHost, m_ps2->serverPort());
    s.write(framed(R"({"mode":1001})"));
    for (QDeadlineTimer until(5000); s.state() != QAbstractSocket::UnconnectedState && !until.hasExpired();)
        QTest::qWait(5);
    return got;
}

void TstCommandPorts::silentClientsAreClosed_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<QByteArray>("sent");
    QTest::newRow("PS1, nothing") << QStringLiteral("PS1") << QByteArray();
    QTest::newRow("PS2, nothing") << QStringLiteral("PS2") << QByteArray();
    QTest::newRow("PS2, header only") << QStringLiteral("PS2") << QByteArray("13\n{\"");
    QTest::newRow("PS2, header not a number") << QStringLiteral("PS2") << QByteArray("x\n{}");
}

// A client that never completes a request does not keep its connection for ever.
void TstCommandPorts::silentClientsAreClosed()
{
    QFETCH(QString, port);
    QFETCH(QByteArray, sent);
    QTcpSocket s;
    QByteArray got;
    connect(&s, &QTcpSocket::readyRead, this, [&] { got += s.readAll(); });
    s.connectToHost(QHostAddress::LocalHost, this->port(port));
    QVERIFY(s.waitForConnected(3000));
    if (!sent.isEmpty())
        s.write(sent);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("no whole request within"));
    QElapsedTimer clock;
    clock.start();
    QTRY_COMPARE_WITH_TIMEOUT(s.state(), QAbstractSocket::UnconnectedState, 5000);
    QVERIFY2(clock.elapsed() >= kIdleMs * 8 / 10, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(got.isEmpty());
    QVERIFY(list().contains("\"list\""));
}

void TstCommandPorts::inputOverTheBoundClosesTheConnection_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::newRow("announced length over the bound") << QByteArray("4097\n{\"");
    QTest::newRow("huge announced length") << QByteArray("99999999999999\n{\"");
    QTest::newRow("length not a number") << QByteArray("abc\n{\"");
    QTest::newRow("within the length, over the bound") << QByteArray("4000\n{\"");
}

// PS2: a stream where a request belongs is cut at the bound, with a log line and no answer.
void TstCommandPorts::inputOverTheBoundClosesTheConnection()
{
    QFETCH(QByteArray, head);
    QTcpSocket s;
    QByteArray got;
    connect(&s, &QTcpSocket::readyRead, this, [&] { got += s.readAll(); });
    s.connectToHost(QHostAddress::LocalHost, m_ps2->serverPort());
    QVERIFY(s.waitForConnected(3000));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("over maxCommandSize"));
    s.write(head);
    // "Within the length": 4000 announced, but bytes past it in the same stream count too.
    for (int i = 0; i < 64 && s.state() == QAbstractSocket::ConnectedState; ++i) {
        s.write(QByteArray(512, 'x'));
        QTest::qWait(5);
    }
    QTRY_COMPARE_WITH_TIMEOUT(s.state(), QAbstractSocket::UnconnectedState, 5000);
    QVERIFY(got.isEmpty());
    QVERIFY(list().contains("\"list\""));
}

void TstCommandPorts::clientGoneDuringNestedWait_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<bool>("halfClose");
    QTest::newRow("PS2, closes at once") << QStringLiteral("PS2") << false;
    QTest::newRow("PS2, half-closes") << QStringLiteral("PS2") << true;
    QTest::newRow("PS1, closes at once") << QStringLiteral("PS1") << false;
    QTest::newRow("PS1, half-closes") << QStringLiteral("PS1") << true;
}

// A group command reads its group from Redis, waiting in a nested event loop. The client's close
// is seen inside that wait; the handler must outlive its request and drop the reply.
void TstCommandPorts::clientGoneDuringNestedWait()
{
    QFETCH(QString, port);
    QFETCH(bool, halfClose);
    PrivateRedis redis;
    if (!redis.installed())
        QSKIP("redis-server not installed");
    QVERIFY(redis.start());
    fuck_redis publisher;
    publisher.setTimeouts(3000, 800);
    QTest::ignoreMessage(QtInfoMsg, "fuck_redis:AUTH: true");
    QVERIFY(publisher.try_connect(QStringLiteral("127.0.0.1"), redis.port(), redis.password()));
    m_server->setStatusPublisher(&publisher);
    m_server->setRedisConnected(true);
    SAobj device(20, 3000, 10, QStringLiteral("a1"), QString(), nullptr, 1, 0, 0, 0);
    m_server->addSession(&device);

    redis.pause();
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, this->port(port));
    QVERIFY(s.waitForConnected(3000));
    CommandPort *listener =
        port == QLatin1String("PS1") ? static_cast<CommandPort *>(m_ps1.get()) : m_ps2.get();
    // The handler exists from the accept on, and goes only once its request has ended.
    QTRY_COMPARE(listener->findChildren<CommandConnection *>().size(), 1);
    const QByteArray json = R"({"group":"G1","mode":9005})";
    s.write(port == QLatin1String("PS2") ? framed(json) : json);
    QVERIFY(s.waitForBytesWritten(3000));
    if (halfClose)
        QCOMPARE(::shutdown(int(s.socketDescriptor()), SHUT_WR), 0);
    else
        s.abort();
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("no reply from .* giving up on LLEN"));
    // The wait ends at its bound; the request returns into a handler whose client is gone.
    QTRY_VERIFY_WITH_TIMEOUT(listener->findChildren<CommandConnection *>().isEmpty(), 5000);
    if (halfClose) {
        QTRY_COMPARE(s.state(), QAbstractSocket::UnconnectedState);
        QCOMPARE(s.readAll(), QByteArray()); // the reply was dropped, not written
    }
    redis.resume();
    QTRY_COMPARE_WITH_TIMEOUT(publisher.isConnected(), true, 5000);
    QVERIFY(list().contains("\"a1\""));
    m_server->setStatusPublisher(nullptr);
}

QTEST_GUILESS_MAIN(TstCommandPorts)
#include "tst_commandports.moc"
