// Byte formats of the command interface: reply compaction and framing, request field reading,
// file lists, GPIO templates, level ranges and the reader of length-framed requests.

#include "command/commandcodec.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

#include <climits>

// Each private slot is run by QtTest, and each slot with a _data twin is run once per row that the
// twin adds, with QFETCH reading the row's columns by name.
class TstCommandCodec : public QObject {
    Q_OBJECT

private slots:
    void compactReply_data();
    void compactReply();
    void compactMatchesIndented_data();
    void compactMatchesIndented();
    void writerText_data();
    void writerText();
    void writerLatin1AllBytes();
    void writerStructure();
    void replyBody_data();
    void replyBody();
    void intField_data();
    void intField();
    void mp3listEncoding_data();
    void mp3listEncoding();
    void gpioTemplates_data();
    void gpioTemplates();
    void levelRanges_data();
    void levelRanges();
    void volumeTable();
    void frameHeader_data();
    void frameHeader();
    void framedReader_data();
    void framedReader();
    void framedReaderReadBound();
};

void TstCommandCodec::compactReply_data()
{
    QTest::addColumn<QJsonObject>("obj");
    QTest::addColumn<QByteArray>("framed");
    // An empty object still gets a length line: the two bytes of "{}" give "2\n{}".
    QTest::newRow("empty") << QJsonObject() << QByteArray("2\n{}");
    // Spaces leave string values too, and the length counts what is left.
    QTest::newRow("spaces in text") << QJsonObject{{"res", false}, {"info", "sn or vol error1"}}
                                    << QByteArray("36\n{\"info\":\"snorvolerror1\",\"res\":false}");
    QTest::newRow("keys sorted, nested")
        << QJsonObject{{"res", true}, {"info", QJsonArray{QJsonObject{{"snke", "A"}, {"res", 1}}}}}
        << QByteArray("42\n{\"info\":[{\"res\":1,\"snke\":\"A\"}],\"res\":true}");
    // Qt orders object keys by code unit, so "Chanel" and "Status" come before "seed"; the
    // expected bytes keep that order.
    QTest::newRow("upper case sorts first") << QJsonObject{{"seed", "x"}, {"Status", 1}, {"Chanel", 2}}
                                            << QByteArray("34\n{\"Chanel\":2,\"Status\":1,\"seed\":\"x\"}");
    // Each of the two characters is three bytes in UTF-8: 9 bytes of {"info":" plus 6 plus 2 for
    // "} gives 17, not the character count of 13.
    QTest::newRow("utf-8 length in bytes")
        << QJsonObject{{"info", QString::fromUtf8("在线")}}
        << QByteArray("17\n{\"info\":\"") + QString::fromUtf8("在线").toUtf8() + "\"}";
}

void TstCommandCodec::compactReply()
{
    QFETCH(QJsonObject, obj);
    QFETCH(QByteArray, framed);
    // framedReply is checked against whole byte strings, so the length line, the newline and the
    // body must all match.
    QCOMPARE(cmd::framedReply(obj), framed);
}

namespace {

// What a reply is defined to be: the indented text with every space and newline byte removed.
// The faster writers are held to these bytes.
QByteArray indentedWithoutBlanks(const QJsonObject &obj)
{
    // Inside a string, Qt's writer turns a newline or tab into an escape sequence, so only raw
    // layout bytes and literal spaces are removed here; escaped control characters survive on both
    // sides of the comparison.
    QByteArray text = QJsonDocument(obj).toJson(QJsonDocument::Indented);
    text.replace(' ', QByteArray());
    text.replace('\n', QByteArray());
    return text;
}

// Builds a string from raw UTF-16 units, so rows can hold NUL, DEL and lone surrogates exactly as
// listed.
QString fromUnits(std::initializer_list<ushort> units)
{
    QString s;
    for (ushort u : units)
        s.append(QChar(u));
    return s;
}

} // namespace

