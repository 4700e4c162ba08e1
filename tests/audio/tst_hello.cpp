// The live-source hello: framing over partial reads, content checks and the accept decision.

#include "audio/hello.h"

#include <QJsonArray>
#include <QtTest>

// Declaring both enums as metatypes lets them serve as QTest data columns, so the rows below can
// carry a status or decision kind that QFETCH reads back.
Q_DECLARE_METATYPE(live::HelloFrame::Status)
Q_DECLARE_METATYPE(live::HelloDecision::Kind)

class TstHello : public QObject {
    Q_OBJECT
private slots:
    void frame_data();
    void frame();
    void frameAssembledFromAnySplit();
    void didi3_data();
    void didi3();
    void decide_data();
    void decide();
};

// Each row gives a buffer and the expected status, message and consumed count. In "whole", the
// header "4\n" is 2 bytes and the body is 4, so consumed is 6. In "audio follows", consumed stops
// at 4, leaving the two trailing bytes for the audio that comes after the hello.
void TstHello::frame_data()
{
    using S = live::HelloFrame;
    QTest::addColumn<QByteArray>("buffer");
    QTest::addColumn<S::Status>("status");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<int>("consumed");
    QTest::newRow("whole") << QByteArray("4\n{ab}") << S::Complete << QByteArray("{ab}") << 6;
    QTest::newRow("audio follows") << QByteArray("2\n{}\xff\xfb") << S::Complete << QByteArray("{}") << 4;
    QTest::newRow("empty") << QByteArray() << S::Incomplete << QByteArray() << 0;
    QTest::newRow("digits only") << QByteArray("12") << S::Incomplete << QByteArray() << 0;
    QTest::newRow("header only") << QByteArray("12\n") << S::Incomplete << QByteArray() << 0;
    QTest::newRow("one body byte") << QByteArray("2\n{") << S::Incomplete << QByteArray() << 0;
    // A zero length is rejected even though body bytes are present, so an empty hello is never
    // accepted.
    QTest::newRow("zero length") << QByteArray("0\n{}") << S::Invalid << QByteArray() << 0;
    QTest::newRow("no digits") << QByteArray("\n{}") << S::Invalid << QByteArray() << 0;
    QTest::newRow("not a number") << QByteArray("{\"cmd\":1}") << S::Invalid << QByteArray() << 0;
    QTest::newRow("sign") << QByteArray("-2\n{}") << S::Invalid << QByteArray() << 0;
    // The bound is 1048576 bytes: that value only waits for more body, while one byte above it is
    // Invalid before any body arrives.
    QTest::newRow("over the bound") << QByteArray("1048577\n{") << S::Invalid << QByteArray() << 0;
    // Eleven digits without a newline are already Invalid, so a sender cannot keep the parser
    // waiting on an endless length line.
    QTest::newRow("endless length line") << QByteArray(11, '1') << S::Invalid << QByteArray() << 0;
    QTest::newRow("at the bound") << QByteArray("1048576\n{") << S::Incomplete << QByteArray() << 0;
}

// All three fields are compared on every row, so Incomplete and Invalid results must also report
// an empty message and zero consumed.
void TstHello::frame()
{
    QFETCH(QByteArray, buffer);
    QFETCH(live::HelloFrame::Status, status);
    QFETCH(QByteArray, message);
    QFETCH(int, consumed);
    const live::HelloFrame f = live::parseHelloFrame(buffer);
    QCOMPARE(f.status, status);
    QCOMPARE(f.message, message);
    QCOMPARE(f.consumed, consumed);
}

