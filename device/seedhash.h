#pragma once

// Keyed seed hash shared with the device firmware and with clients that hold the server key.
//
// H is MD5 (RFC 1321) except that the additive round constants numbered 26, 32, 33 and 62
// (counting from 0) are replaceable. With the default constants H is plain MD5.
// Seedback(seed) = H(H(H(first 16 seed bytes + 64-byte hash key))).
// back_heatbeat(seed, sq) = H(first 16 bytes of seed + first 16 bytes of sq).
//
// A SeedHash is immutable after construction, so one instance may be shared between threads.

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <array>

class SeedHash {
public:
    static constexpr int kKeySize = 64;  // hash key bytes appended to the seed
    static constexpr int kSeedSize = 16; // bytes read from each hash input
    static constexpr int kDigestSize = 16;

    // Indexes of the replaceable round constants, in the order RoundConstants holds them.
    static constexpr std::array<int, 4> kConstantIndexes{{26, 32, 33, 62}};
    using RoundConstants = std::array<quint32, 4>;

    // The RFC's own T[26], T[32], T[33], T[62]: with these H is plain MD5.
    static RoundConstants defaultRoundConstants();

    // Placeholder hash key used when the configuration gives none: the 64 ASCII bytes of a fixed
    // readable phrase. Not a secret; a deployment sets its own key shared with the firmware.
    static QByteArray defaultKey();

    // Parses HashKey: exactly 128 hexadecimal digits (surrounding whitespace allowed) into the
    // 64 key bytes in order. Returns false and leaves *key untouched on any other text.
    static bool parseHashKey(const QString &text, QByteArray *key);

    // Parses HashRoundConstants: four comma-separated hexadecimal 32-bit values (optional "0x",
    // whitespace around each) for constants 26, 32, 33 and 62. Returns false and leaves
    // *constants untouched on any other text.
    static bool parseRoundConstants(const QString &text, RoundConstants *constants);

    // Builds from the configuration texts. Empty text selects the default silently; malformed
    // text selects the default and logs a warning that names the setting, never its value.
    static SeedHash fromSettings(const QString &hashKeyText, const QString &roundConstantsText);

    // Default key and RFC constants.
    SeedHash();
    // A key that is not 64 bytes is replaced by defaultKey() with a warning.
    SeedHash(const QByteArray &key, const RoundConstants &constants);

    // H over any input: the 16-byte digest.
    QByteArray digest(const QByteArray &data) const;

    // Three chained H over the first 16 seed bytes followed by the hash key; empty when the
    // seed has fewer than 16 bytes.
    QByteArray Seedback(const QByteArray &seed) const;

    // H over the first 16 bytes of seed followed by the first 16 bytes of sq; empty when either
    // has fewer than 16 bytes.
    QByteArray back_heatbeat(const QByteArray &seed, const QByteArray &sq) const;

    // Server key from the ASKEY text: hex-decoded with QByteArray::fromHex (invalid digits are
    // skipped), hashed with Seedback, as lowercase hex. An ASKEY that decodes to fewer than 16
    // bytes logs a warning and gives an empty key. Neither ASKEY nor the key is ever logged.
    QString serverKey(const QString &askey) const;

    const QByteArray &key() const { return m_key; }
    const RoundConstants &roundConstants() const { return m_constants; }

private:
    QByteArray m_key;
    RoundConstants m_constants;
};
