/*
 * Tests the RESP reply parser, the command encoder and the socket Reader built on them.
 * resp::parseReply reads one reply from a buffer, optionally from an offset and under Limits, and
 * returns a ParseResult: a status, the reply flattened into a QStringList whose first entry names
 * its kind, the bytes consumed and an error text. The tests check complete, waiting and refused
 * inputs, check that every cut of a valid reply waits, and walk a batch by adding each consumed
 * count to the offset. splitCommandText and encodeCommand turn typed text into an array of bulk
 * strings. The last two tests drive a Reader through a loopback server and count its signals.
 */
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include "redis/reader.h"
#include "redis/resp.h"

using resp::ParseStatus;

// Needed so ParseStatus can be a QTest data column and be read back with QFETCH.
Q_DECLARE_METATYPE(resp::ParseStatus)

class TstResp : public QObject {
    Q_OBJECT
private slots:
    void parseReply_data();
    void parseReply();
    void everyProperPrefixIsIncomplete_data();
    void everyProperPrefixIsIncomplete();
    void batchedRepliesParseInTurn();
    void incompleteReplyIsBoundedInSize();
    void lineAtTheLimitSurvivesEveryCut();
    void encodeCommandText_data();
    void encodeCommandText();
    void encodeArgumentsKeepsEachOne();
    void readerAssemblesRepliesFromSocket();
    void readerDropsConnectionOnMalformedReply();
};