void TstCommandCodec::compactMatchesIndented_data()
{
    QTest::addColumn<QJsonObject>("obj");
    QTest::newRow("empty containers nested") << QJsonObject{
        {"a", QJsonArray{}}, {"b", QJsonObject{}}, {"c", QJsonArray{QJsonObject{}, QJsonArray{}}}};
    QTest::newRow("numbers and null")
        << QJsonObject{{"i", -2}, {"d", 2.5}, {"h", 1e300}, {"m", INT_MIN}, {"n", QJsonValue::Null}};
    // Spaces inside keys and values are stripped on both sides, while the tab, newline, quote and
    // backslash stay as escapes; the two results must still be equal.
    QTest::newRow("blanks and escapes in keys and values")
        << QJsonObject{{"a b", " x\ty\n\"z\\ "}, {"k", QString::fromUtf8("在 线")}};
    QTest::newRow("deep") << QJsonObject{{"o", QJsonObject{{"p", QJsonArray{1, QJsonObject{{"q", "r s"}}}}}}};
}

// Serialising compactly before removing blanks gives the same bytes as indenting first.
void TstCommandCodec::compactMatchesIndented()
{
    QFETCH(QJsonObject, obj);
    QCOMPARE(cmd::compactJson(obj), indentedWithoutBlanks(obj));
}

void TstCommandCodec::writerText_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << QString();
    QTest::newRow("plain") << QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
    QTest::newRow("spaces everywhere") << QStringLiteral("  sn or vol error1 ");
    QTest::newRow("only spaces") << QStringLiteral("   ");
    QTest::newRow("quote and backslash") << QStringLiteral("a\"b\\c");
    QTest::newRow("control characters") << fromUnits({0x08, 0x0c, 0x0a, 0x0d, 0x09, 0x01, 0x1f, 0x00, 'x'});
    QTest::newRow("DEL") << fromUnits({'a', 0x7f, 'b'});
    QTest::newRow("latin-1") << QString::fromUtf8("caf\xc3\xa9 \xc3\xbf");
    QTest::newRow("cjk with spaces") << QString::fromUtf8("在 线 ");
    // For the surrogate rows, the writer is held to whatever QJsonDocument produces for the same
    // text; the test does not state the bytes itself.
    QTest::newRow("surrogate pair") << fromUnits({'a', 0xd83d, 0xde00, 'b'});
    QTest::newRow("lone high surrogate") << fromUnits({'a', 0xd83d, ' ', 'b'});
    QTest::newRow("lone low surrogate") << fromUnits({0xde00});
    QTest::newRow("ipv6 text") << QStringLiteral("::ffff:10.0.0.5");
}

// A string value and a key written by the writer equal the object serialised and compacted.
void TstCommandCodec::writerText()
{
    QFETCH(QString, text);
    cmd::CompactJsonWriter w;
    w.beginObject();
    w.key(QLatin1String("k"));
    w.value(text);
    w.endObject();
    // Only a key and one value are written, so any escaping or blank removal that differs from the
    // Qt path shows up as a byte difference.
    QCOMPARE(w.take(), indentedWithoutBlanks(QJsonObject{{"k", text}}));
}

// Status bytes are shown as Latin-1 text: every byte value, in runs that mix the plain ones
// with those that need escaping.
void TstCommandCodec::writerLatin1AllBytes()
{
    // Eight blocks of 32 byte values cover 0 to 255; in each block, the two fixed runs are checked
    // again after it.
    for (int start = 0; start < 256; start += 32) {
        QByteArray bytes;
        for (int b = start; b < start + 32; ++b)
            bytes.append(static_cast<char>(b));
        for (const QByteArray &run : {bytes, QByteArray("plain text"), QByteArray("x\"y")}) {
            cmd::CompactJsonWriter w;
            w.beginObject();
            w.key(QLatin1String("xhstatus"));
            // latin1Value takes a raw pointer and length, so a NUL byte in the run does not end
            // the value early.
            w.latin1Value(run.constData(), run.size());
            w.endObject();
            // The expected text maps each byte to the character with the same value through
            // fromLatin1, so bytes above 127 must come out as those characters, not as raw bytes.
            QCOMPARE(w.take(), indentedWithoutBlanks(QJsonObject{
                                   {"xhstatus", QString::fromLatin1(run.constData(), run.size())}}));
        }
    }
}

