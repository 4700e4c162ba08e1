// HTTP requests: the reads go through the request's own incremental feed (request line, headers,
// urlencoded and multipart bodies, cookies) and everything it reports must equal one read.

#include "fuzz/fuzzsplit.h"

#include "http/httprequest.h"

#include <QHostAddress>
#include <QTemporaryFile>

FUZZ_QUIET_INIT

namespace {

constexpr int kMaxRequestSize = 2048;
constexpr qint64 kMaxMultiPartSize = 8192;

// Everything a handler could read from the request, as one text.
QByteArray describe(HttpRequest &r, const QByteArray &leftover)
{
    QByteArray out = QByteArray::number(r.getStatus()) + ' ' + QByteArray::number(r.abortStatusCode());
    if (r.getStatus() != HttpRequest::complete)
        return out;
    out += '\n' + r.getMethod() + ' ' + r.getRawPath() + ' ' + r.getPath() + ' ' + r.getVersion();
    const auto headers = r.getHeaderMap();
    for (auto it = headers.cbegin(); it != headers.cend(); ++it)
        out += "\nH " + it.key() + '=' + it.value();
    const auto params = r.getParameterMap();
    for (auto it = params.cbegin(); it != params.cend(); ++it)
        out += "\nP " + it.key() + '=' + it.value();
    const auto &cookies = r.getCookieMap();
    for (auto it = cookies.cbegin(); it != cookies.cend(); ++it)
        out += "\nC " + it.key() + '=' + it.value();
    out += "\nB " + r.getBody();
    for (const auto &name : params.uniqueKeys()) {
        if (QTemporaryFile *f = r.getUploadedFile(name)) {
            f->seek(0);
            out += "\nF " + name + '=' + f->readAll();
        }
    }
    out += "\nL " + leftover;
    return out;
}

QByteArray run(const QList<QByteArray> &reads)
{
    HttpRequest request(kMaxRequestSize, kMaxMultiPartSize);
    QByteArray buffer;
    int i = 0;
    while (i < reads.size()) {
        buffer += reads.at(i++);
        request.feed(buffer, QHostAddress::LocalHost);
        const auto status = request.getStatus();
        if (status == HttpRequest::complete || status == HttpRequest::abort_)
            break;
    }
    // What follows a finished request belongs to the next one on the connection.
    while (i < reads.size())
        buffer += reads.at(i++);
    return describe(request, request.getStatus() == HttpRequest::complete ? buffer : QByteArray());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const fuzz::Input in = fuzz::split(data, size);
    const QByteArray split = run(in.reads);
    const QByteArray whole = run({in.rest});
    if (split != whole) {
        std::fprintf(stderr, "split:\n%s\nwhole:\n%s\n", split.constData(), whole.constData());
        FUZZ_CHECK(split == whole);
    }
    return 0;
}
