// The WebSocket gateway in-process: its request reader, account check and limit to the account's
// rights as pure functions, then MainCellInit with real QWebSocket clients on loopback against a
// stand-in media port, for what the real live-source port cannot show: the exact bytes the media
// side gets, the deadline, the unsent-bytes cap and the clean-up of many clients.

#include "peer/accountrights.h"
#include "peer/maincellinit.h"
#include "peer/qwebsocktthread.h"
#include "peer/tokentable.h"
#include "peer/wsrequest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QtTest>

#include <memory>
#include <vector>

using wsgate::RequestReader;
using wsgate::TokenCheck;

namespace {

// 40 characters long; the "token prefix" row sends only the first 39 to show that a shorter match
// is refused.
const QByteArray kToken = "0123456789abcdef0123456789abcdef01234567";
// Same length as kToken but different, so it matches no entry registered in the table.
const QByteArray kNewerToken = "76543210fedcba9876543210fedcba9876543210";
// The user id under which init() registers kToken and the "user" rights.
constexpr int kUser = 7;

// Two devices of the account and one of another account.
const QString kOwnA = QStringLiteral("00000000000000000000000000000a01");
// kOwnA and kOwnB are in the "user" device list, kForeign in none, so only "admin" and "lite"
// reach kForeign through their every-device flag.
const QString kOwnB = QStringLiteral("00000000000000000000000000000a02");
const QString kForeign = QStringLiteral("00000000000000000000000000000f01");

// An account at user level 800 and play level 5 owning kOwnA and kOwnB ("user"), an
// administrator at the same levels ("admin"), an account of the lite mode ("lite"), or one whose
// rights could not be read ("nobody").
AccountRights rightsOf(const QString &who)
{
    // For "nobody" the rights are returned as constructed, with no level, flag or device set here.
    AccountRights r;
    if (who == QLatin1String("nobody"))
        return r;
    r.userLevel = 800;
    r.playLevel = 5;
    r.admin = who == QLatin1String("admin");
    // "lite" shares the every-device flag with "admin" but not the admin flag, which is why its
    // levels are still lowered in the limitToRights rows.
    r.everyDevice = r.admin || who == QLatin1String("lite");
    if (who == QLatin1String("user"))
        r.devices = {kOwnA, kOwnB};
    return r;
}

// A talk request of kUser (token kToken) for devices sn at the two levels.
QByteArray hello(const QJsonArray &sn, const QJsonValue &ulevel = 800, const QJsonValue &plevel = 5)
{
    // The default levels 800 and 5 equal the "user" account's, so a request built with them needs
    // no lowering.
    return QJsonDocument(QJsonObject{{"userid", kUser},
                                     {"token", QString::fromLatin1(kToken)},
                                     {"cmd", "PLAYLIST"},
                                     {"Umask", "talk"},
                                     {"Umagic", 0},
                                     {"ulevel", ulevel},
                                     {"plevel", plevel},
                                     {"snlist", sn}})
        .toJson(QJsonDocument::Compact);
}

// Umask carries non-ASCII text, so the body's UTF-8 byte count is larger than its character count;
// every length line must use the byte count.
QByteArray requestFor(int user, const QByteArray &token)
{
    return QJsonDocument(QJsonObject{{"userid", user},
                                     {"token", QString::fromLatin1(token)},
                                     {"cmd", "PLAYLIST"},
                                     {"Umask", QStringLiteral("话筒")}})
        .toJson(QJsonDocument::Compact);
}

// The media port stand-in: records every connection and what it sent; answers `reply` once the
// first bytes arrive, and with `stall` stops reading after that, so the kernel buffers fill.
class FakeMedia : public QObject {
public:
    FakeMedia()
    {
        // Port 0 lets the system pick a free port, which port() reads back.
        QVERIFY(m_server.listen(QHostAddress::LocalHost, 0));
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            // Drains every pending connection, since one newConnection signal can stand for
            // several.
            while (QTcpSocket *s = m_server.nextPendingConnection()) {
                m_conns.append(s);
                m_received.append(QByteArray());
                // The index is captured so each socket's reads go to its own entry in m_received,
                // which runs parallel to m_conns.
                const int i = m_conns.size() - 1;
                connect(s, &QTcpSocket::readyRead, this, [this, s, i] {
                    // Checked before appending, so the reply goes out only on the first read of
                    // that connection.
                    const bool first = m_received[i].isEmpty();
                    m_received[i] += s->readAll();
                    if (first && !reply.isEmpty()) {
                        s->write(reply);
                        if (stall) {
                            // With stall set, the handler is removed and the read buffer shrunk to
                            // one byte. Qt then stops pulling data off the socket, so the
                            // gateway's writes pile up in kernel buffers and then in the gateway
                            // itself.
                            disconnect(s, &QTcpSocket::readyRead, this, nullptr);
                            s->setReadBufferSize(1);
                        }
                    }
                });
            }
        });
    }
    quint16 port() const { return m_server.serverPort(); }

    QByteArray reply;
    bool stall = false;
    // QPointer makes a deleted socket read as null instead of dangling; manyClientsLeaveNothing
    // counts null as closed.
    QList<QPointer<QTcpSocket>> m_conns;
    QList<QByteArray> m_received;
    QTcpServer m_server;
};

