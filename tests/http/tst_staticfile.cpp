#include <QFile>
#include <QSettings>
#include <QtTest>

#include <unistd.h>

#include "http/staticfilecontroller.h"
#include "tests/http/httpclient.h"
#include "tests/http/httptestserver.h"

namespace {

void writeFile(const QString &path, const QByteArray &content)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(content), qint64(content.size()));
}

QByteArray pattern(int size, char seed)
{
    QByteArray b(size, '\0');
    for (int i = 0; i < size; ++i)
        b[i] = static_cast<char>(seed + i % 251);
    return b;
}

} // namespace

// The document root is the configuration file's own directory, as when an operator points it at
// the working directory: keys, configuration and database sit right beside the pages.
class TstStaticFile : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void answers_data();
    void answers();
    void largeFileStreamedNotCached();
    void smallFileCachedForCacheTime();
    void unreadableFileForbidden();

private:
    QByteArray get(const QByteArray &rawPath, HttpReply *reply = nullptr);

    std::unique_ptr<HttpTestServer> m_server;
    std::unique_ptr<QSettings> m_docroot;
    std::unique_ptr<StaticFileController> m_controller;
    QTemporaryDir m_outside;
};

void TstStaticFile::initTestCase()
{
    m_server = std::make_unique<HttpTestServer>(nullptr, QVariantMap(), false);
    const QString root = m_server->dir.path();
    {
        QSettings ini(m_server->filePath("config.ini"), QSettings::IniFormat);
        ini.beginGroup("docroot");
        ini.setValue("path", ".");
        ini.setValue("cacheTime", 400);
    }
    writeFile(root + "/index.html", "<html>home</html>");
    QVERIFY(QDir(root).mkdir("sub"));
    writeFile(root + "/sub/page.htm", "<p>page</p>");
    writeFile(root + "/small.txt", pattern(1000, 'a'));
    writeFile(root + "/big.bin", pattern(100000, 'b'));
    writeFile(root + "/song.mp3T", "mp3");
    writeFile(root + "/server.pem", "-----BEGIN PRIVATE KEY-----");
    writeFile(root + "/.Zerix.db", "SQLite format 3");
    writeFile(m_outside.filePath("secret.txt"), "outside");
    QVERIFY(QFile::link(m_outside.path(), root + "/out"));
    QVERIFY(QFile::link(root + "/config.ini", root + "/cfglink"));

    m_docroot = std::make_unique<QSettings>(m_server->filePath("config.ini"), QSettings::IniFormat);
    m_docroot->beginGroup("docroot");
    m_controller = std::make_unique<StaticFileController>(m_docroot.get());
    m_server->handler = m_controller.get();
    QVERIFY(m_server->start());
}

void TstStaticFile::cleanupTestCase()
{
    m_server->listener.reset(); // handler threads stop before the controller goes
}

QByteArray TstStaticFile::get(const QByteArray &rawPath, HttpReply *reply)
{
    const HttpReply r = fetch(m_server->port, "GET " + rawPath + " HTTP/1.1\r\n\r\n");
    if (reply)
        *reply = r;
    return QByteArray::number(r.status) + ' ' + r.body;
}

void TstStaticFile::answers_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body");

    const QByteArray html = "text/html; charset=UTF-8";
    QTest::newRow("/ serves index.html") << QByteArray("/") << 200 << html << QByteArray("<html>home</html>");
    QTest::newRow("htm in a folder") << QByteArray("/sub/page.htm") << 200 << html
                                     << QByteArray("<p>page</p>");
    QTest::newRow("folder without index")
        << QByteArray("/sub/") << 404 << QByteArray() << QByteArray("404 not found");
    QTest::newRow("unknown ending, no type")
        << QByteArray("/song.mp3T") << 200 << QByteArray() << QByteArray("mp3");
    QTest::newRow("missing") << QByteArray("/nothing.png") << 404 << QByteArray()
                             << QByteArray("404 not found");
    const QByteArray no = "403 forbidden";
    QTest::newRow("dot dot") << QByteArray("/../etc/passwd") << 403 << QByteArray() << no;
    QTest::newRow("encoded dot dot") << QByteArray("/%2e%2e/etc/passwd") << 403 << QByteArray() << no;
    QTest::newRow("encoded dot dot deeper")
        << QByteArray("/sub/%2E%2E/%2e%2e/etc/passwd") << 403 << QByteArray() << no;
    QTest::newRow("link out of the root") << QByteArray("/out/secret.txt") << 403 << QByteArray() << no;
    QTest::newRow("configuration file") << QByteArray("/config.ini") << 403 << QByteArray() << no;
    QTest::newRow("link to the configuration") << QByteArray("/cfglink") << 403 << QByteArray() << no;
    QTest::newRow("pem key") << QByteArray("/server.pem") << 403 << QByteArray() << no;
    QTest::newRow("database file") << QByteArray("/.Zerix.db") << 403 << QByteArray() << no;
    QTest::newRow("nul byte") << QByteArray("/index.html%00.png") << 403 << QByteArray() << no;
}

void TstStaticFile::answers()
{
    QFETCH(QByteArray, path);
    QFETCH(int, status);
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);
    HttpReply r;
    get(path, &r);
    QCOMPARE(r.status, status);
    QCOMPARE(r.header("content-type"), contentType);
    QCOMPARE(r.body, body);
    if (status == 200)
        QCOMPARE(r.header("cache-control"), QByteArray("max-age=60"));
}

void TstStaticFile::largeFileStreamedNotCached()
{
    const QString path = m_server->filePath("big.bin");
    HttpReply r;
    get("/big.bin", &r);
    QCOMPARE(r.status, 200);
    QCOMPARE(r.header("content-length"), QByteArray("100000"));
    QCOMPARE(r.body, pattern(100000, 'b'));
    writeFile(path, pattern(100000, 'c')); // a changed file is seen at once: nothing was cached
    QCOMPARE(get("/big.bin"), "200 " + pattern(100000, 'c'));

    const HttpReply head = fetch(m_server->port, "HEAD /big.bin HTTP/1.1\r\n\r\n");
    QCOMPARE(head.header("content-length"), QByteArray("100000"));
    QVERIFY(head.raw.endsWith("\r\n\r\n"));
}

void TstStaticFile::smallFileCachedForCacheTime()
{
    const QString path = m_server->filePath("small.txt");
    writeFile(path, pattern(1000, 'a'));
    QCOMPARE(get("/small.txt"), "200 " + pattern(1000, 'a'));
    writeFile(path, pattern(1000, 'x'));
    QCOMPARE(get("/small.txt"), "200 " + pattern(1000, 'a'));                        // from the cache
    QTRY_COMPARE_WITH_TIMEOUT(get("/small.txt"), "200 " + pattern(1000, 'x'), 5000); // after cacheTime
}

void TstStaticFile::unreadableFileForbidden()
{
    if (geteuid() == 0)
        QSKIP("root reads every file");
    const QString path = m_server->filePath("locked.txt");
    writeFile(path, "x");
    QVERIFY(QFile::setPermissions(path, QFileDevice::Permissions()));
    QCOMPARE(get("/locked.txt"), QByteArray("403 403 forbidden"));
}

QTEST_GUILESS_MAIN(TstStaticFile)
#include "tst_staticfile.moc"
