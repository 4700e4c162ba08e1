#include "app/crashhandler.h"
#include "app/logcategory.h"

#include <QDebug>
#include <QDir>
#include <QFile>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kMaxFrames = 64;
constexpr size_t kPathMax = 4096;

// Prepared by install() on the installing thread before any handler can run; the handler only
// reads them. Plain C storage so nothing is allocated or locked while handling a signal.
char g_dumpDir[kPathMax]; // "<workDir>/dmp" without a trailing slash
long g_utcOffset = 0;     // seconds east of UTC, sampled at install (localtime is not signal-safe)
std::atomic<bool> g_handling{false};

// The handler may run on a thread whose stack just overflowed, so it runs on this one. Sized
// generously: backtrace() and the sanitizer runtimes need more than MINSIGSTKSZ.
constexpr size_t kAltStackSize = 256 * 1024;
alignas(16) char g_altStack[kAltStackSize];

// Small async-signal-safe text builder over a fixed buffer.
struct Line {
    char buf[512];
    size_t len = 0;

    Line &str(const char *s)
    {
        while (*s && len < sizeof buf)
            buf[len++] = *s++;
        return *this;
    }
    Line &num(unsigned long long v, unsigned base, int width = 0)
    {
        char tmp[32];
        int n = 0;
        do {
            const unsigned d = static_cast<unsigned>(v % base);
            tmp[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
            v /= base;
        } while (v && n < 32);
        while (n < width && n < 32)
            tmp[n++] = '0';
        while (n > 0 && len < sizeof buf)
            buf[len++] = tmp[--n];
        return *this;
    }
    Line &dec(long long v)
    {
        if (v < 0) {
            str("-");
            return num(static_cast<unsigned long long>(-v), 10);
        }
        return num(static_cast<unsigned long long>(v), 10);
    }
    Line &hex(unsigned long long v) { return num(v, 16); }
    void writeTo(int fd) const
    {
        size_t off = 0;
        while (off < len) {
            const ssize_t w = ::write(fd, buf + off, len - off);
            if (w <= 0)
                return;
            off += static_cast<size_t>(w);
        }
    }
};

const char *signalName(int sig)
{
    switch (sig) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGFPE:
        return "SIGFPE";
    case SIGILL:
        return "SIGILL";
    case SIGABRT:
        return "SIGABRT";
    default:
        return "?";
    }
}

// Civil date from days since 1970-01-01 (proleptic Gregorian), pure arithmetic.
void civilFromDays(long long z, long long &y, unsigned &m, unsigned &d)
{
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<long long>(yoe) + era * 400 + (m <= 2);
}

// "<dir>/yyyy_MM_dd_hh_mm_ss.dmp" in local time.
void dumpPath(Line &path)
{
    const long long t = static_cast<long long>(::time(nullptr)) + g_utcOffset;
    long long days = t / 86400;
    long long secs = t % 86400;
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    long long y;
    unsigned mo, d;
    civilFromDays(days, y, mo, d);
    path.str(g_dumpDir).str("/");
    path.num(static_cast<unsigned long long>(y), 10, 4).str("_").num(mo, 10, 2).str("_").num(d, 10, 2);
    path.str("_").num(static_cast<unsigned long long>(secs / 3600), 10, 2);
    path.str("_").num(static_cast<unsigned long long>(secs / 60 % 60), 10, 2);
    path.str("_").num(static_cast<unsigned long long>(secs % 60), 10, 2).str(".dmp");
    path.buf[path.len < sizeof path.buf ? path.len : sizeof path.buf - 1] = '\0';
}

void onFatalSignal(int sig, siginfo_t *info, void *)
{
    // A second fault while writing the record (any thread) waits for the first to end the process.
    if (g_handling.exchange(true)) {
        for (;;)
            ::pause();
    }

    void *frames[kMaxFrames];
    const int nframes = ::backtrace(frames, kMaxFrames);
    const auto addr = reinterpret_cast<unsigned long long>(info ? info->si_addr : nullptr);
    const int code = info ? info->si_code : 0;
    const long tid = ::syscall(SYS_gettid);

    Line().str("errCode: ").hex(static_cast<unsigned>(sig)).str("\n").writeTo(STDERR_FILENO);
    Line().str("errAddr: ").hex(addr).str("\n").writeTo(STDERR_FILENO);
    Line().str("errFlag: ").hex(static_cast<unsigned>(code)).str("\n").writeTo(STDERR_FILENO);
    Line()
        .str("errPara: ")
        .hex(static_cast<unsigned>(nframes > 0 ? nframes : 0))
        .str("\n")
        .writeTo(STDERR_FILENO);

    ::mkdir(g_dumpDir, 0755);
    Line path;
    dumpPath(path);
    // Same second, same name: the newer record replaces the older one.
    const int fd = ::open(path.buf, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        Line().str("hDumpFile == null\n").writeTo(STDERR_FILENO);
    } else {
        Line().str("signal: ").dec(sig).str(" (").str(signalName(sig)).str(")\n").writeTo(fd);
        Line().str("address: ").hex(addr).str("\n").writeTo(fd);
        Line().str("code: ").dec(code).str("\n").writeTo(fd);
        Line().str("pid: ").dec(::getpid()).str("\n").writeTo(fd);
        Line().str("thread: ").dec(tid).str("\n").writeTo(fd);
        Line().str("frames: ").dec(nframes).str("\nbacktrace:\n").writeTo(fd);
        if (nframes > 0)
            ::backtrace_symbols_fd(frames, nframes, fd);
        ::close(fd);
    }

    Line().str("exit er4\n").writeTo(STDERR_FILENO);
    ::_exit(128 + sig);
}

long currentUtcOffset()
{
    const time_t now = ::time(nullptr);
    struct tm local;
    if (!::localtime_r(&now, &local))
        return 0;
    return local.tm_gmtoff;
}

} // namespace

namespace CrashHandler {

bool install(const QString &workDir)
{
    const QString base = workDir.isEmpty() ? QDir::currentPath() : workDir;
    const QByteArray dir = QFile::encodeName(QDir(base).absoluteFilePath(QStringLiteral("dmp")));
    if (static_cast<size_t>(dir.size()) >= kPathMax - 32) {
        qCWarning(lcApp).noquote() << "crash handler: directory path too long:" << base;
        return false;
    }
    std::memcpy(g_dumpDir, dir.constData(), static_cast<size_t>(dir.size()) + 1);
    g_utcOffset = currentUtcOffset();

    // backtrace() loads libgcc on first use, which allocates: do that now, not in the handler.
    void *warm[2];
    ::backtrace(warm, 2);

    // The alternate stack is per thread; the main thread is where stack overflows come from
    // (the event loop and its recursion). Other threads still get the handler on their own stack.
    stack_t ss{};
    ss.ss_sp = g_altStack;
    ss.ss_size = kAltStackSize;
    if (::sigaltstack(&ss, nullptr) != 0)
        qCWarning(lcApp) << "crash handler: sigaltstack failed:" << std::strerror(errno);

    struct sigaction sa {};
    sa.sa_sigaction = onFatalSignal;
    sigemptyset(&sa.sa_mask);
    // SA_RESETHAND: a fault inside the handler itself falls back to the default action.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    for (int sig : kSignals) {
        if (::sigaction(sig, &sa, nullptr) != 0) {
            qCWarning(lcApp) << "crash handler: sigaction failed for" << signalName(sig)
                             << std::strerror(errno);
            return false;
        }
    }
    return true;
}

} // namespace CrashHandler
