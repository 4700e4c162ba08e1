#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtTest>

#include "redis/qtredis.h"
#include "tests/redis/redistestenv.h"

class TstRedisClient : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void quotedTextArgument();
    void valuesKeepSpacesQuotesAndUtf8();
    void familyConvertsReplies();
    void nullElementInArrayReply();
    void pubSubMessagesAreNotCommandReplies();
    void commandIssuedDuringAnotherWaitGetsItsOwnReply();
    void openConnectionFailsQuickly();
    void waitEndsWithoutAReply_data();
    void waitEndsWithoutAReply();
    void lateReplyIsMatchedAndDropped();

private:
    std::unique_ptr<QtRedis> connectClient();

    RedisTestEnv m_env;
    QStringList m_keys; // removed at the end
};

std::unique_ptr<QtRedis> TstRedisClient::connectClient()
{
    auto client = std::make_unique<QtRedis>(m_env.host, m_env.port);
    if (!client->openConnection() || !client->auth(m_env.password))
        return nullptr;
    return client;
}

void TstRedisClient::initTestCase()
{
    m_env = RedisTestEnv::fromEnvironment();
    if (!m_env.ok)
        QSKIP("SPEAKER_TEST_REDIS_HOST/PORT/PASSWORD not set");
}

void TstRedisClient::cleanupTestCase()
{
    if (!m_env.ok || m_keys.isEmpty())
        return;
    if (auto client = connectClient())
        client->del(m_keys);
}

void TstRedisClient::quotedTextArgument()
{
    auto client = connectClient();
    QVERIFY(client);
    const QString key = uniqueKey("quoted");
    m_keys << key;

    QtRedis::Reply r = client->command(QStringLiteral("SET %1 \"a b\"").arg(key));
    QCOMPARE(r.type, QStringLiteral("string"));
    QCOMPARE(r.value.toString(), QStringLiteral("OK"));
    QCOMPARE(client->get(key), QStringLiteral("a b"));

    // Unquoted, the value is two arguments and the server refuses the command.
    r = client->command(QStringLiteral("SET %1 c d").arg(key));
    QCOMPARE(r.type, QStringLiteral("error"));
    QCOMPARE(client->get(key), QStringLiteral("a b"));
}

void TstRedisClient::valuesKeepSpacesQuotesAndUtf8()
{
    auto client = connectClient();
    QVERIFY(client);
    const QString key = uniqueKey("value");
    m_keys << key;
    const QString value = QString::fromUtf8("h\xc3\xa9llo \xe6\xbc\xa2\xe5\xad\x97 \"q\" \\ end");

    QVERIFY(client->set(key, value));
    QCOMPARE(client->get(key), value);
    const QtRedis::Reply len = client->command(QStringList{QStringLiteral("STRLEN"), key});
    QCOMPARE(len.type, QStringLiteral("integer"));
    QCOMPARE(len.value.toLongLong(), qlonglong(value.toUtf8().size()));
}

void TstRedisClient::familyConvertsReplies()
{
    auto client = connectClient();
    QVERIFY(client);
    const QString hash = uniqueKey("hash");
    const QString list = uniqueKey("list");
    m_keys << hash << list;

    QVERIFY(client->hmset(hash, {{"a", 1}, {"b", QStringLiteral("two words")}}));
    const QMap<QString, QVariant> all = client->hgetall(hash);
    QCOMPARE(all.value("a").toString(), QStringLiteral("1"));
    QCOMPARE(all.value("b").toString(), QStringLiteral("two words"));
    QCOMPARE(client->hset(hash, "c", ""), 1);
    QCOMPARE(client->hget(hash, "c"), QString(""));
    QVERIFY(client->hexists(hash, "c"));
    QVERIFY(client->exists(hash));

    QCOMPARE(client->lpush(list, "x"), 1);
    QCOMPARE(client->lpush(list, "y"), 2);
    QCOMPARE(client->lrange(list, 0, -1), (QStringList{"y", "x"}));
    QCOMPARE(client->llen(list), 2);

    // Error replies: status methods give false, integer methods 0, text methods nothing.
    QVERIFY(!client->hmset(list, {{"f", "v"}}));
    QCOMPARE(client->lpush(hash, "z"), 0);
    QVERIFY(client->get(list).isNull());
    QCOMPARE(client->lastReply().value(0), QStringLiteral("error"));
}

