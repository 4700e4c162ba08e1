// Linked into every executable of the ThreadSanitizer build (SPEAKER_TSAN) and nowhere else.
//
// The distribution's Qt is not built with ThreadSanitizer: its mutexes, semaphores and wait
// conditions block on futexes inside libQt5Core, which ThreadSanitizer cannot see, so it would
// report every access such a lock guards as a race. The definitions below take the place of
// Qt's exported functions for the calls this program makes: each forwards to Qt's own function
// (found with dlsym(RTLD_NEXT)) and tells ThreadSanitizer the acquire or release it performs, on
// the address of the lock. Calls Qt makes inside its own library are bound there and do not pass
// through here; what remains unseen is listed in tests/tsan/tsan.supp.

#include <QDeadlineTimer>
#include <QMetaObject>
#include <QMutex>
#include <QReadWriteLock>
#include <QSemaphore>
#include <QThread>
#include <QWaitCondition>

#include <sanitizer/tsan_interface.h>

#include <dlfcn.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <cstdio>
#include <cstdlib>

namespace {

template <typename Fn> Fn qtFunction(const char *symbol)
{
    void *fn = dlsym(RTLD_NEXT, symbol);
    if (!fn) {
        std::fprintf(stderr, "qtsync: %s not found in Qt\n", symbol);
        std::abort();
    }
    return reinterpret_cast<Fn>(fn);
}

// The Qt function of a symbol, looked up once per definition below.
#define QT_FUNCTION(Type, symbol) static const auto qt = qtFunction<Type>(symbol)

} // namespace

// --- mutexes: QMutexLocker and QMutex call these; QBasicMutex calls the *Internal ones when its
// inline atomic fast path (which ThreadSanitizer does see) does not succeed.

void QMutex::lock() QT_MUTEX_LOCK_NOEXCEPT
{
    QT_FUNCTION(void (*)(QMutex *), "_ZN6QMutex4lockEv");
    qt(this);
    __tsan_acquire(this);
}

bool QMutex::tryLock(int timeout) QT_MUTEX_LOCK_NOEXCEPT
{
    QT_FUNCTION(bool (*)(QMutex *, int), "_ZN6QMutex7tryLockEi");
    const bool locked = qt(this, timeout);
    if (locked)
        __tsan_acquire(this);
    return locked;
}

void QMutex::unlock() noexcept
{
    QT_FUNCTION(void (*)(QMutex *), "_ZN6QMutex6unlockEv");
    __tsan_release(this);
    qt(this);
}

void QBasicMutex::lockInternal() QT_MUTEX_LOCK_NOEXCEPT
{
    QT_FUNCTION(void (*)(QBasicMutex *), "_ZN11QBasicMutex12lockInternalEv");
    qt(this);
    __tsan_acquire(this);
}

bool QBasicMutex::lockInternal(int timeout) QT_MUTEX_LOCK_NOEXCEPT
{
    QT_FUNCTION(bool (*)(QBasicMutex *, int), "_ZN11QBasicMutex12lockInternalEi");
    const bool locked = qt(this, timeout);
    if (locked)
        __tsan_acquire(this);
    return locked;
}

void QBasicMutex::unlockInternal() noexcept
{
    QT_FUNCTION(void (*)(QBasicMutex *), "_ZN11QBasicMutex14unlockInternalEv");
    __tsan_release(this);
    qt(this);
}

// --- read-write locks: a read lock counts as an acquire like a write lock.

void QReadWriteLock::lockForRead()
{
    QT_FUNCTION(void (*)(QReadWriteLock *), "_ZN14QReadWriteLock11lockForReadEv");
    qt(this);
    __tsan_acquire(this);
}

void QReadWriteLock::lockForWrite()
{
    QT_FUNCTION(void (*)(QReadWriteLock *), "_ZN14QReadWriteLock12lockForWriteEv");
    qt(this);
    __tsan_acquire(this);
}

bool QReadWriteLock::tryLockForRead()
{
    QT_FUNCTION(bool (*)(QReadWriteLock *), "_ZN14QReadWriteLock14tryLockForReadEv");
    const bool locked = qt(this);
    if (locked)
        __tsan_acquire(this);
    return locked;
}

bool QReadWriteLock::tryLockForRead(int timeout)
{
    QT_FUNCTION(bool (*)(QReadWriteLock *, int), "_ZN14QReadWriteLock14tryLockForReadEi");
    const bool locked = qt(this, timeout);
    if (locked)
        __tsan_acquire(this);
    return locked;
}

bool QReadWriteLock::tryLockForWrite()
{
    QT_FUNCTION(bool (*)(QReadWriteLock *), "_ZN14QReadWriteLock15tryLockForWriteEv");
    const bool locked = qt(this);
    if (locked)
        __tsan_acquire(this);
    return locked;
}

