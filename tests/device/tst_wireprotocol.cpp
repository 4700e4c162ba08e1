/*
 * Checks the wire helpers that build frames sent to a speaker and read the frames it sends back.
 * Built frames are compared byte for byte as spaced hex. The address frames must come out empty
 * for anything that is not a dotted IPv4 address with a port from 0 to 65535, and the volume table
 * must round-trip. The readers are checked row by row: how a control read is classified, the
 * 4-byte status value, the 45-byte DEIF record, the 18-byte registration, the JSON device info and
 * the U-prefixed local playback reports. A final loop feeds random reads to every reader.
 */
#include "device/wireprotocol.h"

#include <QRandomGenerator>
#include <QtTest>

#include <climits>

// Registers the enum types so QFETCH can carry them as data-table columns.
Q_DECLARE_METATYPE(wire::ControlFrame)
Q_DECLARE_METATYPE(wire::LocalPlaybackReport::Kind)

namespace {

// Builds a byte array from ints, keeping each one's low 8 bits, so rows can spell out raw bytes
// such as 0xff.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray b;
    for (int v : values)
        b.append(char(quint8(v)));
    return b;
}

// 41 data bytes + "DEIF" with recognisable values at every decoded offset.
QByteArray craftedDeviceInfoFrame()
{
    QByteArray f(18, 'z');                                                                // not interpreted
    // Multi-byte numbers are big-endian, so 0x12 0x34 is 4660 and 0x17 0x71 is 6001. Single bytes
    // are signed, so 0xfe is -2 and 0x80 is -128.
    f += bytes({0x12, 0x34});                                                             // xuhao 4660
    f += bytes({0xfe});                                                                   // leixing -2
    f += bytes({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xff}); // sn
    f += bytes({192, 168, 1, 250});                                                       // severip
    f += bytes({0x17, 0x71});                                                             // severport 6001
    f += bytes({0x80});                                                                   // vol -128
    f += bytes({0x01});                                                                   // status 1
    f += "DEIF";
    return f;
}

QByteArray registrationFrame(int volByte)
{
    // Sixteen serial bytes, then the byte 0x55, then the volume byte, 18 bytes in all.
    QByteArray f = bytes(
        {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0xcc, 0xdd, 0xee, 0xff});
    f += char(0x55);
    f += char(quint8(volByte));
    return f;
}

} // namespace

class TstWireProtocol : public QObject {
    Q_OBJECT

private slots:
    void serverFrames_data();
    void serverFrames();
    void unencodableAddressGivesNoFrame_data();
    void unencodableAddressGivesNoFrame();

    void registration_data();
    void registration();

    void volumeTable();

    void classify_data();
    void classify();
    void statusValue_data();
    void statusValue();

    void deviceInfoFrame_data();
    void deviceInfoFrame();

    void deviceInfoJson_data();
    void deviceInfoJson();

    void localPlayback_data();
    void localPlayback();
    void updateTimeText();

    void mediaReads();

    void anyInputIsSafe();
};

