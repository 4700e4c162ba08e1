#include "eventloop/sharedtimer.h"

#include <QCoreApplication>
#include <QHash>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <utility>

namespace {

// Ticks per period: a member fires at most period / kTicksPerPeriod late.
constexpr int kTicksPerPeriod = 20;

// A slot that a burst of members passed through keeps its storage until it is empty; then the
// storage goes, or every slot would in time hold room for the largest burst it ever saw.
constexpr size_t kKeptCapacity = 64;

void releaseIfEmpty(std::vector<SharedTimer *> &members)
{
    if (members.empty() && members.capacity() > kKeptCapacity)
        std::vector<SharedTimer *>().swap(members);
}

// Main thread only, like the wheels it lists.
QHash<int, TimerWheel *> &wheels()
{
    static QHash<int, TimerWheel *> registry;
    return registry;
}

} // namespace

qint64 SharedTimer::nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// ------------------------------------------------------------------------------------------------

TimerWheel *TimerWheel::forPeriod(int periodMs)
{
    const int period = periodMs > 0 ? periodMs : 1;
    TimerWheel *&wheel = wheels()[period];
    if (!wheel)
        wheel = new TimerWheel(period);
    return wheel;
}

TimerWheel::TimerWheel(int periodMs)
    : QObject(QCoreApplication::instance()), m_period(periodMs),
      m_tick(periodMs / kTicksPerPeriod > 0 ? periodMs / kTicksPerPeriod : 1), m_timer(new QTimer(this))
{
    Q_ASSERT(!QCoreApplication::instance() ||
             QThread::currentThread() == QCoreApplication::instance()->thread());
    // Two spare slots: a member is never more than one period plus one tick ahead of the tick
    // being processed, so it never lands in the slot being scanned.
    m_slots.resize(static_cast<size_t>(m_period / m_tick + 2));
    m_timer->setInterval(m_tick);
    connect(m_timer, &QTimer::timeout, this, &TimerWheel::onTick);
}

TimerWheel::~TimerWheel()
{
    // Members that outlive their wheel (the application object went first) become inactive.
    for (auto &slot : m_slots)
        for (SharedTimer *t : slot)
            t->m_wheel = nullptr;
    for (SharedTimer *t : m_firing)
        if (t) {
            t->m_wheel = nullptr;
            t->m_firing = false;
        }
    const auto it = wheels().constFind(m_period);
    if (it != wheels().constEnd() && it.value() == this)
        wheels().erase(it);
}

int TimerWheel::slotOf(qint64 due) const
{
    return static_cast<int>((due / m_tick) % static_cast<qint64>(m_slots.size()));
}

void TimerWheel::add(SharedTimer *t, qint64 due)
{
    if (m_members == 0) {
        // Nothing is pending, so no slot needs catching up: start from the current tick.
        m_lastTick = SharedTimer::nowMs() / m_tick - 1;
        m_timer->start();
    }
    ++m_members;
    t->m_wheel = this;
    t->m_due = due;
    t->m_slot = slotOf(due);
    auto &slot = m_slots[static_cast<size_t>(t->m_slot)];
    t->m_pos = static_cast<int>(slot.size());
    slot.push_back(t);
}

void TimerWheel::remove(SharedTimer *t)
{
    if (t->m_firing) {
        m_firing[static_cast<size_t>(t->m_pos)] = nullptr;
        t->m_firing = false;
    } else {
        auto &slot = m_slots[static_cast<size_t>(t->m_slot)];
        SharedTimer *last = slot.back();
        slot[static_cast<size_t>(t->m_pos)] = last;
        last->m_pos = t->m_pos;
        slot.pop_back();
        releaseIfEmpty(slot);
    }
    t->m_wheel = nullptr;
    t->m_slot = -1;
    t->m_pos = -1;
    if (--m_members == 0)
        m_timer->stop();
}

void TimerWheel::onTick()
{
    // A callback that spins a nested event loop must not re-enter the scan; the outer tick
    // finishes it and the next tick picks up the rest.
    if (!m_firing.empty())
        return;
    const qint64 now = SharedTimer::nowMs();
    const qint64 current = now / m_tick;
    const qint64 lanes = static_cast<qint64>(m_slots.size());
    qint64 first = m_lastTick + 1;
    if (current - first >= lanes)
        first = current - lanes + 1; // late by a whole lap: every slot is scanned once
    for (qint64 k = first; k <= current; ++k) {
        auto &slot = m_slots[static_cast<size_t>(k % lanes)];
        for (size_t i = 0; i < slot.size();) {
            SharedTimer *t = slot[i];
            if (t->m_due > now) {
                ++i;
                continue;
            }
            slot[i] = slot.back();
            slot[i]->m_pos = static_cast<int>(i);
            slot.pop_back();
            t->m_firing = true;
            t->m_pos = static_cast<int>(m_firing.size());
            m_firing.push_back(t);
        }
        releaseIfEmpty(slot);
    }
    // The current tick's slot may still hold members due later within this tick.
    m_lastTick = current - 1;

    for (size_t i = 0; i < m_firing.size(); ++i) {
        SharedTimer *t = m_firing[i];
        if (!t)
            continue; // stopped or destroyed by an earlier callback of this tick
        m_firing[i] = nullptr;
        t->m_firing = false;
        t->m_wheel = nullptr;
        t->m_slot = -1;
        t->m_pos = -1;
        --m_members;
        if (!t->m_singleShot) {
            // Keep the phase; after a stall skip the missed expiries rather than fire a burst.
            qint64 due = t->m_due + m_period;
            if (due <= now)
                due = now + m_period;
            add(t, due);
        }
        // The callback may stop, restart or destroy its own timer: call a copy.
        const std::function<void()> callback = t->m_callback;
        if (callback)
            callback();
    }
    m_firing.clear();
    releaseIfEmpty(m_firing);
    if (m_members == 0)
        m_timer->stop();
}

// ------------------------------------------------------------------------------------------------

SharedTimer::SharedTimer(std::function<void()> callback, int intervalMs, bool singleShot)
    : m_callback(std::move(callback)), m_interval(intervalMs > 0 ? intervalMs : 0), m_singleShot(singleShot)
{
}

SharedTimer::~SharedTimer()
{
    stop();
}

void SharedTimer::start()
{
    stop();
    TimerWheel *wheel = TimerWheel::forPeriod(m_interval);
    // nowMs() drops the fraction of the current millisecond: one more keeps the first expiry (and,
    // with the phase kept, every later one) from coming up to a millisecond early.
    wheel->add(this, nowMs() + wheel->period() + 1);
}

void SharedTimer::start(int intervalMs)
{
    m_interval = intervalMs > 0 ? intervalMs : 0;
    start();
}

void SharedTimer::stop()
{
    if (m_wheel)
        m_wheel->remove(this);
}

void SharedTimer::setInterval(int ms)
{
    m_interval = ms > 0 ? ms : 0;
    if (isActive())
        start();
}