void TstRedisClient::nullElementInArrayReply()
{
    auto client = connectClient();
    QVERIFY(client);
    const QString hash = uniqueKey("hmget");
    m_keys << hash;
    QVERIFY(client->hmset(hash, {{"f1", "one"}, {"f3", "three"}}));
    QCOMPARE(client->hmget(hash, {"f1", "f2", "f3"}), (QStringList{"one", "NULL", "three"}));
}

void TstRedisClient::pubSubMessagesAreNotCommandReplies()
{
    auto subscriber = connectClient();
    auto publisher = connectClient();
    QVERIFY(subscriber && publisher);
    const QString key = uniqueKey("afterpubsub");
    const QString channel = uniqueKey("channel");
    m_keys << key;
    QVERIFY(publisher->set(key, "kept"));

    QSignalSpy messages(subscriber.get(), &QtRedis::returnData);
    subscriber->subscribe(channel);
    subscriber->psubscribe(channel.left(channel.size() - 4) + "*");
    // A round trip on the subscriber, so both subscriptions are in place before publishing.
    QCOMPARE(subscriber->command(QStringLiteral("PING")).type, QStringLiteral("list"));

    publisher->publish(channel, "hello there");
    // The publish acknowledgement is consumed, not taken as the reply to the next command.
    QCOMPARE(publisher->get(key), QStringLiteral("kept"));

    QTRY_COMPARE(messages.count(), 2);
    QtRedis::Reply first = messages.at(0).at(0).value<QtRedis::Reply>();
    QtRedis::Reply second = messages.at(1).at(0).value<QtRedis::Reply>();
    if (first.message != "message")
        std::swap(first, second);
    QCOMPARE(first.message, QStringLiteral("message"));
    QCOMPARE(first.channel, channel);
    QCOMPARE(first.value.toString(), QStringLiteral("hello there"));
    QCOMPARE(second.message, QStringLiteral("pmessage"));
    QCOMPARE(second.pattern, channel.left(channel.size() - 4) + "*");
    QCOMPARE(second.channel, channel);
    QCOMPARE(second.value.toString(), QStringLiteral("hello there"));

    subscriber->unsubscribe(channel);
    subscriber->punsubscribe(channel.left(channel.size() - 4) + "*");
    QCOMPARE(subscriber->get(key), QStringLiteral("kept"));

    // Outside subscribed mode a list that starts with "message" is an ordinary reply.
    const QString list = uniqueKey("messagelist");
    m_keys << list;
    publisher->rpush(list, "message");
    publisher->rpush(list, "c");
    publisher->rpush(list, "v");
    QCOMPARE(publisher->lrange(list, 0, -1), (QStringList{"message", "c", "v"}));
}

// BLPOP holds the connection on the server; a GET issued from a timer during that wait is
// queued behind it and must receive its own reply, not the BLPOP's.
void TstRedisClient::commandIssuedDuringAnotherWaitGetsItsOwnReply()
{
    auto client = connectClient();
    QVERIFY(client);
    const QString key = uniqueKey("nested");
    const QString empty = uniqueKey("emptylist");
    m_keys << key;
    QVERIFY(client->set(key, "inner"));

    QString inner;
    QTimer::singleShot(100, client.get(), [&] { inner = client->get(key); });
    const QStringList popped = client->blpop({empty}, 1);
    QVERIFY(popped.isEmpty());
    QCOMPARE(client->lastReply(), QStringList{"list"});
    QCOMPARE(inner, QStringLiteral("inner"));
    QVERIFY(client->isConnected());
}

void TstRedisClient::openConnectionFailsQuickly()
{
    QtRedis client(QStringLiteral("127.0.0.1"), unusedLoopbackPort());
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!client.openConnection());
    QVERIFY(clock.elapsed() < 1000);
    clock.restart();
    QCOMPARE(client.command(QStringLiteral("PING")).type, QString());
    QVERIFY(clock.elapsed() < 100);
}

void TstRedisClient::waitEndsWithoutAReply_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("closeAfter");
    QTest::addColumn<bool>("endsEarly");

    QTest::newRow("silent server: ends at the timeout") << QByteArray() << false << false;
    QTest::newRow("partial reply then silence") << QByteArray("$10\r\nabc") << false << false;
    QTest::newRow("server closes") << QByteArray() << true << true;
    QTest::newRow("truncated reply then close") << QByteArray("*2\r\n$1\r\na\r\n") << true << true;
    QTest::newRow("malformed reply") << QByteArray("!!\r\n") << false << true;
    QTest::newRow("oversized bulk length") << QByteArray("$99999999999\r\n") << false << true;
}