void TstWireProtocol::serverFrames_data()
{
    QTest::addColumn<QByteArray>("actual");
    QTest::addColumn<QByteArray>("expected");

    // Sample list payload that every list frame must pass through unchanged after its two-letter
    // code.
    const QByteArray list = "YS5tcDM=|Yi5tcDM=";

    QTest::newRow("OKOK") << wire::heartbeatFrame() << QByteArray("OKOK");
    // The table in volumeTable gives to_vol(18) as 31, so the frame ends in byte 31.
    QTest::newRow("SETVOL level 18") << wire::setVolFrame(int(wire::to_vol(18)))
                                     << QByteArray("SETVOL") + char(31);
    // Only the low byte of the value is sent, so 0x12c becomes 0x2c.
    QTest::newRow("V low byte") << wire::setVolVFrame(0x12c) << bytes({'V', 0x2c});
    QTest::newRow("M") << wire::micFrame(3, 7) << bytes({'M', 3, 7});
    QTest::newRow("I on") << wire::debugFrame(1) << QByteArray("IK");
    QTest::newRow("I off") << wire::debugFrame(0) << QByteArray("IS");
    // Any value other than 1 turns debug off.
    QTest::newRow("I other") << wire::debugFrame(2) << QByteArray("IS");
    // Inverted on purpose by the expected bytes: 1 sends G00 and 0 sends G01.
    QTest::newRow("G on") << wire::gpioFrame(1) << QByteArray("G00");
    QTest::newRow("G off") << wire::gpioFrame(0) << QByteArray("G01");
    QTest::newRow("JXXXXX") << wire::devInfoRequestFrame() << QByteArray("JXXXXX");

    QTest::newRow("A1") << wire::addMp3listFrame(list) << "A1" + list;
    QTest::newRow("A6") << wire::addMp3list2Frame(list) << "A6" + list;
    QTest::newRow("AS list") << wire::streamlistFrame(list) << "AS" + list;
    QTest::newRow("A3") << wire::newMp3listStartFrame(list) << "A3" + list;
    QTest::newRow("A4") << wire::playMp3UrlFrame("http://h/a.mp3") << QByteArray("A4http://h/a.mp3");
    QTest::newRow("A2") << wire::execMp3UrlFrame(list) << "A2" + list;
    QTest::newRow("A5") << wire::stopcurlFrame() << QByteArray("A5");
    QTest::newRow("A7") << wire::stopcurl2Frame() << QByteArray("A7");
    QTest::newRow("AR") << wire::arFrame() << QByteArray("AR");
    QTest::newRow("A@") << wire::aatFrame() << QByteArray("A@");
    QTest::newRow("AF") << wire::aatAllFrame() << QByteArray("AF");
    QTest::newRow("AL") << wire::getUnlineTasklistFrame() << QByteArray("AL");

    // The arguments come in the order url, md5, path, but the frame puts md5 first. The fields are
    // joined by backticks and the path is sent as UTF-8.
    QTest::newRow("A# md5 first, UTF-8")
        << wire::aatsFrame(QStringLiteral("http://h/f.mp3"), QStringLiteral("0cc175b9"),
                           QStringLiteral("/mnt/铃声.mp3"))
        << QByteArray("A#0cc175b9`http://h/f.mp3`/mnt/\xe9\x93\x83\xe5\xa3\xb0.mp3");
    QTest::newRow("A0") << wire::cdnUrlFrame(QStringLiteral("10.0.0.1:8080"))
                        << QByteArray("A010.0.0.1:8080");
    // A0 encodes the host in the local 8-bit codec, not UTF-8, so the expected bytes use the same
    // conversion.
    QTest::newRow("A0 local 8-bit") << wire::cdnUrlFrame(QStringLiteral("h/é"))
                                    << "A0" + QStringLiteral("h/é").toLocal8Bit();
    QTest::newRow("A&") << wire::cdnUrl2Frame(QStringLiteral("10.0.0.1:8080"))
                        << QByteArray("A&10.0.0.1:8080");

    // Task fields are joined by "||", and the days text is sent as UTF-8.
    QTest::newRow("AT") << wire::unlineTaskFrame(42, 28800, QStringLiteral("1,2,周五"), list)
                        << "AT42||28800||1,2,\xe5\x91\xa8\xe4\xba\x94||" + list;
    // The extended form appends four more "||" fields in argument order.
    QTest::newRow("AT extended, startdate before enddate")
        << wire::unlineTaskFrameGS(42, 28800, QStringLiteral("127"), list, 90, 2, 20240101, 20241231)
        << "AT42||28800||127||" + list + "||90||2||20240101||20241231";
    QTest::newRow("AD") << wire::removeUnlineTaskFrame(7) << QByteArray("AD7");
    QTest::newRow("AE") << wire::stopUnlineTaskFrame(-3) << QByteArray("AE-3");
    QTest::newRow("AS task") << wire::testUnlineTaskFrame(300000001) << QByteArray("AS300000001");

    // The year goes out as one byte, year minus 1970, so 2024 gives 54 and 1999 gives 29. Month,
    // day and time are plain byte values.
    QTest::newRow("AM 2024") << wire::timeFrame(QDateTime(QDate(2024, 3, 5), QTime(6, 7, 8)))
                             << bytes({'A', 'M', 54, 3, 5, 6, 7, 8});
    QTest::newRow("AM end of year") << wire::timeFrame(QDateTime(QDate(1999, 12, 31), QTime(23, 59, 59)))
                                    << bytes({'A', 'M', 29, 12, 31, 23, 59, 59});
    // An invalid QDateTime yields no frame at all.
    QTest::newRow("AM invalid time") << wire::timeFrame(QDateTime()) << QByteArray();

    QTest::newRow("X") << wire::ttsFrame(QStringLiteral("5L2g5aW9"))
                       << QByteArray("X\xe4\xbd\xa0\xe5\xa5\xbd");
    // Empty text still yields the bare command letter.
    QTest::newRow("X empty") << wire::ttsFrame(QString()) << QByteArray("X");

    // K, then the four octets, then the port high byte first, so 6001 is 0x17 0x71.
    QTest::newRow("K 10.0.0.5:6001") << wire::mediaConnectFrame(QStringLiteral("10.0.0.5"), 6001)
                                     << bytes({0x4b, 10, 0, 0, 5, 0x17, 0x71});
    // Only the first four dotted parts are used, and a fifth is dropped rather than refused.
    QTest::newRow("K extra parts ignored") << wire::mediaConnectFrame(QStringLiteral("10.0.0.5.9"), 6001)
                                           << bytes({0x4b, 10, 0, 0, 5, 0x17, 0x71});
    QTest::newRow("Y") << wire::ipInfoFrame(QStringLiteral("192.168.1.255"), 65535)
                       << bytes({'Y', 192, 168, 1, 255, 0xff, 0xff});
    // 258 is 0x0102, which shows the high port byte goes first.
    QTest::newRow("T") << wire::talkbackFrame(QStringLiteral("0.0.0.0"), 258)
                       << bytes({'T', 0, 0, 0, 0, 0x01, 0x02});
}

