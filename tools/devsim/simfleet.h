#pragma once

#include "tools/devsim/simdevice.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

// A crowd of simulated devices sharing one set of options, with serial numbers made from a
// hexadecimal prefix and the device index. Connections open in batches so that a large fleet
// does not overflow the server's accept backlog.
class SimFleet : public QObject {
    Q_OBJECT
public:
    struct Summary {
        int devices = 0;
        int connected = 0; // control connection up
        int online = 0;    // registered and heard from the server
        int media = 0;     // media connection up
        qint64 heartbeats = 0;
        qint64 chunks = 0;
        qint64 keepAlives = 0;
        qint64 bytes = 0;
        qint64 stalls = 0;
    };

    SimFleet(const SimDeviceOptions &base, const QByteArray &serialPrefixHex, int count,
             QObject *parent = nullptr);

    void setBatch(int devicesPerBatch, int batchIntervalMs);
    void start();
    void stop();

    const QList<SimDevice *> &devices() const { return m_devices; }
    Summary summary() const;
    // One line of totals, then (when perDevice) one line per device.
    QString report(bool perDevice) const;

signals:
    void allStarted();

private:
    void startBatch();

    QList<SimDevice *> m_devices;
    QTimer m_batchTimer;
    int m_next = 0;
    int m_batch = 100;
};
