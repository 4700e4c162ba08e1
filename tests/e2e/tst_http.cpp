// The HTTP server of the real speakerd: started from [listener], serving its document root, and
// a listener port that cannot be bound leaving the rest of the server running.

#include "tests/common/testserver.h"
#include "tests/http/httpclient.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QtTest>

namespace {

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(content) == content.size();
}

} // namespace

class TstE2eHttp : public QObject {
    Q_OBJECT
private slots:
    void servesDocumentRootNotItsSecrets();
    void unboundListenerIsNotFatal();
};

// The working directory as document root: the page is served, the configuration, a key and the
// lite database beside it are not.
void TstE2eHttp::servesDocumentRootNotItsSecrets()
{
    TestServer srv;
    srv.set(QStringLiteral("docroot/path"), QStringLiteral("."));
    QVERIFY(writeFile(srv.filePath(QStringLiteral("index.html")), "<html>speakerd</html>"));
    QVERIFY(writeFile(srv.filePath(QStringLiteral("rsa_private_key.pem")), "-----BEGIN PRIVATE KEY-----"));
    srv.writeConfig();
    QVERIFY(srv.start());
    QVERIFY2(srv.waitForOutput(QStringLiteral("speakerd: ready"), 20000), qPrintable(srv.output()));
    QVERIFY(srv.output().contains(
        QStringLiteral("HttpListener: Listening on port %1").arg(srv.port(QStringLiteral("listener/port")))));
    const quint16 port = srv.port(QStringLiteral("listener/port"));

    const HttpReply home = fetch(port, "GET / HTTP/1.1\r\nHost: speakerd\r\n\r\n");
    QCOMPARE(home.status, 200);
    QCOMPARE(home.header("content-type"), QByteArray("text/html; charset=UTF-8"));
    QCOMPARE(home.body, QByteArray("<html>speakerd</html>"));

    QVERIFY(QFile::exists(srv.filePath(QStringLiteral(".Zerix.db"))));
    for (const QByteArray path :
         {"/config.ini", "/rsa_private_key.pem", "/.Zerix.db", "/%2e%2e/etc/passwd"}) {
        const HttpReply r = fetch(port, "GET " + path + " HTTP/1.1\r\n\r\n");
        QVERIFY2(r.status == 403, path.constData());
        QCOMPARE(r.body, QByteArray("403 forbidden"));
    }
    QVERIFY(srv.isRunning());
}

void TstE2eHttp::unboundListenerIsNotFatal()
{
    TestServer srv;
    QTcpServer squatter;
    QVERIFY(squatter.listen(QHostAddress::LocalHost, srv.port(QStringLiteral("listener/port"))));
    srv.writeConfig();
    QVERIFY(srv.start());
    QVERIFY2(srv.waitForOutput(QStringLiteral("speakerd: ready"), 20000), qPrintable(srv.output()));
    QVERIFY(srv.output().contains(QStringLiteral("HttpListener: Cannot bind on port")));
    // The device side still answers.
    QTcpSocket control;
    QVERIFY(connectLoopback(&control, srv.port(QStringLiteral("DPort"))));
    QVERIFY(srv.isRunning());
}

QTEST_GUILESS_MAIN(TstE2eHttp)
#include "tst_http.moc"