void TstWireProtocol::serverFrames()
{
    QFETCH(QByteArray, actual);
    QFETCH(QByteArray, expected);
    // Spaced hex makes a mismatch readable byte by byte in the failure output.
    QCOMPARE(actual.toHex(' '), expected.toHex(' '));
}

void TstWireProtocol::unencodableAddressGivesNoFrame_data()
{
    QTest::addColumn<QString>("ip");
    QTest::addColumn<int>("port");

    QTest::newRow("empty LocalIP") << QString() << 6001;
    QTest::newRow("three parts") << QStringLiteral("10.0.0") << 6001;
    QTest::newRow("octet 256") << QStringLiteral("10.0.0.256") << 6001;
    QTest::newRow("not a number") << QStringLiteral("a.b.c.d") << 6001;
    QTest::newRow("empty octet") << QStringLiteral("10..0.5") << 6001;
    QTest::newRow("signed octet") << QStringLiteral("10.+1.0.5") << 6001;
    QTest::newRow("blank in octet") << QStringLiteral("10. 1.0.5") << 6001;
    QTest::newRow("IPv6") << QStringLiteral("::1") << 6001;
    QTest::newRow("negative port") << QStringLiteral("10.0.0.5") << -1;
    QTest::newRow("port too big") << QStringLiteral("10.0.0.5") << 65536;
}

void TstWireProtocol::unencodableAddressGivesNoFrame()
{
    QFETCH(QString, ip);
    QFETCH(int, port);
    // All three address frames apply one rule: four decimal octets from 0 to 255 with no sign or
    // blanks, and a port from 0 to 65535. Anything else yields an empty frame.
    QVERIFY(wire::mediaConnectFrame(ip, port).isEmpty());
    QVERIFY(wire::ipInfoFrame(ip, port).isEmpty());
    QVERIFY(wire::talkbackFrame(ip, port).isEmpty());
}

void TstWireProtocol::registration_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("vol");

    QTest::newRow("18 bytes") << registrationFrame(20) << true << QStringLiteral("20");
    // The volume byte is signed, so 0xf6 reads as -10.
    QTest::newRow("18 bytes, negative vol") << registrationFrame(0xf6) << true << QStringLiteral("-10");
    // Only exactly 18 bytes are accepted, and any other length gives an object holding only
    // res_____ false.
    QTest::newRow("17 bytes") << registrationFrame(20).left(17) << false << QString();
    QTest::newRow("19 bytes") << registrationFrame(20) + 'x' << false << QString();
    QTest::newRow("1 byte") << QByteArray("x") << false << QString();
    QTest::newRow("0 bytes") << QByteArray() << false << QString();
}

