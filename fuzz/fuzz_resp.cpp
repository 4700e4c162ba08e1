// Redis replies: the reads go through the same buffer-and-offset loop as the Redis reader, and
// the replies (and the point where the stream breaks) must equal those of one read. Then the
// command encoder's output must decode back to its arguments.

#include "fuzz/fuzzsplit.h"

#include "redis/resp.h"

#include <QString>
#include <QStringList>

FUZZ_QUIET_INIT

namespace {

// Small bounds so that a short input can reach each of them.
resp::Limits smallLimits()
{
    resp::Limits l;
    l.maxBulkLength = 512;
    l.maxElements = 32;
    l.maxDepth = 3;
    l.maxLineLength = 24;
    l.maxReplyBytes = 1024;
    return l;
}

struct Stream {
    QList<QStringList> replies;
    bool broken = false;
};

// The reader's loop: append the read, take every whole reply, compact the buffer.
Stream readAll(const QList<QByteArray> &reads, const resp::Limits &limits)
{
    Stream s;
    QByteArray buffer;
    int offset = 0;
    for (const QByteArray &read : reads) {
        buffer += read;
        while (offset < buffer.size()) {
            const resp::ParseResult r = resp::parseReply(buffer, offset, limits);
            if (r.status == resp::ParseStatus::Incomplete)
                break;
            if (r.status == resp::ParseStatus::ProtocolError) {
                s.broken = true;
                return s;
            }
            FUZZ_CHECK(r.consumed > 0 && offset + r.consumed <= buffer.size());
            offset += r.consumed;
            if (offset >= buffer.size()) {
                buffer.clear();
                offset = 0;
            }
            s.replies.append(r.reply);
        }
        if (offset > 0 && offset * 2 >= buffer.size()) {
            buffer.remove(0, offset);
            offset = 0;
        }
    }
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const fuzz::Input in = fuzz::split(data, size);
    const resp::Limits limits = smallLimits();
    const Stream split = readAll(in.reads, limits);
    const Stream whole = readAll({in.rest}, limits);
    if (split.replies != whole.replies || split.broken != whole.broken) {
        const auto show = [](const char *what, const Stream &st) {
            std::fprintf(stderr, "%s:%s\n", what, st.broken ? " (broken)" : "");
            for (const QStringList &r : st.replies)
                std::fprintf(stderr, "  %s\n", qPrintable(r.join(QLatin1Char('|'))));
        };
        show("split", split);
        show("whole", whole);
        FUZZ_CHECK(false);
    }

    // A command written by the encoder reads back as its arguments.
    const QStringList args = resp::splitCommandText(QString::fromUtf8(in.rest));
    for (const QString &a : args)
        FUZZ_CHECK(!a.isEmpty());
    const QByteArray encoded = resp::encodeCommand(args);
    if (!args.isEmpty()) {
        const resp::ParseResult r = resp::parseReply(encoded, 0, resp::Limits());
        FUZZ_CHECK(r.status == resp::ParseStatus::Complete);
        FUZZ_CHECK(r.consumed == encoded.size());
        FUZZ_CHECK(r.reply == QStringList(QStringLiteral("list")) + args);
    }
    return 0;
}