// One WebSocket client and everything it heard.
class Client : public QObject {
public:
    explicit Client(quint16 port)
    {
        connect(&ws, &QWebSocket::textMessageReceived, this, [this](const QString &t) { texts << t; });
        connect(&ws, &QWebSocket::disconnected, this, [this] { closed = true; });
        ws.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
    }
    // Pumps the event loop in 5 ms steps for up to 5 s and stops early once the socket has
    // disconnected. It returns whether the handshake finished.
    bool waitOpen()
    {
        QElapsedTimer t;
        t.start();
        while (ws.state() != QAbstractSocket::ConnectedState && !closed && t.elapsed() < 5000)
            QTest::qWait(5);
        return ws.state() == QAbstractSocket::ConnectedState;
    }
    void send(const QString &t) { ws.sendTextMessage(t); }

    QWebSocket ws;
    QStringList texts;
    // Set by the disconnected signal; tests poll it to see the gateway end the connection.
    bool closed = false;
};

} // namespace

class TstWsGateway : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void readerStatuses_data();
    void readerStatuses();
    void readerSplitAtEveryByte();
    void tokenCheck_data();
    void tokenCheck();
    void limitToRights_data();
    void limitToRights();

    void requestReachesMediaOnceThenAudioFlows();
    void refusedTokenOpensNoMedia_data();
    void refusedTokenOpensNoMedia();
    void mediaGetsLimitedRequest_data();
    void mediaGetsLimitedRequest();
    void badLengthsClose_data();
    void badLengthsClose();
    void oversizedMessageCloses();
    void slowRequestIsCutOff_data();
    void slowRequestIsCutOff();
    void stalledMediaSideClosesClient();
    void manyClientsLeaveNothing();
    void offWithoutPort();

private:
    // Recreated for every row in init(), so recorded connections start empty each time.
    std::unique_ptr<FakeMedia> m_media;
    std::unique_ptr<MainCellInit> m_gate;
    // The table persists across rows. init() re-registers user 7 with "user" rights each time,
    // which undoes the setRights calls made in limitToRights.
    TokenTable m_tokens;
};

void TstWsGateway::init()
{
    m_tokens.insert(kUser, kToken);
    m_tokens.setRights(kUser, rightsOf(QStringLiteral("user")));
    // User 8 exists but has no token. The "user without a token" row is therefore refused at the
    // token comparison rather than as an unknown user.
    m_tokens.insert(8, QByteArray());
    m_media = std::make_unique<FakeMedia>();
    // A free port for the gateway: listen once on 0 to learn one, then give it to the gateway.
    QTcpServer probe;
    // A gateway given port 0 does not listen (see offWithoutPort). A free port is therefore found
    // here first and handed over after the probe releases it.
    QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
    const int port = probe.serverPort();
    probe.close();
    m_gate = std::make_unique<MainCellInit>(QString(), m_media->port(), port, QStringLiteral("127.0.0.1"));
    QVERIFY(m_gate->isListening());
    // Without a table every check answers no_userid, as the "no table yet" row shows, so the table
    // is set before any client connects.
    m_gate->setTokenTable(&m_tokens);
}

void TstWsGateway::cleanup()
{
    m_gate.reset();
    m_media.reset();
}

