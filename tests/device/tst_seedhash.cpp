/*
 * Checks SeedHash against Qt's MD5 and against a separate Python reference. SeedHash is an MD5
 * variant with four replaceable round constants and a key. With the default constants every digest
 * must equal plain MD5. Seedback is triple MD5 over 16 seed bytes plus the key, and back_heatbeat
 * is one MD5 over 16 seed bytes plus 16 sq bytes. The key and constant parsers must leave their
 * output untouched when they refuse input, fromSettings and the constructor must fall back to the
 * defaults with a warning, and serverKey must give the hex of Seedback.
 */
#include "device/seedhash.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QtTest>

namespace {

// Plain MD5 from Qt, the yardstick that SeedHash with default constants must match byte for byte.
QByteArray md5(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Md5);
}

// Deterministic filler where byte i is (i * 31 + seed) mod 256, so pattern(16, 7) starts 07 26 45.
// Different seeds give different data and reruns give the same data. Uninitialized is fine because
// the loop writes every byte.
QByteArray pattern(int size, int seed)
{
    QByteArray b(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        b[i] = char((i * 31 + seed) & 0xff);
    return b;
}

// 128 hex digits for the 64 bytes 0x00 to 0x3f in order, which the parseHashKey test checks byte
// by byte.
const QString kKeyHex = QStringLiteral("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
                                       "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f");

// Independent reference written in Python: hashlib for plain MD5, and a straight RFC 1321
// transcription with the four replaceable constants for the changed case.
const char kPythonReference[] = R"PY(
import sys, struct, math, hashlib
def h(data, c):
    T = [int(abs(math.sin(i + 1)) * 2**32) & 0xffffffff for i in range(64)]
    for i, v in zip((26, 32, 33, 62), c):
        T[i] = v
    S = [7,12,17,22]*4 + [5,9,14,20]*4 + [4,11,16,23]*4 + [6,10,15,21]*4
    msg = data + b'\x80' + b'\0' * ((55 - len(data)) % 64) + struct.pack('<Q', 8 * len(data))
    st = [0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476]
    rol = lambda x, n: ((x << n) | (x >> (32 - n))) & 0xffffffff
    for off in range(0, len(msg), 64):
        M = struct.unpack('<16I', msg[off:off + 64])
        a, b, cc, d = st
        for i in range(64):
            if i < 16: f, g = (b & cc) | (~b & d), i
            elif i < 32: f, g = (d & b) | (~d & cc), (5 * i + 1) % 16
            elif i < 48: f, g = b ^ cc ^ d, (3 * i + 5) % 16
            else: f, g = cc ^ (b | ~d), (7 * i) % 16
            a, d, cc, b = d, cc, b, (b + rol((a + (f & 0xffffffff) + T[i] + M[g]) & 0xffffffff, S[i])) & 0xffffffff
        st = [(x + y) & 0xffffffff for x, y in zip(st, [a, b, cc, d])]
    return struct.pack('<4I', *st)
seed, key, sq = (bytes.fromhex(a) for a in sys.argv[1:4])
c = [int(x, 16) for x in sys.argv[4].split(',')]
block = seed[:16] + key
plain = hashlib.md5(hashlib.md5(hashlib.md5(block).digest()).digest()).digest()
assert h(block, [0xf4d50d87, 0xfffa3942, 0x8771f681, 0x2ad7d2bb]) == hashlib.md5(block).digest()
changed = h(h(h(block, c), c), c)
print(plain.hex(), hashlib.md5(seed[:16] + sq[:16]).hexdigest(), changed.hex(), h(seed[:16] + sq[:16], c).hex())
)PY";

} // namespace

class TstSeedHash : public QObject {
    Q_OBJECT

private slots:
    void plainMd5ByDefault_data();
    void plainMd5ByDefault();
    void seedbackAndHeartbeatMatchMd5();
    void matchesPythonReference();
    void eachConstantChangesTheDigest();
    void shortInputsAreRefused_data();
    void shortInputsAreRefused();

    void parseHashKey_data();
    void parseHashKey();
    void parseRoundConstants_data();
    void parseRoundConstants();
    void fromSettingsFallsBack();

    void serverKey_data();
    void serverKey();
};

