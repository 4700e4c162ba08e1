/*
 * Qt Test suite that starts a fresh HTTP server for each test through HttpTestServer and a
 * settings map, then drives it from loopback sockets with the helpers connectLoopback, readReply,
 * readUntilClosed and fetch. Most tests share m_handler, which sends every request through serve()
 * and counts calls in m_calls, so a test can prove the application never saw a request. The checks
 * cover the handler pool's limits and shrinking, read and head timeouts, keep-alive and chunking,
 * refusals sent before any body is read, exceptions, header sanitising, TLS, memory use during a
 * large upload, and shutdown. main() installs the dispatcher before the application object exists.
 */
#include <QAtomicInt>
#include <QProcess>
#include <QRegularExpression>
#include <QSemaphore>
#include <QSignalSpy>
#include <QSslKey>
#include <QSslSocket>
#include <QTemporaryFile>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "eventloop/epolldispatcher.h"
#include "http/httpconnectionhandlerpool.h"
#include "http/httprequest.h"
#include "http/httpresponse.h"
#include "tests/http/httpclient.h"
#include "tests/http/httptestserver.h"

namespace {

// Tests compare these byte for byte with everything read until the server closes, so any change to
// a status text or body text must be made here too.
const QByteArray k503 =
    "HTTP/1.1 503 too many connections\r\nConnection: close\r\n\r\nToo many connections\r\n";
const QByteArray k413 = "HTTP/1.1 413 entity too large\r\nConnection: close\r\n\r\n413 Entity too large\r\n";
const QByteArray k400 = "HTTP/1.1 400 bad request\r\nConnection: close\r\n\r\n400 Bad request\r\n";

// Reads this process's resident set size from the Linux proc file, or -1 if it cannot be read; the
// test server runs in this same process, so its memory is measured too.
qint64 residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// Answers by path: "/two" in two parts without a length, "/throw" throws, "/upload" reports the
// uploaded file, anything else "ok".
void serve(HttpRequest &request, HttpResponse &response, QAtomicInt &calls)
{
    // Counted before the path is examined, so requests to "/throw" are counted as well.
    calls.ref();
    const QByteArray path = request.getPath();
    if (path == "/two") {
        response.write("first,");
        response.write("second", true);
    } else if (path == "/throw") {
        throw std::runtime_error("boom");
    } else if (path == "/upload") {
        QTemporaryFile *file = request.getUploadedFile("file");
        QByteArray answer =
            "name=" + request.getParameter("file") + " title=" + request.getParameter("title");
        if (file) {
            answer += " size=" + QByteArray::number(file->size()) + " head=" + file->read(4);
            // Seeks to four bytes before the end so the last four bytes of the upload are
            // reported; for the large upload these are "END!".
            file->seek(file->size() - 4);
            answer += " tail=" + file->read(4);
        }
        // The large upload test expects 0 here: a multipart file body does not appear in
        // getBody().
        answer += " body=" + QByteArray::number(request.getBody().size());
        response.write(answer, true);
    } else if (path == "/inject") {
        // The query parameter goes into a header exactly as decoded, which lets
        // headerTextCannotAddHeaders check that the response sanitises it.
        response.setHeader("X-Name", request.getParameter("v"));
        response.write("ok", true);
    } else {
        response.write("ok", true);
    }
}

} // namespace

class TstHttpServer : public QObject {
    Q_OBJECT
public:
    TstHttpServer() : m_handler([this](HttpRequest &q, HttpResponse &r) { serve(q, r, m_calls); }) {}

private slots:
    void busyPoolAnswers503();
    void silentClientDropped();
    void tricklingHeadDropped();
    void poolShrinksOneHandlerPerCleanup();
    void http10NeverChunked();
    void keepAliveChunked();
    void connectionCloseHonoured();
    void refusedBeforeBody_data();
    void refusedBeforeBody();
    void refusalSurvivesUnreadBody();
    void exceptionLoggedAndAnswered();
    void baseHandlerAnswers501();
    void headerTextCannotAddHeaders();
    void tlsOffWithoutCertificate();
    void tlsRequest();
    void largeUploadKeepsMemoryFlat();
    void stopLetsRequestsUseTheMainThread();

private:
    // Lives as long as the test object, across all tests, so tests compare a before and after
    // value rather than an absolute count.
    QAtomicInt m_calls;
    FunctionHandler m_handler;
};

