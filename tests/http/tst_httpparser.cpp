/*
 * Tests HTTP request parsing at three levels: parseHead alone, with its verdicts for size limits,
 * broken request lines and ambiguous body lengths; HttpRequest::feed, which must give the same
 * request however its bytes are split across calls; and MultipartReader, split at every byte and
 * fed faulty bodies. urlDecode and the HttpCookie parse-and-render round trip are checked by
 * table. describe flattens all a handler can read from a request into one byte string, so two
 * feedings are compared with a single QCOMPARE. Every row uses default Limits, which the size rows
 * are measured against.
 */
#include <QTemporaryFile>
#include <QtTest>

#include "http/httpcookie.h"
#include "http/httpparser.h"
#include "http/httprequest.h"
#include "http/multipartreader.h"

using httpparser::HeadStatus;

// Registering the enums lets them serve as QTest data columns and be read back with QFETCH.
Q_DECLARE_METATYPE(HeadStatus)
Q_DECLARE_METATYPE(HttpRequest::RequestStatus)

namespace {

// Everything a handler can see of a request, as one text, so that two ways of feeding the same
// bytes can be compared in one go.
QByteArray describe(HttpRequest &r, const QByteArray &rest)
{
    // Status and abort code come first so a differing verdict shows at the top of a failed
    // comparison.
    QByteArray out = "status=" + QByteArray::number(r.getStatus()) +
                     " code=" + QByteArray::number(r.abortStatusCode()) + "\n" + r.getMethod() + ' ' +
                     r.getRawPath() + ' ' + r.getVersion() + " path=" + r.getPath() + '\n';
    const auto headers = r.getHeaderMap();
    for (auto it = headers.cbegin(); it != headers.cend(); ++it)
        out += "h:" + it.key() + '=' + it.value() + '\n';
    const auto params = r.getParameterMap();
    for (auto it = params.cbegin(); it != params.cend(); ++it)
        out += "p:" + it.key() + '=' + it.value() + '\n';
    const auto cookies = r.getCookieMap();
    for (auto it = cookies.cbegin(); it != cookies.cend(); ++it)
        out += "c:" + it.key() + '=' + it.value() + '\n';
    out += "body=" + r.getBody() + '\n';
    // Reading the upload moves its position; seeking back leaves the file as it was for any later
    // reader of the same request.
    if (QTemporaryFile *f = r.getUploadedFile("file")) {
        const qint64 pos = f->pos();
        f->seek(0);
        out += "file=" + f->readAll() + '\n';
        f->seek(pos);
    }
    // What follows an aborted request is never read.
    if (r.getStatus() != HttpRequest::abort_)
        out += "rest=" + rest;
    return out;
}

// In the body each delimiter is two dashes plus this boundary, which is why the parts below start
// with six dashes.
const QByteArray kBoundary = "----b0undary";

QByteArray multipartBody()
{
    // The preamble and epilogue must be ignored; the file part holds near-misses (a delimiter one
    // byte short, a lone "--") that must stay as data; the attachment part must be skipped; the
    // empty filename must give a plain field with an empty value.
    return "preamble\r\n"
           "------b0undary\r\n"
           "Content-Disposition: form-data; name=\"title\"\r\n"
           "\r\n"
           "morning bell\r\n"
           "------b0undary\r\n"
           "Content-Disposition: form-data; name=\"file\"; filename=\"bell.mp3\"\r\n"
           "Content-Type: audio/mpeg\r\n"
           "\r\n"
           "ID3\x01\r\n------b0undar\r\n--\r\nnot a boundary\r\n"
           "------b0undary\r\n"
           "Content-Disposition: attachment; name=\"other\"\r\n"
           "\r\n"
           "skipped\r\n"
           "------b0undary\r\n"
           "Content-Disposition: form-data; name=\"empty\"; filename=\"\"\r\n"
           "\r\n"
           "\r\n"
           "------b0undary--\r\n"
           "epilogue";
}

} // namespace

class TstHttpParser : public QObject {
    Q_OBJECT
private slots:
    void head_data();
    void head();
    void bodyLength_data();
    void bodyLength();
    void splitAtEveryByte_data();
    void splitAtEveryByte();
    void multipartSplitAtEveryByte();
    void multipartFaults_data();
    void multipartFaults();
    void urlDecode_data();
    void urlDecode();
    void cookieText_data();
    void cookieText();
};