void TstWsGateway::readerStatuses_data()
{
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("consumed"); // messages taken before the reader stopped
    QTest::addColumn<QByteArray>("request");

    // The length line, a newline and the whole body arrive in one text message.
    QTest::newRow("one message") << QStringList{"5\nabcde"} << int(RequestReader::Complete) << 1
                                 << QByteArray("abcde");
    // Two three-byte characters plus 'a' make 7 bytes, although the text has only 3 characters.
    QTest::newRow("length counts UTF-8 bytes")
        << QStringList{"7\n话筒a"} << int(RequestReader::Complete) << 1 << QByteArray("话筒a");
    // A length line without a newline still counts, and the body may follow over later messages
    // until all 5 bytes are in.
    QTest::newRow("length alone, body later")
        << QStringList{"5", "abc", "de"} << int(RequestReader::Complete) << 3 << QByteArray("abcde");
    QTest::newRow("short rest after the length is dropped")
        << QStringList{"5\nab", "abcde"} << int(RequestReader::Complete) << 2 << QByteArray("abcde");
    // Three characters after the length are kept, unlike the two of the row above. With 5 of 10
    // bytes in, the reader is still collecting.
    QTest::newRow("still short") << QStringList{"10\nabc", "de"} << int(RequestReader::Collecting) << 2
                                 << QByteArray("abcde");
    // A zero length stops the reader at once: the second message is not consumed and nothing is
    // kept.
    QTest::newRow("zero") << QStringList{"0\n{}", "more"} << int(RequestReader::NoLength) << 1
                          << QByteArray();
    QTest::newRow("negative") << QStringList{"-3\nabc"} << int(RequestReader::NoLength) << 1 << QByteArray();
    QTest::newRow("not a number") << QStringList{"x5\nabcde"} << int(RequestReader::NoLength) << 1
                                  << QByteArray();
    QTest::newRow("empty message") << QStringList{""} << int(RequestReader::NoLength) << 1 << QByteArray();
    // One byte more than announced is Overlong, and the bytes read so far are kept.
    QTest::newRow("more than announced")
        << QStringList{"3\nabcd"} << int(RequestReader::Overlong) << 1 << QByteArray("abcd");
    // The overshoot shows on the second message (5 bytes against 4); the third message is never
    // consumed.
    QTest::newRow("overshoot in a later message")
        << QStringList{"4\nabc", "de", "f"} << int(RequestReader::Overlong) << 2 << QByteArray("abcde");
    // A length of exactly kMaxRequestBytes is accepted; one more is refused before any body is
    // kept.
    QTest::newRow("cap") << QStringList{QStringLiteral("%1\nabc").arg(wsgate::kMaxRequestBytes)}
                         << int(RequestReader::Collecting) << 1 << QByteArray("abc");
    QTest::newRow("above the cap") << QStringList{QStringLiteral("%1\nabc").arg(wsgate::kMaxRequestBytes + 1)}
                                   << int(RequestReader::Overlong) << 1 << QByteArray();
    // A number far beyond int is Overlong, not mistaken for a negative or missing length.
    QTest::newRow("far above int") << QStringList{"99999999999999\nabc"} << int(RequestReader::Overlong) << 1
                                   << QByteArray();
}

void TstWsGateway::readerStatuses()
{
    QFETCH(QStringList, messages);
    QFETCH(int, status);
    QFETCH(int, consumed);
    QFETCH(QByteArray, request);
    RequestReader r;
    // Every message is fed even after the reader has stopped; messages() counts only the ones it
    // took.
    for (const QString &m : messages)
        r.feed(m);
    QCOMPARE(int(r.status()), status);
    QCOMPARE(r.messages(), consumed);
    QCOMPARE(r.request(), request);
    // A complete request is re-framed with its byte length, the same shape the media side
    // receives.
    if (status == RequestReader::Complete)
        QCOMPARE(r.frame(), QByteArray::number(request.size()) + '\n' + request);
}

