#pragma once

// Shared by the libFuzzer harnesses: the first input byte decides how the rest is cut into
// reads, so the same corpus exercises both the whole-buffer parse and every way a socket could
// deliver the bytes.

#include <QByteArray>
#include <QList>
#include <QtGlobal>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace fuzz {

// Stops the run with a message libFuzzer records next to the crashing input.
#define FUZZ_CHECK(cond)                                                                                     \
    do {                                                                                                     \
        if (!(cond)) {                                                                                       \
            std::fprintf(stderr, "FUZZ_CHECK failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__);              \
            std::abort();                                                                                    \
        }                                                                                                    \
    } while (0)

struct Input {
    QByteArray rest;         // the input after the split byte
    QList<QByteArray> reads; // rest cut into pieces; concatenated they equal rest
};

// Split byte 0: one read. 1..32: reads of that many bytes. 33..255: sizes drawn from a small
// generator seeded with the byte, each 1..(byte % 64 + 1).
inline Input split(const uint8_t *data, size_t size)
{
    Input in;
    if (size == 0)
        return in;
    const uint8_t how = data[0];
    in.rest = QByteArray(reinterpret_cast<const char *>(data + 1), static_cast<int>(size - 1));
    const int n = in.rest.size();
    if (how == 0 || n == 0) {
        if (n > 0)
            in.reads.append(in.rest);
        return in;
    }
    uint32_t state = how * 2654435761u;
    for (int pos = 0; pos < n;) {
        int len;
        if (how <= 32) {
            len = how;
        } else {
            state = state * 1664525u + 1013904223u;
            len = static_cast<int>((state >> 16) % (how % 64 + 1)) + 1;
        }
        len = qMin(len, n - pos);
        in.reads.append(in.rest.mid(pos, len));
        pos += len;
    }
    return in;
}

// Parsers log refusals through Qt; a fuzz run would drown in them.
inline void silenceQt()
{
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
}

} // namespace fuzz

#define FUZZ_QUIET_INIT                                                                                      \
    extern "C" int LLVMFuzzerInitialize(int *, char ***)                                                     \
    {                                                                                                        \
        fuzz::silenceQt();                                                                                   \
        return 0;                                                                                            \
    }
