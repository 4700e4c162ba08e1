/*
 * Computes keyed digests from device seeds. digest runs the MD5 block function with standard
 * padding over the RFC 1321 table, in which the entries at kConstantIndexes are overlaid with the
 * instance's round constants. Seedback digests a seed prefix followed by the 64-byte key, then
 * digests that result twice more. back_heatbeat digests two joined prefixes, and serverKey wraps
 * Seedback with hex decoding and encoding. fromSettings builds an instance from configured text
 * and falls back, field by field, to the placeholder key or to the standard constants.
 */
#include "device/seedhash.h"
#include "device/logcategory.h"

#include <QDebug>
#include <QStringList>

#include <algorithm>

namespace {

// RFC 1321 table T[i] = floor(2^32 * abs(sin(i + 1))). Four entries are replaced per instance.
constexpr std::array<quint32, 64> kRfcConstants{{
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
}};

// Left-rotate amounts per step: four values repeat through each group of 16 steps.
constexpr std::array<int, 64> kShifts{{
    7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 5,  9,  14, 20, 5,  9,
    14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
    4,  11, 16, 23, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21,
}};

// 64 ASCII bytes; a readable placeholder so nobody mistakes it for a deployment key.
constexpr char kPlaceholderKey[] = "speakerd placeholder hash key: set HashKey for your deployment!!";
// defaultKey copies exactly kKeySize bytes, so the text must fill the key and stop right before
// its terminating NUL.
static_assert(sizeof(kPlaceholderKey) - 1 == SeedHash::kKeySize, "placeholder key must be 64 bytes");

// Returns true for empty text, so callers check the length first.
bool isHexDigits(const QString &text)
{
    return std::all_of(text.cbegin(), text.cend(), [](QChar ch) {
        const ushort u = ch.unicode();
        return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
    });
}

inline quint32 rotl(quint32 x, int n)
{
    // n always comes from kShifts (4 to 23), so neither shift reaches 32.
    return (x << n) | (x >> (32 - n));
}

inline quint32 loadLe32(const uchar *p)
{
    return quint32(p[0]) | (quint32(p[1]) << 8) | (quint32(p[2]) << 16) | (quint32(p[3]) << 24);
}

inline void storeLe32(quint32 v, uchar *p)
{
    p[0] = uchar(v);
    p[1] = uchar(v >> 8);
    p[2] = uchar(v >> 16);
    p[3] = uchar(v >> 24);
}

// Mixes one 64-byte block into state. The block is read as 16 little-endian words and run through
// four groups of 16 steps, each group with its own function f and word order g. For example, step
// 17 uses g = (5*17+1) % 16 = 6.
void md5Block(const uchar *block, const std::array<quint32, 64> &t, std::array<quint32, 4> *state)
{
    std::array<quint32, 16> m{};
    for (int i = 0; i < 16; ++i)
        m[size_t(i)] = loadLe32(block + 4 * i);

    quint32 a = (*state)[0], b = (*state)[1], c = (*state)[2], d = (*state)[3];
    for (int i = 0; i < 64; ++i) {
        quint32 f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        const quint32 next = b + rotl(a + f + t[size_t(i)] + m[size_t(g)], kShifts[size_t(i)]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    (*state)[0] += a;
    (*state)[1] += b;
    (*state)[2] += c;
    (*state)[3] += d;
}

} // namespace

// Picks the table entries at kConstantIndexes in the same order that digest overlays them, so an
// instance built with these constants reproduces the plain table.
SeedHash::RoundConstants SeedHash::defaultRoundConstants()
{
    RoundConstants c{};
    for (size_t i = 0; i < c.size(); ++i)
        c[i] = kRfcConstants[size_t(kConstantIndexes[i])];
    return c;
}

QByteArray SeedHash::defaultKey()
{
    return QByteArray(kPlaceholderKey, kKeySize);
}

bool SeedHash::parseHashKey(const QString &text, QByteArray *key)
{
    const QString t = text.trimmed();
    // Needs exactly 128 hex digits after trimming, which decode to 64 bytes. On failure *key is
    // left untouched.
    if (t.size() != 2 * kKeySize || !isHexDigits(t))
        return false;
    *key = QByteArray::fromHex(t.toLatin1());
    return true;
}

bool SeedHash::parseRoundConstants(const QString &text, RoundConstants *constants)
{
    const QStringList parts = text.split(QLatin1Char(','));
    // Needs one part per index in kConstantIndexes. *constants is written only after every part
    // passes.
    if (parts.size() != int(kConstantIndexes.size()))
        return false;
    RoundConstants parsed{};
    for (int i = 0; i < parts.size(); ++i) {
        QString p = parts.at(i).trimmed();
        // An optional "0x" prefix is stripped, and 1 to 8 hex digits remain, so the value fits in
        // 32 bits. For example, " 0x1f " gives 31.
        if (p.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
            p = p.mid(2);
        // toUInt(16) would also accept a sign or surrounding blanks; only plain digits pass here.
        if (p.isEmpty() || p.size() > 8 || !isHexDigits(p))
            return false;
        bool ok = false;
        parsed[size_t(i)] = p.toUInt(&ok, 16);
        if (!ok)
            return false;
    }
    *constants = parsed;
    return true;
}

SeedHash SeedHash::fromSettings(const QString &hashKeyText, const QString &roundConstantsText)
{
    QByteArray key = defaultKey();
    // Blank text silently selects the default. Malformed text warns, and key keeps the default
    // because parseHashKey writes only on success.
    if (!hashKeyText.trimmed().isEmpty() && !parseHashKey(hashKeyText, &key))
        qCWarning(lcDevice) << "HashKey malformed (need 128 hex digits), using the built-in placeholder key";

    RoundConstants constants = defaultRoundConstants();
    if (!roundConstantsText.trimmed().isEmpty() && !parseRoundConstants(roundConstantsText, &constants))
        qCWarning(lcDevice) << "HashRoundConstants malformed (need four comma-separated hex values),"
                               " using the standard MD5 constants";

    return SeedHash(key, constants);
}

SeedHash::SeedHash() : m_key(defaultKey()), m_constants(defaultRoundConstants()) {}

SeedHash::SeedHash(const QByteArray &key, const RoundConstants &constants)
    : m_key(key), m_constants(constants)
{
    // Keys passed straight to this constructor skip parseHashKey, so their size is checked here.
    if (m_key.size() != kKeySize) {
        qCWarning(lcDevice) << "SeedHash: key of" << key.size() << "bytes, need" << kKeySize
                            << "; using the built-in placeholder key";
        m_key = defaultKey();
    }
}

QByteArray SeedHash::digest(const QByteArray &data) const
{
    // Builds the round table for this call: the RFC values with the configured constants written
    // over the chosen positions.
    std::array<quint32, 64> t = kRfcConstants;
    for (size_t i = 0; i < kConstantIndexes.size(); ++i)
        t[size_t(kConstantIndexes[i])] = m_constants[i];

    std::array<quint32, 4> state{{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476}};

    const auto *in = reinterpret_cast<const uchar *>(data.constData());
    const qint64 len = data.size();
    qint64 off = 0;
    // Processes each whole 64-byte block directly from the input. The remaining 0 to 63 bytes go
    // to the tail.
    for (; off + 64 <= len; off += 64)
        md5Block(in + off, t, &state);

    // Padding: 0x80, zeros up to 56 mod 64, then the message length in bits, little-endian.
    std::array<uchar, 128> tail{};
    const qint64 rest = len - off;
    std::copy(in + off, in + len, tail.begin());
    tail[size_t(rest)] = 0x80;
    // If fewer than 56 bytes remain, the marker and the 8-byte length fit in one block, otherwise
    // two are needed. With len 100, off is 64 and rest is 36, giving one block with 800 bits
    // stored at bytes 56 to 63. With len 60, rest is 60, giving two blocks with the length at
    // bytes 120 to 127.
    const size_t tailSize = rest < 56 ? 64 : 128;
    const quint64 bits = quint64(len) * 8;
    for (int i = 0; i < 8; ++i)
        tail[tailSize - 8 + size_t(i)] = uchar(bits >> (8 * i));
    for (size_t blk = 0; blk < tailSize; blk += 64)
        md5Block(tail.data() + blk, t, &state);

    QByteArray out(kDigestSize, Qt::Uninitialized);
    auto *o = reinterpret_cast<uchar *>(out.data());
    for (int i = 0; i < 4; ++i)
        storeLe32(state[size_t(i)], o + 4 * i);
    return out;
}

QByteArray SeedHash::Seedback(const QByteArray &seed) const
{
    // Only the first kSeedSize bytes are used. A shorter seed gives an empty result.
    if (seed.size() < kSeedSize)
        return QByteArray();
    const QByteArray h1 = digest(seed.left(kSeedSize) + m_key);
    const QByteArray h2 = digest(h1);
    return digest(h2);
}

QByteArray SeedHash::back_heatbeat(const QByteArray &seed, const QByteArray &sq) const
{
    // Both inputs must reach kSeedSize, otherwise the result is empty. Longer inputs are cut to
    // that prefix.
    if (seed.size() < kSeedSize || sq.size() < kSeedSize)
        return QByteArray();
    return digest(seed.left(kSeedSize) + sq.left(kSeedSize));
}

QString SeedHash::serverKey(const QString &askey) const
{
    const QByteArray seed = QByteArray::fromHex(askey.toLatin1());
    // The size is counted in decoded bytes, so an odd or short hex string gives an empty key
    // rather than a digest.
    if (seed.size() < kSeedSize) {
        qCWarning(lcDevice) << "ASKEY decodes to" << seed.size() << "bytes, need" << kSeedSize
                            << "(32 hex digits); server key left empty";
        return QString();
    }
    return QString::fromLatin1(Seedback(seed).toHex());
}