// The body split into two messages at every character, with the length line alone or carrying
// the first piece: one check, on the message that completes it.
void TstWsGateway::readerSplitAtEveryByte()
{
    const QString body = QString::fromUtf8(requestFor(kUser, kToken));
    // Uses the byte length because the body has multi-byte characters. The split index k counts
    // characters, so no piece cuts a character in half.
    const QString len = QString::number(body.toUtf8().size());
    for (int k = 1; k < body.size(); ++k) {
        RequestReader three;
        // Each feed returns the status reached after that message.
        QCOMPARE(three.feed(len + '\n'), RequestReader::Collecting);
        QCOMPARE(three.feed(body.left(k)), RequestReader::Collecting);
        QCOMPARE(three.feed(body.mid(k)), RequestReader::Complete);
        QCOMPARE(three.request(), body.toUtf8());
        QCOMPARE(three.messages(), 3);

        RequestReader two;
        QCOMPARE(two.feed(len + '\n' + body.left(k)), RequestReader::Collecting);
        // A first piece of one or two characters is dropped, so the rest never completes it.
        QCOMPARE(two.feed(body.mid(k)), k > 2 ? RequestReader::Complete : RequestReader::Collecting);
        if (k > 2)
            QCOMPARE(two.request(), body.toUtf8());
    }
}

void TstWsGateway::tokenCheck_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<bool>("withTable");
    QTest::addColumn<int>("check");
    QTest::addColumn<QString>("info");

    // withTable defaults to true; only "no table yet" passes false, which hands checkToken a null
    // table.
    const auto row = [](const char *name, const QByteArray &req, TokenCheck c, const char *info,
                        bool table = true) {
        QTest::newRow(name) << req << table << int(c) << QString::fromLatin1(info);
    };
    row("current token", requestFor(kUser, kToken), TokenCheck::Accepted, "ok");
    // The user id may be a number or decimal text. "7x" further down is not a number and counts as
    // an unknown user.
    row("user id as text", "{\"userid\":\"7\",\"token\":\"" + kToken + "\"}", TokenCheck::Accepted, "ok");
    row("not JSON", "{\"userid\":7,", TokenCheck::ParseError, "prase_error");
    // Valid JSON that is not an object is reported as a parse error, the same as broken JSON.
    row("JSON but not an object", "[7]", TokenCheck::ParseError, "prase_error");
    row("no token", "{\"userid\":7}", TokenCheck::NoUserIdOrToken, "no_userid_or_no_token");
    row("no user id", "{\"token\":\"" + kToken + "\"}", TokenCheck::NoUserIdOrToken, "no_userid_or_no_token");
    row("unknown user", requestFor(9, kToken), TokenCheck::NoUserId, "no_userid");
    row("user id not a number", "{\"userid\":\"7x\",\"token\":\"" + kToken + "\"}", TokenCheck::NoUserId,
        "no_userid");
    row("no table yet", requestFor(kUser, kToken), TokenCheck::NoUserId, "no_userid", false);
    // Any token that differs from the stored one gets TokenOverTime, whether it is different,
    // shorter or not a string at all.
    row("replaced token", requestFor(kUser, kNewerToken), TokenCheck::TokenOverTime, "token_overrtime");
    row("token prefix", requestFor(kUser, kToken.left(39)), TokenCheck::TokenOverTime, "token_overrtime");
    row("token not text", "{\"userid\":7,\"token\":5}", TokenCheck::TokenOverTime, "token_overrtime");
    row("user without a token", requestFor(8, QByteArray()), TokenCheck::TokenOverTime, "token_overrtime");
}

void TstWsGateway::tokenCheck()
{
    QFETCH(QByteArray, request);
    QFETCH(bool, withTable);
    QFETCH(int, check);
    QFETCH(QString, info);
    const TokenCheck got = wsgate::checkToken(request, withTable ? &m_tokens : nullptr);
    QCOMPARE(int(got), check);
    // Each check maps to a fixed info text, compared exactly as tokenCheckInfo returns it.
    QCOMPARE(QString::fromLatin1(wsgate::tokenCheckInfo(got)), info);
}