// Every proper prefix of a frame is Incomplete, never Invalid: a hello split anywhere is assembled.
void TstHello::frameAssembledFromAnySplit()
{
    const QByteArray json =
        R"({"cmd":"PLAYLIST","Umask":"x","ulevel":5,"plevel":5,"Umagic":1,"snlist":["a"]})";
    // The frame is built the same way a sender would write it: decimal body length, newline, then
    // the JSON body.
    const QByteArray whole = QByteArray::number(json.size()) + '\n' + json;
    // The loop runs from the empty prefix up to one byte short of the whole frame; only the full
    // buffer may yield the message.
    for (int i = 0; i < whole.size(); ++i)
        QCOMPARE(live::parseHelloFrame(whole.left(i)).status, live::HelloFrame::Incomplete);
    QCOMPARE(live::parseHelloFrame(whole).message, json);
}

// The info codes are 0 for a play list, 1 for talk-back, 2 for a well-formed hello with another
// cmd, 3 for JSON with a missing or wrongly typed field, and 4 for input that does not parse. A
// string Umagic in rest is still accepted.
void TstHello::didi3_data()
{
    QTest::addColumn<QByteArray>("hello");
    QTest::addColumn<bool>("res");
    QTest::addColumn<int>("info");
    const QByteArray rest = R"("Umask":"m","ulevel":5,"plevel":3,"Umagic":"any","snlist":["a","b"])";
    QTest::newRow("play list") << "{\"cmd\":\"PLAYLIST\"," + rest + "}" << true << 0;
    QTest::newRow("talk-back") << "{\"cmd\":\"TALKBACK\"," + rest + "}" << true << 1;
    QTest::newRow("other cmd") << "{\"cmd\":\"PLAY\"," + rest + "}" << false << 2;
    QTest::newRow("no cmd") << "{" + rest + "}" << false << 3;
    QTest::newRow("no Umagic") << QByteArray(
                                      R"({"cmd":"PLAYLIST","Umask":"m","ulevel":5,"plevel":3,"snlist":[]})")
                               << false << 3;
    QTest::newRow("snlist not an array")
        << QByteArray(R"({"cmd":"PLAYLIST","Umask":"m","ulevel":5,"plevel":3,"Umagic":0,"snlist":"a"})")
        << false << 3;
    QTest::newRow("JSON array") << QByteArray("[1,2]") << false << 3;
    QTest::newRow("not JSON") << QByteArray("{\"cmd\":") << false << 4;
    QTest::newRow("binary") << QByteArray("\xff\xfb\x90\x00", 4) << false << 4;
}

// The second argument is the task number placed in the reply.
void TstHello::didi3()
{
    QFETCH(QByteArray, hello);
    QFETCH(bool, res);
    QFETCH(int, info);
    const QJsonObject out = live::didi3(hello, 4321);
    QCOMPARE(out.value("res").toBool(), res);
    QCOMPARE(out.value("info").toInt(-1), info);
    if (info <= 2) {
        // The hello's own Umagic is replaced by the task number drawn for the stream.
        QCOMPARE(out.value("Umagic").toInt(), 4321);
        // The snlist is carried into the reply with both of its entries.
        QCOMPARE(out.value("snlist").toArray().size(), 2);
    }
    // Without a task number, one is drawn in the range 0 to 9999. This is only checked for hellos
    // that got past the field checks.
    const int drawn = live::didi3(hello).value("Umagic").toInt(-1);
    QVERIFY(info > 2 || (drawn >= 0 && drawn < 10000));
}