void TstSeedHash::plainMd5ByDefault_data()
{
    // The seed equals the size, so each row holds different bytes. Length 0 covers the empty
    // message and 1000 covers many blocks.
    QTest::addColumn<QByteArray>("input");
    // Lengths around the padding boundaries: 55/56 decide between one and two tail blocks.
    for (int size : {0, 1, 3, 16, 32, 55, 56, 57, 63, 64, 65, 80, 119, 120, 128, 1000})
        QTest::addRow("%d bytes", size) << pattern(size, size);
    QTest::newRow("abc") << QByteArray("abc");
}

void TstSeedHash::plainMd5ByDefault()
{
    QFETCH(QByteArray, input);
    // A default-constructed SeedHash must use the default constants, so its digest must equal MD5
    // at every length.
    QCOMPARE(SeedHash().digest(input).toHex(), md5(input).toHex());
}

void TstSeedHash::seedbackAndHeartbeatMatchMd5()
{
    QByteArray key;
    QVERIFY(SeedHash::parseHashKey(kKeyHex, &key));
    const SeedHash h(key, SeedHash::defaultRoundConstants());

    const QByteArray seed = pattern(16, 7);
    // The hashed block is 16 seed bytes followed by 64 key bytes, 80 in all, which spills into a
    // second 64-byte block.
    const QByteArray block = seed + key;
    QCOMPARE(block.size(), 80);
    // Seedback hashes three times, and each later round hashes the previous 16-byte digest.
    QCOMPARE(h.Seedback(seed).toHex(), md5(md5(md5(block))).toHex());
    // Only the first 16 seed bytes count.
    QCOMPARE(h.Seedback(seed + "trailing bytes"), h.Seedback(seed));

    const QByteArray sq = pattern(16, 99);
    // back_heatbeat hashes once over 16 seed bytes then 16 sq bytes, so the key plays no part in
    // it.
    QCOMPARE(h.back_heatbeat(seed, sq).toHex(), md5(seed + sq).toHex());
    QCOMPARE(h.back_heatbeat(seed + "x", sq + "yz"), h.back_heatbeat(seed, sq));
}

void TstSeedHash::matchesPythonReference()
{
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    // Without python3 on the PATH the cross-check is skipped rather than failed.
    if (python.isEmpty())
        QSKIP("python3 not found");

    const QByteArray seed = QByteArray::fromHex("5c0e7a19d2b84f63a1e9c47d08b2f365");
    // Twenty bytes rather than 16, so both implementations must cut sq down to its first 16.
    const QByteArray sq = pattern(20, 3);
    const QString constantsText = QStringLiteral("deadbeef,01234567,89abcdef,fedcba98");
    QByteArray key;
    SeedHash::RoundConstants constants{};
    QVERIFY(SeedHash::parseHashKey(kKeyHex, &key));
    QVERIFY(SeedHash::parseRoundConstants(constantsText, &constants));

    QProcess p;
    p.start(python,
            {QStringLiteral("-c"), QString::fromLatin1(kPythonReference), QString::fromLatin1(seed.toHex()),
             kKeyHex, QString::fromLatin1(sq.toHex()), constantsText});
    // Waits at most 30 seconds, so a hung interpreter fails the test instead of blocking it.
    QVERIFY(p.waitForFinished(30000));
    // A nonzero exit, such as a failed assert in the script, shows the script's stderr as the
    // failure message.
    QVERIFY2(p.exitCode() == 0, p.readAllStandardError().constData());
    // The script prints four lowercase hex digests separated by spaces, in the order compared
    // below. toHex also gives lowercase, so the text compares directly.
    const QList<QByteArray> expected = p.readAllStandardOutput().trimmed().split(' ');
    QCOMPARE(expected.size(), 4);

    const SeedHash plain(key, SeedHash::defaultRoundConstants());
    const SeedHash changed(key, constants);
    QCOMPARE(plain.Seedback(seed).toHex(), expected.at(0));
    QCOMPARE(plain.back_heatbeat(seed, sq).toHex(), expected.at(1));
    QCOMPARE(changed.Seedback(seed).toHex(), expected.at(2));
    QCOMPARE(changed.back_heatbeat(seed, sq).toHex(), expected.at(3));
}

void TstSeedHash::eachConstantChangesTheDigest()
{
    const QByteArray input = pattern(80, 1);
    const QByteArray plain = md5(input);
    // Flips the low bit of one constant at a time. Each change alone must alter the digest, and a
    // failure names the round index from kConstantIndexes.
    for (size_t i = 0; i < SeedHash::kConstantIndexes.size(); ++i) {
        SeedHash::RoundConstants c = SeedHash::defaultRoundConstants();
        c[i] ^= 0x1u;
        const SeedHash h(SeedHash::defaultKey(), c);
        QVERIFY2(h.digest(input) != plain, qPrintable(QString::number(SeedHash::kConstantIndexes[i])));
        // Two calls on one object must agree, so digest carries no state from one call to the
        // next.
        QCOMPARE(h.digest(input), h.digest(input));
    }
}