void TstWireProtocol::registration()
{
    QFETCH(QByteArray, frame);
    QFETCH(bool, accepted);
    QFETCH(QString, vol);

    const QJsonObject rec = wire::didiv3(frame);
    if (!accepted) {
        QCOMPARE(rec, QJsonObject({{"res_____", false}}));
        return;
    }
    // Only sn and vol come from the frame: sn is the hex of the 16 serial bytes and vol is the
    // signed volume. Every other field is fixed text.
    const QJsonObject expected{
        {"status", "1"},          {"vol", vol},
        {"severip", "0.0.0.0"},   {"localip", "0.0.0.0"},
        {"localmask", "0.0.0.0"}, {"localwg", "0.0.0.0"},
        {"leixing", "1"},         {"xuhao", "1"},
        {"severport", "0"},       {"sn", "000102030405060708090a0bccddeeff"},
        {"res_____", true},
    };
    QCOMPARE(rec, expected);
}

void TstWireProtocol::volumeTable()
{
    // Byte values for levels 1 to 25, and back_vol must map each one back to its level.
    const ulong table[25] = {112, 101, 90, 88, 85, 79, 74, 69, 64, 59, 56, 52, 47,
                             43,  41,  38, 35, 31, 29, 26, 24, 22, 20, 18, 16};
    for (ulong level = 1; level <= 25; ++level) {
        QCOMPARE(wire::to_vol(level), table[level - 1]);
        QCOMPARE(wire::back_vol(wire::to_vol(level)), level);
    }
    // Outside the table: 31 one way, 18 the other (both are themselves table entries).
    for (ulong level : {0ul, 26ul, 255ul, ULONG_MAX})
        QCOMPARE(wire::to_vol(level), 31ul);
    // 31 is to_vol(18), so an unknown level and an unknown byte both end up at level 18.
    for (ulong b : {0ul, 30ul, 113ul, 255ul, ULONG_MAX})
        QCOMPARE(wire::back_vol(b), 18ul);
}

void TstWireProtocol::classify_data()
{
    using CF = wire::ControlFrame;
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<CF>("kind");

    QTest::newRow("empty") << QByteArray() << CF::Ignored;
    QTest::newRow("1 byte other") << QByteArray("Z") << CF::Ignored;
    // Any 4-byte read is a status frame whatever its bytes, even when it starts with U or K.
    QTest::newRow("4 bytes are status") << bytes({0, 0, 0, 0xff}) << CF::Status;
    QTest::newRow("4-byte UA1x is status") << QByteArray("UA1x") << CF::Status;
    QTest::newRow("4-byte K is status") << QByteArray("K112") << CF::Status;
    // MP__3 anywhere in the read beats every other rule, including a DEIF ending and a leading J.
    QTest::newRow("MP__3 alone") << QByteArray("MP__3") << CF::NextChunkRequest;
    QTest::newRow("MP__3 inside, ends DEIF") << QByteArray("xxMP__3yyDEIF") << CF::NextChunkRequest;
    QTest::newRow("MP__3 after J") << QByteArray("J{}MP__3") << CF::NextChunkRequest;
    QTest::newRow("DEIF frame") << craftedDeviceInfoFrame() << CF::DeviceInfo;
    // A DEIF ending selects DeviceInfo at any length and beats a leading U. Whether the record
    // decodes is checked separately.
    QTest::newRow("short DEIF") << QByteArray("xDEIF") << CF::DeviceInfo;
    QTest::newRow("U then DEIF") << QByteArray("UA1DEIF") << CF::DeviceInfo;
    QTest::newRow("DEIFS") << QByteArray("xxDEIFS") << CF::DeviceInfoS;
    QTest::newRow("VOL 3 bytes") << QByteArray("VOL") << CF::VolumeReport;
    // A VOL ending beats a leading J, and a bare 3-byte VOL also counts.
    QTest::newRow("VOL report") << bytes({18, 0, 'V', 'O', 'L'}) << CF::VolumeReport;
    QTest::newRow("J then VOL") << QByteArray("J{}VOL") << CF::VolumeReport;
    QTest::newRow("J alone") << QByteArray("J") << CF::DeviceInfoJson;
    QTest::newRow("J object") << QByteArray("J{\"vol\":3}") << CF::DeviceInfoJson;
    QTest::newRow("Y") << QByteArray("Y\x01\x02") << CF::StatusBytes;
    // K makes an alarm input only at exactly 3 bytes. At 4 bytes it is a status, and other lengths
    // are ignored.
    QTest::newRow("K 3 bytes") << QByteArray("K11") << CF::AlarmInput;
    QTest::newRow("K 2 bytes") << QByteArray("K1") << CF::Ignored;
    QTest::newRow("K 5 bytes") << QByteArray("K1100") << CF::Ignored;
    QTest::newRow("U 3 bytes") << QByteArray("UA1") << CF::LocalPlayback;
    // A leading U is a local playback report at any length the earlier rules do not catch.
    QTest::newRow("U 1 byte") << QByteArray("U") << CF::LocalPlayback;
    // Prefix matching is case-sensitive.
    QTest::newRow("lowercase j") << QByteArray("j{}") << CF::Ignored;
}

