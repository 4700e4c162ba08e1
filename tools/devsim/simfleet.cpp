/*
 * Builds a fleet of simulated devices that share one set of options but each get their own serial,
 * made from a common hexadecimal prefix and the device index. All devices are created up front and
 * owned by the fleet. start() starts the first batch at once, and the batch timer starts the rest
 * until m_next reaches the end, at which point allStarted is emitted. stop() halts the timer
 * before stopping every device, so no batch starts after it. summary() and report() read each
 * device's live counters on every call, so repeated calls show progress.
 */
#include "tools/devsim/simfleet.h"

#include <QStringList>

SimFleet::SimFleet(const SimDeviceOptions &base, const QByteArray &serialPrefixHex, int count,
                   QObject *parent)
    : QObject(parent)
{
    m_devices.reserve(count);
    for (int i = 0; i < count; ++i) {
        SimDeviceOptions options = base;
        // The index fills the serial after the prefix in big-endian order, so the fleet's serials
        // differ only in their trailing bytes.
        options.serial = SimDevice::serialFor(serialPrefixHex, static_cast<quint32>(i));
        // Parented to the fleet, so the devices are deleted with it.
        m_devices.append(new SimDevice(options, this));
    }
    // Defaults to 100 devices every 10 ms until setBatch changes them.
    m_batchTimer.setInterval(10);
    connect(&m_batchTimer, &QTimer::timeout, this, &SimFleet::startBatch);
}

void SimFleet::setBatch(int devicesPerBatch, int batchIntervalMs)
{
    // At least one device per batch; with zero, startBatch would never advance m_next and the
    // timer would fire forever. An interval of 0 makes the timer fire on every pass of the event
    // loop.
    m_batch = qMax(1, devicesPerBatch);
    m_batchTimer.setInterval(qMax(0, batchIntervalMs));
}

void SimFleet::start()
{
    m_next = 0;
    // The first batch runs synchronously. For example, with 50 devices and batches of 100, every
    // device starts here, allStarted is emitted before start() returns, and the timer is never
    // started.
    startBatch();
    if (m_next < m_devices.size())
        m_batchTimer.start();
}

void SimFleet::startBatch()
{
    // For example, 250 devices in batches of 100 end at indices 100, 200 and then 250.
    const int end = qMin(m_devices.size(), m_next + m_batch);
    for (; m_next < end; ++m_next)
        m_devices[m_next]->start();
    // This also holds for an empty fleet, so allStarted is still emitted once, from start().
    if (m_next >= m_devices.size()) {
        m_batchTimer.stop();
        emit allStarted();
    }
}

void SimFleet::stop()
{
    // m_next is left where it was; a later start() resets it and starts every device again from
    // index 0.
    m_batchTimer.stop();
    for (SimDevice *d : qAsConst(m_devices))
        d->stop();
}

SimFleet::Summary SimFleet::summary() const
{
    Summary s;
    s.devices = m_devices.size();
    for (const SimDevice *d : m_devices) {
        s.connected += d->controlConnected() ? 1 : 0;
        // A device counts as connected as soon as its control socket is up, but as online only
        // once the server has also spoken to it.
        s.online += d->online() ? 1 : 0;
        s.media += d->mediaConnected() ? 1 : 0;
        s.heartbeats += d->heartbeats();
        s.chunks += d->chunks();
        s.keepAlives += d->keepAlives();
        s.bytes += d->mediaBytes();
        s.stalls += d->stalls();
    }
    return s;
}

QString SimFleet::report(bool perDevice) const
{
    const Summary s = summary();
    QStringList lines;
    lines << QStringLiteral("devices: %1 connected: %2 online: %3 media: %4 heartbeats: %5 "
                            "chunks: %6 bytes: %7 keepalives: %8 stalls: %9")
                 .arg(s.devices)
                 .arg(s.connected)
                 .arg(s.online)
                 .arg(s.media)
                 .arg(s.heartbeats)
                 .arg(s.chunks)
                 .arg(s.bytes)
                 .arg(s.keepAlives)
                 .arg(s.stalls);
    if (perDevice) {
        for (const SimDevice *d : m_devices) {
            lines << QStringLiteral("%1 online: %2 media: %3 chunks: %4 bytes: %5 stalls: %6")
                         .arg(d->sn())
                         .arg(d->online() ? 1 : 0)
                         .arg(d->mediaConnected() ? 1 : 0)
                         .arg(d->chunks())
                         .arg(d->mediaBytes())
                         .arg(d->stalls());
        }
    }
    return lines.join(QLatin1Char('\n'));
}