// The pure head parser: its verdict, what it read, and that no shorter part of the bytes gives a
// different verdict than "need more" (or the same fault).
void TstHttpParser::head_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<HeadStatus>("status");
    QTest::addColumn<QByteArray>("requestLine"); // method|path|version
    QTest::addColumn<QByteArray>("header");      // name=value to find
    // Bytes of the head including its blank line, never the body; 0 when the head is not complete.
    QTest::addColumn<int>("consumed");

    const QByteArray get = "GET /a/b?x=1 HTTP/1.1\r\nHost: h\r\n\r\n";
    QTest::newRow("get") << get << HeadStatus::Complete << QByteArray("GET|/a/b?x=1|HTTP/1.1")
                         << QByteArray("host=h") << get.size();
    // 15 bytes of request line, 8 of header and 1 blank line give 24.
    QTest::newRow("bare line feeds") << QByteArray("GET / HTTP/1.0\nHost: h\n\n") << HeadStatus::Complete
                                     << QByteArray("GET|/|HTTP/1.0") << QByteArray("host=h") << 24;
    // Four leading bytes, 16 of request line and 2 of blank line give 22; the empty header column
    // skips the header check.
    QTest::newRow("empty lines before")
        << QByteArray("\r\n\r\nGET / HTTP/1.1\r\n\r\n") << HeadStatus::Complete
        << QByteArray("GET|/|HTTP/1.1") << QByteArray() << 22;
    // Continuation lines are joined with one space: 16 + 11 + 5 + 4 + 9 + 2 bytes give 47.
    QTest::newRow("folded header") << QByteArray(
                                          "GET / HTTP/1.1\r\nX-Long: a\r\n  b\r\n\tc\r\nHost: h\r\n\r\n")
                                   << HeadStatus::Complete << QByteArray("GET|/|HTTP/1.1")
                                   << QByteArray("x-long=a b c") << 47;
    // Names come out lower-cased; 17 + 19 + 2 give 38, and the three body bytes are not counted.
    QTest::newRow("names any case") << QByteArray("POST / HTTP/1.1\r\nCoNtEnT-LeNgTh: 3\r\n\r\nabc")
                                    << HeadStatus::Complete << QByteArray("POST|/|HTTP/1.1")
                                    << QByteArray("content-length=3") << 38;
    QTest::newRow("body follows, not counted")
        << QByteArray("POST / HTTP/1.1\r\ncontent-length: 2\r\n\r\nab") << HeadStatus::Complete
        << QByteArray("POST|/|HTTP/1.1") << QByteArray() << 38;
    // The request line is already filled in while the verdict is still NeedMore, since the row
    // checks it.
    QTest::newRow("incomplete") << QByteArray("GET / HTTP/1.1\r\nHost: h\r\n") << HeadStatus::NeedMore
                                << QByteArray("GET|/|HTTP/1.1") << QByteArray() << 0;
    QTest::newRow("request line of two parts")
        << QByteArray("GET /\r\n\r\n") << HeadStatus::BrokenFirstLine << QByteArray() << QByteArray() << 0;
    QTest::newRow("four parts") << QByteArray("GET / x HTTP/1.1\r\n\r\n") << HeadStatus::BrokenFirstLine
                                << QByteArray() << QByteArray() << 0;
    QTest::newRow("not HTTP") << QByteArray("GET / FTP/1.0\r\n\r\n") << HeadStatus::BrokenFirstLine
                              << QByteArray() << QByteArray() << 0;
    QTest::newRow("ordinary body above maxRequestSize")
        << QByteArray("POST / HTTP/1.1\r\nContent-Length: 20000\r\n\r\n") << HeadStatus::BodyTooLarge
        << QByteArray() << QByteArray() << 0;
    // The declared length alone is under the size the 20000 row exceeds, but 42 head bytes plus
    // 15990 make 16032, so the whole request is refused.
    QTest::newRow("head and body above maxRequestSize")
        << QByteArray("POST / HTTP/1.1\r\nContent-Length: 15990\r\n\r\n") << HeadStatus::TooManyBytes
        << QByteArray() << QByteArray() << 0;
    QTest::newRow("multipart above maxMultiPartSize")
        << QByteArray("POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=x\r\nContent-Length: "
                      "1000001\r\n\r\n")
        << HeadStatus::MultipartTooLarge << QByteArray() << QByteArray() << 0;
    // Multipart bodies are bounded separately, so 500000 passes; 17 + 47 + 24 + 2 bytes of head
    // give 90.
    QTest::newRow("multipart may exceed maxRequestSize")
        << QByteArray("POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=x\r\nContent-Length: "
                      "500000\r\n\r\n")
        << HeadStatus::Complete << QByteArray("POST|/|HTTP/1.1") << QByteArray("content-length=500000") << 90;
    QTest::newRow("head above maxRequestSize")
        << QByteArray("GET / HTTP/1.1\r\nX: " + QByteArray(16000, 'a') + "\r\n\r\n")
        << HeadStatus::TooManyBytes << QByteArray() << QByteArray() << 0;
    // No line end ever arrives, so the parser must give up on size rather than wait for one.
    QTest::newRow("endless request line")
        << QByteArray(16001, 'G') << HeadStatus::TooManyBytes << QByteArray() << QByteArray() << 0;
}