// Against a fake server the wait ends at the timeout or as soon as the connection fails; either
// way the command gives an empty reply. A broken connection is dropped at once; a silent one is
// kept (its reply may still come) until it has been silent for the stall limit, and meanwhile
// further commands give up at once instead of waiting their full time too.
void TstRedisClient::waitEndsWithoutAReply()
{
    QFETCH(QByteArray, answer);
    QFETCH(bool, closeAfter);
    QFETCH(bool, endsEarly);
    const int timeoutMs = 1500;

    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    QPointer<QTcpSocket> peer;
    connect(&server, &QTcpServer::newConnection, this, [&] {
        peer = server.nextPendingConnection();
        connect(peer, &QTcpSocket::readyRead, peer, [&] {
            peer->readAll();
            if (!answer.isEmpty())
                peer->write(answer);
            if (closeAfter)
                peer->disconnectFromHost();
        });
    });

    QtRedis client(QStringLiteral("127.0.0.1"), server.serverPort());
    client.setCommandTimeout(timeoutMs);
    client.setStallLimit(500);
    QVERIFY(client.openConnection());
    QSignalSpy disconnected(&client, &QtRedis::disconnected);
    if (!endsEarly)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("no reply from .* within"));
    else if (!closeAfter)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("bad reply"));

    QElapsedTimer clock;
    clock.start();
    const QtRedis::Reply r = client.command(QStringLiteral("GET k"));
    const qint64 elapsed = clock.elapsed();
    QCOMPARE(r.type, QString());
    if (endsEarly) {
        QVERIFY2(elapsed < timeoutMs / 2, qPrintable(QString::number(elapsed)));
        QVERIFY(!client.isConnected());
        QCOMPARE(disconnected.count(), 1);
        QCOMPARE(client.command(QStringLiteral("GET k")).type, QString());
        return;
    }
    QVERIFY2(elapsed >= timeoutMs * 9 / 10 && elapsed < timeoutMs + 1000,
             qPrintable(QString::number(elapsed)));
    QVERIFY(client.isConnected());
    QCOMPARE(disconnected.count(), 0);
    // The server still owes the first reply: the next command does not wait for nothing.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("GET not sent, the server is late"));
    clock.restart();
    QCOMPARE(client.command(QStringLiteral("GET k")).type, QString());
    QVERIFY2(clock.elapsed() < 100, qPrintable(QString::number(clock.elapsed())));
    // Silent past the stall limit: taken as gone.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("past its time, dropping the connection"));
    QTRY_VERIFY_WITH_TIMEOUT(!client.isConnected(), 5000);
    QCOMPARE(disconnected.count(), 1);
    QCOMPARE(client.pendingCount(), 0);
}

// A reply that comes after its caller gave up is matched to its own command and dropped: the
// next command gets its own reply, not the late one.
void TstRedisClient::lateReplyIsMatchedAndDropped()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    QPointer<QTcpSocket> peer;
    int requests = 0;
    connect(&server, &QTcpServer::newConnection, this, [&] {
        peer = server.nextPendingConnection();
        connect(peer, &QTcpSocket::readyRead, peer, [&] {
            const QByteArray in = peer->readAll();
            const int commands = in.count('*');
            for (int i = 0; i < commands; ++i) {
                const QByteArray reply = "+reply-" + QByteArray::number(++requests) + "\r\n";
                if (requests == 1)
                    QTimer::singleShot(800, peer, [&, reply] { peer->write(reply); });
                else
                    peer->write(reply);
            }
        });
    });

    QtRedis client(QStringLiteral("127.0.0.1"), server.serverPort());
    client.setCommandTimeout(300);
    QVERIFY(client.openConnection());
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("no reply from .* within 300 ms"));
    QCOMPARE(client.command(QStringLiteral("GET first")).type, QString());
    QCOMPARE(client.pendingCount(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(client.pendingCount(), 0, 3000);
    const QtRedis::Reply r = client.command(QStringLiteral("GET second"));
    QCOMPARE(r.type, QStringLiteral("string"));
    QCOMPARE(r.value.toString(), QStringLiteral("reply-2"));
    QVERIFY(client.isConnected());

    // Sent without waiting: the reply goes to its handler, in order with the waited ones.
    QString handled;
    QVERIFY(client.send({"GET", "third"},
                        [&handled](const QtRedis::Reply &reply) { handled = reply.value.toString(); }));
    QCOMPARE(client.command(QStringLiteral("GET fourth")).value.toString(), QStringLiteral("reply-4"));
    QCOMPARE(handled, QStringLiteral("reply-3"));
}

QTEST_GUILESS_MAIN(TstRedisClient)
#include "tst_redisclient.moc"