// Separators and numbers: nested arrays of objects, empty containers, the int extremes.
void TstCommandCodec::writerStructure()
{
    // Keys are written in sorted order because the QJsonObject that the result is compared with
    // serialises its keys sorted; the writer is only held to the order it is given.
    cmd::CompactJsonWriter w(8);
    w.beginObject();
    w.key(QLatin1String("Mic_d"));
    // INT_MIN and INT_MAX check that integer writing keeps the sign and every digit at both
    // extremes.
    w.value(INT_MIN);
    w.key(QLatin1String("e"));
    w.beginArray();
    w.endArray();
    w.key(QLatin1String("list"));
    w.beginArray();
    for (int v : {0, -2, INT_MAX}) {
        w.beginObject();
        w.key(QLatin1String("res"));
        w.value(v);
        w.key(QLatin1String("x"));
        w.beginObject();
        w.endObject();
        w.endObject();
    }
    // An empty array as the last element of "list" checks the separator before a container that
    // holds nothing.
    w.beginArray();
    w.endArray();
    w.endArray();
    w.key(QLatin1String("res"));
    w.value(true);
    w.key(QLatin1String("z"));
    w.value(false);
    w.endObject();
    QJsonArray list;
    for (int v : {0, -2, INT_MAX})
        list.append(QJsonObject{{"res", v}, {"x", QJsonObject{}}});
    list.append(QJsonArray{});
    const QJsonObject obj{
        {"Mic_d", INT_MIN}, {"e", QJsonArray{}}, {"list", list}, {"res", true}, {"z", false}};
    QCOMPARE(w.take(), indentedWithoutBlanks(obj));
    // take() leaves the writer empty and ready for the next reply.
    w.beginObject();
    w.endObject();
    QCOMPARE(w.take(), QByteArray("{}"));
}

void TstCommandCodec::replyBody_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("framed");
    QTest::newRow("framed") << QByteArray("2\n{}") << QByteArray("{}") << true;
    QTest::newRow("raw WELL") << QByteArray("WELL") << QByteArray("WELL") << false;
    QTest::newRow("raw DISS") << QByteArray("DISS") << QByteArray("DISS") << false;
    // An empty reply comes back empty and counts as not framed.
    QTest::newRow("empty") << QByteArray() << QByteArray() << false;
}

void TstCommandCodec::replyBody()
{
    QFETCH(QByteArray, reply);
    QFETCH(QByteArray, body);
    QFETCH(bool, framed);
    // The flag starts at the opposite of the expected value, so the comparison proves replyBody
    // writes it rather than leaving it.
    bool isFramed = !framed;
    QCOMPARE(cmd::replyBody(reply, &isFramed), body);
    QCOMPARE(isFramed, framed);
}

void TstCommandCodec::intField_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<int>("value");
    QTest::newRow("integer") << QByteArray("{\"v\":1001}") << 1001;
    QTest::newRow("negative") << QByteArray("{\"v\":-3}") << -3;
    QTest::newRow("absent") << QByteArray("{}") << 0;
    QTest::newRow("text") << QByteArray("{\"v\":\"1001\"}") << 0;
    QTest::newRow("bool") << QByteArray("{\"v\":true}") << 0;
    // Only exact whole numbers that fit in int are read; text, booleans, fractions and
    // out-of-range values all give 0, the same as a missing key.
    QTest::newRow("fraction") << QByteArray("{\"v\":2.5}") << 0;
    QTest::newRow("int max") << QByteArray("{\"v\":2147483647}") << INT_MAX;
    QTest::newRow("above int") << QByteArray("{\"v\":2147483648}") << 0;
    QTest::newRow("huge") << QByteArray("{\"v\":1e300}") << 0;
    QTest::newRow("huge negative") << QByteArray("{\"v\":-1e300}") << 0;
}

