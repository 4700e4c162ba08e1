// The data relay: the fetch request parser (split at every byte), the store's keys, one-time
// fetches and expiry (with an injected clock), parks from many threads, and fetches over real
// loopback sockets.

#include "peer/qrdata.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

Q_DECLARE_METATYPE(relay::Request::Status)

namespace {

// Sends the request pieces (the event loop runs between them) and returns everything the relay
// answers before it closes; *closed tells whether it did close.
QByteArray fetch(quint16 port, const QList<QByteArray> &pieces, bool *closed = nullptr, int pauseMs = 0)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return "not connected";
    for (const QByteArray &piece : pieces) {
        socket.write(piece);
        socket.flush();
        if (pauseMs > 0)
            QTest::qWait(pauseMs);
    }
    QByteArray got;
    QDeadlineTimer deadline(5000);
    while (socket.state() != QAbstractSocket::UnconnectedState && !deadline.hasExpired()) {
        QTest::qWait(5);
        got += socket.readAll();
    }
    got += socket.readAll();
    if (closed)
        *closed = socket.state() == QAbstractSocket::UnconnectedState;
    return got;
}

} // namespace

class TstQrData : public QObject {
    Q_OBJECT
private slots:
    void parseRequest_data();
    void parseRequest();
    void keysAreTheSmallestFree();
    void entriesExpireUnfetched();
    void parksFromManyThreadsGetDistinctKeys();
    void fetchOverTcp_data();
    void fetchOverTcp();
    void fetchedOnceThenNothing();
    void listensOnLoopbackOnly();
    void portInUseIsReported();
};

void TstQrData::parseRequest_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<bool>("ended");
    QTest::addColumn<relay::Request::Status>("status");
    QTest::addColumn<int>("key");
    using R = relay::Request;
    QTest::newRow("line") << QByteArray("5\n") << false << R::Complete << 5;
    QTest::newRow("crlf and blanks") << QByteArray(" 12 \r\n") << false << R::Complete << 12;
    QTest::newRow("bytes after the line are ignored") << QByteArray("7\n99") << false << R::Complete << 7;
    QTest::newRow("no end yet") << QByteArray("42") << false << R::Incomplete << 0;
    QTest::newRow("ended without line feed") << QByteArray("42") << true << R::Complete << 42;
    QTest::newRow("not a number reads as 0") << QByteArray("abc\n") << false << R::Complete << 0;
    QTest::newRow("number then text reads as 0") << QByteArray("3x\n") << false << R::Complete << 0;
    QTest::newRow("negative") << QByteArray("-1\n") << false << R::Complete << -1;
    QTest::newRow("empty line") << QByteArray("\n") << false << R::Complete << 0;
    QTest::newRow("too big for an int") << QByteArray("99999999999\n") << false << R::Complete << 0;
    QTest::newRow("longest allowed") << QByteArray(32, '0') + '\n' << false << R::Complete << 0;
    QTest::newRow("too long") << QByteArray(33, '1') << false << R::TooLong << 0;
    QTest::newRow("too long before its line feed") << QByteArray(33, ' ') + "1\n" << false << R::TooLong << 0;
}

void TstQrData::parseRequest()
{
    QFETCH(QByteArray, input);
    QFETCH(bool, ended);
    QFETCH(relay::Request::Status, status);
    QFETCH(int, key);
    const relay::Request whole = relay::parseRequest(input, ended);
    QCOMPARE(whole.status, status);
    QCOMPARE(whole.key, key);
    // As the bytes trickle in: an early answer is only ever the final one.
    for (int i = 0; i < input.size(); ++i) {
        const relay::Request part = relay::parseRequest(input.left(i), false);
        if (part.status == relay::Request::Incomplete)
            continue;
        QCOMPARE(part.status, status);
        QCOMPARE(part.key, key);
    }
}

void TstQrData::keysAreTheSmallestFree()
{
    qrData relay(0);
    QCOMPARE(relay.park("a"), 0);
    QCOMPARE(relay.park("b"), 1);
    QByteArray got;
    QVERIFY(relay.take(0, &got));
    QCOMPARE(got, QByteArray("a"));
    // Two parks after a fetch: the freed key is used again and nothing is overwritten.
    QCOMPARE(relay.park("c"), 0);
    QCOMPARE(relay.park("d"), 2);
    QCOMPARE(relay.size(), 3);
    for (const auto &expected :
         {qMakePair(1, QByteArray("b")), qMakePair(0, QByteArray("c")), qMakePair(2, QByteArray("d"))}) {
        QVERIFY(relay.take(expected.first, &got));
        QCOMPARE(got, expected.second);
    }
    QVERIFY(!relay.take(1, &got));
    QCOMPARE(relay.size(), 0);
}

