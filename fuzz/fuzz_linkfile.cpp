// The link file as it is read at start-up; whatever links it yields must survive being written
// and read again unchanged.

#include "fuzz/fuzzsplit.h"

#include "peer/linkfile.h"

FUZZ_QUIET_INIT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const fuzz::Input in = fuzz::split(data, size);
    QString error;
    QStringList skipped;
    const QList<ForwardedNode> links = linkfile::parse(in.rest, &error, &skipped);
    if (!error.isEmpty())
        FUZZ_CHECK(links.isEmpty());
    const QByteArray saved = linkfile::serialize(links);
    QString error2;
    QStringList skipped2;
    const QList<ForwardedNode> again = linkfile::parse(saved, &error2, &skipped2);
    FUZZ_CHECK(error2.isEmpty());
    FUZZ_CHECK(skipped2.isEmpty());
    FUZZ_CHECK(again.size() == links.size());
    FUZZ_CHECK(linkfile::serialize(again) == saved);
    return 0;
}
