// The out-of-use list as it is read at start-up from "unuse.conf"; whatever serials it yields must
// survive being written and read again unchanged, and a refused file yields none.

#include "fuzz/fuzzsplit.h"

#include "device/unuselist.h"

FUZZ_QUIET_INIT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const fuzz::Input in = fuzz::split(data, size);
    QString error;
    int skipped = 0;
    const QStringList serials = unuselist::parse(in.rest, &error, &skipped);
    if (!error.isEmpty())
        FUZZ_CHECK(serials.isEmpty() && skipped == 0);
    const QByteArray saved = unuselist::serialize(serials);
    QString error2;
    int skipped2 = 0;
    const QStringList again = unuselist::parse(saved, &error2, &skipped2);
    FUZZ_CHECK(error2.isEmpty());
    FUZZ_CHECK(skipped2 == 0);
    FUZZ_CHECK(again == serials);
    return 0;
}
