#include "webapi/devicesnapshot.h"

#include "device/saobj.h"
#include "device/severinit.h"

#include <QDebug>
#include <QThread>

DeviceSnapshot::DeviceSnapshot(Severinit *server, QObject *parent) : QObject(parent), m_server(server) {
}

QVector<DeviceSnapshot::Device> DeviceSnapshot::devices(const QStringList &serials) {
    return ask(&serials);
}

QVector<DeviceSnapshot::Device> DeviceSnapshot::onlineDevices() {
    return ask(nullptr);
}

QVector<DeviceSnapshot::Device> DeviceSnapshot::devicesOf(DeviceSnapshot *snapshot, const QStringList &serials) {
    if (snapshot)
        return snapshot->devices(serials);
    QVector<Device> none(serials.size());
    for (int i = 0; i < serials.size(); ++i)
        none[i].sn = serials.at(i);
    return none;
}

QVector<DeviceSnapshot::Device> DeviceSnapshot::ask(const QStringList *serials) {
    QVector<Device> out;
    // On the owning thread the sessions can be read directly; a blocking queued call to one's
    // own thread would never return.
    if (QThread::currentThread() == thread()) {
        collect(serials, &out);
        return out;
    }
    // The arguments live on this stack until the call returns. Should the object go away first,
    // Qt releases the waiting thread and the answer stays empty.
    if (!QMetaObject::invokeMethod(this, [this, serials, &out] { collect(serials, &out); },
                                   Qt::BlockingQueuedConnection))
        qWarning() << "DeviceSnapshot: main thread not reached";
    return out;
}

void DeviceSnapshot::collect(const QStringList *serials, QVector<Device> *out) const {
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
        if (it.value() && it.value()->isOnline())
            out->append(stateOf(it.key()));
    }
}

DeviceSnapshot::Device DeviceSnapshot::stateOf(const QString &sn) const {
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
    if (s->filePlayStatus() == 1)
        d.status = 2;
    else if (s->isInUse())
        d.status = s->deviceStatus();
    else
        d.status = -2;
    return d;
}