void TstSeedHash::shortInputsAreRefused_data()
{
    QTest::addColumn<QByteArray>("seed");
    QTest::addColumn<QByteArray>("sq");

    // Sixteen bytes is the least either argument accepts. The rows pair a short seed with a full
    // sq, and a full seed with a short sq.
    QTest::newRow("empty seed") << QByteArray() << pattern(16, 0);
    QTest::newRow("1-byte seed") << QByteArray("x") << pattern(16, 0);
    QTest::newRow("15-byte seed") << pattern(15, 0) << pattern(16, 0);
    QTest::newRow("15-byte sq") << pattern(16, 0) << pattern(15, 0);
    QTest::newRow("empty sq") << pattern(16, 0) << QByteArray();
}

void TstSeedHash::shortInputsAreRefused()
{
    QFETCH(QByteArray, seed);
    QFETCH(QByteArray, sq);
    const SeedHash h;
    QVERIFY(h.back_heatbeat(seed, sq).isEmpty());
    // Seedback reads only the seed, so it is refused only in the rows where the seed is short.
    QCOMPARE(h.Seedback(seed).isEmpty(), seed.size() < 16);
}

void TstSeedHash::parseHashKey_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");

    QTest::newRow("lowercase") << kKeyHex << true;
    // Blanks and a newline around the text are trimmed, and uppercase digits are accepted.
    QTest::newRow("uppercase, blanks around") << "  " + kKeyHex.toUpper() + "\n" << true;
    QTest::newRow("127 digits") << kKeyHex.left(127) << false;
    QTest::newRow("129 digits") << kKeyHex + "0" << false;
    QTest::newRow("non-hex digit") << kKeyHex.left(127) + "g" << false;
    QTest::newRow("blank inside") << kKeyHex.left(64) + " " + kKeyHex.mid(65) << false;
    // U+0660 is a decimal digit outside Latin-1, and it is refused in place of the last hex digit.
    QTest::newRow("non-Latin digit") << kKeyHex.left(127) + QChar(0x0660) << false;
    QTest::newRow("empty") << QString() << false;
}

void TstSeedHash::parseHashKey()
{
    QFETCH(QString, text);
    QFETCH(bool, ok);
    // Sentinel value: a refused text must leave the output buffer as it was.
    QByteArray key("untouched");
    QCOMPARE(SeedHash::parseHashKey(text, &key), ok);
    if (!ok) {
        QCOMPARE(key, QByteArray("untouched"));
        return;
    }
    QCOMPARE(key.size(), 64);
    for (int i = 0; i < 64; ++i)
        QCOMPARE(int(quint8(key.at(i))), i);
}

void TstSeedHash::parseRoundConstants_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");

    QTest::newRow("plain") << QStringLiteral("1,fffa3942,8771F681,2ad7d2bb") << true;
    // Each value may carry a 0x or 0X prefix and blanks around it, and hex case does not matter.
    QTest::newRow("0x and blanks") << QStringLiteral(" 0x1 , 0XFFFA3942,8771f681 ,2ad7d2bb ") << true;
    QTest::newRow("three values") << QStringLiteral("1,2,3") << false;
    QTest::newRow("five values") << QStringLiteral("1,2,3,4,5") << false;
    QTest::newRow("empty value") << QStringLiteral("1,,3,4") << false;
    QTest::newRow("bare 0x") << QStringLiteral("0x,2,3,4") << false;
    // More than eight hex digits cannot fit in 32 bits, so the text is refused rather than
    // truncated.
    QTest::newRow("nine digits") << QStringLiteral("100000000,2,3,4") << false;
    QTest::newRow("sign") << QStringLiteral("+1,2,3,4") << false;
    QTest::newRow("negative") << QStringLiteral("-1,2,3,4") << false;
    QTest::newRow("not hex") << QStringLiteral("1,2,3,xyz") << false;
    QTest::newRow("semicolons") << QStringLiteral("1;2;3;4") << false;
    QTest::newRow("empty") << QString() << false;
}