void TstHttpParser::head()
{
    QFETCH(QByteArray, bytes);
    QFETCH(HeadStatus, status);
    QFETCH(QByteArray, requestLine);
    QFETCH(QByteArray, header);
    QFETCH(int, consumed);
    const httpparser::Limits limits;

    const httpparser::HeadResult r = httpparser::parseHead(bytes, limits);
    QCOMPARE(r.status, status);
    QCOMPARE(r.consumed, consumed);
    if (!requestLine.isEmpty())
        QCOMPARE(r.head.method + '|' + r.head.rawPath + '|' + r.head.version, requestLine);
    if (!header.isEmpty()) {
        const QList<QByteArray> nv = header.split('=');
        bool found = false;
        for (const auto &h : r.head.headers)
            found = found || (h.first == nv.at(0) && h.second == nv.at(1));
        QVERIFY2(found, header.constData());
    }
    // Every shorter prefix must say NeedMore or the final fault, so a partial head never gets a
    // premature Complete or a different fault.
    for (int k = 0; k < bytes.size(); ++k) {
        const HeadStatus early = httpparser::parseHead(bytes.left(k), limits).status;
        if (early != HeadStatus::NeedMore && early != status)
            QFAIL(qPrintable(QStringLiteral("prefix of %1 bytes gave status %2").arg(k).arg(int(early))));
    }
}

// A body whose end two parties could see in different places is refused with 400; a plain
// decimal length is taken.
void TstHttpParser::bodyLength_data()
{
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<HeadStatus>("status");
    QTest::addColumn<qint64>("length");

    // Any Transfer-Encoding, even identity, is refused, whatever the case of its name.
    QTest::newRow("transfer-encoding")
        << QByteArray("Transfer-Encoding: chunked\r\n") << HeadStatus::AmbiguousLength << qint64(0);
    QTest::newRow("te and cl") << QByteArray("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n")
                               << HeadStatus::AmbiguousLength << qint64(0);
    QTest::newRow("te any case, identity")
        << QByteArray("transfer-ENCODING: identity\r\n") << HeadStatus::AmbiguousLength << qint64(0);
    // Repeated Content-Length is refused even when both values agree.
    QTest::newRow("duplicate cl, same value") << QByteArray("Content-Length: 5\r\nContent-Length: 5\r\n")
                                              << HeadStatus::AmbiguousLength << qint64(0);
    QTest::newRow("duplicate cl, other value") << QByteArray("Content-Length: 5\r\ncontent-length: 50\r\n")
                                               << HeadStatus::AmbiguousLength << qint64(0);
    // Only bare decimal digits are taken: lists, signs, hex, empty values and inner spaces are all
    // refused.
    QTest::newRow("list in cl") << QByteArray("Content-Length: 5, 5\r\n") << HeadStatus::AmbiguousLength
                                << qint64(0);
    QTest::newRow("signed cl") << QByteArray("Content-Length: +5\r\n") << HeadStatus::AmbiguousLength
                               << qint64(0);
    QTest::newRow("negative cl") << QByteArray("Content-Length: -5\r\n") << HeadStatus::AmbiguousLength
                                 << qint64(0);
    QTest::newRow("hex cl") << QByteArray("Content-Length: 0x5\r\n") << HeadStatus::AmbiguousLength
                            << qint64(0);
    QTest::newRow("empty cl") << QByteArray("Content-Length:\r\n") << HeadStatus::AmbiguousLength
                              << qint64(0);
    QTest::newRow("cl with space inside")
        << QByteArray("Content-Length: 5 5\r\n") << HeadStatus::AmbiguousLength << qint64(0);
    QTest::newRow("plain cl") << QByteArray("Content-Length: 5\r\n") << HeadStatus::Complete << qint64(5);
    // Leading zeros are read as decimal, so 005 is 5.
    QTest::newRow("cl with leading zeros")
        << QByteArray("Content-Length: 005\r\n") << HeadStatus::Complete << qint64(5);
    // A length past 64 bits is refused as too large instead of being wrapped into a small number.
    QTest::newRow("cl beyond 64 bits")
        << QByteArray("Content-Length: 99999999999999999999999\r\n") << HeadStatus::BodyTooLarge << qint64(0);
    QTest::newRow("no body") << QByteArray() << HeadStatus::Complete << qint64(0);
}