void TstCommandCodec::intField()
{
    QFETCH(QByteArray, json);
    QFETCH(int, value);
    // A string that does not parse as a JSON object gives an empty object here, so intField would
    // read 0.
    QCOMPARE(cmd::intField(QJsonDocument::fromJson(json).object(), "v"), value);
}

void TstCommandCodec::mp3listEncoding_data()
{
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QByteArray>("list");
    // Each entry is the Base64 of its UTF-8 bytes, with entries joined by '|'; an empty list gives
    // empty bytes.
    QTest::newRow("none") << QStringList() << QByteArray();
    QTest::newRow("one") << QStringList{"a.mp3"} << QByteArray("YS5tcDM=");
    QTest::newRow("two, no trailing bar")
        << QStringList{"a.mp3", "http://h/b.mp3"} << QByteArray("YS5tcDM=|aHR0cDovL2gvYi5tcDM=");
    // The empty first entry encodes to nothing, but its separator is kept, so "a" still lands in
    // the second field.
    QTest::newRow("empty entry kept") << QStringList{"", "a"} << QByteArray("|YQ==");
    QTest::newRow("utf-8 name") << QStringList{QString::fromUtf8("铃.mp3")}
                                << QString::fromUtf8("铃.mp3").toUtf8().toBase64();
}

void TstCommandCodec::mp3listEncoding()
{
    QFETCH(QStringList, entries);
    QFETCH(QByteArray, list);
    QCOMPARE(cmd::mp3list(entries), list);
}

void TstCommandCodec::gpioTemplates_data()
{
    QTest::addColumn<int>("which");
    QTest::addColumn<QString>("entry");
    // The three spaces after each gpio word are part of the expected entry and must match exactly.
    QTest::newRow("132 on") << int(cmd::GpioSwitch::On132) << "f.mp3 && gpio132_on   && .mp3";
    QTest::newRow("133 on") << int(cmd::GpioSwitch::On133) << "f.mp3 && gpio133_on   && .mp3";
    QTest::newRow("132 off") << int(cmd::GpioSwitch::Off132) << "f.mp3 && gpio132_off   && .mp3";
    QTest::newRow("133 off") << int(cmd::GpioSwitch::Off133) << "f.mp3 && gpio133_off   && .mp3";
}

void TstCommandCodec::gpioTemplates()
{
    QFETCH(int, which);
    QFETCH(QString, entry);
    QCOMPARE(cmd::gpioEntry(static_cast<cmd::GpioSwitch>(which), "f.mp3"), entry);
    // A file name that itself holds "@url" is not expanded a second time.
    QVERIFY(cmd::gpioEntry(static_cast<cmd::GpioSwitch>(which), "@url").startsWith("@url && gpio"));
}

void TstCommandCodec::levelRanges_data()
{
    QTest::addColumn<int>("level");
    // The limit is unsigned, yet -1 and INT_MIN must be refused, so a negative level may not wrap
    // around to a large value that passes.
    QTest::addColumn<unsigned>("limit");
    QTest::addColumn<bool>("accepted");
    // The rows show that each accepted range starts at 1; 0 is refused for volume.
    QTest::newRow("vol 1") << 1 << cmd::kVolLimit << true;
    QTest::newRow("vol 23") << 23 << cmd::kVolLimit << true;
    QTest::newRow("vol 24") << 24 << cmd::kVolLimit << false;
    QTest::newRow("vol 0") << 0 << cmd::kVolLimit << false;
    QTest::newRow("vol -1") << -1 << cmd::kVolLimit << false;
    QTest::newRow("vol int min") << INT_MIN << cmd::kVolLimit << false;
    QTest::newRow("vol_v 63") << 63 << cmd::kVolVLimit << true;
    QTest::newRow("vol_v 64") << 64 << cmd::kVolVLimit << false;
    QTest::newRow("mic 7") << 7 << cmd::kMicLimit << true;
    QTest::newRow("mic 8") << 8 << cmd::kMicLimit << false;
    QTest::newRow("mic int max") << INT_MAX << cmd::kMicLimit << false;
}

