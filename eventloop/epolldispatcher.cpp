#include "eventloop/epolldispatcher.h"
#include "eventloop/logcategory.h"

#include <QCoreApplication>
#include <QDebug>
#include <QSocketNotifier>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

// Exported by QtCore: the number of events posted to this thread and not yet delivered.
extern Q_CORE_EXPORT uint qGlobalPostedEventsCount();

namespace {

constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kNsPerS = 1000000000;

// Tag of the eventfd in epoll's user data; socket entries carry (generation << 32 | fd), and
// generations start at 1, so the tag never collides. Generations of direct watches have the top
// bit set.
constexpr uint64_t kWakeTag = 0xffffffffull;
constexpr uint32_t kDirectBit = 0x80000000u;

// Interest and firing masks per QSocketNotifier::Type (Read, Write, Exception). Hang-up and error
// activate every notifier of the descriptor, so the owner reads the error instead of the loop
// spinning on a level-triggered condition nobody consumes.
constexpr uint32_t kInterest[3] = {EPOLLIN, EPOLLOUT, EPOLLPRI};
constexpr uint32_t kFires[3] = {EPOLLIN | EPOLLHUP | EPOLLERR, EPOLLOUT | EPOLLHUP | EPOLLERR,
                                EPOLLPRI | EPOLLHUP | EPOLLERR};

// Boundary, in ms, to which a coarse timer's deadline may be moved: the largest of the usual
// round figures within 5 % of the interval. 0: the interval is too short to move at all.
int64_t coarseBoundaryMs(int interval)
{
    static const int steps[] = {1000, 500, 250, 200, 100, 50, 25, 20, 10, 5, 2, 1};
    const int limit = interval / 20;
    for (int s : steps) {
        if (s <= limit)
            return s;
    }
    return 0;
}

int64_t roundToNearest(int64_t value, int64_t step)
{
    return (value + step / 2) / step * step;
}

} // namespace

EpollDispatcher::EpollDispatcher(QObject *parent) : QAbstractEventDispatcher(parent)
{
    m_epollFd = epoll_create1(EPOLL_CLOEXEC);
    m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_epollFd < 0 || m_wakeFd < 0) {
        qCWarning(lcEventloop, "EpollDispatcher: cannot create epoll/eventfd: %s", strerror(errno));
        return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeTag;
    if (epoll_ctl(m_epollFd, EPOLL_CTL_ADD, m_wakeFd, &ev) < 0) {
        qCWarning(lcEventloop, "EpollDispatcher: cannot watch eventfd: %s", strerror(errno));
        close(m_wakeFd);
        m_wakeFd = -1;
    }
}

EpollDispatcher::~EpollDispatcher()
{
    {
        const std::lock_guard<std::mutex> lock(m_wakeMutex);
        if (m_wakeFd >= 0)
            close(m_wakeFd);
        m_wakeFd = -1;
    }
    if (m_epollFd >= 0)
        close(m_epollFd);
}

int64_t EpollDispatcher::nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool EpollDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags)
{
    m_interrupt.storeRelaxed(0);
    emit awake();
    QCoreApplication::sendPostedEvents();

    const bool includeTimers = !(flags & QEventLoop::X11ExcludeTimers);
    const bool includeNotifiers = !(flags & QEventLoop::ExcludeSocketNotifiers);
    const bool canWait = (flags & QEventLoop::WaitForMoreEvents) && !m_interrupt.loadRelaxed();
    if (canWait)
        emit aboutToBlock();
    if (m_interrupt.loadRelaxed())
        return false;
    if (includeNotifiers)
        applyPendingInterest();

    int timeout = 0;
    if (canWait) {
        timeout = includeTimers ? waitTimeoutMs(nowNs()) : -1;
        if (includeNotifiers && m_alwaysReady > 0)
            timeout = 0;
    }

    int nevents = 0;
    if (includeNotifiers) {
        // A local buffer: a notifier's handler may run a nested loop that waits again. More ready
        // descriptors than fit are reported by the next wait (level-triggered, served in turn).
        std::array<epoll_event, 512> events;
        int n = epoll_wait(m_epollFd, events.data(), static_cast<int>(events.size()), timeout);
        if (n < 0) {
            if (errno != EINTR)
                qCWarning(lcEventloop, "EpollDispatcher: epoll_wait: %s", strerror(errno));
            n = 0;
        }
        nevents += activateSocketNotifiers(events.data(), n);
        if (m_alwaysReady > 0)
            nevents += activateAlwaysReady();
    } else {
        // Sockets are excluded: wait for a wake-up or the next timer only.
        pollfd p{m_wakeFd, POLLIN, 0};
        if (poll(&p, 1, timeout) > 0) {
            drainWakeFd();
            ++nevents;
        }
    }
    if (includeTimers)
        nevents += activateTimers();
    return nevents > 0;
}