// The accepted ranges are ulevel 1 to 999 and plevel 1 to 9, both as whole JSON numbers, so "5"
// and 5.5 are refused. In "duplicates once", {"a","b","a",""} becomes {"a","b"}: repeats and empty
// names are dropped and the first-seen order is kept. Talk-back needs exactly one target.
void TstHello::decide_data()
{
    using K = live::HelloDecision::Kind;
    QTest::addColumn<QString>("cmd");
    QTest::addColumn<QJsonValue>("ulevel");
    QTest::addColumn<QJsonValue>("plevel");
    QTest::addColumn<QStringList>("sn");
    QTest::addColumn<K>("kind");
    QTest::addColumn<QStringList>("targets");
    const QStringList ab{"a", "b"};
    QTest::newRow("play list") << "PLAYLIST" << QJsonValue(5) << QJsonValue(3) << ab << K::PlayList << ab;
    QTest::newRow("lowest levels") << "PLAYLIST" << QJsonValue(1) << QJsonValue(1) << ab << K::PlayList << ab;
    QTest::newRow("highest levels") << "PLAYLIST" << QJsonValue(999) << QJsonValue(9) << ab << K::PlayList
                                    << ab;
    QTest::newRow("ulevel 1000") << "PLAYLIST" << QJsonValue(1000) << QJsonValue(3) << ab << K::Refuse
                                 << QStringList();
    QTest::newRow("ulevel 0") << "PLAYLIST" << QJsonValue(0) << QJsonValue(3) << ab << K::Refuse
                              << QStringList();
    QTest::newRow("plevel 0") << "PLAYLIST" << QJsonValue(5) << QJsonValue(0) << ab << K::Refuse
                              << QStringList();
    QTest::newRow("plevel 10") << "PLAYLIST" << QJsonValue(5) << QJsonValue(10) << ab << K::Refuse
                               << QStringList();
    QTest::newRow("level as text") << "PLAYLIST" << QJsonValue("5") << QJsonValue(3) << ab << K::Refuse
                                   << QStringList();
    QTest::newRow("fractional level")
        << "PLAYLIST" << QJsonValue(5.5) << QJsonValue(3) << ab << K::Refuse << QStringList();
    QTest::newRow("duplicates once") << "PLAYLIST" << QJsonValue(5) << QJsonValue(3)
                                     << QStringList{"a", "b", "a", ""} << K::PlayList << ab;
    QTest::newRow("talk-back one") << "TALKBACK" << QJsonValue(5) << QJsonValue(3) << QStringList{"a"}
                                   << K::TalkBack << QStringList{"a"};
    QTest::newRow("talk-back two") << "TALKBACK" << QJsonValue(5) << QJsonValue(3) << ab << K::Refuse
                                   << QStringList();
    QTest::newRow("talk-back none") << "TALKBACK" << QJsonValue(5) << QJsonValue(3) << QStringList()
                                    << K::Refuse << QStringList();
    QTest::newRow("talk-back level 1000")
        << "TALKBACK" << QJsonValue(1000) << QJsonValue(3) << QStringList{"a"} << K::Refuse << QStringList();
    QTest::newRow("unknown cmd") << "STOP" << QJsonValue(5) << QJsonValue(3) << ab << K::Refuse
                                 << QStringList();
}

// Each hello is run through didi3 with task number 77 before decide, so the decision reads the
// reply rather than the raw hello.
void TstHello::decide()
{
    QFETCH(QString, cmd);
    QFETCH(QJsonValue, ulevel);
    QFETCH(QJsonValue, plevel);
    QFETCH(QStringList, sn);
    QFETCH(live::HelloDecision::Kind, kind);
    QFETCH(QStringList, targets);
    // The Umagic of 1 here is replaced by 77, which d.taskId shows below.
    const QJsonObject hello{{"cmd", cmd},       {"Umask", "name"},
                            {"ulevel", ulevel}, {"plevel", plevel},
                            {"Umagic", 1},      {"snlist", QJsonArray::fromStringList(sn)}};
    const live::HelloDecision d = live::decide(live::didi3(QJsonDocument(hello).toJson(), 77));
    QCOMPARE(d.kind, kind);
    QCOMPARE(d.snlist, targets);
    // A refusal is only checked for its kind and an empty target list; its other fields are not
    // compared.
    if (kind != live::HelloDecision::Refuse) {
        QCOMPARE(d.name, QStringLiteral("name"));
        QCOMPARE(d.taskId, 77);
        QCOMPARE(d.userLevel, ulevel.toInt());
        QCOMPARE(d.playLevel, plevel.toInt());
    }
}

// QTEST_GUILESS_MAIN runs the tests without a GUI application. The moc include is needed because
// the Q_OBJECT class is declared in this .cpp.
QTEST_GUILESS_MAIN(TstHello)
#include "tst_hello.moc"