void TstHttpServer::busyPoolAnswers503()
{
    // With one handler thread, a keep-alive connection that has been answered still holds it, so
    // the next connection finds no free handler.
    HttpTestServer server(&m_handler, {{"maxThreads", 1}});
    QVERIFY(server.ok);
    QTcpSocket first;
    QVERIFY(connectLoopback(&first, server.port));
    first.write("GET / HTTP/1.1\r\n\r\n");
    QCOMPARE(readReply(&first).body, QByteArray("ok")); // the only handler now holds this connection

    QTcpSocket second;
    QVERIFY(connectLoopback(&second, server.port));
    bool closed = false;
    // The second client gets the complete 503 text followed by a close, within 5 s.
    QCOMPARE(readUntilClosed(&second, 5000, &closed), k503);
    QVERIFY(closed);

    first.write("GET / HTTP/1.1\r\n\r\n"); // the first client is not disturbed
    QCOMPARE(readReply(&first).body, QByteArray("ok"));
}

void TstHttpServer::silentClientDropped()
{
    // The client sends nothing; after 300 ms without data the server closes without answering,
    // well inside the 10 s read limit.
    HttpTestServer server(&m_handler, {{"readTimeout", 300}});
    QTcpSocket client;
    QVERIFY(connectLoopback(&client, server.port));
    bool closed = false;
    QCOMPARE(readUntilClosed(&client, 10000, &closed), QByteArray());
    QVERIFY(closed);
}

// One header line every 100 ms keeps restarting the read timer; only the head deadline ends it.
void TstHttpServer::tricklingHeadDropped()
{
    HttpTestServer server(&m_handler, {{"readTimeout", 2000}, {"headerTimeout", 500}});
    QTcpSocket client;
    QVERIFY(connectLoopback(&client, server.port));
    client.write("GET / HTTP/1.1\r\n");
    QTimer trickle;
    connect(&trickle, &QTimer::timeout, &client, [&client] { client.write("X-Slow: 1\r\n"); });
    trickle.start(100);
    // Registered before the warning can fire; Qt Test also fails the test if the expected message
    // never arrives.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("request head not complete within 500 ms"));
    bool closed = false;
    QCOMPARE(readUntilClosed(&client, 10000, &closed), QByteArray());
    QVERIFY(closed);
}

void TstHttpServer::poolShrinksOneHandlerPerCleanup()
{
    // Clean-up runs only when called here.
    HttpTestServer server(&m_handler, {{"minThreads", 2}, {"maxThreads", 20}, {"cleanupInterval", 3600000}});
    // Owning the sockets in a vector means clear() destroys and closes all ten together.
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    for (int i = 0; i < 10; ++i) {
        clients.push_back(std::make_unique<QTcpSocket>());
        QVERIFY(connectLoopback(clients.back().get(), server.port));
        clients.back()->write("GET / HTTP/1.1\r\n\r\n"); // kept alive: each holds its handler
        QCOMPARE(readReply(clients.back().get()).body, QByteArray("ok"));
    }
    HttpConnectionHandlerPool *pool = server.listener->pool();
    // Ten kept-alive clients hold ten handlers: more than minThreads 2 and fewer than maxThreads
    // 20.
    QCOMPARE(pool->size(), 10);
    pool->cleanup(); // all busy: nothing to remove
    QCOMPARE(pool->size(), 10);
    clients.clear();
    // Handlers become idle only after the server notices the closed connections, hence the
    // retrying wait.
    QTRY_COMPARE_WITH_TIMEOUT(pool->idleCount(), 10, 10000);
    // Each cleanup removes exactly one idle handler: eight calls take the size from 10 down to 2.
    for (int expected = 9; expected >= 2; --expected) {
        pool->cleanup();
        QCOMPARE(pool->size(), expected);
    }
    // At minThreads the pool stops shrinking, even though the remaining handlers are idle.
    pool->cleanup();
    QCOMPARE(pool->size(), 2);
    // What is left still serves.
    QCOMPARE(fetch(server.port, "GET / HTTP/1.1\r\nConnection: close\r\n\r\n").body, QByteArray("ok"));
}

