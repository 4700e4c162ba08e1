// Frames of the virtual device: identification, the command rules and the play-list rewrite.

#include "peer/upstreamprotocol.h"

#include <QtTest>

using upstream::Command;

namespace {
// Builds a play-list frame the way the rows expect it: each entry is Base64-encoded, the results
// are joined with '|' and prefixed by "A1". An empty list yields just "A1", which the "A1 empty
// list" row relies on.
QByteArray a1(const QList<QByteArray> &entries)
{
    QList<QByteArray> enc;
    for (const QByteArray &e : entries)
        enc.append(e.toBase64());
    return "A1" + enc.join('|');
}
} // namespace

class TstUpstreamProtocol : public QObject {
    Q_OBJECT
private slots:
    void identification();
    void commands_data();
    void commands();
    void statusReplyText();
    void stateReports();
};

void TstUpstreamProtocol::identification()
{
    const QString seed = QStringLiteral("00112233445566778899aabbccddeeff");
    // The 32 hex digits become 16 raw bytes, followed by the mark and the trailing character, so
    // the frame is 16 + 2 = 18 bytes.
    const QByteArray cmd = upstream::identificationFrame(seed, upstream::kCommandMark, '?');
    QCOMPARE(cmd.size(), 18);
    QCOMPARE(cmd.left(16).toHex(), seed.toLatin1());
    QCOMPARE(cmd.mid(16), QByteArray("-?"));
    // Upper-case hex is accepted and gives the same first 16 bytes; only the mark and the last
    // character differ here.
    QCOMPARE(upstream::identificationFrame(seed.toUpper(), upstream::kDataMark, 'x').mid(16),
             QByteArray("*x"));
    // Seeds that could never register give nothing to send.
    QVERIFY(upstream::identificationFrame(seed.left(31), '-', '?').isEmpty());
    // 30 hex digits plus "zz" keeps the length at 32 but is not hex, so it is refused just like
    // the short seed above.
    QVERIFY(upstream::identificationFrame(seed.left(30) + "zz", '-', '?').isEmpty());
    QVERIFY(upstream::identificationFrame(QString(), '-', '?').isEmpty());
}