// Rows fall into three groups: complete, waiting and refused. For complete rows, consumed is the
// length of the first reply, e.g. "$5\r\nhello\r\n" is 4 header bytes, 5 body bytes and 2
// terminator bytes, 11 in all. Waiting and refused rows expect no reply and nothing consumed.
void TstResp::parseReply_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<ParseStatus>("status");
    QTest::addColumn<QStringList>("reply");
    QTest::addColumn<int>("consumed");

    const auto ok = ParseStatus::Complete;
    const auto more = ParseStatus::Incomplete;
    const auto bad = ParseStatus::ProtocolError;
    const QStringList none;

    QTest::newRow("status") << QByteArray("+OK\r\n") << ok << QStringList{"string", "OK"} << 5;
    QTest::newRow("error") << QByteArray("-ERR wrong type\r\n") << ok
                           << QStringList{"error", "ERR wrong type"} << 17;
    QTest::newRow("integer") << QByteArray(":42\r\n") << ok << QStringList{"integer", "42"} << 5;
    QTest::newRow("negative integer") << QByteArray(":-7\r\n") << ok << QStringList{"integer", "-7"} << 5;
    QTest::newRow("bulk") << QByteArray("$5\r\nhello\r\n") << ok << QStringList{"bulk", "hello"} << 11;
    QTest::newRow("empty bulk") << QByteArray("$0\r\n\r\n") << ok << QStringList{"bulk", ""} << 6;
    QTest::newRow("null bulk") << QByteArray("$-1\r\n") << ok << QStringList{"bulk", "NULL"} << 5;
    // The body is read by its declared length, not by scanning for CR LF, so the embedded CR LF
    // stays in the value: 4 + 4 + 2 = 10.
    QTest::newRow("bulk holding CR LF")
        << QByteArray("$4\r\na\r\nb\r\n") << ok << QStringList{"bulk", "a\r\nb"} << 10;
    // The declared length counts UTF-8 bytes, not characters: 5 header bytes, 10 body bytes and 2
    // terminator bytes make 17.
    QTest::newRow("utf-8 bulk counts bytes")
        << QByteArray("$10\r\n\xe6\xbc\xa2\xe5\xad\x97 \xc3\xa9!\r\n") << ok
        << QStringList{"bulk", QString::fromUtf8("\xe6\xbc\xa2\xe5\xad\x97 \xc3\xa9!")} << 17;
    QTest::newRow("array") << QByteArray("*2\r\n$1\r\na\r\n$1\r\nb\r\n") << ok
                           << QStringList{"list", "a", "b"} << 18;
    // A null element becomes a "NULL" entry and the list goes on: 4 + 7 + 5 + 7 = 23 bytes.
    QTest::newRow("null element keeps the rest") << QByteArray("*3\r\n$1\r\na\r\n$-1\r\n$1\r\nc\r\n") << ok
                                                 << QStringList{"list", "a", "NULL", "c"} << 23;
    QTest::newRow("mixed element types") << QByteArray("*3\r\n$9\r\nsubscribe\r\n$2\r\nch\r\n:1\r\n") << ok
                                         << QStringList{"list", "subscribe", "ch", "1"} << 31;
    // Inner elements are spliced into the outer list with no marker between levels: 4 + 4 + 7 + 4
    // + 7 = 26.
    QTest::newRow("nested array is flattened") << QByteArray("*2\r\n*2\r\n$1\r\na\r\n:1\r\n$1\r\nb\r\n") << ok
                                               << QStringList{"list", "a", "1", "b"} << 26;
    // A null inner array leaves one "NULL" entry, whereas a null top-level array gives a bare
    // "list".
    QTest::newRow("null nested array")
        << QByteArray("*2\r\n*-1\r\n$1\r\nx\r\n") << ok << QStringList{"list", "NULL", "x"} << 16;
    QTest::newRow("empty array") << QByteArray("*0\r\n") << ok << QStringList{"list"} << 4;
    QTest::newRow("null array") << QByteArray("*-1\r\n") << ok << QStringList{"list"} << 5;
    // Only the first reply is taken; the 5 consumed bytes leave ":1\r\n" for the next call.
    QTest::newRow("stops after the first reply")
        << QByteArray("+OK\r\n:1\r\n") << ok << QStringList{"string", "OK"} << 5;

    QTest::newRow("nothing yet") << QByteArray() << more << none << 0;
    QTest::newRow("status without CR LF") << QByteArray("+OK\r") << more << none << 0;
    QTest::newRow("bulk body short") << QByteArray("$5\r\nhel") << more << none << 0;
    QTest::newRow("bulk without CR LF") << QByteArray("$5\r\nhello\r") << more << none << 0;
    QTest::newRow("array short an element") << QByteArray("*2\r\n$1\r\na\r\n") << more << none << 0;
    // A count of a million only waits for its elements, while the much larger count in the
    // oversized array row is refused on the header alone.
    QTest::newRow("huge count, no elements yet") << QByteArray("*1000000\r\n") << more << none << 0;

    QTest::newRow("unknown type byte") << QByteArray("?x\r\n") << bad << none << 0;
    // A type byte outside the five accepted here is refused even when the rest is well formed.
    QTest::newRow("RESP3 map is refused") << QByteArray("%1\r\n+a\r\n+b\r\n") << bad << none << 0;
    QTest::newRow("length not a number") << QByteArray("$abc\r\n") << bad << none << 0;
    QTest::newRow("empty length") << QByteArray("$\r\n") << bad << none << 0;
    // -1 is the only negative length accepted, meaning null.
    QTest::newRow("length below -1") << QByteArray("$-2\r\n") << bad << none << 0;
    // The two bytes after the body must be CR LF; other bytes are refused at once rather than
    // waited on.
    QTest::newRow("bulk not terminated") << QByteArray("$3\r\nabcXY") << bad << none << 0;
    QTest::newRow("oversized bulk") << QByteArray("$99999999999\r\n") << bad << none << 0;
    // This length is far beyond the 64-bit range, and it must be refused rather than wrap.
    QTest::newRow("length overflows") << QByteArray("$99999999999999999999999\r\n") << bad << none << 0;
    QTest::newRow("oversized array") << QByteArray("*99999999999\r\n") << bad << none << 0;
    QTest::newRow("bad element inside array") << QByteArray("*2\r\n$1\r\na\r\n!\r\n") << bad << none << 0;
    // Nine nested array headers exceed the nesting limit.
    QTest::newRow("nesting too deep") << QByteArray("*1\r\n").repeated(9) + ":1\r\n" << bad << none << 0;
    QTest::newRow("malformed integer") << QByteArray(":12a\r\n") << bad << none << 0;
    // A 70000-byte line with no CR LF is refused instead of being waited on.
    QTest::newRow("line never ends") << QByteArray("+") + QByteArray(70000, 'a') << bad << none << 0;
}

