// The internal command clients against a small length-framed server on a free loopback port:
// what each operation sends, the bounds of its waits, and the listing client's reply handling.

#include "command/corecorss.h"
#include "command/getdevinfo.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

// Answers each framed request according to `mode`; remembers the requests it read.
class FramedServer : public QObject {
public:
    // Reply writes the framed reply and disconnects; SplitReply sends it in two writes 50 ms
    // apart; Silent reads but never answers; CloseAtOnce closes each connection before reading;
    // BadHeader answers with a zero length and stays connected.
    enum Mode { Reply, SplitReply, Silent, CloseAtOnce, BadHeader };
    Mode mode = Reply;
    QByteArray reply = R"({"info":"ok","res":true})";
    QList<QByteArray> requests; // bodies, as received

    FramedServer()
    {
        // Port 0 lets the system choose a free loopback port, which port() reads back.
        m_srv.listen(QHostAddress::LocalHost, 0);
        connect(&m_srv, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = m_srv.nextPendingConnection()) {
                // Parenting each socket to the server deletes it with the server at the end of the
                // test.
                s->setParent(this);
                if (mode == CloseAtOnce) {
                    s->close();
                    continue;
                }
                // Each connection gets its own buffer; the shared pointer keeps it alive as long
                // as the readyRead lambda that holds a copy.
                auto buf = std::make_shared<QByteArray>();
                connect(s, &QTcpSocket::readyRead, this, [this, s, buf] { onRead(s, buf.get()); });
            }
        });
    }
    quint16 port() const { return m_srv.serverPort(); }

private:
    void onRead(QTcpSocket *s, QByteArray *buf)
    {
        buf->append(s->readAll());
        // A request is a decimal length, a newline, then the body; with "15\n" and only 10 body
        // bytes so far, 10 < 15 and the call waits for more data.
        const int nl = buf->indexOf('\n');
        if (nl < 0 || buf->size() - nl - 1 < buf->left(nl).toInt())
            return;
        // Everything after the newline is kept, so bytes beyond the announced length would appear
        // in the recorded request.
        requests.append(buf->mid(nl + 1));
        // The default 24-byte reply is framed as "24\n" followed by the body.
        const QByteArray framed = QByteArray::number(reply.size()) + '\n' + reply;
        switch (mode) {
        case Reply:
            s->write(framed);
            s->disconnectFromHost();
            break;
        case SplitReply:
            // The first 5 bytes are "24\n" and the first two body bytes, so the client sees a
            // complete header but a partial body until the timer fires.
            s->write(framed.left(5));
            s->flush();
            // The timer's context is the socket, so the second write is dropped if the socket is
            // gone by then.
            QTimer::singleShot(50, s, [s, framed] {
                s->write(framed.mid(5));
                s->disconnectFromHost();
            });
            break;
        case BadHeader:
            // The header promises an empty body, and the trailing "{}" follows it without a
            // disconnect.
            s->write("0\n{}");
            break;
        case Silent:
        case CloseAtOnce:
            break;
        }
    }
    QTcpServer m_srv;
};

// Runs f on a worker thread while the main thread's event loop keeps serving; returns its time.
qint64 onWorker(const std::function<void()> &f)
{
    // The worker's client talks to a server that lives on this thread, so the wait is cut into 1
    // ms slices with up to 5 ms of event processing between them; the result therefore includes
    // that polling slack.
    QElapsedTimer t;
    t.start();
    QThread *th = QThread::create(f);
    th->start();
    while (!th->wait(1))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    delete th;
    return t.elapsed();
}

QJsonObject parse(const QByteArray &b)
{
    // Invalid JSON or a non-object document gives an empty object.
    return QJsonDocument::fromJson(b).object();
}

} // namespace

using Op = std::function<QByteArray(Core_corss &)>;
// Registers the operation type so that it can be a QTest data column.
Q_DECLARE_METATYPE(Op)

class TstCoreClient : public QObject {
    Q_OBJECT
private slots:
    void operations_data();
    void operations();
    void unreachablePortCostsAboutTheConnectBound();
    void replyWaitIsBoundedAndNoWaitDoesNotWait();
    void mainThreadIsRefused();
    void listing_data();
    void listing();
};