void TstWireProtocol::classify()
{
    QFETCH(QByteArray, frame);
    QFETCH(wire::ControlFrame, kind);
    QCOMPARE(wire::classifyControlFrame(frame), kind);
}

void TstWireProtocol::statusValue_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<int>("value");

    // The value is the last byte, sign-extended, so 9 9 9 5 gives 5 and a final 0xff gives -1.
    QTest::newRow("positive") << bytes({9, 9, 9, 5}) << 5;
    QTest::newRow("sign-extended") << bytes({0, 0, 0, 0xff}) << -1;
    // Any length but exactly 4 gives 0, including two status frames merged into one 8-byte read.
    QTest::newRow("3 bytes") << QByteArray("abc") << 0;
    QTest::newRow("8 bytes (two frames in one read)") << bytes({0, 0, 0, 3, 0, 0, 0, 4}) << 0;
    QTest::newRow("empty") << QByteArray() << 0;
}

void TstWireProtocol::statusValue()
{
    QFETCH(QByteArray, frame);
    QFETCH(int, value);
    QCOMPARE(wire::statusValue(frame), value);
}

void TstWireProtocol::deviceInfoFrame_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<bool>("decoded");

    QTest::newRow("45 bytes") << craftedDeviceInfoFrame() << true;
    // Dropping the first byte keeps the DEIF ending but leaves 44 bytes, which is refused.
    QTest::newRow("44 bytes ending DEIF") << craftedDeviceInfoFrame().mid(1) << false;
    QTest::newRow("DEIF only") << QByteArray("DEIF") << false;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("45 bytes not ending DEIF") << craftedDeviceInfoFrame().left(44) + 'X' << false;
}

void TstWireProtocol::deviceInfoFrame()
{
    QFETCH(QByteArray, frame);
    QFETCH(bool, decoded);

    const QJsonObject o = wire::decodeDeviceInfoFrame(frame);
    if (!decoded) {
        // A refused frame yields an empty object rather than partial fields.
        QVERIFY(o.isEmpty());
        return;
    }
    // Numbers become JSON numbers, the serial becomes lowercase hex, and the server address
    // becomes dotted text.
    const QJsonObject expected{
        {"xuhao", 4660},
        {"leixing", -2},
        {"sn", "00112233445566778899aaff"},
        {"severip", "192.168.1.250"},
        {"severport", 6001},
        {"vol", -128},
        {"status", 1},
    };
    QCOMPARE(o, expected);
}