// Every refused row must also come with a non-empty error text.
void TstResp::parseReply()
{
    QFETCH(QByteArray, input);
    QFETCH(ParseStatus, status);
    QFETCH(QStringList, reply);
    QFETCH(int, consumed);

    const resp::ParseResult r = resp::parseReply(input);
    QCOMPARE(r.status, status);
    QCOMPARE(r.reply, reply);
    QCOMPARE(r.consumed, consumed);
    if (status == ParseStatus::ProtocolError)
        QVERIFY(!r.error.isEmpty());
}

// One reply of each shape, including a multi-byte body, a null element and nesting.
void TstResp::everyProperPrefixIsIncomplete_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::newRow("status") << QByteArray("+OK\r\n");
    QTest::newRow("bulk") << QByteArray("$11\r\nhello world\r\n");
    QTest::newRow("utf-8 bulk") << QByteArray("$6\r\n\xe6\xbc\xa2\xe5\xad\x97\r\n");
    QTest::newRow("array with null") << QByteArray("*3\r\n$1\r\na\r\n$-1\r\n:12\r\n");
    QTest::newRow("nested") << QByteArray("*2\r\n*1\r\n$2\r\nxy\r\n$0\r\n\r\n");
}

// A reply cut anywhere is waited for, never half taken, and whole it is taken in one piece.
void TstResp::everyProperPrefixIsIncomplete()
{
    QFETCH(QByteArray, input);
    // n runs from 0 (empty input) up to one byte short of the whole reply.
    for (int n = 0; n < input.size(); ++n) {
        const resp::ParseResult r = resp::parseReply(input.left(n));
        QVERIFY2(r.status == ParseStatus::Incomplete, qPrintable(QString("prefix %1").arg(n)));
        QCOMPARE(r.consumed, 0);
    }
    const resp::ParseResult whole = resp::parseReply(input);
    QCOMPARE(whole.status, ParseStatus::Complete);
    QCOMPARE(whole.consumed, input.size());
}

void TstResp::batchedRepliesParseInTurn()
{
    // The batch ends with a bulk string that is missing its CR LF, so after four replies the
    // parser must wait.
    const QByteArray batch("+OK\r\n$-1\r\n*2\r\n$1\r\na\r\n:5\r\n-ERR no\r\n$2\r\nab");
    const QList<QStringList> expected{
        {"string", "OK"}, {"bulk", "NULL"}, {"list", "a", "5"}, {"error", "ERR no"}};
    int offset = 0;
    for (const QStringList &want : expected) {
        // Parsing starts at offset; consumed counts from there, so adding it moves to the next
        // reply.
        const resp::ParseResult r = resp::parseReply(batch, offset);
        QCOMPARE(r.status, ParseStatus::Complete);
        QCOMPARE(r.reply, want);
        offset += r.consumed;
    }
    QCOMPARE(resp::parseReply(batch, offset).status, ParseStatus::Incomplete);
}

// maxReplyBytes caps how much of an unfinished reply may pile up. The 6-byte header is under 32,
// so the parser waits. Ten 7-byte elements bring the buffer to 76 bytes with 90 elements still
// owed, so it refuses.
void TstResp::incompleteReplyIsBoundedInSize()
{
    resp::Limits limits;
    limits.maxReplyBytes = 32;
    QByteArray many("*100\r\n");
    QCOMPARE(resp::parseReply(many, 0, limits).status, ParseStatus::Incomplete);
    for (int i = 0; i < 10; ++i)
        many += "$1\r\nx\r\n";
    QCOMPARE(resp::parseReply(many, 0, limits).status, ParseStatus::ProtocolError);
}