void TstCoreClient::operations_data()
{
    QTest::addColumn<Op>("op");
    // The waits column tells operations() whether the call returns the reply body or nothing.
    QTest::addColumn<QByteArray>("expected"); // compact JSON, keys sorted
    QTest::addColumn<bool>("waits");
    const QStringList sn{"s1", "s2"};
    QTest::newRow("volume") << Op([sn](Core_corss &c) { return c.setVolume(sn, 7); })
                            << QByteArray(R"({"mode":1009,"snlist":["s1","s2"],"vol":7,"vols":7})") << true;
    // The expected request drops the space in the file name: "a b.mp3" is sent as "ab.mp3".
    QTest::newRow("play list") << Op([sn](Core_corss &c) { return c.playAs(sn, {"a b.mp3"}); })
                               << QByteArray(R"({"cmd":"PLAYAS","filelist":["ab.mp3"],"snlist":["s1","s2"]})")
                               << true;
    QTest::newRow("offline play list")
        << Op([sn](Core_corss &c) { return c.playOff(sn, {"x"}); })
        << QByteArray(R"({"cmd":"PLAYOFF","filelist":["x"],"snlist":["s1","s2"]})") << true;
    // The URL played is the one operations() passes to setTestMp3Url before running the operation.
    QTest::newRow("test play") << Op([](Core_corss &c) {
        return c.testPlay({"s1"});
    }) << QByteArray(R"({"cmd":"PLAYAS","filelist":["http://h/t.mp3"],"snlist":["s1"]})")
                               << true;
    QTest::newRow("stop") << Op([sn](Core_corss &c) { return c.forceStop(sn); })
                          << QByteArray(R"({"cmd":"FORCESTOP","snlist":["s1","s2"]})") << true;
    QTest::newRow("into use") << Op([](Core_corss &c) { return c.useingEnable({"s1"}); })
                              << QByteArray(R"({"cmd":"useing_enable","snlist":["s1"]})") << true;
    QTest::newRow("out of use") << Op([](Core_corss &c) { return c.useingDisable({"s1"}); })
                                << QByteArray(R"({"cmd":"useing_disable","snlist":["s1"]})") << true;
    QTest::newRow("debug one") << Op([](Core_corss &c) { return c.debug("s1", 1); })
                               << QByteArray(R"({"cmd":"DEBUG","dev_ks":1,"sn":"s1"})") << true;
    QTest::newRow("debug all") << Op([](Core_corss &c) { return c.debugAll(); })
                               << QByteArray(R"({"cmd":"DEBUGALL","dev_ks":2})") << true;
    // frontSilence's result is ignored here and the operation yields an empty array, so waits is
    // false and only the request is checked.
    QTest::newRow("front silence") << Op([](Core_corss &c) {
        c.frontSilence("s1");
        return QByteArray();
    }) << QByteArray(R"({"cmd":"PLAYAS","filelist":["F_NONE.mp3"],"snlist":["s1"]})")
                                   << false;
    QTest::newRow("back silence") << Op([](Core_corss &c) {
        c.backSilence("s1");
        return QByteArray();
    }) << QByteArray(R"({"cmd":"PLAYAS","filelist":["B_NONE.mp3"],"snlist":["s1"]})")
                                  << false;
}

// Each operation sends its one compact, framed request; waiting ones return the reply body.
void TstCoreClient::operations()
{
    QFETCH(Op, op);
    QFETCH(QByteArray, expected);
    QFETCH(bool, waits);
    FramedServer srv;
    // A split reply makes every waiting call assemble its answer from two writes.
    srv.mode = FramedServer::SplitReply;
    QByteArray got;
    onWorker([&] {
        // The client is built on the worker thread, because mainThreadIsRefused shows that calls
        // on the main thread send nothing.
        Core_corss c(srv.port());
        c.setTestMp3Url(QStringLiteral("http://h/t.mp3"));
        got = op(c);
    });
    // A call that does not wait can return before the main loop has read its request, so the count
    // is polled.
    QTRY_COMPARE(srv.requests.size(), 1);
    QCOMPARE(srv.requests.first(), expected);
    QCOMPARE(got, waits ? srv.reply : QByteArray());
    // The volume row also checks that both volume fields carry the same value.
    if (QTest::currentDataTag() == QLatin1String("volume")) {
        const QJsonObject o = parse(srv.requests.first());
        QCOMPARE(o.value("vol"), o.value("vols"));
    }
}

void TstCoreClient::unreachablePortCostsAboutTheConnectBound()
{
    // Listening and then closing yields a port that was just free and now refuses connections.
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 port = probe.serverPort();
    probe.close();
    QByteArray got = "x";
    bool sent = true;
    const qint64 ms = onWorker([&] {
        Core_corss c(port);
        got = c.setVolume({"s1"}, 3);
        // Both the waiting and the non-waiting call must fail, and together they must fit in the
        // 1500 ms bound.
        sent = c.frontSilence("s1");
    });
    QVERIFY(got.isEmpty());
    QVERIFY(!sent);
    QVERIFY2(ms < 1500, qPrintable(QString::number(ms)));
}

// A server that reads and never answers holds a waiting call for the reply bound only; a call
// that does not wait returns at once.
void TstCoreClient::replyWaitIsBoundedAndNoWaitDoesNotWait()
{
    FramedServer srv;
    srv.mode = FramedServer::Silent;
    QByteArray got = "x";
    const qint64 waited = onWorker([&] {
        Core_corss c(srv.port());
        // The connect bound keeps its default and the reply bound becomes 400 ms, so forceStop
        // should return empty after about 400 ms.
        c.setTimeouts(Core_corss::kConnectTimeoutMs, 400);
        got = c.forceStop({"s1"});
    });
    QVERIFY(got.isEmpty());
    // The lower bound of 380 ms leaves 20 ms for timer granularity; the upper bound of 3000 ms
    // catches a wait that ignores the setting.
    QVERIFY2(waited >= 380 && waited < 3000, qPrintable(QString::number(waited)));
    bool sent = false;
    const qint64 quick = onWorker([&] {
        Core_corss c(srv.port());
        sent = c.playAsNoWait({"s1"}, {"f"});
    });
    QVERIFY(sent);
    QVERIFY2(quick < 300, qPrintable(QString::number(quick)));
    // One request from forceStop and one from playAsNoWait reach the silent server.
    QTRY_COMPARE(srv.requests.size(), 2);
}

// On the thread that runs the command ports the reply could never come: nothing is sent.
void TstCoreClient::mainThreadIsRefused()
{
    FramedServer srv;
    Core_corss c(srv.port());
    // The test fails unless exactly this warning is logged, and the message itself is not printed.
    QTest::ignoreMessage(QtWarningMsg, "Core_corss: refused on the main thread");
    QVERIFY(c.debugAll().isEmpty());
    // The wait gives the server time to record any request that was sent anyway.
    QTest::qWait(100);
    QVERIFY(srv.requests.isEmpty());
}

void TstCoreClient::listing_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("listening");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("reply") << int(FramedServer::Reply) << true << QByteArray(R"({"info":"ok","res":true})");
    QTest::newRow("reply in pieces") << int(FramedServer::SplitReply) << true
                                     << QByteArray(R"({"info":"ok","res":true})");
    // CloseAtOnce, BadHeader, Silent and a refused connection all expect the same "over" result.
    QTest::newRow("closed without reply") << int(FramedServer::CloseAtOnce) << true << QByteArray("over");
    QTest::newRow("length 0") << int(FramedServer::BadHeader) << true << QByteArray("over");
    QTest::newRow("never answers") << int(FramedServer::Silent) << true << QByteArray("over");
    QTest::newRow("not listening") << int(FramedServer::Reply) << false << QByteArray("over");
}