void TstWireProtocol::deviceInfoJson_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QList<int>>("numbers"); // kind, vol, Mic_d, Mic_e, debug mode
    QTest::addColumn<QString>("lIp");
    QTest::addColumn<QString>("date");

    // Mode value meaning the frame leaves the current debug mode as it was.
    const int unchanged = wire::DeviceInfoJson::kDebugUnchanged;
    // Newlines are stripped from l_ip and Date, so Date loses both of its newlines.
    QTest::newRow("full, debug 1")
        << QByteArray("J{\"kind\":3,\"vol\":18,\"Mic_d\":4,\"Mic_e\":5,\"l_ip\":\"10.0.0.9\\n\","
                      "\"Date\":\"2024-01-02\\n12:00\\n\",\"debug\":1}")
        << true << QList<int>{3, 18, 4, 5, 1} << QStringLiteral("10.0.0.9")
        << QStringLiteral("2024-01-0212:00");
    // No debug key gives mode 2, while debug 0 or a text debug value leaves the mode unchanged.
    QTest::newRow("debug absent means 2")
        << QByteArray("J{\"vol\":7}") << true << QList<int>{0, 7, 0, 0, 2} << QString() << QString();
    QTest::newRow("debug 0 leaves mode") << QByteArray("J{\"debug\":0}") << true
                                         << QList<int>{0, 0, 0, 0, unchanged} << QString() << QString();
    QTest::newRow("debug as text leaves mode") << QByteArray("J{\"debug\":\"1\"}") << true
                                               << QList<int>{0, 0, 0, 0, unchanged} << QString() << QString();
    // A field of the wrong JSON type reads as 0 or empty instead of refusing the frame.
    QTest::newRow("wrong types read as 0/empty")
        << QByteArray("J{\"kind\":\"3\",\"vol\":1.5,\"l_ip\":7}") << true << QList<int>{0, 0, 0, 0, 2}
        << QString() << QString();
    // The first byte is skipped whatever it is, and the rest must parse as a JSON object.
    QTest::newRow("any prefix byte") << QByteArray("#{\"kind\":1}") << true << QList<int>{1, 0, 0, 0, 2}
                                     << QString() << QString();
    QTest::newRow("array") << QByteArray("J[1,2]") << false << QList<int>() << QString() << QString();
    QTest::newRow("string") << QByteArray("J\"x\"") << false << QList<int>() << QString() << QString();
    QTest::newRow("broken") << QByteArray("J{\"vol\":") << false << QList<int>() << QString() << QString();
    QTest::newRow("J alone") << QByteArray("J") << false << QList<int>() << QString() << QString();
    QTest::newRow("empty") << QByteArray() << false << QList<int>() << QString() << QString();
}

void TstWireProtocol::deviceInfoJson()
{
    QFETCH(QByteArray, frame);
    QFETCH(bool, ok);
    QFETCH(QList<int>, numbers);
    QFETCH(QString, lIp);
    QFETCH(QString, date);

    wire::DeviceInfoJson info;
    info.kind = 99; // sentinel: a refused frame must leave the output alone
    QCOMPARE(wire::parseDeviceInfoJson(frame, &info), ok);
    if (!ok) {
        QCOMPARE(info.kind, 99);
        return;
    }
    QCOMPARE((QList<int>{info.kind, info.vol, info.micD, info.micE, info.debugMode}), numbers);
    QCOMPARE(info.lIp, lIp);
    QCOMPARE(info.date, date);
}

void TstWireProtocol::localPlayback_data()
{
    using R = wire::LocalPlaybackReport;
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<R::Kind>("kind");
    QTest::addColumn<QByteArray>("argument");

    QTest::newRow("UA1") << QByteArray("UA1") << R::PlayStopped << QByteArray();
    // For UA2, UT1 and UT2 the argument is everything after the three-byte code, blanks included.
    // For UV it is everything after two bytes.
    QTest::newRow("UA2 path") << QByteArray("UA2/mnt/a b.mp3") << R::PlayingPath
                              << QByteArray("/mnt/a b.mp3");
    QTest::newRow("UA3") << QByteArray("UA3") << R::LocalPlaying << QByteArray();
    QTest::newRow("UA4") << QByteArray("UA4") << R::LocalWaiting << QByteArray();
    QTest::newRow("UA5") << QByteArray("UA5") << R::LocalPause << QByteArray();
    QTest::newRow("UB1") << QByteArray("UB1") << R::PreloadDone << QByteArray();
    QTest::newRow("UC1") << QByteArray("UC1") << R::PurgeDone << QByteArray();
    QTest::newRow("UD1") << QByteArray("UD1") << R::TimeRequest << QByteArray();
    QTest::newRow("UT1") << QByteArray("UT11|2|3") << R::TaskList << QByteArray("1|2|3");
    QTest::newRow("UT2") << QByteArray("UT22024 01 02") << R::UpdateTime << QByteArray("2024 01 02");
    QTest::newRow("UV") << QByteArray("UV123") << R::Version << QByteArray("123");
    // Unknown codes, reads too short for a code and reads not starting with U give Unknown with an
    // empty argument.
    QTest::newRow("UA9 unknown") << QByteArray("UA9") << R::Unknown << QByteArray();
    QTest::newRow("UA unknown") << QByteArray("UA") << R::Unknown << QByteArray();
    QTest::newRow("U alone") << QByteArray("U") << R::Unknown << QByteArray();
    QTest::newRow("empty") << QByteArray() << R::Unknown << QByteArray();
    QTest::newRow("not U") << QByteArray("XA1") << R::Unknown << QByteArray();
}