void TstHttpParser::bodyLength()
{
    QFETCH(QByteArray, headers);
    QFETCH(HeadStatus, status);
    QFETCH(qint64, length);
    // The five bytes after the blank line are what a wrongly read length would take as body or as
    // the next request.
    const QByteArray bytes = "POST /p HTTP/1.1\r\nHost: h\r\n" + headers + "\r\nhello";
    const httpparser::HeadResult r = httpparser::parseHead(bytes, httpparser::Limits());
    QCOMPARE(r.status, status);
    if (status == HeadStatus::Complete)
        QCOMPARE(r.head.contentLength, length);

    // Through the request: refused with 400, never read as a body or a next request.
    HttpRequest request(nullptr);
    QByteArray buffer = bytes;
    request.feed(buffer, QHostAddress::LocalHost);
    // Only rows refused for their length are checked through the request; the others are just fed.
    if (status == HeadStatus::AmbiguousLength) {
        QCOMPARE(request.getStatus(), HttpRequest::abort_);
        QCOMPARE(request.abortStatusCode(), 400);
    }
}

// The request reader gives the same request whichever way the bytes are cut: in two pieces at
// every byte, and a byte at a time.
void TstHttpParser::splitAtEveryByte_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<HttpRequest::RequestStatus>("status");

    // Repeated and encoded parameter names, plus two Cookie headers with loose spacing, all have
    // to survive any cut.
    QTest::newRow("get with query and cookies")
        << QByteArray(
               "GET /dir/a%20b.txt?x=1&y=a+b&x=2&%7Ez=%41 HTTP/1.1\r\nHost: h\r\nCookie: a=1; b = 2\r\n"
               "cookie: c=3\r\n\r\n")
        << HttpRequest::complete;
    // Content-Length 13 covers exactly q=2&name=a%26, so the pipelined GET is left in the buffer
    // and shows up in describe as rest.
    QTest::newRow("urlencoded post, pipelined request after it")
        << QByteArray(
               "POST /f?q=1 HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: "
               "13\r\n\r\nq=2&name=a%26GET / HTTP/1.1\r\n\r\n")
        << HttpRequest::complete;
    // With a non-form content type the bytes stay in getBody rather than becoming parameters; the
    // length of 4 covers {"a".
    QTest::newRow("ordinary body kept as body")
        << QByteArray("PUT /b HTTP/1.1\r\nContent-Length: 4\r\nContent-Type: application/json\r\n\r\n{\"a\"")
        << HttpRequest::complete;
    const QByteArray body = multipartBody();
    // The length is computed from the body, so it always matches it.
    QTest::newRow("multipart")
        << QByteArray("POST /up HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
                      "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body)
        << HttpRequest::complete;
    // Without a blank line the request stays waiting; a folded header at the end must not be cut
    // short before its next line.
    QTest::newRow("folded header, head only")
        << QByteArray("GET / HTTP/1.1\r\nX: 1\r\n 2\r\n") << HttpRequest::waitForHeader;
    QTest::newRow("broken first line") << QByteArray("GET /\r\nHost: h\r\n\r\n") << HttpRequest::abort_;
    QTest::newRow("smuggled body") << QByteArray(
                                          "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n")
                                   << HttpRequest::abort_;
}

