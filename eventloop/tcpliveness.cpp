/*
 * Sets dead-peer detection on one connected TCP socket through Linux socket options and reports
 * whether all of them took.
 */
#include "eventloop/tcpliveness.h"
#include "eventloop/logcategory.h"

#include <QDebug>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace tcpliveness {

bool watchPeer(qintptr descriptor, int deadAfterMs)
{
    // Refused without touching the socket and without a log line.
    if (descriptor < 0 || deadAfterMs <= 0)
        return false;
    const int fd = static_cast<int>(descriptor);
    const int on = 1;
    const int userTimeout = deadAfterMs;
    // Example: 15000 ms gives 5 s and 10000 ms gives 3 s. Anything under 3000 ms divides to 0, so
    // qMax keeps it at 1 s.
    const int probeEvery = qMax(1, deadAfterMs / 3000); // seconds
    const int probes = 3;
    // The && chain stops at the first failure, so any options set before it stay on the socket.
    const bool ok = ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout) == 0 &&
                    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
                    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &probeEvery, sizeof probeEvery) == 0 &&
                    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &probeEvery, sizeof probeEvery) == 0 &&
                    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) == 0;
    if (!ok)
        qCWarning(lcEventloop) << "tcpliveness: dead-peer options not set on socket" << fd;
    return ok;
}

} // namespace tcpliveness
