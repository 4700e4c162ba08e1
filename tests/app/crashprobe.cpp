// Installs the crash handler in the directory given as the first argument and then faults on
// purpose in the way the second argument names: "segv", "abort" or "overflow".
#include "app/crashhandler.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Never reached; read at run time so the recursion below is not provably endless.
volatile int g_depthLimit = 1 << 30;

// Each frame keeps a buffer alive so the recursion exhausts the stack quickly and cannot be
// turned into a loop.
int recurse(int depth)
{
    if (depth >= g_depthLimit)
        return 0;
    volatile char pad[4096];
    pad[0] = static_cast<char>(depth);
    return recurse(depth + 1) + pad[0];
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: crashprobe DIR segv|abort|overflow\n");
        return 2;
    }
    if (!CrashHandler::install(QString::fromLocal8Bit(argv[1])))
        return 3;
    const QByteArray mode(argv[2]);
    if (mode == "segv") {
        // A fixed, non-null, unmapped address: the record must name it. Read from a volatile so
        // the optimiser cannot see (and warn about) the constant.
        volatile std::uintptr_t address = 0x10;
        *reinterpret_cast<volatile int *>(address) = 1;
    } else if (mode == "abort") {
        std::abort();
    } else if (mode == "overflow") {
        return recurse(0);
    }
    return 4;
}
