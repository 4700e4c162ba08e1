// multipart/form-data bodies on their own, with any boundary: the first line of the input is the
// boundary, the rest the body. The reads must give the same fields, files and verdict as one read.

#include "fuzz/fuzzsplit.h"

#include "http/multipartreader.h"

#include <QTemporaryFile>

FUZZ_QUIET_INIT

namespace {

QByteArray run(const QByteArray &boundary, const QList<QByteArray> &reads)
{
    MultipartReader reader(boundary, 1024);
    QByteArray out;
    for (const QByteArray &read : reads)
        out += reader.feed(read.constData(), read.size()) ? '+' : '-';
    out += reader.finish() ? " finished" : " unfinished";
    out += reader.fatal() ? " fatal " : " ";
    out += reader.error().toUtf8();
    const auto &fields = reader.fields();
    for (auto it = fields.cbegin(); it != fields.cend(); ++it)
        out += "\nP " + it.key() + '=' + it.value();
    for (const QByteArray &name : reader.fileFields()) {
        QTemporaryFile *f = reader.file(name);
        FUZZ_CHECK(f && f->pos() == 0);
        out += "\nF " + name + '=' + f->readAll();
    }
    return out;
}

// The verdict of each feed depends on where the reads end; only the last one is compared.
QByteArray withoutFeeds(const QByteArray &text)
{
    const int space = text.indexOf(' ');
    return text.mid(space);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const fuzz::Input in = fuzz::split(data, size);
    const int eol = in.rest.indexOf('\n');
    if (eol <= 0 || eol > 70)
        return 0;
    const QByteArray boundary = in.rest.left(eol);
    const QByteArray body = in.rest.mid(eol + 1);
    QList<QByteArray> reads;
    int pos = 0;
    for (const QByteArray &read : in.reads) {
        const int from = qMax(pos, eol + 1);
        const int to = pos + read.size();
        if (to > from)
            reads.append(in.rest.mid(from, to - from));
        pos = to;
    }
    const QByteArray split = run(boundary, reads);
    const QByteArray whole = run(boundary, {body});
    // Whether any feed failed must not depend on the cuts; which one did may.
    const auto fedWell = [](const QByteArray &text) { return !text.left(text.indexOf(' ')).contains('-'); };
    FUZZ_CHECK(fedWell(split) == fedWell(whole));
    if (withoutFeeds(split) != withoutFeeds(whole)) {
        std::fprintf(stderr, "split:\n%s\nwhole:\n%s\n", split.constData(), whole.constData());
        FUZZ_CHECK(false);
    }
    return 0;
}
