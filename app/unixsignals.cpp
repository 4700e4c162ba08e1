/*
 * Forwards Unix signals into the event loop through a process-wide socket pair. onSignal writes
 * one byte per signal into g_pair[0]; the watcher's notifier on g_pair[1] wakes the loop, and
 * readPair drains the pair and emits received for each byte. The constructor builds the pair and a
 * disabled notifier and installs the handlers, enable() turns the notifier on, and the destructor
 * restores the default actions and closes the pair. g_pair also serves as the
 * one-watcher-per-process flag.
 */
#include "app/unixsignals.h"
#include "app/logcategory.h"

#include <QDebug>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// [0]: written by the handler, [1]: read by the notifier. -1 while no watcher exists.
int g_pair[2] = {-1, -1};

void onSignal(int sig)
{
    // The handler can run between a failing call and its errno check, and write may change errno,
    // so errno is put back.
    const int saved = errno;
    const unsigned char n = static_cast<unsigned char>(sig);
    // Non-blocking: with the pair full, the signal is already on its way several times over.
    [[maybe_unused]] const ssize_t w = ::write(g_pair[0], &n, 1);
    errno = saved;
}

} // namespace

UnixSignalWatcher::UnixSignalWatcher(std::initializer_list<int> signalNumbers, QObject *parent)
    : QObject(parent)
{
    // Another watcher already owns the pair; this one stays invalid with no notifier, so its
    // destructor leaves that pair alone.
    if (g_pair[0] >= 0) {
        qCCritical(lcApp) << "UnixSignalWatcher: only one watcher per process";
        return;
    }
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_pair) != 0) {
        qCCritical(lcApp) << "UnixSignalWatcher: socketpair failed:" << std::strerror(errno);
        // Reset so that a later watcher sees no watcher and can try again.
        g_pair[0] = g_pair[1] = -1;
        return;
    }
    m_notifier = new QSocketNotifier(g_pair[1], QSocketNotifier::Read, this);
    // Disabled until enable(): bytes written before then wait in the socket buffer.
    m_notifier->setEnabled(false);
    connect(m_notifier, &QSocketNotifier::activated, this, &UnixSignalWatcher::readPair);

    m_valid = true;
    for (int sig : signalNumbers) {
        struct sigaction sa {};
        sa.sa_handler = onSignal;
        sigemptyset(&sa.sa_mask);
        // Slow calls interrupted by the signal resume instead of failing with EINTR.
        sa.sa_flags = SA_RESTART;
        if (::sigaction(sig, &sa, nullptr) != 0) {
            qCCritical(lcApp) << "UnixSignalWatcher: sigaction failed for signal" << sig
                              << std::strerror(errno);
            // The failed signal is not recorded, so the destructor does not reset it; the
            // remaining signals are still installed.
            m_valid = false;
            continue;
        }
        m_signals.append(sig);
    }
}

UnixSignalWatcher::~UnixSignalWatcher()
{
    // Handlers go back to the default before the pair is closed, so no handler writes to a closed
    // descriptor.
    for (int sig : qAsConst(m_signals)) {
        struct sigaction sa {};
        sa.sa_handler = SIG_DFL;
        sigemptyset(&sa.sa_mask);
        ::sigaction(sig, &sa, nullptr);
    }
    if (!m_notifier)
        return;
    delete m_notifier;
    ::close(g_pair[0]);
    ::close(g_pair[1]);
    g_pair[0] = g_pair[1] = -1;
}

void UnixSignalWatcher::enable()
{
    if (m_notifier)
        m_notifier->setEnabled(true);
}

void UnixSignalWatcher::readPair()
{
    unsigned char buf[16];
    for (;;) {
        // The pair is non-blocking: the loop ends when read returns 0 or -1 once the buffer is
        // drained.
        const ssize_t n = ::read(g_pair[1], buf, sizeof buf);
        if (n <= 0)
            return;
        for (ssize_t i = 0; i < n; ++i)
            emit received(buf[i]);
    }
}
