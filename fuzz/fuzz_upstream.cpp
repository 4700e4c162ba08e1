// Command reads from an upper server. Every read is one command, so each piece is parsed on its
// own the way the virtual device does: leading heartbeats stripped, then interpreted.

#include "fuzz/fuzzsplit.h"

#include "device/wireprotocol.h"
#include "peer/upstreamprotocol.h"

FUZZ_QUIET_INIT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const fuzz::Input in = fuzz::split(data, size);
    const QByteArray upstreamCdn("http://up.example/");
    const QByteArray localCdn("http://127.0.0.1:8080/");
    // Each read is taken as one whole command and parsed with no state carried over from earlier
    // reads.
    for (const QByteArray &read : in.reads) {
        const QByteArray command = upstream::stripLeadingFixedFrames(read);
        // Stripping only drops a prefix, so what is left must be a tail of the read.
        FUZZ_CHECK(read.endsWith(command));
        const upstream::Command c = upstream::parseCommand(command, upstreamCdn, localCdn);
        switch (c.kind) {
        // A command classed as a data channel must carry an address the IPv4 parser accepts.
        case upstream::Command::DataChannel: {
            std::array<quint8, 4> octets{};
            FUZZ_CHECK(wire::parseIPv4(c.dataAddress, &octets));
            break;
        }
        // A relay command must carry a message.
        case upstream::Command::Relay:
            FUZZ_CHECK(!c.message.isEmpty());
            break;
        default:
            break;
        }
        // With an empty second argument, the before and after texts that the rewrite reports must
        // be equal.
        if (command.startsWith("A1")) {
            QByteArray before, after;
            const QByteArray same =
                upstream::rewritePlayList(command, QByteArray(), localCdn, &before, &after);
            FUZZ_CHECK(before == after);
            (void)same;
        }
        (void)upstream::isValidSeed(QString::fromLatin1(read));
        // The read is decoded as Latin-1, one character per byte. The frame is either empty or
        // exactly registration size.
        const QByteArray ident =
            upstream::identificationFrame(QString::fromLatin1(read), upstream::kDataMark, '?');
        FUZZ_CHECK(ident.isEmpty() || ident.size() == wire::kRegistrationFrameSize);
    }
    return 0;
}