void TstCommandCodec::levelRanges()
{
    QFETCH(int, level);
    QFETCH(unsigned, limit);
    QFETCH(bool, accepted);
    QCOMPARE(cmd::levelInRange(level, limit), accepted);
}

void TstCommandCodec::volumeTable()
{
    // Maps levels 1 to 23 in order, for example level 1 to 112 and level 23 to 20; levels outside
    // that range give 0.
    const int expected[] = {112, 101, 90, 88, 85, 79, 74, 69, 64, 59, 56, 52,
                            47,  43,  41, 38, 35, 31, 29, 26, 24, 22, 20};
    for (int level = 1; level <= 23; ++level)
        QCOMPARE(cmd::volumeTableValue(level), expected[level - 1]);
    QCOMPARE(cmd::volumeTableValue(0), 0);
    QCOMPARE(cmd::volumeTableValue(24), 0);
}

void TstCommandCodec::frameHeader_data()
{
    QTest::addColumn<QByteArray>("buffer");
    QTest::addColumn<int>("status");
    QTest::addColumn<qint64>("length");
    QTest::addColumn<int>("consumed");
    // Digits with no newline yet are Incomplete, since more bytes may arrive, whereas text that
    // cannot start a length line is Invalid at once.
    QTest::newRow("short") << QByteArray("13") << int(cmd::FrameHeader::Incomplete) << qint64(0) << 0;
    // consumed counts the two digits and the newline, 3 bytes, so the body begins at that offset;
    // the length is taken from the header alone.
    QTest::newRow("ok") << QByteArray("13\n{\"") << int(cmd::FrameHeader::Ok) << qint64(13) << 3;
    QTest::newRow("header only") << QByteArray("13\n") << int(cmd::FrameHeader::Ok) << qint64(13) << 3;
    QTest::newRow("zero") << QByteArray("0\n{}") << int(cmd::FrameHeader::Invalid) << qint64(0) << 0;
    QTest::newRow("negative") << QByteArray("-5\n{}") << int(cmd::FrameHeader::Invalid) << qint64(0) << 0;
    QTest::newRow("not a number") << QByteArray("ab\n{}") << int(cmd::FrameHeader::Invalid) << qint64(0) << 0;
    QTest::newRow("no newline") << QByteArray("{\"mode\":1001}") << int(cmd::FrameHeader::Invalid)
                                << qint64(0) << 0;
    // A length that overflows the integer type is refused rather than wrapped, and reports length
    // 0 and nothing consumed like the other invalid rows.
    QTest::newRow("overflow") << QByteArray("99999999999999999999999\n{}") << int(cmd::FrameHeader::Invalid)
                              << qint64(0) << 0;
}

void TstCommandCodec::frameHeader()
{
    QFETCH(QByteArray, buffer);
    QFETCH(int, status);
    QFETCH(qint64, length);
    QFETCH(int, consumed);
    const cmd::FrameHeader h = cmd::parseFrameHeader(buffer);
    QCOMPARE(int(h.status), status);
    QCOMPARE(h.length, length);
    QCOMPARE(h.consumed, consumed);
}