bool EpollDispatcher::hasPendingEvents()
{
    return qGlobalPostedEventsCount() > 0;
}

void EpollDispatcher::registerSocketNotifier(QSocketNotifier *notifier)
{
    const int fd = static_cast<int>(notifier->socket());
    const int type = notifier->type();
    if (fd < 0 || type < 0 || type > 2)
        return;
    auto it = m_fds.find(fd);
    if (it == m_fds.end()) {
        it = m_fds.emplace(fd, FdEntry{}).first;
        it->second.generation = static_cast<uint32_t>(m_nextSerial++) & ~kDirectBit;
    }
    FdEntry &entry = it->second;
    if (entry.notifiers[type] && entry.notifiers[type] != notifier)
        qCWarning(lcEventloop,
                  "EpollDispatcher: several notifiers of type %d on socket %d, the last one wins", type, fd);
    entry.notifiers[type] = notifier;
    markDirty(fd, entry);
}

void EpollDispatcher::unregisterSocketNotifier(QSocketNotifier *notifier)
{
    const int fd = static_cast<int>(notifier->socket());
    const int type = notifier->type();
    auto it = m_fds.find(fd);
    if (it == m_fds.end() || type < 0 || type > 2 || it->second.notifiers[type] != notifier)
        return;
    FdEntry &entry = it->second;
    entry.notifiers[type] = nullptr;
    if (entry.notifiers[0] || entry.notifiers[1] || entry.notifiers[2]) {
        markDirty(fd, entry);
        return;
    }
    if (!entry.pollable) {
        --m_alwaysReady;
    } else if (entry.events != 0) {
        // The owner may already have closed the descriptor (EBADF) or the kernel dropped it with
        // its last reference (ENOENT): both leave nothing to remove.
        epoll_ctl(m_epollFd, EPOLL_CTL_DEL, fd, nullptr);
    }
    m_fds.erase(it);
}

void EpollDispatcher::markDirty(int fd, FdEntry &entry)
{
    if (entry.dirty)
        return;
    entry.dirty = true;
    m_dirty.push_back(fd);
}

void EpollDispatcher::applyPendingInterest()
{
    // Entries removed since they were marked are gone from m_fds; an entry registered anew under
    // the same number carries its own dirty flag, so applying it twice is harmless.
    for (int fd : m_dirty) {
        auto it = m_fds.find(fd);
        if (it == m_fds.end() || !it->second.dirty)
            continue;
        it->second.dirty = false;
        updateInterest(fd, it->second);
    }
    m_dirty.clear();
}

void EpollDispatcher::updateInterest(int fd, FdEntry &entry)
{
    if (!entry.pollable)
        return;
    uint32_t want = 0;
    for (int t = 0; t < 3; ++t) {
        if (entry.notifiers[t])
            want |= kInterest[t];
    }
    if (want == entry.events)
        return;
    epoll_event ev{};
    ev.events = want;
    ev.data.u64 = (static_cast<uint64_t>(entry.generation) << 32) | static_cast<uint32_t>(fd);
    int rc = epoll_ctl(m_epollFd, entry.events == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev);
    if (rc < 0 && errno == EEXIST)
        rc = epoll_ctl(m_epollFd, EPOLL_CTL_MOD, fd, &ev);
    else if (rc < 0 && errno == ENOENT)
        rc = epoll_ctl(m_epollFd, EPOLL_CTL_ADD, fd, &ev);
    if (rc < 0 && errno == EPERM) {
        // Regular files cannot be watched; like poll(), treat them as always ready.
        entry.pollable = false;
        entry.events = 0;
        ++m_alwaysReady;
        return;
    }
    if (rc < 0) {
        qCWarning(lcEventloop, "EpollDispatcher: epoll_ctl on socket %d: %s", fd, strerror(errno));
        return;
    }
    entry.events = want;
}

int EpollDispatcher::activateSocketNotifiers(const void *buffer, int count)
{
    const auto *events = static_cast<const epoll_event *>(buffer);
    int activated = 0;
    for (int i = 0; i < count; ++i) {
        const uint64_t tag = events[i].data.u64;
        if (tag == kWakeTag) {
            drainWakeFd();
            ++activated;
            continue;
        }
        const int fd = static_cast<int>(tag & 0xffffffffu);
        const auto generation = static_cast<uint32_t>(tag >> 32);
        if (generation & kDirectBit) {
            if (activateDirect(fd, generation, events[i].events))
                ++activated;
            continue;
        }
        for (int type = 0; type < 3; ++type) {
            if (!(events[i].events & kFires[type]))
                continue;
            // Looked up again for every activation: an earlier handler of this batch may have
            // removed this notifier, or closed the descriptor and registered a new one under the
            // same number (a different generation, which this stale event must not reach).
            auto it = m_fds.find(fd);
            if (it == m_fds.end() || it->second.generation != generation)
                break;
            if (activateNotifier(it->second.notifiers[type]))
                ++activated;
        }
    }
    return activated;
}