void TstHttpParser::splitAtEveryByte()
{
    QFETCH(QByteArray, bytes);
    QFETCH(HttpRequest::RequestStatus, status);

    // Feeding everything at once gives the reference that every split must reproduce.
    HttpRequest whole(nullptr);
    QByteArray rest = bytes;
    whole.feed(rest, QHostAddress::LocalHost);
    QCOMPARE(whole.getStatus(), status);
    const QByteArray expected = describe(whole, rest);

    // Cuts run from 0 to size inclusive, so an empty first piece and an empty second piece are
    // both covered; the remainder is appended to whatever the first call left in buffer.
    for (int cut = 0; cut <= bytes.size(); ++cut) {
        HttpRequest r(nullptr);
        QByteArray buffer = bytes.left(cut);
        r.feed(buffer, QHostAddress::LocalHost);
        buffer += bytes.mid(cut);
        r.feed(buffer, QHostAddress::LocalHost);
        QCOMPARE(describe(r, buffer), expected);
    }
    HttpRequest r(nullptr);
    QByteArray buffer;
    // One feed per byte: the hardest split, since every state boundary falls between calls.
    for (const char c : bytes) {
        buffer += c;
        r.feed(buffer, QHostAddress::LocalHost);
    }
    QCOMPARE(describe(r, buffer), expected);
}

void TstHttpParser::multipartSplitAtEveryByte()
{
    const QByteArray body = multipartBody();
    for (int cut = 0; cut <= body.size(); ++cut) {
        // The 1000-byte field bound is far above the short fields here, so no row trips it.
        MultipartReader reader(kBoundary, 1000);
        QVERIFY(reader.feed(body.constData(), cut));
        QVERIFY(reader.feed(body.constData() + cut, body.size() - cut));
        QVERIFY2(reader.finish(), qPrintable(reader.error()));
        QCOMPARE(reader.fields().value("title"), QByteArray("morning bell"));
        QCOMPARE(reader.fields().value("file"), QByteArray("bell.mp3"));
        QCOMPARE(reader.fields().value("empty"), QByteArray(""));
        QVERIFY(!reader.fields().contains("other"));
        QCOMPARE(reader.fileFields(), QList<QByteArray>{"file"});
        QTemporaryFile *file = reader.file("file");
        QVERIFY(file);
        // The CRLF before a delimiter belongs to the delimiter, so the data ends at "not a
        // boundary" while the near-misses inside stay.
        QCOMPARE(file->readAll(), QByteArray("ID3\x01\r\n------b0undar\r\n--\r\nnot a boundary"));
    }
    // A byte at a time.
    MultipartReader reader(kBoundary, 1000);
    for (const char c : body)
        QVERIFY(reader.feed(&c, 1));
    QVERIFY(reader.finish());
    // 4 bytes of ID3 and \x01, CRLF, the 13-byte near delimiter, CRLF, "--", CRLF and 14 bytes of
    // text make 39.
    QCOMPARE(reader.file("file")->size(), qint64(39));
}

void TstHttpParser::multipartFaults_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<qint64>("maxFieldBytes");
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("fatal");
    // A field finished before the fault must still be in fields(); an empty value skips this
    // check.
    QTest::addColumn<QByteArray>("keptField");

    const QByteArray field = "------b0undary\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n";
    // A truncated body is an error but not fatal, and the completed field a is kept.
    QTest::newRow("no closing boundary")
        << QByteArray(field + "------b0undary\r\nContent-Disposition: form-data; "
                              "name=\"b\"\r\n\r\ncut off")
        << qint64(1000) << QStringLiteral("HttpRequest: format error, unexpected end of file data") << false
        << QByteArray("a");
    QTest::newRow("no boundary at all")
        << QByteArray("just text") << qint64(1000)
        << QStringLiteral("HttpRequest: format error, unexpected end of file data") << false << QByteArray();
    // A 200-byte value against a 100-byte bound is fatal.
    QTest::newRow("fields beyond their bound")
        << QByteArray(field +
                      "------b0undary\r\nContent-Disposition: form-data; "
                      "name=\"b\"\r\n\r\n" +
                      QByteArray(200, 'x') + "\r\n------b0undary--")
        << qint64(100) << QStringLiteral("HttpRequest: multipart form fields too large") << true
        << QByteArray();
}