// Each row: the reads of one connection (all while connected unless the last is marked "|gone"),
// the step after the last read, and the body when Ready.
void TstCommandCodec::framedReader_data()
{
    QTest::addColumn<QList<QByteArray>>("reads");
    QTest::addColumn<int>("last");
    QTest::addColumn<QByteArray>("body");
    using R = cmd::FramedRequestReader;
    QTest::newRow("one segment") << QList<QByteArray>{"13\n{\"mode\":1001}"} << int(R::Ready)
                                 << QByteArray("{\"mode\":1001}");
    QTest::newRow("split after two body bytes")
        << QList<QByteArray>{"13\n{\"", "mode\":1001}"} << int(R::Ready) << QByteArray("{\"mode\":1001}");
    // The expected steps show that a first read that ends with the header, or with only one body
    // byte, is Ignored instead of waiting for more.
    QTest::newRow("split after newline") << QList<QByteArray>{"13\n"} << int(R::Ignored) << QByteArray();
    QTest::newRow("one body byte") << QList<QByteArray>{"13\n{"} << int(R::Ignored) << QByteArray();
    QTest::newRow("zero length") << QList<QByteArray>{"0\n{}"} << int(R::Ignored) << QByteArray();
    // 4096 bytes with no length line are Ignored, not held as a growing buffer.
    QTest::newRow("garbage") << QList<QByteArray>{QByteArray(4096, 'x')} << int(R::Ignored) << QByteArray();
    QTest::newRow("header in small pieces")
        << QList<QByteArray>{"1", "3\n{\"mode\":1001}"} << int(R::Ready) << QByteArray("{\"mode\":1001}");
    // Bytes after the declared length are kept in the body, so "2\n{}xyz" gives "{}xyz".
    QTest::newRow("extra bytes passed on")
        << QList<QByteArray>{"2\n{}xyz"} << int(R::Ready) << QByteArray("{}xyz");
    QTest::newRow("length lies, body short")
        << QList<QByteArray>{"100\n{}"} << int(R::NeedMore) << QByteArray();
    // A read flagged as coming after the client left ends the request as Failed, and body() then
    // reads "error".
    QTest::newRow("client gone mid body")
        << QList<QByteArray>{"100\n{}", "ab|gone"} << int(R::Failed) << QByteArray("error");
}

void TstCommandCodec::framedReader()
{
    QFETCH(QList<QByteArray>, reads);
    QFETCH(int, last);
    QFETCH(QByteArray, body);
    cmd::FramedRequestReader reader;
    // -1 is no reader step, so a row with no reads would fail the comparison instead of passing by
    // default.
    int step = -1;
    // Each read is taken by value, so cutting off "|gone" leaves the row data unchanged.
    for (QByteArray read : reads) {
        const bool gone = read.endsWith("|gone");
        if (gone)
            read.chop(5);
        step = reader.feed(read, !gone);
    }
    QCOMPARE(step, last);
    // The body is compared only for Ready and Failed rows; for the others it holds no final value.
    if (last == cmd::FramedRequestReader::Ready || last == cmd::FramedRequestReader::Failed)
        QCOMPARE(reader.body(), body);
}

// A body trickling in one byte per read is given up after 999 reads.
void TstCommandCodec::framedReaderReadBound()
{
    cmd::FramedRequestReader reader;
    // This first feed counts as read one, which is why the loop below starts at 2.
    QCOMPARE(reader.feed("5000\n{\"", true), cmd::FramedRequestReader::NeedMore);
    for (int i = 2; i <= cmd::FramedRequestReader::kMaxReads; ++i)
        QCOMPARE(reader.feed("a", true), cmd::FramedRequestReader::NeedMore);
    // Reads 1 through kMaxReads all return NeedMore, and read kMaxReads+1 is Failed even though
    // 5000 bytes were never reached.
    QCOMPARE(reader.feed("a", true), cmd::FramedRequestReader::Failed);
}

// No application object is made; nothing in these slots waits on an event loop.
QTEST_APPLESS_MAIN(TstCommandCodec)
#include "tst_commandcodec.moc"