bool QReadWriteLock::tryLockForWrite(int timeout)
{
    QT_FUNCTION(bool (*)(QReadWriteLock *, int), "_ZN14QReadWriteLock15tryLockForWriteEi");
    const bool locked = qt(this, timeout);
    if (locked)
        __tsan_acquire(this);
    return locked;
}

void QReadWriteLock::unlock()
{
    QT_FUNCTION(void (*)(QReadWriteLock *), "_ZN14QReadWriteLock6unlockEv");
    __tsan_release(this);
    qt(this);
}

// --- semaphores

void QSemaphore::acquire(int n)
{
    QT_FUNCTION(void (*)(QSemaphore *, int), "_ZN10QSemaphore7acquireEi");
    qt(this, n);
    __tsan_acquire(this);
}

bool QSemaphore::tryAcquire(int n)
{
    QT_FUNCTION(bool (*)(QSemaphore *, int), "_ZN10QSemaphore10tryAcquireEi");
    const bool acquired = qt(this, n);
    if (acquired)
        __tsan_acquire(this);
    return acquired;
}

bool QSemaphore::tryAcquire(int n, int timeout)
{
    QT_FUNCTION(bool (*)(QSemaphore *, int, int), "_ZN10QSemaphore10tryAcquireEii");
    const bool acquired = qt(this, n, timeout);
    if (acquired)
        __tsan_acquire(this);
    return acquired;
}

void QSemaphore::release(int n)
{
    QT_FUNCTION(void (*)(QSemaphore *, int), "_ZN10QSemaphore7releaseEi");
    __tsan_release(this);
    qt(this, n);
}

// --- wait conditions: waiting gives the lock up and takes it back inside Qt.

bool QWaitCondition::wait(QMutex *lockedMutex, QDeadlineTimer deadline)
{
    QT_FUNCTION(bool (*)(QWaitCondition *, QMutex *, QDeadlineTimer),
                "_ZN14QWaitCondition4waitEP6QMutex14QDeadlineTimer");
    __tsan_release(lockedMutex);
    const bool woken = qt(this, lockedMutex, deadline);
    __tsan_acquire(lockedMutex);
    __tsan_acquire(this);
    return woken;
}

bool QWaitCondition::wait(QMutex *lockedMutex, unsigned long time)
{
    QT_FUNCTION(bool (*)(QWaitCondition *, QMutex *, unsigned long), "_ZN14QWaitCondition4waitEP6QMutexm");
    __tsan_release(lockedMutex);
    const bool woken = qt(this, lockedMutex, time);
    __tsan_acquire(lockedMutex);
    __tsan_acquire(this);
    return woken;
}

bool QWaitCondition::wait(QReadWriteLock *lockedReadWriteLock, QDeadlineTimer deadline)
{
    QT_FUNCTION(bool (*)(QWaitCondition *, QReadWriteLock *, QDeadlineTimer),
                "_ZN14QWaitCondition4waitEP14QReadWriteLock14QDeadlineTimer");
    __tsan_release(lockedReadWriteLock);
    const bool woken = qt(this, lockedReadWriteLock, deadline);
    __tsan_acquire(lockedReadWriteLock);
    __tsan_acquire(this);
    return woken;
}

bool QWaitCondition::wait(QReadWriteLock *lockedReadWriteLock, unsigned long time)
{
    QT_FUNCTION(bool (*)(QWaitCondition *, QReadWriteLock *, unsigned long),
                "_ZN14QWaitCondition4waitEP14QReadWriteLockm");
    __tsan_release(lockedReadWriteLock);
    const bool woken = qt(this, lockedReadWriteLock, time);
    __tsan_acquire(lockedReadWriteLock);
    __tsan_acquire(this);
    return woken;
}

void QWaitCondition::wakeOne()
{
    QT_FUNCTION(void (*)(QWaitCondition *), "_ZN14QWaitCondition7wakeOneEv");
    __tsan_release(this);
    qt(this);
}

void QWaitCondition::wakeAll()
{
    QT_FUNCTION(void (*)(QWaitCondition *), "_ZN14QWaitCondition7wakeAllEv");
    __tsan_release(this);
    qt(this);
}

// --- calls by functor (QMetaObject::invokeMethod with a lambda). Qt posts a queued call to the
// receiver's thread under its private post-event mutex, and a blocking call also makes the caller
// wait on a semaphore inside Qt; ThreadSanitizer sees neither. So the call is wrapped: the caller's
// set-up happens before the call runs, and the call's end before the callable is freed.
//
// The event that carries a call is allocated inside Qt after the caller's set-up and freed by the
// receiving thread once the call has run. So that the allocation, too, happens before the free,
// the receiving thread holds the call until the caller is back from Qt and says so (a few
// instructions later). The caller keeps a reference of its own until then, so a call run and
// freed at once (a direct call, a refused one) is never touched after it is gone.
//
// A blocking call to another thread is made here as a queued call that the caller waits for on a
// condition ThreadSanitizer sees (Qt's own semaphore is released after the event is freed, when
// the caller could no longer say it is back). A call that is dropped unrun (its receiver gone)
// ends the wait as well.