void TstHttpParser::multipartFaults()
{
    QFETCH(QByteArray, body);
    QFETCH(qint64, maxFieldBytes);
    QFETCH(QString, error);
    QFETCH(bool, fatal);
    QFETCH(QByteArray, keptField);
    MultipartReader reader(kBoundary, maxFieldBytes);
    // feed's result is not checked because a fatal row may refuse part of the body; the verdict
    // comes from finish.
    reader.feed(body.constData(), body.size());
    QVERIFY(!reader.finish());
    QCOMPARE(reader.error(), error);
    QCOMPARE(reader.fatal(), fatal);
    if (!keptField.isEmpty())
        QVERIFY(reader.fields().contains(keptField));
}

void TstHttpParser::urlDecode_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("plusAsSpace");
    QTest::addColumn<QByteArray>("decoded");
    // Escapes decode with either case of hex digit.
    QTest::newRow("escapes") << QByteArray("a%20b%2Fc%2fd") << false << QByteArray("a b/c/d");
    QTest::newRow("plus in a form") << QByteArray("a+b") << true << QByteArray("a b");
    QTest::newRow("plus in a path") << QByteArray("a+b") << false << QByteArray("a+b");
    // Malformed or cut-off escapes are kept literally instead of being dropped or guessed.
    QTest::newRow("malformed escapes kept") << QByteArray("%zz%4%") << true << QByteArray("%zz%4%");
    // Encoded dots decode to a real "..", so path checks must run on the decoded path.
    QTest::newRow("encoded dots") << QByteArray("/%2e%2E/x") << false << QByteArray("/../x");
    // Escapes decode to raw bytes; a multi-byte UTF-8 sequence comes out unchanged.
    QTest::newRow("utf-8") << QByteArray("%E5%B9%BF") << true << QByteArray("\xe5\xb9\xbf");
}

void TstHttpParser::urlDecode()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, plusAsSpace);
    QFETCH(QByteArray, decoded);
    QCOMPARE(httpparser::urlDecode(text, plusAsSpace), decoded);
}

void TstHttpParser::cookieText_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("rendered"); // the parsed cookie written back

    QTest::newRow("every attribute")
        << QByteArray(
               "sid=abc; Comment=c; Domain=d.example; Max-Age=60; Path=/p; Secure; HttpOnly; SameSite=Lax; "
               "Version=1")
        << QByteArray(
               "sid=abc; Comment=c; Domain=d.example; Max-Age=60; Path=/p; Secure; HttpOnly; SameSite=Lax; "
               "Version=1");
    // Rendering uses a fixed order and canonical attribute names, and adds Version=1 when the text
    // has none.
    QTest::newRow("attributes any case and order")
        << QByteArray("a=b; httponly; path=/; max-age=5")
        << QByteArray("a=b; Max-Age=5; Path=/; HttpOnly; Version=1");
    // A semicolon inside quotes does not end the value.
    QTest::newRow("quoted semicolon stays in the value")
        << QByteArray("a=\"x;y\"; Path=/") << QByteArray("a=\"x;y\"; Path=/; Version=1");
    // Attributes the cookie does not know, such as Expires, are dropped when it is written back.
    QTest::newRow("unknown attribute dropped")
        << QByteArray("a=b; Expires=never") << QByteArray("a=b; Version=1");
}

void TstHttpParser::cookieText()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, rendered);
    QCOMPARE(HttpCookie(text).toByteArray(), rendered);
}

QTEST_GUILESS_MAIN(TstHttpParser)
#include "tst_httpparser.moc"
