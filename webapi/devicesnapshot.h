#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>

class Severinit;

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
        int volume = 0;       // volume index
        int debug = 0;        // debug mode
        int voltage = 0;      // not reported by the devices' information yet: always 0
        int status = 0;       // live status: 2 playing a file, device status when in use, -2
                              // out of use; 0 without a session
    };

    // Create on the main thread (the thread that owns the sessions).
    explicit DeviceSnapshot(Severinit *server, QObject *parent = nullptr);

    // The state of each serial asked, in the order asked (unknown serials: registered false).
    QVector<Device> devices(const QStringList &serials);
    // Every online session, in the registry's key order.
    QVector<Device> onlineDevices();
    // As devices(), also without a snapshot (null): then every serial reads as unknown.
    static QVector<Device> devicesOf(DeviceSnapshot *snapshot, const QStringList &serials);

private:
    // Runs on the owning thread.
    void collect(const QStringList *serials, QVector<Device> *out) const;
    QVector<Device> ask(const QStringList *serials);
    Device stateOf(const QString &sn) const;

    Severinit *m_server;
};