void TstSeedHash::parseRoundConstants()
{
    QFETCH(QString, text);
    QFETCH(bool, ok);
    // A refusal must write nothing, and no accepted row produces these values.
    const SeedHash::RoundConstants untouched{{9, 9, 9, 9}};
    SeedHash::RoundConstants c = untouched;
    QCOMPARE(SeedHash::parseRoundConstants(text, &c), ok);
    if (ok)
        QCOMPARE(c, (SeedHash::RoundConstants{{0x1, 0xfffa3942, 0x8771f681, 0x2ad7d2bb}}));
    else
        QCOMPARE(c, untouched);
}

void TstSeedHash::fromSettingsFallsBack()
{
    // Empty settings: defaults, no warning.
    SeedHash h = SeedHash::fromSettings(QString(), QString());
    QCOMPARE(h.key(), SeedHash::defaultKey());
    QCOMPARE(h.roundConstants(), SeedHash::defaultRoundConstants());
    QCOMPARE(h.key().size(), SeedHash::kKeySize);

    // Malformed settings: defaults, with a warning that does not echo the configured text.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^HashKey malformed")));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^HashRoundConstants malformed")));
    // "abcd" decodes to 2 bytes and "1,2" holds two values, so both are refused and both defaults
    // are kept.
    h = SeedHash::fromSettings(QStringLiteral("abcd"), QStringLiteral("1,2"));
    QCOMPARE(h.key(), SeedHash::defaultKey());
    QCOMPARE(h.roundConstants(), SeedHash::defaultRoundConstants());

    // Valid settings are applied.
    h = SeedHash::fromSettings(kKeyHex, QStringLiteral("1,2,3,4"));
    QCOMPARE(h.key(), QByteArray::fromHex(kKeyHex.toLatin1()));
    QCOMPARE(h.roundConstants(), (SeedHash::RoundConstants{{1, 2, 3, 4}}));

    // A key of the wrong size given directly is replaced too.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^SeedHash: key of 3 bytes")));
    // A 3-byte key given straight to the constructor is swapped for the default key, with the
    // warning above.
    QCOMPARE(SeedHash("abc", SeedHash::defaultRoundConstants()).key(), SeedHash::defaultKey());
}

void TstSeedHash::serverKey_data()
{
    QTest::addColumn<QString>("askey");
    QTest::addColumn<QByteArray>("seed"); // empty: refused

    const QByteArray def = QByteArray::fromHex("5c0e7a19d2b84f63a1e9c47d08b2f365");
    QTest::newRow("default ASKEY") << QStringLiteral("5c0e7a19d2b84f63a1e9c47d08b2f365") << def;
    QTest::newRow("uppercase") << QStringLiteral("5C0E7A19D2B84F63A1E9C47D08B2F365") << def;
    // Dashes are skipped while decoding the hex, so the same 16 bytes come out.
    QTest::newRow("invalid digits skipped")
        << QStringLiteral("5c0e-7a19-d2b8-4f63-a1e9-c47d-08b2-f365") << def;
    // The expected seed keeps the two extra bytes. Seedback ignores everything past the 16th byte,
    // so the result matches the 16-byte key.
    QTest::newRow("longer: first 16 bytes")
        << QStringLiteral("5c0e7a19d2b84f63a1e9c47d08b2f365ffff") << def + "\xff\xff";
    // Thirty digits decode to 15 bytes, one short, so serverKey refuses.
    QTest::newRow("30 digits") << QStringLiteral("5c0e7a19d2b84f63a1e9c47d08b2f3") << QByteArray();
    QTest::newRow("not hex") << QStringLiteral("zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz") << QByteArray();
    QTest::newRow("empty") << QString() << QByteArray();
}

void TstSeedHash::serverKey()
{
    QFETCH(QString, askey);
    QFETCH(QByteArray, seed);
    const SeedHash h;
    // A refused row must return an empty string and emit the warning, which states the decoded
    // byte count.
    if (seed.isEmpty()) {
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral(
                                 "^ASKEY decodes to \\d+ bytes, need 16 .*server key left empty$")));
        QCOMPARE(h.serverKey(askey), QString());
        return;
    }
    const QString key = h.serverKey(askey);
    // The server key is the hex of Seedback over the decoded bytes: 16 digest bytes make 32
    // lowercase characters.
    QCOMPARE(key, QString::fromLatin1(h.Seedback(seed).toHex()));
    QCOMPARE(key.size(), 32);
    QCOMPARE(key, key.toLower());
}

QTEST_APPLESS_MAIN(TstSeedHash)
#include "tst_seedhash.moc"