void TstWsGateway::limitToRights_data()
{
    QTest::addColumn<QString>("who");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<bool>("refused");
    QTest::addColumn<QByteArray>("forwarded"); // empty: the request's own bytes

    // An empty forwarded value means the request bytes must come back untouched and changed() must
    // be false.
    const QByteArray same;
    QTest::newRow("own devices at own level") << "user" << hello({kOwnA, kOwnB}) << false << same;
    QTest::newRow("own device, lower levels") << "user" << hello({kOwnA}, 300, 2) << false << same;
    QTest::newRow("higher levels lowered to the account's")
        << "user" << hello({kOwnA}, 999, 9) << false << hello({kOwnA}, 800, 5);
    // Each level is capped on its own: 801 becomes 800 while plevel 3, already below 5, stays.
    QTest::newRow("only the level above the account's lowered")
        << "user" << hello({kOwnA}, 801, 3) << false << hello({kOwnA}, 800, 3);
    // 999 and 9 are lowered above, but 1000 and 10 are not, and 900.5 is left alone below.
    QTest::newRow("levels out of range left for the live-source port to refuse")
        << "user" << hello({kOwnA}, 1000, 10) << false << same;
    QTest::newRow("level not a whole number left alone")
        << "user" << hello({kOwnA}, 900.5, 5) << false << same;
    // Devices outside the account are removed from snlist; as the next rows show, a request is
    // refused only when none remain.
    QTest::newRow("foreign device left out")
        << "user" << hello({kForeign, kOwnA, kOwnB}) << false << hello({kOwnA, kOwnB});
    // Serial matching ignores case.
    QTest::newRow("own serial in upper case") << "user" << hello({kOwnA.toUpper()}) << false << same;
    // Levels 5 and 5 are within the account's, so the refusal comes from the device alone.
    QTest::newRow("only a foreign device") << "user" << hello({kForeign}, 5, 5) << true << same;
    QTest::newRow("entries that are not text left out")
        << "user" << hello({5, kOwnA}) << false << hello({kOwnA});
    // An empty device list is not refused.
    QTest::newRow("no device named") << "user" << hello({}) << false << same;
    QTest::newRow("administrator: every device at any level")
        << "admin" << hello({kForeign, kOwnA}, 999, 9) << false << same;
    QTest::newRow("lite mode: every device, levels still the account's")
        << "lite" << hello({kForeign}, 999, 9) << false << hello({kForeign}, 800, 5);
    QTest::newRow("rights unknown: no device") << "nobody" << hello({kOwnA}) << true << same;
    // With unreadable rights, a request naming no device passes, but its levels are lowered to 0.
    QTest::newRow("rights unknown: no level") << "nobody" << hello({}, 5, 5) << false << hello({}, 0, 0);
}

void TstWsGateway::limitToRights()
{
    QFETCH(QString, who);
    QFETCH(QByteArray, request);
    QFETCH(bool, refused);
    QFETCH(QByteArray, forwarded);
    const wsgate::Limited l = wsgate::limitToRights(request, rightsOf(who));
    QCOMPARE(l.refused, refused);
    // A refused result carries no request worth comparing.
    if (refused)
        return;
    QCOMPARE(l.changed(), !forwarded.isEmpty());
    if (forwarded.isEmpty())
        QCOMPARE(l.request, request);
    else
        QCOMPARE(QJsonDocument::fromJson(l.request), QJsonDocument::fromJson(forwarded));

    // The whole check of the same request by the table's account.
    m_tokens.setRights(kUser, rightsOf(who));
    // admit runs the token check and the limit together. A limit refusal surfaces as NoDevice, and
    // the forwarded request must equal limitToRights' own.
    const wsgate::Admission a = wsgate::admit(request, &m_tokens);
    QCOMPARE(int(a.check), int(refused ? TokenCheck::NoDevice : TokenCheck::Accepted));
    QCOMPARE(a.limited.request, l.request);
}