// A line exactly as long as allowed is taken whether or not its CR and LF arrive together;
// one byte more is refused either way.
void TstResp::lineAtTheLimitSurvivesEveryCut()
{
    // With a limit of 8, the line's eight content bytes fit; the type byte and the CR LF are not
    // counted against it.
    resp::Limits limits;
    limits.maxLineLength = 8;
    const QByteArray atLimit = "+" + QByteArray(8, 'a') + "\r\n";
    // The cut that ends right after the CR must still wait, so a lone trailing CR is not taken as
    // a ninth content byte.
    for (int n = 0; n < atLimit.size(); ++n)
        QVERIFY2(resp::parseReply(atLimit.left(n), 0, limits).status == ParseStatus::Incomplete,
                 qPrintable(QString("prefix %1").arg(n)));
    QCOMPARE(resp::parseReply(atLimit, 0, limits).status, ParseStatus::Complete);

    const QByteArray overLimit = "+" + QByteArray(9, 'a') + "\r\n";
    QCOMPARE(resp::parseReply(overLimit, 0, limits).status, ParseStatus::ProtocolError);
    // left(10) is "+" and nine content bytes with no CR yet; the line is refused before its end
    // arrives.
    QCOMPARE(resp::parseReply(overLimit.left(10), 0, limits).status, ParseStatus::ProtocolError);
    QCOMPARE(resp::parseReply(overLimit.left(11), 0, limits).status, ParseStatus::ProtocolError);
}

// Each argument becomes "$<byte length>\r\n<bytes>\r\n" after a "*<count>\r\n" header.
void TstResp::encodeCommandText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("wire");

    QTest::newRow("plain") << "SET k v" << QByteArray("*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\nv\r\n");
    QTest::newRow("quoted value keeps its space")
        << "SET k \"a b\"" << QByteArray("*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$3\r\na b\r\n");
    QTest::newRow("unquoted space splits")
        << "SET k a b" << QByteArray("*4\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\na\r\n$1\r\nb\r\n");
    // Inside quotes, a backslash-escaped quote becomes a literal quote: say "hi" is 8 bytes.
    QTest::newRow("escaped quote inside quotes")
        << "SET k \"say \\\"hi\\\"\"" << QByteArray("*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$8\r\nsay \"hi\"\r\n");
    // The length counts the argument's UTF-8 bytes, 6 here.
    QTest::newRow("utf-8 byte length")
        << QString::fromUtf8("SET k \xe6\xbc\xa2\xe5\xad\x97")
        << QByteArray("*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$6\r\n\xe6\xbc\xa2\xe5\xad\x97\r\n");
    // Spaces, tabs, CR and LF all separate arguments, and runs of them at either end add nothing.
    QTest::newRow("runs of white space") << "  GET \t k \r\n" << QByteArray("*2\r\n$3\r\nGET\r\n$1\r\nk\r\n");
    // An empty quoted argument is dropped here, unlike encodeCommand, which keeps an empty
    // argument.
    QTest::newRow("empty quoted argument dropped")
        << "GET \"\" k" << QByteArray("*2\r\n$3\r\nGET\r\n$1\r\nk\r\n");
    // A quoted part joins the unquoted text on both sides into one argument: "prea bpost" is 10
    // bytes.
    QTest::newRow("quote joins adjacent text")
        << "GET pre\"a b\"post" << QByteArray("*2\r\n$3\r\nGET\r\n$10\r\nprea bpost\r\n");
    QTest::newRow("unterminated quote runs to the end")
        << "GET \"a b" << QByteArray("*2\r\n$3\r\nGET\r\n$3\r\na b\r\n");
    // Text with no arguments encodes to an empty byte array, not to "*0\r\n".
    QTest::newRow("nothing to send") << "   " << QByteArray();
}

void TstResp::encodeCommandText()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, wire);
    QCOMPARE(resp::encodeCommand(resp::splitCommandText(text)), wire);
}