void TstUpstreamProtocol::commands_data()
{
    // kind is always compared, while message and volume are checked only for the kind they belong
    // to, as commands() shows.
    QTest::addColumn<QByteArray>("read");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("message"); // Relay: frame sent on; DataChannel: "addr:port"
    QTest::addColumn<int>("volume");

    const QByteArray up = "http://cdn.up/";
    QTest::newRow("status query") << QByteArray("K") << int(Command::StatusQuery) << QByteArray() << 0;
    QTest::newRow("status query 5 bytes")
        << QByteArray("KABCD") << int(Command::StatusQuery) << QByteArray() << 0;
    // The explicit size keeps the embedded zero bytes, which would otherwise end the array at the
    // first "\0". A K frame needs seven bytes to be a data channel, so this six-byte one is
    // ignored, unlike the one- and five-byte rows that count as status queries.
    QTest::newRow("6-byte K lacks a port byte")
        << QByteArray("K\x7f\0\0\x01\x17", 6) << int(Command::Ignore) << QByteArray() << 0;
    QTest::newRow("data channel") << QByteArray("K\x0a\0\0\x05\x17\x71", 7) << int(Command::DataChannel)
                                  << QByteArray("10.0.0.5:6001") << 0;
    // Octets and port are read as unsigned. 0xc0 0xa8 gives 192.168 and 0xff 0xff gives 65535, not
    // negative values.
    QTest::newRow("data channel high octets")
        << QByteArray("K\xc0\xa8\xff\x01\xff\xff", 7) << int(Command::DataChannel)
        << QByteArray("192.168.255.1:65535") << 0;
    QTest::newRow("volume") << QByteArray("V\x14") << int(Command::Volume) << QByteArray() << 0x14;
    // A volume frame must be exactly two bytes; an extra byte or a missing one makes it ignored.
    QTest::newRow("volume too long") << QByteArray("V\x14\x15") << int(Command::Ignore) << QByteArray() << 0;
    QTest::newRow("volume too short") << QByteArray("V") << int(Command::Ignore) << QByteArray() << 0;
    QTest::newRow("volume behind heartbeat")
        << QByteArray("OKOKV\x09") << int(Command::Volume) << QByteArray() << 9;
    QTest::newRow("heartbeat alone") << QByteArray("OKOK") << int(Command::Ignore) << QByteArray() << 0;
    // Heartbeats glued behind a command belong to no command: split off, never relayed with it.
    QTest::newRow("volume before heartbeats")
        << QByteArray("V\x09OKOKOKOK") << int(Command::Volume) << QByteArray() << 9;
    QTest::newRow("stop before heartbeat")
        << QByteArray("A5OKOK") << int(Command::Relay) << QByteArray("A5") << 0;
    QTest::newRow("between heartbeats")
        << QByteArray("OKOKA5OKOK") << int(Command::Relay) << QByteArray("A5") << 0;
    QTest::newRow("A1 list before heartbeat")
        << a1({up + "a.mp3"}) + "OKOK" << int(Command::Relay) << a1({"http://local:8080/a.mp3"}) << 0;
    QTest::newRow("status query before heartbeat")
        << QByteArray("KOKOK") << int(Command::StatusQuery) << QByteArray() << 0;
    QTest::newRow("data channel before heartbeat")
        << QByteArray("K\x0a\0\0\x05\x17\x71OKOK", 11) << int(Command::DataChannel)
        << QByteArray("10.0.0.5:6001") << 0;
    QTest::newRow("data channel ending in OKOK")
        << QByteArray("K\x0a\0OKOK", 7) << int(Command::DataChannel) << QByteArray("10.0.79.75:20299") << 0;
    QTest::newRow("info request") << QByteArray("JXXXXX") << int(Command::Ignore) << QByteArray() << 0;
    QTest::newRow("stop relayed") << QByteArray("A5") << int(Command::Relay) << QByteArray("A5") << 0;
    QTest::newRow("debug relayed") << QByteArray("IK") << int(Command::Relay) << QByteArray("IK") << 0;
    QTest::newRow("tts relayed") << QByteArray("X\xe4\xbd\xa0") << int(Command::Relay)
                                 << QByteArray("X\xe4\xbd\xa0") << 0;
    // Only A1 lists get the prefix rewrite; the same content tagged A2 is relayed byte for byte.
    QTest::newRow("A2 list not rewritten") << a1({up + "a.mp3"}).replace(0, 2, "A2") << int(Command::Relay)
                                           << a1({up + "a.mp3"}).replace(0, 2, "A2") << 0;
    QTest::newRow("A1 prefix rewritten")
        << a1({up + "a.mp3"}) << int(Command::Relay) << a1({"http://local:8080/a.mp3"}) << 0;
    // Every entry is decoded and each occurrence of the upstream prefix inside it is replaced,
    // including one after '?'. Entries naming another host pass through unchanged.
    QTest::newRow("A1 every entry and occurrence")
        << a1({up + "a.mp3?" + up, "http://other/b.mp3", up + "c.mp3"}) << int(Command::Relay)
        << a1({"http://local:8080/a.mp3?http://local:8080/", "http://other/b.mp3", "http://local:8080/c.mp3"})
        << 0;
    QTest::newRow("A1 without the prefix unchanged")
        << a1({"http://other/b.mp3"}) << int(Command::Relay) << a1({"http://other/b.mp3"}) << 0;
    QTest::newRow("A1 empty list") << QByteArray("A1") << int(Command::Relay) << QByteArray("A1") << 0;
    // The size is given so the zero byte and the text behind it stay in the frame.
    QTest::newRow("garbage") << QByteArray("\xff\x00garbage", 9) << int(Command::Ignore) << QByteArray() << 0;
    QTest::newRow("empty") << QByteArray() << int(Command::Ignore) << QByteArray() << 0;
}

void TstUpstreamProtocol::commands()
{
    QFETCH(QByteArray, read);
    QFETCH(int, kind);
    QFETCH(QByteArray, message);
    QFETCH(int, volume);
    const Command cmd = upstream::parseCommand(read, "http://cdn.up/", "http://local:8080/");
    QCOMPARE(int(cmd.kind), kind);
    if (kind == Command::Relay)
        QCOMPARE(cmd.message, message);
    if (kind == Command::DataChannel)
        QCOMPARE(QStringLiteral("%1:%2").arg(cmd.dataAddress).arg(cmd.dataPort).toLatin1(), message);
    // The volume is compared as an unsigned byte, so a value above 127 kept in a char still
    // matches its byte value.
    if (kind == Command::Volume)
        QCOMPARE(int(uchar(cmd.volume)), volume);
}

void TstUpstreamProtocol::statusReplyText()
{
    QCOMPARE(
        upstream::statusReply('?'),
        QByteArray(
            R"(J{"debug":1,"Bit":1,"kind":7,"vol":63,"Mic_d":0,"Mic_e":0,"l_ip":"127.0.0.1","Date":"1971-10-10 12:30:30"})"));
}

void TstUpstreamProtocol::stateReports()
{
    // A true first argument, or a second argument of 2, gives 2; a false first argument with 1 or
    // 0 gives 1.
    QCOMPARE(upstream::localState(true, 1), 2);
    QCOMPARE(upstream::localState(false, 2), 2);
    QCOMPARE(upstream::localState(false, 1), 1);
    QCOMPARE(upstream::localState(false, 0), 1);
    // The report is "UA" followed by the state digit.
    QCOMPARE(upstream::stateReport(2), QByteArray("UA2"));
    QCOMPARE(upstream::stateReport(1), QByteArray("UA1"));
}

QTEST_GUILESS_MAIN(TstUpstreamProtocol)
#include "tst_upstreamprotocol.moc"