void TstHttpServer::http10NeverChunked()
{
    HttpTestServer server(&m_handler, {});
    QTcpSocket client;
    QVERIFY(connectLoopback(&client, server.port));
    client.write("GET /two HTTP/1.0\r\n\r\n");
    const HttpReply r = readReply(&client);
    QVERIFY(r.complete);
    QCOMPARE(r.header("connection"), QByteArray("close"));
    // HTTP/1.0 gets no chunked encoding; the two writes go out as plain bytes and the body ends
    // when the server closes.
    QVERIFY(!r.headers.contains("transfer-encoding"));
    QCOMPARE(r.body, QByteArray("first,second"));
    bool closed = false;
    readUntilClosed(&client, 5000, &closed);
    QVERIFY(closed);
}

void TstHttpServer::keepAliveChunked()
{
    HttpTestServer server(&m_handler, {});
    QTcpSocket client;
    QVERIFY(connectLoopback(&client, server.port));
    // Carries bytes read beyond one reply into the next readReply call, which the pipelined pair
    // below needs.
    QByteArray rest;
    for (int round = 0; round < 2; ++round) {
        client.write("GET /two HTTP/1.1\r\nHost: h\r\n\r\n");
        const HttpReply r = readReply(&client, &rest);
        QVERIFY(r.complete);
        QCOMPARE(r.header("transfer-encoding"), QByteArray("chunked"));
        // Each write becomes its own chunk: size 6 in hex for "first," and for "second", then the
        // zero chunk that ends the body.
        QVERIFY(r.raw.endsWith("6\r\nfirst,\r\n6\r\nsecond\r\n0\r\n\r\n"));
        QCOMPARE(r.body, QByteArray("first,second"));
        // After a chunked reply to an HTTP/1.1 request without Connection: close, the connection
        // stays open for the next round.
        QCOMPARE(client.state(), QAbstractSocket::ConnectedState);
    }
    // Two requests in one write are answered in order.
    client.write("GET /a HTTP/1.1\r\n\r\nGET /two HTTP/1.1\r\n\r\n");
    QCOMPARE(readReply(&client, &rest).body, QByteArray("ok"));
    QCOMPARE(readReply(&client, &rest).body, QByteArray("first,second"));
}

void TstHttpServer::connectionCloseHonoured()
{
    HttpTestServer server(&m_handler, {});
    QTcpSocket client;
    QVERIFY(connectLoopback(&client, server.port));
    client.write("GET /two HTTP/1.1\r\nConnection: Close\r\n\r\n");
    const HttpReply r = readReply(&client);
    QCOMPARE(r.header("connection"), QByteArray("close"));
    QCOMPARE(r.body, QByteArray("first,second"));
    bool closed = false;
    readUntilClosed(&client, 5000, &closed);
    QVERIFY(closed);
}

// Answered from the head alone: the body is never waited for, and never reaches the application.
void TstHttpServer::refusedBeforeBody_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<QByteArray>("answer");
    // Expected answers: k413 for this declared length under default settings and for a request
    // line without a version; k400 for any transfer-encoding, for both framings at once, and for a
    // repeated or signed length.
    QTest::newRow("20000-byte body") << QByteArray("POST / HTTP/1.1\r\nContent-Length: 20000\r\n\r\n")
                                     << k413;
    QTest::newRow("request line of two parts") << QByteArray("GET /\r\nHost: h\r\n\r\n") << k413;
    QTest::newRow("transfer-encoding")
        << QByteArray("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n") << k400;
    QTest::newRow("te and cl")
        << QByteArray("POST / HTTP/1.1\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n") << k400;
    QTest::newRow("duplicate cl") << QByteArray(
                                         "POST / HTTP/1.1\r\nContent-Length: 4\r\nContent-Length: 40\r\n\r\n")
                                  << k400;
    QTest::newRow("signed cl") << QByteArray("POST / HTTP/1.1\r\nContent-Length: +4\r\n\r\n") << k400;
}