void TstResp::encodeArgumentsKeepsEachOne()
{
    // Arguments passed as a list are sent as they are: quotes and spaces stay literal (x" y "z is
    // 7 bytes) and the empty argument becomes "$0\r\n\r\n".
    const QByteArray wire = resp::encodeCommand({"HSET", "k", "f", "x\" y \"z", ""});
    QCOMPARE(wire, QByteArray("*5\r\n$4\r\nHSET\r\n$1\r\nk\r\n$1\r\nf\r\n$7\r\nx\" y \"z\r\n$0\r\n\r\n"));
}

namespace {

// A loopback peer that the Reader connects to; the test writes the "server" side by hand.
struct LoopbackPeer {
    // Listens on a free localhost port chosen by the system.
    QTcpServer server;
    // The server side of the accepted connection, written to by the tests.
    QTcpSocket *peer = nullptr;

    // The spy is made before connectHost, so a connected signal raised early is still counted and
    // wait() is only needed if it hasn't fired yet. Returns false if listening, accepting within 5
    // s or the connected signal fails.
    bool accept(Reader &reader)
    {
        if (!server.listen(QHostAddress::LocalHost, 0))
            return false;
        QSignalSpy connected(&reader, &Reader::connected);
        // The Reader was built with port 0; connectHost supplies the port actually listened on.
        reader.connectHost(QStringLiteral("127.0.0.1"), server.serverPort());
        if (!server.waitForNewConnection(5000))
            return false;
        peer = server.nextPendingConnection();
        return peer && (connected.count() > 0 || connected.wait(5000));
    }
};

} // namespace

// Replies written one byte at a time (a UTF-8 character split between reads too), then several
// in a single write, each come out whole and in order.
void TstResp::readerAssemblesRepliesFromSocket()
{
    // Each byte is flushed and followed by a short wait, so the Reader sees many partial reads,
    // one of them inside a multi-byte character, and must keep unread bytes between them.
    Reader reader(QStringLiteral("127.0.0.1"), 0);
    LoopbackPeer loop;
    QVERIFY(loop.accept(reader));
    QSignalSpy responses(&reader, &Reader::response);

    const QByteArray trickled("$6\r\n\xe6\xbc\xa2\xe5\xad\x97\r\n*2\r\n$-1\r\n:3\r\n");
    for (char c : trickled) {
        loop.peer->write(&c, 1);
        QVERIFY(loop.peer->waitForBytesWritten(1000));
        QTest::qWait(1);
    }
    // Three replies in one write must all be emitted, for five responses in total.
    loop.peer->write("+OK\r\n-ERR x\r\n:9\r\n");
    QTRY_COMPARE(responses.count(), 5);

    const QList<QStringList> expected{{"bulk", QString::fromUtf8("\xe6\xbc\xa2\xe5\xad\x97")},
                                      {"list", "NULL", "3"},
                                      {"string", "OK"},
                                      {"error", "ERR x"},
                                      {"integer", "9"}};
    for (int i = 0; i < expected.size(); ++i)
        QCOMPARE(responses.at(i).at(0).toStringList(), expected.at(i));
}

// The first reply is valid and emitted. The oversized bulk header after it makes the Reader log a
// warning, drop the connection and refuse to send afterwards.
void TstResp::readerDropsConnectionOnMalformedReply()
{
    Reader reader(QStringLiteral("127.0.0.1"), 0);
    LoopbackPeer loop;
    QVERIFY(loop.accept(reader));
    QSignalSpy responses(&reader, &Reader::response);
    QSignalSpy disconnected(&reader, &Reader::disconnected);

    // The warning must appear: ignoreMessage hides it and makes the test fail if it never comes.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("bad reply"));
    loop.peer->write("+OK\r\n$99999999999\r\n");
    QTRY_COMPARE(disconnected.count(), 1);
    QCOMPARE(responses.count(), 1);
    QVERIFY(!reader.isConnected());
    QVERIFY(!reader.sendData(QStringLiteral("PING")));
}

QTEST_GUILESS_MAIN(TstResp)
#include "tst_resp.moc"