void TstWireProtocol::localPlayback()
{
    QFETCH(QByteArray, frame);
    QFETCH(wire::LocalPlaybackReport::Kind, kind);
    QFETCH(QByteArray, argument);

    const wire::LocalPlaybackReport r = wire::parseLocalPlaybackReport(frame);
    QCOMPARE(r.kind, kind);
    QCOMPARE(r.argument, argument);
}

void TstWireProtocol::updateTimeText()
{
    // version() reads the argument as a decimal number and gives 0 when it is empty or not wholly
    // numeric.
    QCOMPARE(wire::parseLocalPlaybackReport("UV42").version(), 42);
    QCOMPARE(wire::parseLocalPlaybackReport("UVx1").version(), 0);
    QCOMPARE(wire::parseLocalPlaybackReport("UV").version(), 0);

    const QDateTime t(QDate(2024, 2, 29), QTime(8, 5, 9));
    // Blanks in the device text become dashes, followed by # and the given time as
    // yyyy-MM-dd:HH:mm:ss.
    QCOMPARE(wire::updateTimeText(QStringLiteral("2024 02 29 08:05"), t),
             QStringLiteral("2024-02-29-08:05#2024-02-29:08:05:09"));
    // With no device text only the # and the time remain.
    QCOMPARE(wire::updateTimeText(QString(), t), QStringLiteral("#2024-02-29:08:05:09"));
}

void TstWireProtocol::mediaReads()
{
    QCOMPARE(wire::keepAliveChunk(), QByteArray("HELL"));
    QCOMPARE(wire::keepAliveChunk().size(), wire::kKeepAliveChunkSize);
    // A media read is a chunk request only at exactly 5 bytes, so 4, 6 and 0 bytes are not.
    QVERIFY(wire::isMediaChunkRequest("abcde"));
    QVERIFY(!wire::isMediaChunkRequest("abcd"));
    QVERIFY(!wire::isMediaChunkRequest("abcdef"));
    QVERIFY(!wire::isMediaChunkRequest(QByteArray()));
}

// Every reader on random reads of every length up to 100 bytes, bare and with the prefixes and
// suffixes that select each rule, so AddressSanitizer sees any read past the end.
void TstWireProtocol::anyInputIsSafe()
{
    // Fixed seed so any failing input recurs on every run.
    QRandomGenerator rng(20240305);
    // The prefixes and suffixes steer each random body into every classification rule and decoder.
    const QByteArray prefixes[] = {"", "J", "U", "UA2", "UV", "K", "Y", "J{"};
    const QByteArray suffixes[] = {"", "DEIF", "DEIFS", "VOL", "}"};
    for (int len = 0; len <= 100; ++len) {
        QByteArray body(len, Qt::Uninitialized);
        for (char &c : body)
            c = char(rng.bounded(256));
        for (const QByteArray &p : prefixes) {
            for (const QByteArray &s : suffixes) {
                const QByteArray f = p + body + s;
                wire::classifyControlFrame(f);
                wire::statusValue(f);
                const QJsonObject info = wire::decodeDeviceInfoFrame(f);
                // Beyond not crashing, the length-gated decoders must accept exactly when allowed.
                // DEIF needs at least kDeviceInfoFrameSize bytes ending in DEIF, and registration
                // needs exactly kRegistrationFrameSize bytes.
                QCOMPARE(info.isEmpty(), f.size() < wire::kDeviceInfoFrameSize || !f.endsWith("DEIF"));
                const QJsonObject reg = wire::didiv3(f);
                QCOMPARE(reg.value("res_____").toBool(), f.size() == wire::kRegistrationFrameSize);
                wire::DeviceInfoJson json;
                wire::parseDeviceInfoJson(f, &json);
                // Return values are discarded, so only a crash or a sanitizer report can fail
                // these calls.
                wire::parseLocalPlaybackReport(f).version();
            }
        }
    }
}

QTEST_APPLESS_MAIN(TstWireProtocol)
#include "tst_wireprotocol.moc"