void TstHttpServer::refusedBeforeBody()
{
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, answer);
    HttpTestServer server(&m_handler, {});
    // Read before the request; an unchanged value afterwards proves serve() was never entered.
    const int before = m_calls.loadAcquire();
    QTcpSocket client;
    QVERIFY(connectLoopback(&client, server.port));
    client.write(head);
    bool closed = false;
    QCOMPARE(readUntilClosed(&client, 5000, &closed), answer);
    QVERIFY(closed);
    QCOMPARE(m_calls.loadAcquire(), before);
}

// A client that sends its whole body before it reads, as most do: the refusal must reach it, and
// its sending must not fail on a reset (the kernel resets a socket closed over unread bytes, and a
// client whose write fails gives up on the request). The refused body is read and dropped until
// the client is done. A plain blocking socket on a thread of its own, like such a client.
void TstHttpServer::refusalSurvivesUnreadBody()
{
    HttpTestServer server(&m_handler, {});
    // 4,000,000 body bytes, far more than socket buffers hold, so the server closes while most of
    // the body is still unsent.
    const QByteArray request =
        "POST / HTTP/1.1\r\nContent-Length: 4000000\r\n\r\n" + QByteArray(4000000, 'x');
    qint64 sent = 0;
    QByteArray received;
    std::atomic<bool> finished{false};
    std::thread client([&] {
        // A raw blocking socket on its own thread, while the main thread keeps processing events
        // inside QTRY_VERIFY_WITH_TIMEOUT.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(server.port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
            while (sent < request.size()) {
                // MSG_NOSIGNAL makes a reset show up as a failed send instead of a SIGPIPE that
                // would end the test process.
                const ssize_t n = ::send(fd, request.constData() + sent,
                                         static_cast<size_t>(request.size() - sent), MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += n;
            }
            ::shutdown(fd, SHUT_WR);
            char buf[4096];
            for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
                received.append(buf, static_cast<int>(n));
        }
        ::close(fd);
        finished = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(finished.load(), 20000);
    client.join();
    // Every byte was sent, so no reset cut the upload short while the server drained the refused
    // body.
    QCOMPARE(sent, qint64(request.size()));
    QCOMPARE(received, k413);
}

void TstHttpServer::exceptionLoggedAndAnswered()
{
    HttpTestServer server(&m_handler, {});
    QTest::ignoreMessage(QtCriticalMsg,
                         QRegularExpression("An uncatched exception occured in the request handler: boom"));
    QTcpSocket client;
    QVERIFY(connectLoopback(&client, server.port));
    client.write("GET /throw HTTP/1.1\r\n\r\n");
    const HttpReply r = readReply(&client);
    // After the exception the client still gets status 200 with an empty body and the connection
    // stays usable.
    QCOMPARE(r.status, 200);
    QCOMPARE(r.header("content-length"), QByteArray("0"));
    client.write("GET / HTTP/1.1\r\n\r\n"); // the handler thread lives on
    QCOMPARE(readReply(&client).body, QByteArray("ok"));
}

void TstHttpServer::baseHandlerAnswers501()
{
    // Its service() is not overridden, so every request reaches the base implementation, which
    // logs and answers 501.
    HttpRequestHandler base;
    HttpTestServer server(&base, {});
    QTest::ignoreMessage(QtCriticalMsg, "HttpRequestHandler: you need to override the service() function");
    const HttpReply r = fetch(server.port, "GET / HTTP/1.1\r\n\r\n");
    QCOMPARE(r.statusLine, QByteArray("HTTP/1.1 501 not implemented"));
}

void TstHttpServer::headerTextCannotAddHeaders()
{
    HttpTestServer server(&m_handler, {});
    QTest::ignoreMessage(QtWarningMsg, "HttpResponse: line break removed from a header");
    // %0D%0A decodes to CR LF and %20 to a space; the header must not split into a second "X-Evil"
    // header.
    const HttpReply r = fetch(server.port, "GET /inject?v=a%0D%0AX-Evil:%201 HTTP/1.1\r\n\r\n");
    QVERIFY(r.complete);
    QVERIFY(!r.headers.contains("x-evil"));
    // Both line-break characters become spaces, which gives the two spaces after "a".
    QCOMPARE(r.header("x-name"), QByteArray("a  X-Evil: 1"));
}

void TstHttpServer::tlsOffWithoutCertificate()
{
    // A key file without a certificate leaves TLS off, and plain HTTP still works.
    HttpTestServer server(&m_handler, {{"sslKeyFile", "key.pem"}});
    QVERIFY(!server.listener->pool()->usesTls());
    QCOMPARE(fetch(server.port, "GET / HTTP/1.1\r\n\r\n").body, QByteArray("ok"));
}

void TstHttpServer::tlsRequest()
{
    if (!QSslSocket::supportsSsl())
        QSKIP("no TLS library");
    // Key and certificate made now, named relative to the configuration file's directory.
    QTemporaryDir keys;
    // A self-signed key and certificate for CN localhost are generated with the openssl
    // command-line tool in a temporary directory.
    QProcess openssl;
    openssl.setWorkingDirectory(keys.path());
    openssl.start(QStringLiteral("openssl"),
                  {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "key.pem", "-out", "cert.pem",
                   "-days", "2", "-subj", "/CN=localhost"});
    QVERIFY(openssl.waitForFinished(60000));
    QCOMPARE(openssl.exitCode(), 0);

    // The relative paths point under the configuration directory; the files are copied there
    // first, and start() is called only afterwards.
    HttpTestServer server(&m_handler, {{"sslKeyFile", "tls/key.pem"}, {"sslCertFile", "tls/cert.pem"}},
                          false);
    QVERIFY(QDir(server.dir.path()).mkdir("tls"));
    QVERIFY(QFile::copy(keys.filePath("key.pem"), server.filePath("tls/key.pem")));
    QVERIFY(QFile::copy(keys.filePath("cert.pem"), server.filePath("tls/cert.pem")));
    QVERIFY(server.start());
    QVERIFY(server.listener->pool()->usesTls());

    QFile certFile(keys.filePath("cert.pem"));
    QVERIFY(certFile.open(QIODevice::ReadOnly));
    const QSslCertificate cert(&certFile, QSsl::Pem);
    QSslSocket client;
    QSslConfiguration config = client.sslConfiguration();
    config.setCaCertificates({cert}); // trust exactly the server's certificate
    client.setSslConfiguration(config);
    QSignalSpy encrypted(&client, &QSslSocket::encrypted);
    // Connects to the IP address but checks the certificate against the name localhost, which
    // matches its CN.
    client.connectToHostEncrypted(QStringLiteral("127.0.0.1"), server.port, QStringLiteral("localhost"));
    QVERIFY(encrypted.wait(10000));
    // The presented certificate is exactly the one generated above.
    QCOMPARE(client.peerCertificate(), cert);
    client.write("GET /two HTTP/1.1\r\nHost: localhost\r\n\r\n");
    const HttpReply r = readReply(&client);
    QCOMPARE(r.status, 200);
    QCOMPARE(r.body, QByteArray("first,second"));
}

// A 50 MB upload goes to a temporary file as it arrives: the process grows by far less than the
// body.
void TstHttpServer::largeUploadKeepsMemoryFlat()
{
    // 50 MiB, or 52,428,800 bytes.
    constexpr qint64 kFileBytes = 50LL * 1024 * 1024;
    HttpTestServer server(&m_handler, {{"maxMultiPartSize", 64000000}});
    const QByteArray partHead =
        "--XyZ\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nbell\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.mp3\"\r\n\r\n";
    const QByteArray partTail = "\r\n--XyZ--\r\n";
    const qint64 length = partHead.size() + kFileBytes + partTail.size();

    QTcpSocket client;
    QVERIFY(connectLoopback(&client, server.port));
    client.write(
        "POST /upload HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
        QByteArray::number(length) + "\r\n\r\n" + partHead + "ID3!");
    QByteArray block(256 * 1024, '\0');
    for (int i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>((i * 7) & 0xff);
    // Measured after the head is sent and before the bulk of the body.
    const qint64 baseline = residentKiB();
    qint64 peak = baseline;
    qint64 sent = 4;
    while (sent < kFileBytes - 4) {
        const qint64 n = qMin<qint64>(block.size(), kFileBytes - 4 - sent);
        client.write(block.constData(), n);
        sent += n;
        // Waits while more than 1 MiB is queued; without this the client socket, which lives in
        // the same process, would buffer the whole body and inflate the measurement.
        while (client.bytesToWrite() > 1024 * 1024) {
            QSignalSpy written(&client, &QIODevice::bytesWritten);
            written.wait(1000);
            QVERIFY(client.state() == QAbstractSocket::ConnectedState);
        }
        peak = qMax(peak, residentKiB());
    }
    client.write("END!" + partTail);
    // Allows 60 s for the server to finish writing the file and answer.
    const HttpReply r = readReply(&client, nullptr, 60000);
    peak = qMax(peak, residentKiB());
    QCOMPARE(r.body, QByteArray("name=big.mp3 title=bell size=" + QByteArray::number(kFileBytes) +
                                " head=ID3! tail=END! body=0"));
    qInfo("resident memory: %lld KiB before, %lld KiB at most during the upload", baseline, peak);
    // The limit is 24 MiB of growth, under half of the 50 MiB body.
    QVERIFY2(peak - baseline < 24 * 1024, "resident memory grew with the upload");
}

// A handler inside a request that waits on the main thread (as the web API's device snapshot
// does) when the server stops: stop() leaves the main thread free, the request is answered, the
// idle keep-alive connection is closed, every thread ends, and the listener then goes at once.
void TstHttpServer::stopLetsRequestsUseTheMainThread()
{
    // entered reports that the handler thread is inside "/main"; gate holds it there until the
    // stop has begun.
    QSemaphore entered;
    QSemaphore gate;
    QAtomicInt mainThreadCalls;
    QObject mainThreadObject;
    FunctionHandler handler([&](HttpRequest &request, HttpResponse &response) {
        if (request.getPath() == "/main") {
            entered.release();
            gate.acquire();
            // The handler thread blocks until the main thread runs this lambda, so the request can
            // finish only if the main thread is still processing events during the stop.
            QMetaObject::invokeMethod(
                &mainThreadObject, [&] { mainThreadCalls.ref(); }, Qt::BlockingQueuedConnection);
            response.write("done", true);
            return;
        }
        response.write("ok", true);
    });
    HttpTestServer server(&handler, {{"maxThreads", 4}});
    QVERIFY(server.ok);

    QTcpSocket idle;
    QVERIFY(connectLoopback(&idle, server.port));
    idle.write("GET / HTTP/1.1\r\n\r\n");
    QCOMPARE(readReply(&idle).body, QByteArray("ok"));
    QTcpSocket busy;
    QVERIFY(connectLoopback(&busy, server.port));
    busy.write("GET /main HTTP/1.1\r\n\r\n");
    // Retries until the handler thread has entered the "/main" branch.
    QTRY_VERIFY(entered.available() == 1);

    HttpConnectionHandlerPool *pool = server.listener->pool();
    QSignalSpy stopped(pool, &HttpConnectionHandlerPool::stopped);
    server.listener->close();
    // Once stopping, the pool hands out no handler, so new connections cannot start requests.
    pool->stop();
    QVERIFY(pool->isStopping());
    QVERIFY(!pool->getConnectionHandler());
    // Releasing the gate only now makes the request finish during the shutdown.
    gate.release();

    // Waiting on the spy runs the main event loop, which lets the blocking invocation complete and
    // the pool's threads end.
    QVERIFY(stopped.wait(5000));
    QCOMPARE(mainThreadCalls.loadRelaxed(), 1);
    QCOMPARE(readReply(&busy).body, QByteArray("done"));
    bool closed = false;
    readUntilClosed(&idle, 3000, &closed);
    QVERIFY(closed);
    QElapsedTimer t;
    t.start();
    // Destroying the listener after the pool has stopped must take under a second.
    server.listener.reset();
    QVERIFY(t.elapsed() < 1000);
}

int main(int argc, char **argv)
{
    // The server's own dispatcher, as in speakerd; handler threads follow the main thread's kind.
    installMainThreadDispatcher("SPEAKERD_DISPATCHER");
    // installMainThreadDispatcher runs before the QCoreApplication is constructed.
    QCoreApplication app(argc, argv);
    TstHttpServer test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_httpserver.moc"