bool EpollDispatcher::activateDirect(int fd, uint32_t generation, uint32_t events)
{
    // An earlier handler of this batch may have unwatched the descriptor, or closed it and
    // watched a new one under the same number.
    auto it = m_direct.find(fd);
    if (it == m_direct.end() || it->second.generation != generation)
        return false;
    it->second.handler->epollEvents(events);
    return true;
}

EpollDispatcher *EpollDispatcher::current()
{
    return qobject_cast<EpollDispatcher *>(QAbstractEventDispatcher::instance());
}

bool EpollDispatcher::watchDirect(int fd, uint32_t events, EpollHandler *handler)
{
    if (fd < 0 || !handler || m_epollFd < 0 || m_fds.count(fd) || m_direct.count(fd))
        return false;
    const auto generation = static_cast<uint32_t>(m_nextSerial++) | kDirectBit;
    epoll_event ev{};
    ev.events = events | EPOLLET;
    ev.data.u64 = (static_cast<uint64_t>(generation) << 32) | static_cast<uint32_t>(fd);
    if (epoll_ctl(m_epollFd, EPOLL_CTL_ADD, fd, &ev) < 0) {
        qCWarning(lcEventloop, "EpollDispatcher: cannot watch socket %d: %s", fd, strerror(errno));
        return false;
    }
    m_direct.emplace(fd, Direct{handler, generation});
    return true;
}

void EpollDispatcher::unwatchDirect(int fd)
{
    auto it = m_direct.find(fd);
    if (it == m_direct.end())
        return;
    epoll_ctl(m_epollFd, EPOLL_CTL_DEL, fd, nullptr);
    m_direct.erase(it);
}

int EpollDispatcher::activateAlwaysReady()
{
    std::vector<std::pair<int, uint32_t>> ready;
    for (const auto &kv : m_fds) {
        if (!kv.second.pollable)
            ready.emplace_back(kv.first, kv.second.generation);
    }
    int activated = 0;
    for (const auto &r : ready) {
        for (int type = 0; type < 2; ++type) {
            auto it = m_fds.find(r.first);
            if (it == m_fds.end() || it->second.generation != r.second)
                break;
            if (activateNotifier(it->second.notifiers[type]))
                ++activated;
        }
    }
    return activated;
}

bool EpollDispatcher::activateNotifier(QSocketNotifier *notifier)
{
    if (!notifier)
        return false;
    QEvent event(QEvent::SockAct);
    QCoreApplication::sendEvent(notifier, &event);
    return true;
}

void EpollDispatcher::registerTimer(int timerId, int interval, Qt::TimerType timerType, QObject *object)
{
    if (timerId < 1 || interval < 0 || !object) {
        qCWarning(lcEventloop, "EpollDispatcher: invalid timer registration (id %d, interval %d)", timerId,
                  interval);
        return;
    }
    auto old = m_timers.find(timerId);
    if (old != m_timers.end()) {
        unqueue(old->second);
        m_timers.erase(old);
    }
    Timer t;
    t.object = object;
    t.type = timerType;
    t.interval = interval;
    if (timerType == Qt::VeryCoarseTimer) {
        // Whole seconds, and at least one: a sub-second very coarse timer would spin.
        t.interval = std::max(1, (interval + 500) / 1000) * 1000;
    }
    t.serial = m_nextSerial++;
    Timer &stored = m_timers.emplace(timerId, t).first->second;
    schedule(stored, nowNs() + static_cast<int64_t>(stored.interval) * kNsPerMs, timerId);
}

void EpollDispatcher::schedule(Timer &t, int64_t nominal, int timerId)
{
    unqueue(t);
    t.nominal = nominal;
    t.fireAt = nominal;
    if (t.type == Qt::VeryCoarseTimer) {
        t.fireAt = roundToNearest(nominal, kNsPerS);
    } else if (t.type == Qt::CoarseTimer) {
        const int64_t boundary = coarseBoundaryMs(t.interval);
        if (boundary > 0)
            t.fireAt = roundToNearest(nominal, boundary * kNsPerMs);
    }
    m_queue.emplace(QueueKey{t.fireAt, t.serial}, timerId);
}

void EpollDispatcher::unqueue(const Timer &t)
{
    m_queue.erase(QueueKey{t.fireAt, t.serial});
}

