/*
 * Implements one live stream: set_sock_ takes the source socket, opens a packetiser under a
 * process-unique local name and connects a local socket to it as the pipe; rdy then copies source
 * bytes into the pipe, and dps_back re-emits each packet with the stream's details. Ending runs in
 * two steps: disconnected closes the pipe's writer side and waits for drained or the drain timer,
 * then timeOUTflush tears down once, emits task_over and deletes the object.
 */
#include "audio/skyscraper.h"
#include "audio/logcategory.h"

#include "audio/packetiser.h"

#include <QAtomicInteger>
#include <QCoreApplication>
#include <QDebug>
#include <QLocalSocket>
#include <QTcpSocket>
#include <QTime>

namespace {

// Local server names come from the process and a counter, never from what a source sends: the
// name is a file path on this machine, and two streams (or two servers) must never share one.
QString pipeName()
{
    // Shared by every stream of the process; the first name ends in 1.
    static QAtomicInteger<quint32> counter;
    return QStringLiteral("speakerd-sky-%1-%2")
        .arg(QCoreApplication::applicationPid())
        .arg(counter.fetchAndAddRelaxed(1) + 1);
}

} // namespace

Skyscraper::Skyscraper(int userLevel, int playLevel, int taskId, int packetSize, QObject *parent)
    : QObject(parent), m_taskId(taskId), m_userLevel(userLevel), m_playLevel(playLevel),
      m_packSize(packetSize > 0 ? packetSize : 2048)
{
    m_idle.setSingleShot(true);
    m_idle.setInterval(kDefaultIdleTimeoutMs);
    connect(&m_idle, &QTimer::timeout, this, [this] {
        qCWarning(lcAudio) << "Sky: source idle, stream ends" << m_taskJn;
        disconnected();
    });
    m_drain.setSingleShot(true);
    m_drain.setInterval(kDrainTimeoutMs);
    connect(&m_drain, &QTimer::timeout, this, &Skyscraper::timeOUTflush);
}

Skyscraper::~Skyscraper() = default;

QString Skyscraper::makeStreamKey(int taskId, const QString &name)
{
    // Task 7, name "a", at 12:03:04.005 gives "_Skrscraper_703_04_005a".
    return QStringLiteral("_Skrscraper_") + QString::number(taskId) +
           QTime::currentTime().toString(QStringLiteral("mm_ss_zzz")) + name;
}

int Skyscraper::idleTimeout() const
{
    return m_idle.interval();
}

void Skyscraper::setIdleTimeout(int ms)
{
    // Negative values are stored as 0, which the start checks treat as no timeout.
    m_idle.setInterval(ms > 0 ? ms : 0);
    if (ms <= 0)
        m_idle.stop();
}

bool Skyscraper::set_sock_(QString name, int dboid, QStringList sn, QTcpSocket *tcpsock)
{
    // Refuses a null socket or a second setup of the same object.
    if (!tcpsock || m_source)
        return false;
    m_name = name;
    m_taskId = dboid;
    m_sn = sn;
    m_taskJn = makeStreamKey(dboid, name);

    m_dps = new Dps_(m_packSize, this);
    if (!m_dps->listen(pipeName())) {
        qCWarning(lcAudio) << "Sky: packetiser cannot listen" << m_taskJn;
        delete m_dps;
        return false;
    }
    m_pipe = new QLocalSocket(this);
    m_pipe->connectToServer(m_dps->fullServerName(), QIODevice::ReadWrite);
    // Only the unconnected state is checked, and this happens before anything is written to the
    // source.
    if (m_pipe->state() == QLocalSocket::UnconnectedState) {
        qCWarning(lcAudio) << "Sky: pipe cannot connect" << m_taskJn << m_pipe->errorString();
        delete m_pipe;
        delete m_dps;
        return false;
    }

    // From here the source belongs to this object and is deleted with it or in timeOUTflush.
    m_source = tcpsock;
    tcpsock->setParent(this);
    connect(tcpsock, &QTcpSocket::disconnected, this, &Skyscraper::disconnected);
    connect(tcpsock, &QTcpSocket::readyRead, this, &Skyscraper::rdy);
    connect(m_dps, &Dps_::present, this, &Skyscraper::dps_back);
    tcpsock->write("WELL");
    tcpsock->flush();
    m_running = true;
    if (m_idle.interval() > 0)
        m_idle.start();
    // The source may have closed right after its hello; its bytes are still readable.
    if (tcpsock->state() != QAbstractSocket::ConnectedState)
        QMetaObject::invokeMethod(this, &Skyscraper::disconnected, Qt::QueuedConnection);
    else if (tcpsock->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &Skyscraper::rdy, Qt::QueuedConnection);
    return true;
}

void Skyscraper::feed(const QByteArray &bytes)
{
    // Bytes are dropped once the stream has stopped running or the pipe is gone.
    if (!m_running || bytes.isEmpty() || !m_pipe)
        return;
    m_pipe->write(bytes);
}

void Skyscraper::rdy()
{
    if (!m_source || !m_running)
        return;
    if (m_idle.interval() > 0)
        m_idle.start();
    feed(m_source->readAll());
}

void Skyscraper::disconnected()
{
    // Both the socket's disconnected signal and the idle timer lead here; a second call must not
    // restart the drain.
    if (m_over || m_ending)
        return;
    m_ending = true;
    // What the source sent before closing is still part of the stream.
    if (m_source && m_running)
        feed(m_source->readAll());
    m_running = false;
    m_idle.stop();
    if (m_pipe && m_dps && m_pipe->state() == QLocalSocket::ConnectedState) {
        // Closing the writer side lets the packetiser read every byte sent so far and then see
        // the end; the stream is torn down once it has.
        connect(m_dps, &Dps_::drained, this, &Skyscraper::timeOUTflush);
        // Should drained never arrive, the drain timer calls timeOUTflush after kDrainTimeoutMs.
        m_drain.start();
        m_pipe->disconnectFromServer();
        return;
    }
    // With no connected pipe there is nothing to drain; teardown is queued so it runs outside the
    // emitting signal.
    QMetaObject::invokeMethod(this, &Skyscraper::timeOUTflush, Qt::QueuedConnection);
}

void Skyscraper::set_snlist(QStringList sn)
{
    m_sn = sn;
}

void Skyscraper::unset()
{
    if (m_dps) {
        // Disconnecting first keeps late packet or source signals from reaching this object during
        // teardown.
        m_dps->disconnect(this);
        m_dps->deleteLater();
    }
    if (m_source)
        m_source->disconnect(this);
}

void Skyscraper::dps_back(QByteArray data)
{
    emit presentdata(m_name, data, m_taskId, m_userLevel, m_playLevel, m_taskJn, m_sn);
}

void Skyscraper::timeOUTflush()
{
    // Guards against the drained signal and the drain timer both firing.
    if (m_over)
        return;
    m_over = true;
    m_running = false;
    m_idle.stop();
    m_drain.stop();
    if (m_pipe) {
        m_pipe->disconnect(this);
        m_pipe->abort();
        m_pipe->deleteLater();
    }
    if (m_dps)
        m_dps->clear();
    unset();
    if (m_source) {
        m_source->close();
        m_source->abort();
        m_source->deleteLater();
    }
    emit task_over(1, m_taskJn);
    deleteLater();
}

void Skyscraper::back_sa_connect(bool brs)
{
    Q_UNUSED(brs)
}