// `over` comes exactly once: the reply body, or "over" for every kind of failure.
void TstCoreClient::listing()
{
    QFETCH(int, mode);
    QFETCH(bool, listening);
    QFETCH(QByteArray, expected);
    FramedServer srv;
    srv.mode = FramedServer::Mode(mode);
    quint16 port = srv.port();
    // The probe lives only inside this block, so its port is closed again before doit() connects
    // and the connection is refused.
    if (!listening) {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    Getdevinfo client;
    // A 500 ms reply bound lets the Silent row finish well inside the 3000 ms wait below.
    client.setReplyTimeout(500);
    QSignalSpy over(&client, &Getdevinfo::over);
    client.doit(QStringLiteral("127.0.0.1"), port);
    QTRY_COMPARE_WITH_TIMEOUT(over.count(), 1, 3000);
    QCOMPARE(over.first().first().toByteArray(), expected);
    // CloseAtOnce closes connections before reading, so it records no request.
    if (listening && mode != FramedServer::CloseAtOnce)
        QCOMPARE(srv.requests, QList<QByteArray>{R"({"cmd":"LIST"})"});
    // Waiting past the 500 ms reply bound shows that no late failure adds a second over signal.
    QTest::qWait(600);
    QCOMPARE(over.count(), 1);
}

// The guiless main provides a QCoreApplication, which is enough for the sockets and timers here.
QTEST_GUILESS_MAIN(TstCoreClient)
#include "tst_coreclient.moc"