// A request over three messages reaches the media side once, framed; Base64 sent before "WELL"
// is dropped, after it decoded byte for byte; the media side closing closes the client.
void TstWsGateway::requestReachesMediaOnceThenAudioFlows()
{
    // The explicit size keeps the zero byte, yet the client must receive only "WELL", not the
    // bytes after it.
    m_media->reply = QByteArray("WELL\0trailing", 13);
    Client c(m_gate->serverPort());
    QVERIFY(c.waitOpen());
    const QByteArray req = requestFor(kUser, kToken);
    // The length line carries the byte count of the whole request. The first 10 bytes ride along
    // with it and the rest follows in two messages.
    c.send(QString::number(req.size()) + "\n" + QString::fromUtf8(req.left(10)));
    c.send(QString::fromUtf8(req.mid(10, 10)));
    c.send(QString::fromUtf8(req.mid(20)));
    // Sent right after the request, before the media reply can have arrived.
    c.send(QString::fromLatin1(QByteArray("early").toBase64()));
    QTRY_COMPARE_WITH_TIMEOUT(c.texts, QStringList{"WELL"}, 5000);
    QCOMPARE(m_media->m_conns.size(), 1);
    // One media connection and one framed copy of the request, although the request came in three
    // messages.
    QCOMPARE(m_media->m_received[0], QByteArray::number(req.size()) + '\n' + req);

    QByteArray audio;
    // 3000 varying bytes, sent below in five Base64 messages: four of 700 bytes and one of 200.
    for (int i = 0; i < 3000; ++i)
        audio.append(char(i * 7 + (i >> 5)));
    for (int off = 0; off < audio.size(); off += 700)
        c.send(QString::fromLatin1(audio.mid(off, 700).toBase64()));
    // The media side must hold the framed request directly followed by the audio, with nothing
    // from the "early" message.
    const QByteArray expected = QByteArray::number(req.size()) + '\n' + req + audio;
    QTRY_COMPARE_WITH_TIMEOUT(m_media->m_received[0].size(), expected.size(), 5000);
    QCOMPARE(m_media->m_received[0], expected);

    // Closing the media connection must end the client with a normal close code and drop it from
    // the gateway's count.
    m_media->m_conns[0]->close();
    QTRY_VERIFY_WITH_TIMEOUT(c.closed, 5000);
    QCOMPARE(int(c.ws.closeCode()), int(QWebSocketProtocol::CloseCodeNormal));
    QTRY_COMPARE(m_gate->clientCount(), 0);
}

void TstWsGateway::refusedTokenOpensNoMedia_data()
{
    QTest::addColumn<int>("pieces");
    QTest::addColumn<QString>("answer");
    // The expected answer text differs depending on whether the request came in one message or in
    // several.
    QTest::newRow("one message") << 1 << "PraseER1";
    QTest::newRow("several messages") << 3 << "PraseER";
}

// A replaced token is answered and opens no media connection; the client stays connected. A
// later client with the current token is the first the media side sees.
void TstWsGateway::refusedTokenOpensNoMedia()
{
    QFETCH(int, pieces);
    QFETCH(QString, answer);
    Client refused(m_gate->serverPort());
    QVERIFY(refused.waitOpen());
    const QByteArray bad = requestFor(kUser, kNewerToken);
    // Adding 1 keeps step above zero. For one piece it makes step the whole request, so the loop
    // below sends nothing more.
    const int step = bad.size() / pieces + 1;
    refused.send(QString::number(bad.size()) + "\n" + QString::fromUtf8(bad.left(step)));
    for (int off = step; off < bad.size(); off += step)
        refused.send(QString::fromUtf8(bad.mid(off, step)));
    QTRY_COMPARE_WITH_TIMEOUT(refused.texts, QStringList{answer}, 5000);

    // The good client connects only after the refusal, so its media connection is index 0.
    Client good(m_gate->serverPort());
    QVERIFY(good.waitOpen());
    const QByteArray req = requestFor(kUser, kToken);
    good.send(QString::number(req.size()) + "\n" + QString::fromUtf8(req));
    // value(0) gives an empty array while no connection exists yet, so the poll never indexes out
    // of range.
    QTRY_COMPARE_WITH_TIMEOUT(m_media->m_received.value(0), QByteArray::number(req.size()) + '\n' + req,
                              5000);
    QCOMPARE(m_media->m_conns.size(), 1);
    QVERIFY(!refused.closed);
    QCOMPARE(refused.ws.state(), QAbstractSocket::ConnectedState);
}

void TstWsGateway::mediaGetsLimitedRequest_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("forwarded"); // empty: refused
    QTest::newRow("own device at a higher level, a foreign one")
        << hello({kOwnA, kForeign}, 999, 9) << hello({kOwnA}, 800, 5);
    QTest::newRow("only a foreign device") << hello({kForeign}) << QByteArray();
}

