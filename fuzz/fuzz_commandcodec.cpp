// The length-framed command port: the framed request reader over the reads, compared with one
// read of everything, then the JSON command fields and the reply framing.

#include "fuzz/fuzzsplit.h"

#include "command/commandcodec.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

FUZZ_QUIET_INIT

namespace {

struct Outcome {
    cmd::FramedRequestReader::Step step = cmd::FramedRequestReader::NeedMore;
    int readsUsed = 0;
    QByteArray body;
    qint64 announced = 0;
};

Outcome readAll(const QList<QByteArray> &reads)
{
    Outcome o;
    cmd::FramedRequestReader reader;
    for (const QByteArray &read : reads) {
        ++o.readsUsed;
        o.step = reader.feed(read, true);
        if (o.step != cmd::FramedRequestReader::NeedMore)
            break;
    }
    o.body = reader.body();
    o.announced = reader.announced();
    return o;
}

void walk(const QJsonValue &v, int depth)
{
    if (depth > 4)
        return;
    if (v.isObject()) {
        const QJsonObject obj = v.toObject();
        for (auto it = obj.begin(); it != obj.end(); ++it) {
            (void)cmd::intField(obj, it.key());
            (void)cmd::stringField(obj, it.key());
            walk(it.value(), depth + 1);
        }
        (void)cmd::compactJson(obj);
    } else if (v.isArray()) {
        const QStringList list = cmd::stringList(v.toArray());
        FUZZ_CHECK(list.size() == v.toArray().size());
        (void)cmd::mp3list(list);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const fuzz::Input in = fuzz::split(data, size);
    if (in.rest.isEmpty())
        return 0;

    const Outcome split = readAll(in.reads);
    const Outcome whole = readAll({in.rest});
    // The header must come with two body bytes in the read that completes it, so cutting inside
    // the header may refuse what one read accepts; a request the split reads accept must be the
    // same request in one read, and an invalid header stays invalid however it is cut.
    if (split.step == cmd::FramedRequestReader::Ready) {
        FUZZ_CHECK(whole.step == cmd::FramedRequestReader::Ready);
        FUZZ_CHECK(whole.announced == split.announced);
        FUZZ_CHECK(split.body.size() >= split.announced);
        FUZZ_CHECK(whole.body.startsWith(split.body));
    }
    if (cmd::parseFrameHeader(in.rest).status == cmd::FrameHeader::Invalid)
        FUZZ_CHECK(split.step == cmd::FramedRequestReader::Ignored ||
                   split.step == cmd::FramedRequestReader::NeedMore);

    if (whole.step == cmd::FramedRequestReader::Ready) {
        const QJsonDocument doc = QJsonDocument::fromJson(whole.body.left(static_cast<int>(whole.announced)));
        walk(doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array()), 0);
    }

    // A framed reply gives back its body; anything else comes back unchanged.
    bool framed = false;
    FUZZ_CHECK(cmd::replyBody(cmd::frame(in.rest), &framed) == in.rest);
    FUZZ_CHECK(framed);
    (void)cmd::replyBody(in.rest, &framed);
    return 0;
}
