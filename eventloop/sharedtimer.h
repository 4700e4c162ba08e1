#pragma once

// Per-device timers that cost next to nothing while idle.
//
// Every connected device needs a few periodic or one-shot timers (heartbeat, activity check,
// media keep-alive, media recheck, stream restart). As one QTimer each they cost a QObject, a
// registration in the event dispatcher and a sorted insertion into Qt's timer list on every
// expiry, which grows with the number of devices. Here all timers of one period share a single
// TimerWheel: the wheel ticks at 1/20 of its period and, on each tick, fires the members that are
// due. A member fires no earlier than its due time and at most one tick (5 % of the period, the
// slack Qt allows a coarse timer) after it.
//
// Main thread only: wheels live on the thread of the application object and are deleted with it.

#include <QObject>

#include <functional>
#include <vector>

class QTimer;
class SharedTimer;

class TimerWheel : public QObject {
    Q_OBJECT
public:
    // The wheel for this period (created on first use, a child of the application object).
    static TimerWheel *forPeriod(int periodMs);
    ~TimerWheel() override;

    int period() const { return m_period; }
    int tickMs() const { return m_tick; }
    int size() const { return m_members; }

private:
    friend class SharedTimer;
    explicit TimerWheel(int periodMs);

    void add(SharedTimer *t, qint64 due);
    void remove(SharedTimer *t);
    void onTick();
    int slotOf(qint64 due) const;

    int m_period;
    int m_tick;
    QTimer *m_timer;
    std::vector<std::vector<SharedTimer *>> m_slots; // member due at d sits in slot (d / tick) % size
    std::vector<SharedTimer *> m_firing;             // due members taken out by the current tick
    qint64 m_lastTick = -1;                          // last tick index processed
    int m_members = 0;
};

// A timer of one owner, fired through the wheel of its interval. Not copyable; the owner keeps it
// as a member, and destroying it (or stop()) takes it off its wheel at once.
class SharedTimer {
public:
    explicit SharedTimer(std::function<void()> callback, int intervalMs = 0, bool singleShot = false);
    ~SharedTimer();
    SharedTimer(const SharedTimer &) = delete;
    SharedTimer &operator=(const SharedTimer &) = delete;

    // (Re)starts: first expiry one interval from now.
    void start();
    void start(int intervalMs);
    void stop();
    bool isActive() const { return m_wheel != nullptr; }
    // Takes effect at once on an active timer (restarted with the new interval), as QTimer does.
    void setInterval(int ms);
    int interval() const { return m_interval; }
    void setSingleShot(bool on) { m_singleShot = on; }
    bool isSingleShot() const { return m_singleShot; }

    // Monotonic milliseconds, shared with the wheels.
    static qint64 nowMs();

private:
    friend class TimerWheel;

    std::function<void()> m_callback;
    TimerWheel *m_wheel = nullptr; // set while active
    qint64 m_due = 0;
    int m_interval;
    int m_slot = -1;
    int m_pos = -1; // index in its slot, or in the wheel's firing list while being fired
    bool m_firing = false;
    bool m_singleShot;
};