// The media side gets the limited request, framed with its own length; a request for foreign
// devices only is refused like a bad token and opens no media connection.
void TstWsGateway::mediaGetsLimitedRequest()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, forwarded);
    m_media->reply = "WELL";
    Client c(m_gate->serverPort());
    QVERIFY(c.waitOpen());
    c.send(QString::number(request.size()) + "\n" + QString::fromUtf8(request));
    if (forwarded.isEmpty()) {
        QTRY_COMPARE_WITH_TIMEOUT(c.texts, QStringList{"PraseER1"}, 5000);
        QCOMPARE(m_media->m_conns.size(), 0);
        QVERIFY(!c.closed);
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(c.texts, QStringList{"WELL"}, 5000);
    const QByteArray got = m_media->m_received.value(0);
    const int newline = got.indexOf('\n');
    QVERIFY(newline > 0);
    // The length line must match the byte size of what follows, since limiting can change the
    // body's length.
    QCOMPARE(got.left(newline).toInt(), got.size() - newline - 1);
    // Compared as parsed JSON, so the test does not depend on how the rewritten object is
    // serialized.
    QCOMPARE(QJsonDocument::fromJson(got.mid(newline + 1)), QJsonDocument::fromJson(forwarded));
}

void TstWsGateway::badLengthsClose_data()
{
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QStringList>("answers");
    // A zero length closes normally without any answer text.
    QTest::newRow("length 0") << QStringList{"0\n" + QString::fromUtf8(requestFor(kUser, kToken))}
                              << QStringList{};
    // "{\"userid\":" is 10 bytes and the second message adds 12, so 22 bytes arrive against 12
    // announced.
    QTest::newRow("longer than announced")
        << QStringList{"12\n{\"userid\":", "7,\"token\":1}"} << QStringList{"PraseER2"};
    // One byte above 64 KiB gets the same answer as the overlong row.
    QTest::newRow("above 64 KiB") << QStringList{QStringLiteral("%1\n{\"userid\":7").arg(64 * 1024 + 1)}
                                  << QStringList{"PraseER2"};
}

void TstWsGateway::badLengthsClose()
{
    QFETCH(QStringList, messages);
    QFETCH(QStringList, answers);
    Client c(m_gate->serverPort());
    QVERIFY(c.waitOpen());
    for (const QString &m : messages)
        c.send(m);
    QTRY_VERIFY_WITH_TIMEOUT(c.closed, 5000);
    QCOMPARE(int(c.ws.closeCode()), int(QWebSocketProtocol::CloseCodeNormal));
    QCOMPARE(c.texts, answers);
    // Every row closes the client without opening a media connection.
    QCOMPARE(m_media->m_conns.size(), 0);
    QTRY_COMPARE(m_gate->clientCount(), 0);
}

// One message above 1 MiB, in either phase, is refused by the socket itself and ends the client.
void TstWsGateway::oversizedMessageCloses()
{
    Client c(m_gate->serverPort());
    QVERIFY(c.waitOpen());
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("wbsev message too large"));
    // The announced 100 would be exceeded too, but the expected close code is TooMuchData rather
    // than the normal code of the overlong rows in badLengthsClose.
    c.send(QStringLiteral("100\n") + QString(1024 * 1024, QLatin1Char('a')));
    QTRY_VERIFY_WITH_TIMEOUT(c.closed, 5000);
    QCOMPARE(int(c.ws.closeCode()), int(QWebSocketProtocol::CloseCodeTooMuchData));
    QTRY_COMPARE(m_gate->clientCount(), 0);
}

void TstWsGateway::slowRequestIsCutOff_data()
{
    QTest::addColumn<bool>("sendsPart");
    QTest::newRow("part of the request") << true;
    QTest::newRow("nothing at all") << false;
}

