#pragma once

// A fixed HashKey and ASKEY for a test server, and the server key they make: the `sskey` that
// account creation and the other keyed web calls ask for. Header only; the suite links
// speaker_device.

#include "device/seedhash.h"
#include "tests/common/testserver.h"

#include <QByteArray>
#include <QString>

namespace testkeys {

inline QByteArray hashKeyHex()
{
    return QByteArray("00112233445566778899aabbccddeeff0123456789abcdef0123456789abcdef"
                      "fedcba9876543210fedcba9876543210ffeeddccbbaa99887766554433221100");
}

inline QString askey()
{
    return QStringLiteral("0f1e2d3c4b5a69788796a5b4c3d2e1f0");
}

// The key a server configured by useFixedKeys() expects in `sskey`.
inline QByteArray serverKey()
{
    return SeedHash(QByteArray::fromHex(hashKeyHex()), SeedHash::defaultRoundConstants())
        .serverKey(askey())
        .toLatin1();
}

// Puts the fixed keys into the configuration srv writes next.
inline void useFixedKeys(TestServer &srv)
{
    srv.set(QStringLiteral("HashKey"), QString::fromLatin1(hashKeyHex()));
    srv.set(QStringLiteral("ASKEY"), askey());
}

} // namespace testkeys
