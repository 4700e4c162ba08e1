/*
 * Gives HTTP handler threads copies of device session state and of server-wide figures, while the
 * sessions are only ever read on the main thread. Every public query goes through onOwnerThread,
 * which runs a collector directly or through one blocking queued call. The collectors then read
 * the registry on the object's own thread. The optional sources set by the setters are held as
 * guarded pointers and are checked on every read.
 */
#include "webapi/devicesnapshot.h"
#include "webapi/logcategory.h"

#include "audio/livefanout.h"
#include "device/saobj.h"
#include "device/severinit.h"
#include "redis/fuck_redis.h"
#include "schedule/sqlite.h"
#include "schedule/task_workque.h"

#include <QDebug>
#include <QThread>

DeviceSnapshot::DeviceSnapshot(Severinit *server, QObject *parent) : QObject(parent), m_server(server)
{
    // Starts the clock that summary() reports as uptime, so uptime counts from construction.
    m_started.start();
}

QVector<DeviceSnapshot::Device> DeviceSnapshot::devices(const QStringList &serials)
{
    return ask(&serials);
}

QVector<DeviceSnapshot::Device> DeviceSnapshot::onlineDevices()
{
    return ask(nullptr);
}

QVector<DeviceSnapshot::Device> DeviceSnapshot::devicesOf(DeviceSnapshot *snapshot,
                                                          const QStringList &serials)
{
    if (snapshot)
        return snapshot->devices(serials);
    // Without a snapshot each serial still gets one entry, with registered false and every other
    // field at its default, so the result lines up with the serials asked.
    QVector<Device> none(serials.size());
    for (int i = 0; i < serials.size(); ++i)
        none[i].sn = serials.at(i);
    return none;
}

void DeviceSnapshot::setLiveFanout(const LiveFanout *fanout)
{
    // Kept in a QPointer: a source destroyed later reads as null, and its figures stay at 0 or
    // false.
    m_fanout = fanout;
}

void DeviceSnapshot::setTaskQueue(const Task_workque *taskQueue)
{
    m_taskQueue = taskQueue;
}

void DeviceSnapshot::setRedis(const fuck_redis *redis)
{
    m_redis = redis;
}

DeviceSnapshot::Summary DeviceSnapshot::summary()
{
    Summary out;
    // The lambda writes into out by reference, which holds because onOwnerThread returns only
    // after the lambda has run or been dropped.
    onOwnerThread([this, &out] { collectSummary(&out); });
    return out;
}

QVector<DeviceSnapshot::Device> DeviceSnapshot::ask(const QStringList *serials)
{
    QVector<Device> out;
    onOwnerThread([this, serials, &out] { collect(serials, &out); });
    return out;
}

void DeviceSnapshot::onOwnerThread(const std::function<void()> &fn)
{
    // On the owning thread the sessions can be read directly; a blocking queued call to one's
    // own thread would never return.
    if (QThread::currentThread() == thread()) {
        fn();
        return;
    }
    // What fn writes lives on the caller's stack until the call returns. Should the object go
    // away first, Qt releases the waiting thread and the answer stays empty.
    if (!QMetaObject::invokeMethod(this, fn, Qt::BlockingQueuedConnection))
        qCWarning(lcWebapi) << "DeviceSnapshot: main thread not reached";
}

void DeviceSnapshot::collectSummary(Summary *out) const
{
    out->uptimeMs = m_started.elapsed();
    if (m_server) {
        const auto &registry = m_server->registry();
        out->registered = registry.size();
        for (auto it = registry.cbegin(); it != registry.cend(); ++it) {
            const SAobj *s = it.value();
            if (!s)
                continue;
            out->online += s->isOnline() ? 1 : 0;
            out->outOfUse += s->isInUse() ? 0 : 1;
            // Playing means online with status 2 from stateOf, which happens exactly when the
            // session's file-play status is 1.
            if (s->isOnline() && stateOf(it.key()).status == 2)
                ++out->playing;
        }
    }
    if (m_fanout) {
        const QStringList keys = m_fanout->streamKeys();
        for (const QString &key : keys)
            out->liveStreams += m_fanout->stream(key) ? 1 : 0;
    }
    if (m_taskQueue) {
        const Task_workque::RunCounts runs = m_taskQueue->runCounts();
        out->runningTasks = runs.tasks;
        out->temporaryPlays = runs.temporaryPlays;
    }
    if (m_redis) {
        out->redisEnabled = true;
        out->redisConnected = m_redis->isConnected();
    }
}

void DeviceSnapshot::collect(const QStringList *serials, QVector<Device> *out) const
{
    // With no server the result is empty even when serials were asked; only devicesOf with a null
    // snapshot pads one entry per serial.
    if (!m_server)
        return;
    if (serials) {
        out->reserve(serials->size());
        for (const QString &sn : *serials)
            out->append(stateOf(sn));
        return;
    }
    const auto &registry = m_server->registry();
    for (auto it = registry.cbegin(); it != registry.cend(); ++it) {
        // Null registry entries are skipped, as in collectSummary.
        if (it.value() && it.value()->isOnline())
            out->append(stateOf(it.key()));
    }
}

DeviceSnapshot::Device DeviceSnapshot::stateOf(const QString &sn) const
{
    Device d;
    d.sn = sn;
    const SAobj *s = m_server->session(sn);
    if (!s)
        return d;
    d.registered = true;
    d.online = s->isOnline();
    d.inUse = s->isInUse();
    d.volume = s->volumeIndex();
    d.debug = s->debugMode();
    // File playback outranks the in-use flag: a session playing a file reads 2 even when out of
    // use. Otherwise an in-use session gives the device's own status, and an out-of-use one gives
    // -2.
    if (s->filePlayStatus() == 1)
        d.status = 2;
    else if (s->isInUse())
        d.status = s->deviceStatus();
    else
        d.status = -2;
    return d;
}