// The request has to be complete within the deadline of the connection.
void TstWsGateway::slowRequestIsCutOff()
{
    QFETCH(bool, sendsPart);
    // A 400 ms deadline keeps the wait short.
    m_gate->setRequestDeadline(400);
    Client c(m_gate->serverPort());
    QVERIFY(c.waitOpen());
    QElapsedTimer t;
    t.start();
    // Announces 200 bytes but sends far fewer, so the reader stays collecting until the deadline.
    if (sendsPart)
        c.send(QStringLiteral("200\n{\"userid\":7"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("wbsev request timeout"));
    QTRY_VERIFY_WITH_TIMEOUT(c.closed, 5000);
    // The 350 ms floor allows 50 ms of timer slack against the 400 ms deadline.
    QVERIFY(t.elapsed() >= 350);
    QCOMPARE(m_media->m_conns.size(), 0);
    QTRY_COMPARE(m_gate->clientCount(), 0);
}

// A media side that stops reading: once more than 1 MiB waits unsent, the client is closed
// rather than buffered without end.
void TstWsGateway::stalledMediaSideClosesClient()
{
    m_media->reply = "WELL";
    m_media->stall = true;
    Client c(m_gate->serverPort());
    QVERIFY(c.waitOpen());
    const QByteArray req = requestFor(kUser, kToken);
    c.send(QString::number(req.size()) + "\n" + QString::fromUtf8(req));
    QTRY_COMPARE_WITH_TIMEOUT(c.texts, QStringList{"WELL"}, 5000);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("wbsev media backlog"));
    // Each message carries 256 KiB of raw bytes, 349528 characters of Base64. 400 of them would be
    // 100 MiB, far beyond the kernel buffers and the 1 MiB cap.
    const QString chunk = QString::fromLatin1(QByteArray(256 * 1024, 'a').toBase64());
    // Kernel buffers on loopback take a few MiB before the gateway has to hold anything.
    for (int i = 0; i < 400 && !c.closed; ++i) {
        c.send(chunk);
        // flush pushes each frame out at once, and the short wait lets the gateway read it, so the
        // backlog grows steadily until the close.
        c.ws.flush();
        QTest::qWait(5);
    }
    QTRY_VERIFY_WITH_TIMEOUT(c.closed, 5000);
    QTRY_COMPARE(m_gate->clientCount(), 0);
}

// 200 clients, half of them with an open media connection, connect and leave: no client object
// and no map entry remain.
void TstWsGateway::manyClientsLeaveNothing()
{
    m_media->reply = "WELL";
    std::vector<std::unique_ptr<Client>> clients;
    const QByteArray req = requestFor(kUser, kToken);
    for (int i = 0; i < 200; ++i) {
        clients.push_back(std::make_unique<Client>(m_gate->serverPort()));
        // Every 20 new clients, the test waits until all created so far have finished the
        // handshake, so at most 20 are opening at a time.
        if (i % 20 == 19) {
            for (auto &c : clients)
                QVERIFY(c->waitOpen());
        }
    }
    QTRY_COMPARE_WITH_TIMEOUT(m_gate->clientCount(), 200, 10000);
    // Only even-indexed clients send a request, so 100 of the 200 open a media connection.
    for (size_t i = 0; i < clients.size(); i += 2)
        clients[i]->send(QString::number(req.size()) + "\n" + QString::fromUtf8(req));
    QTRY_COMPARE_WITH_TIMEOUT(m_media->m_conns.size(), 100, 10000);
    for (size_t i = 0; i < clients.size(); i += 2)
        QTRY_COMPARE_WITH_TIMEOUT(clients[i]->texts, QStringList{"WELL"}, 5000);
    for (size_t i = 0; i < clients.size(); ++i) {
        // Two of every three clients close with a handshake and the rest abort the socket without
        // one, so both ways out must be cleaned up.
        if (i % 3)
            clients[i]->ws.close();
        else
            clients[i]->ws.abort();
    }
    QTRY_COMPARE_WITH_TIMEOUT(m_gate->clientCount(), 0, 10000);
    // No qwebsocktthread child may remain under the gateway. In the loop after this line, a null
    // QPointer means the media socket was deleted, which counts as closed.
    QTRY_COMPARE_WITH_TIMEOUT(m_gate->findChildren<qwebsocktthread *>().size(), 0, 5000);
    // Every media connection the gateway opened is closed again.
    for (const auto &s : qAsConst(m_media->m_conns))
        QTRY_VERIFY_WITH_TIMEOUT(!s || s->state() == QAbstractSocket::UnconnectedState, 5000);
}

void TstWsGateway::offWithoutPort()
{
    // A listen port of 0 leaves the gateway off instead of picking a free port.
    MainCellInit off(QString(), m_media->port(), 0, QStringLiteral("127.0.0.1"));
    QVERIFY(!off.isListening());
}

QTEST_GUILESS_MAIN(TstWsGateway)
#include "tst_wsgateway.moc"