bool EpollDispatcher::unregisterTimer(int timerId)
{
    auto it = m_timers.find(timerId);
    if (it == m_timers.end())
        return false;
    unqueue(it->second);
    m_timers.erase(it);
    return true;
}

bool EpollDispatcher::unregisterTimers(QObject *object)
{
    bool any = false;
    for (auto it = m_timers.begin(); it != m_timers.end();) {
        if (it->second.object == object) {
            unqueue(it->second);
            it = m_timers.erase(it);
            any = true;
        } else {
            ++it;
        }
    }
    return any;
}

QList<QAbstractEventDispatcher::TimerInfo> EpollDispatcher::registeredTimers(QObject *object) const
{
    QList<TimerInfo> list;
    for (const auto &kv : m_timers) {
        if (kv.second.object == object)
            list.append(TimerInfo(kv.first, kv.second.interval, kv.second.type));
    }
    return list;
}

int EpollDispatcher::remainingTime(int timerId)
{
    auto it = m_timers.find(timerId);
    if (it == m_timers.end())
        return -1;
    const int64_t left = it->second.fireAt - nowNs();
    if (left <= 0)
        return 0;
    return static_cast<int>(std::min<int64_t>((left + kNsPerMs - 1) / kNsPerMs, INT_MAX));
}

int EpollDispatcher::waitTimeoutMs(int64_t now) const
{
    for (const auto &kv : m_queue) {
        const auto it = m_timers.find(kv.second);
        // A timer whose event is being delivered further up the stack does not fire in a nested
        // loop, so it must not keep that loop from sleeping either.
        if (it == m_timers.end() || it->second.inHandler)
            continue;
        const int64_t left = kv.first.first - now;
        if (left <= 0)
            return 0;
        return static_cast<int>(std::min<int64_t>((left + kNsPerMs - 1) / kNsPerMs, INT_MAX));
    }
    return -1;
}

int EpollDispatcher::activateTimers()
{
    if (m_queue.empty())
        return 0;
    const int64_t now = nowNs();
    // Only timers due when this pass starts fire, each at most once: a zero timer re-arms for the
    // next pass instead of starving sockets.
    std::vector<std::pair<int, uint64_t>> due;
    for (const auto &kv : m_queue) {
        if (kv.first.first > now)
            break;
        due.emplace_back(kv.second, kv.first.second);
    }
    int activated = 0;
    for (const auto &d : due) {
        auto it = m_timers.find(d.first);
        if (it == m_timers.end() || it->second.serial != d.second || it->second.inHandler)
            continue;
        Timer &t = it->second;
        // The next deadline is set before delivery so the handler may kill, restart or query it.
        // Repeating timers keep their schedule; one that fell a whole interval behind restarts
        // from now instead of firing in a burst.
        int64_t next = t.nominal + static_cast<int64_t>(t.interval) * kNsPerMs;
        if (t.interval == 0 || next <= now)
            next = now + static_cast<int64_t>(t.interval) * kNsPerMs;
        schedule(t, next, d.first);
        t.inHandler = true;
        QObject *object = t.object;
        QTimerEvent event(d.first);
        QCoreApplication::sendEvent(object, &event);
        ++activated;
        // The handler may have killed the timer, deleted its object, or had the id handed to a
        // new registration: only the same registration is touched.
        auto after = m_timers.find(d.first);
        if (after != m_timers.end() && after->second.serial == d.second)
            after->second.inHandler = false;
    }
    return activated;
}

void EpollDispatcher::drainWakeFd()
{
    uint64_t value = 0;
    while (read(m_wakeFd, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) {
    }
}

void EpollDispatcher::wakeUp()
{
    const uint64_t one = 1;
    const std::lock_guard<std::mutex> lock(m_wakeMutex);
    if (m_wakeFd < 0)
        return;
    // EAGAIN means the counter is already non-zero: the loop wakes anyway.
    [[maybe_unused]] const ssize_t rc = write(m_wakeFd, &one, sizeof one);
}

void EpollDispatcher::interrupt()
{
    m_interrupt.storeRelaxed(1);
    wakeUp();
}

void EpollDispatcher::flush() {}

QByteArray installMainThreadDispatcher(const char *envName)
{
    const QByteArray choice = qgetenv(envName);
    if (choice == "qt")
        return choice;
    if (!choice.isEmpty() && choice != "epoll")
        qCWarning(lcEventloop) << envName << ": unknown value" << choice << "- using epoll";
    auto *dispatcher = new EpollDispatcher;
    if (!dispatcher->isValid()) {
        delete dispatcher;
        return "qt";
    }
    QCoreApplication::setEventDispatcher(dispatcher);
    return "epoll";
}
