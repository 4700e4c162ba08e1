#pragma once

#include <QAbstractEventDispatcher>
#include <QAtomicInt>

#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

class QSocketNotifier;

// Event dispatcher for Linux built on epoll, a monotonic timer queue and an eventfd.
//
// Qt's stock dispatchers (glib and the poll-based one) rebuild and scan the set of every socket
// notifier on each wake-up, so their cost per wake-up grows with the number of connections. Here
// a wake-up costs in proportion to the sockets that are ready and the timers that are due:
// interest sets live in the kernel, timers sit in an ordered queue, and wakeUp() from any thread
// writes an eventfd. Interest changes are applied just before the next wait, and only where the
// net change differs from what the kernel holds: a socket that enables its write notifier for a
// write and disables it again after flushing in the same pass costs no system call.
//
// Threading: one instance per thread, used from that thread only, except wakeUp() and interrupt(),
// which any thread may call. Install it for the main thread with
// QCoreApplication::setEventDispatcher() before the application object exists.
//
// Timer types keep Qt's promises: PreciseTimer fires at millisecond precision without drift,
// CoarseTimer within 5 % of its interval (deadlines are rounded to shared boundaries so many
// timers wake the thread once), VeryCoarseTimer on whole seconds.
// Receiver of a descriptor watched directly by EpollDispatcher::watchDirect().
class EpollHandler {
public:
    // events: the epoll bits that were ready (EPOLLIN, EPOLLOUT, EPOLLRDHUP, EPOLLHUP, EPOLLERR).
    virtual void epollEvents(uint32_t events) = 0;

protected:
    ~EpollHandler() = default;
};

class EpollDispatcher : public QAbstractEventDispatcher {
    Q_OBJECT
public:
    explicit EpollDispatcher(QObject *parent = nullptr);
    ~EpollDispatcher() override;

    // False when the kernel refused the epoll or eventfd descriptor; the dispatcher must not be
    // installed then.
    bool isValid() const { return m_epollFd >= 0 && m_wakeFd >= 0; }

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;
    bool hasPendingEvents() override;

    void registerSocketNotifier(QSocketNotifier *notifier) override;
    void unregisterSocketNotifier(QSocketNotifier *notifier) override;

    void registerTimer(int timerId, int interval, Qt::TimerType timerType, QObject *object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject *object) override;
    QList<TimerInfo> registeredTimers(QObject *object) const override;
    int remainingTime(int timerId) override;

    void wakeUp() override;
    void interrupt() override;
    void flush() override;

    // The calling thread's dispatcher when it is one of these, else null.
    static EpollDispatcher *current();

    // Watches a descriptor without a QSocketNotifier: readiness goes straight to the handler, edge
    // triggered. For the busiest sockets, where the event and signal layers of a notifier cost
    // more than the read itself. Contract for the handler: after an EPOLLIN edge it reads until
    // a read returns less than it asked for (or would block), since the edge is not repeated for
    // bytes already waiting; EPOLLOUT arrives with other edges too and means "may write now".
    // A descriptor is watched either this way or through notifiers, never both. Call
    // unwatchDirect() before closing the descriptor. Returns false if the kernel refused.
    bool watchDirect(int fd, uint32_t events, EpollHandler *handler);
    void unwatchDirect(int fd);

private:
    // Notifiers of one descriptor; Qt allows one of each type per descriptor.
    struct FdEntry {
        QSocketNotifier *notifiers[3] = {nullptr, nullptr, nullptr}; // Read, Write, Exception
        uint32_t events = 0;                                         // interest currently set in the kernel
        bool pollable = true;    // false: epoll refused the file (regular files), always ready
        uint32_t generation = 0; // tells events of this registration from a closed predecessor's
        bool dirty = false;      // listed in m_dirty: interest to be recomputed before the wait
    };
    struct Timer {
        QObject *object = nullptr;
        int interval = 0; // ms, after the timer type's rounding
        Qt::TimerType type = Qt::CoarseTimer;
        int64_t nominal = 0;    // ns, the drift-free schedule
        int64_t fireAt = 0;     // ns, nominal moved to the boundary the type allows
        uint64_t serial = 0;    // tells a re-used timer id from the registration it replaced
        bool inHandler = false; // its event is being delivered (nested loops skip it)
    };
    using QueueKey = std::pair<int64_t, uint64_t>; // (fireAt, serial)

    static int64_t nowNs();
    void markDirty(int fd, FdEntry &entry);
    void applyPendingInterest();
    void updateInterest(int fd, FdEntry &entry);
    void schedule(Timer &t, int64_t nominal, int timerId);
    void unqueue(const Timer &t);
    int waitTimeoutMs(int64_t now) const;
    int activateSocketNotifiers(const void *events, int count);
    bool activateDirect(int fd, uint32_t generation, uint32_t events);
    int activateAlwaysReady();
    static bool activateNotifier(QSocketNotifier *notifier);
    int activateTimers();
    void drainWakeFd();

    int m_epollFd = -1;
    // Other threads wake this loop through m_wakeFd (wakeUp(), interrupt()). Qt 5 may call wakeUp()
    // from a posting thread while the owning thread is ending and destroying its dispatcher, so
    // the descriptor is written and closed under m_wakeMutex; a closed one is -1 and not written.
    std::mutex m_wakeMutex;
    int m_wakeFd = -1;
    QAtomicInt m_interrupt;
    uint64_t m_nextSerial = 1;
    std::unordered_map<int, FdEntry> m_fds;
    std::vector<int> m_dirty; // descriptors whose interest may have changed
    struct Direct {
        EpollHandler *handler = nullptr;
        uint32_t generation = 0;
    };
    std::unordered_map<int, Direct> m_direct; // descriptors watched by watchDirect()
    int m_alwaysReady = 0;                    // entries with pollable == false
    std::unordered_map<int, Timer> m_timers;  // by timer id
    std::map<QueueKey, int> m_queue;          // fire order -> timer id
};

// Installs the main thread's event dispatcher; only possible before the application object
// exists. The epoll one is the default; the environment variable named by envName set to "qt"
// keeps Qt's own (glib, or poll() with QT_NO_GLIB=1). Returns the name to log once logging has
// its application object.
QByteArray installMainThreadDispatcher(const char *envName);