void TstQrData::entriesExpireUnfetched()
{
    qrData relay(0);
    qint64 now = 1000;
    relay.setClock([&now] { return now; });
    QCOMPARE(relay.park("old"), 0);
    now += 30000;
    QCOMPARE(relay.park("young"), 1);
    now += qrData::kLifetimeMs - 30000 - 1;
    QCOMPARE(relay.size(), 2);
    relay.dropExpired();
    QCOMPARE(relay.size(), 2); // one millisecond short of the lifetime
    now += 1;
    // A fetch never sees an entry past its time, whether or not the sweep has run.
    QByteArray got;
    QVERIFY(!relay.take(0, &got));
    QVERIFY(relay.take(1, &got));
    QCOMPARE(got, QByteArray("young"));

    QCOMPARE(relay.park("x"), 0);
    now += qrData::kLifetimeMs;
    relay.dropExpired();
    QCOMPARE(relay.size(), 0);
}

void TstQrData::parksFromManyThreadsGetDistinctKeys()
{
    qrData relay(0);
    constexpr int kThreads = 4;
    constexpr int kEach = 250;
    std::vector<std::vector<int>> keys(kThreads);
    std::vector<std::thread> threads;
    std::atomic<int> takenWrong{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const QByteArray data = QByteArray::number(t) + ':' + QByteArray::number(i);
                const int key = relay.park(data);
                keys[t].push_back(key);
                // Every other entry is fetched at once, so keys are freed and reused meanwhile.
                if (i % 2 == 0) {
                    QByteArray got;
                    if (!relay.take(key, &got) || got != data)
                        ++takenWrong;
                }
            }
        });
    }
    for (auto &th : threads)
        th.join();
    QCOMPARE(takenWrong.load(), 0);
    QCOMPARE(relay.size(), kThreads * kEach / 2);
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 1; i < kEach; i += 2) {
            QByteArray got;
            QVERIFY(relay.take(keys[t][i], &got));
            QCOMPARE(got, QByteArray::number(t) + ':' + QByteArray::number(i));
        }
    }
}

void TstQrData::fetchOverTcp_data()
{
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<int>("pauseMs");
    QTest::addColumn<QByteArray>("answer");
    // The store holds "zero" under 0 and "twelve" under 12.
    QTest::newRow("key and line feed") << QList<QByteArray>{"12\n"} << 0 << QByteArray("twelve");
    QTest::newRow("key alone") << QList<QByteArray>{"12"} << 0 << QByteArray("twelve");
    QTest::newRow("key in two pieces") << QList<QByteArray>{"1", "2\n"} << 20 << QByteArray("twelve");
    QTest::newRow("not a number reads as key 0") << QList<QByteArray>{"hello"} << 0 << QByteArray("zero");
    QTest::newRow("unknown key") << QList<QByteArray>{"77\n"} << 0 << QByteArray();
    QTest::newRow("too long") << QList<QByteArray>{QByteArray(40, '1')} << 0 << QByteArray();
}

void TstQrData::fetchOverTcp()
{
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(int, pauseMs);
    QFETCH(QByteArray, answer);
    qrData relay(0);
    QVERIFY(relay.isListening());
    for (int i = 0; i <= 12; ++i)
        relay.park(i == 0 ? "zero" : i == 12 ? "twelve" : "other");
    if (QTest::currentDataTag() == QLatin1String("too long"))
        QTest::ignoreMessage(QtWarningMsg, "RDDATAPORT: request too long, closed");
    bool closed = false;
    QCOMPARE(fetch(relay.serverPort(), pieces, &closed, pauseMs), answer);
    QVERIFY(closed);
    QCOMPARE(relay.size(), answer.isEmpty() ? 13 : 12);
}

void TstQrData::fetchedOnceThenNothing()
{
    qrData relay(0);
    const QByteArray big(200000, 'x'); // more than one write on the socket
    const int key = relay.park(big);
    const QByteArray request = QByteArray::number(key) + '\n';
    bool closed = false;
    QCOMPARE(fetch(relay.serverPort(), {request}, &closed), big);
    QVERIFY(closed);
    QCOMPARE(fetch(relay.serverPort(), {request}, &closed), QByteArray());
    QVERIFY(closed);
    // Every connection has left its owner.
    QTRY_COMPARE(relay.findChildren<rdatatcp *>().size(), 0);
}

void TstQrData::listensOnLoopbackOnly()
{
    qrData relay(0);
    QVERIFY(relay.isListening());
    QCOMPARE(relay.serverAddress(), QHostAddress(QHostAddress::LocalHost));
}

void TstQrData::portInUseIsReported()
{
    QTcpServer taken;
    QVERIFY(taken.listen(QHostAddress::LocalHost, 0));
    const int port = taken.serverPort();
    QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("RDDATAPORT Blind false %1").arg(port)));
    qrData relay(port);
    QVERIFY(!relay.isListening());
    // The store works without the port.
    QCOMPARE(relay.park("a"), 0);
}

QTEST_MAIN(TstQrData)
#include "tst_qrdata.moc"
