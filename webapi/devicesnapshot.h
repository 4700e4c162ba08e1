#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>

class LiveFanout;
class Severinit;
class Task_workque;
class fuck_redis;

// Live device state for the web API. Device sessions belong to the main thread and take no
// lock, so an HTTP handler thread never reads them: it asks this object, which lives on the
// main thread, and gets copies back through one blocking queued call.
class DeviceSnapshot : public QObject {
    Q_OBJECT
public:
    struct Device {
        QString sn;
        bool registered = false; // the registry has a session for sn
        bool online = false;
        bool inUse = false;
        int volume = 0;  // volume index
        int debug = 0;   // debug mode
        int voltage = 0; // not reported by the devices' information yet: always 0
        int status = 0;  // live status: 2 playing a file, device status when in use, -2
                         // out of use; 0 without a session
    };

    // Figures of the whole server for the status page and the metrics.
    struct Summary {
        int registered = 0; // sessions in the registry
        int online = 0;
        int playing = 0;        // online sessions whose live status is 2 (playing)
        int outOfUse = 0;       // sessions whose in-use flag is clear
        int liveStreams = 0;    // live sources being fanned out
        int runningTasks = 0;   // stored tasks running
        int temporaryPlays = 0; // temporary plays running
        bool redisEnabled = false;
        bool redisConnected = false;
        qint64 uptimeMs = 0; // since this object was created (during start-up)
    };

    // Create on the main thread (the thread that owns the sessions).
    explicit DeviceSnapshot(Severinit *server, QObject *parent = nullptr);

    // Where the summary's figures beyond the devices come from; each may stay null (its figures
    // read 0 and false). Main thread, before the HTTP listener starts.
    void setLiveFanout(const LiveFanout *fanout);
    void setTaskQueue(const Task_workque *taskQueue);
    void setRedis(const fuck_redis *redis);

    // All figures of the summary, read together on the main thread.
    Summary summary();

    // The state of each serial asked, in the order asked (unknown serials: registered false).
    QVector<Device> devices(const QStringList &serials);
    // Every online session, in the registry's key order.
    QVector<Device> onlineDevices();
    // As devices(), also without a snapshot (null): then every serial reads as unknown.
    static QVector<Device> devicesOf(DeviceSnapshot *snapshot, const QStringList &serials);

private:
    // Runs on the owning thread.
    void collect(const QStringList *serials, QVector<Device> *out) const;
    void collectSummary(Summary *out) const;
    QVector<Device> ask(const QStringList *serials);
    // Runs fn on the owning thread and returns once it has run (or the object is gone).
    void onOwnerThread(const std::function<void()> &fn);
    Device stateOf(const QString &sn) const;

    Severinit *m_server;
    QPointer<const LiveFanout> m_fanout;
    QPointer<const Task_workque> m_taskQueue;
    QPointer<const fuck_redis> m_redis;
    QElapsedTimer m_started;
};