namespace {

struct Waiter {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
};

class AnnotatedCall : public QtPrivate::QSlotObjectBase {
public:
    AnnotatedCall(QtPrivate::QSlotObjectBase *inner, void *ret, Waiter *waiter)
        : QSlotObjectBase(&impl), m_inner(inner), m_ret(ret), m_waiter(waiter),
          m_caller(QThread::currentThreadId())
    {
    }

    // The caller is back from Qt.
    void posted()
    {
        __tsan_release(&m_posted);
        m_posted.store(true, std::memory_order_release);
    }

private:
    void waitForCaller()
    {
        if (QThread::currentThreadId() == m_caller)
            return;
        while (!m_posted.load(std::memory_order_acquire))
            std::this_thread::yield();
        __tsan_acquire(&m_posted);
    }

    // Blocking calls: lets the caller go on. The waiter lives on the caller's stack and must not
    // be touched once it is told.
    void finish()
    {
        if (!m_waiter)
            return;
        Waiter *w = m_waiter;
        m_waiter = nullptr;
        const std::lock_guard<std::mutex> lock(w->mutex);
        w->finished = true;
        w->done.notify_all();
    }

    static void impl(int which, QSlotObjectBase *self, QObject *receiver, void **args, bool *ret)
    {
        __tsan_acquire(self); // the caller's set-up happens before anything here
        auto *that = static_cast<AnnotatedCall *>(self);
        switch (which) {
        case Destroy:
            that->waitForCaller();
            __tsan_acquire(&that->m_called);
            that->finish(); // dropped unrun
            that->m_inner->destroyIfLastRef();
            delete that;
            break;
        case Call: {
            that->waitForCaller();
            void *argv[] = {that->m_ret};
            that->m_inner->call(receiver, that->m_waiter ? argv : args);
            __tsan_release(&that->m_called);
            that->finish();
            break;
        }
        case Compare:
            *ret = false;
            break;
        }
    }

    QtPrivate::QSlotObjectBase *m_inner;
    void *m_ret;      // blocking calls: where the callable's result goes
    Waiter *m_waiter; // blocking calls, until the caller is let go
    const Qt::HANDLE m_caller;
    std::atomic<bool> m_posted{false};
    char m_called = 0; // the sync address of the call's end
};

} // namespace

bool QMetaObject::invokeMethodImpl(QObject *object, QtPrivate::QSlotObjectBase *slot, Qt::ConnectionType type,
                                   void *ret)
{
    QT_FUNCTION(
        bool (*)(QObject *, QtPrivate::QSlotObjectBase *, Qt::ConnectionType, void *),
        "_ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv");
    // A blocking call to the caller's own thread is Qt's to refuse.
    const bool blocking =
        type == Qt::BlockingQueuedConnection && object && object->thread() != QThread::currentThread();
    if (type == Qt::BlockingQueuedConnection && !blocking)
        return qt(object, slot, type, ret);
    Waiter waiter;
    auto *call = new AnnotatedCall(slot, ret, blocking ? &waiter : nullptr);
    call->ref(); // the caller's own reference, dropped once it is back from Qt
    __tsan_release(call);
    const bool invoked =
        blocking ? qt(object, call, Qt::QueuedConnection, nullptr) : qt(object, call, type, ret);
    call->posted();
    call->destroyIfLastRef();
    if (blocking) {
        std::unique_lock<std::mutex> lock(waiter.mutex);
        waiter.done.wait(lock, [&] { return waiter.finished; });
    }
    return invoked;
}

// --- threads: the end of a thread (its finished signal, emitted on the thread itself) happens
// before a wait() on it returns and before isFinished() says so.

void QThread::start(Priority priority)
{
    QT_FUNCTION(void (*)(QThread *, Priority), "_ZN7QThread5startENS_8PriorityE");
    connect(
        this, &QThread::finished, this, [this] { __tsan_release(this); }, Qt::DirectConnection);
    qt(this, priority);
}

bool QThread::wait(QDeadlineTimer deadline)
{
    QT_FUNCTION(bool (*)(QThread *, QDeadlineTimer), "_ZN7QThread4waitE14QDeadlineTimer");
    const bool finished = qt(this, deadline);
    if (finished)
        __tsan_acquire(this);
    return finished;
}

bool QThread::wait(unsigned long time)
{
    QT_FUNCTION(bool (*)(QThread *, unsigned long), "_ZN7QThread4waitEm");
    const bool finished = qt(this, time);
    if (finished)
        __tsan_acquire(this);
    return finished;
}

bool QThread::isFinished() const
{
    QT_FUNCTION(bool (*)(const QThread *), "_ZNK7QThread10isFinishedEv");
    const bool finished = qt(this);
    if (finished)
        __tsan_acquire(const_cast<QThread *>(this));
    return finished;
}
