// The live-source hello: the frame is parsed again after every read, as the live-source
// connection does, and must give what one read of everything gives; then its content.

#include "fuzz/fuzzsplit.h"

#include "audio/hello.h"

FUZZ_QUIET_INIT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const fuzz::Input in = fuzz::split(data, size);
    constexpr int kMax = 4096; // small bound so the fuzzer reaches it
    const live::HelloFrame whole = live::parseHelloFrame(in.rest, kMax);

    QByteArray buffer;
    live::HelloFrame frame;
    for (const QByteArray &read : in.reads) {
        buffer += read;
        frame = live::parseHelloFrame(buffer, kMax);
        if (frame.status != live::HelloFrame::Incomplete)
            break;
    }
    FUZZ_CHECK(frame.status == whole.status);
    if (frame.status == live::HelloFrame::Complete) {
        FUZZ_CHECK(frame.message == whole.message);
        FUZZ_CHECK(frame.consumed == whole.consumed);
        FUZZ_CHECK(frame.consumed <= in.rest.size());
        FUZZ_CHECK(frame.message.size() <= kMax);

        const QJsonObject parsed = live::didi3(frame.message, 42);
        FUZZ_CHECK(parsed.contains(QStringLiteral("res")) && parsed.contains(QStringLiteral("info")));
        live::HelloDecision d = live::decide(parsed);
        if (d.kind != live::HelloDecision::Refuse) {
            FUZZ_CHECK(d.userLevel >= 1 && d.userLevel <= live::kMaxUserLevel);
            FUZZ_CHECK(d.playLevel >= 1 && d.playLevel <= live::kMaxPlayLevel);
            FUZZ_CHECK(d.snlist.removeDuplicates() == 0);
        }
        if (d.kind == live::HelloDecision::TalkBack)
            FUZZ_CHECK(d.snlist.size() == 1);
    }
    return 0;
}
