/*
 * Severinit keeps the registry of device sessions by serial number and owns three TCP listeners
 * and two timers, all wired in the constructor; listen() then opens the ports. Control connections
 * arrive through sasn_online or sasn_online_CL, which copy the registration record onto an already
 * registered session and take it online, while sasn_offline takes it offline unless the reporting
 * connection has been replaced. Media connections are accepted in mp3_newcom, and mp3_newcomdata
 * receives their first read and either attaches the socket to its session or closes it.
 * Live-source connections go to the liveSourceConnected receiver or are drained, and printinfo and
 * reflushredis report counts and statuses from their timers.
 */
#include "device/severinit.h"
#include "device/logcategory.h"
#include "device/unuselist.h"
#include "eventloop/listenbacklog.h"

#include "device/commandexecutor.h"
#include "device/fortcpclient.h"
#include "device/juice.h"
#include "device/saobj.h"
#include "device/statuspublisher.h"
#include "device/wireprotocol.h"
#include "eventloop/tcpliveness.h"

#include <QDebug>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaMethod>
#include <QSaveFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>

namespace {

// A value stored as a JSON number rather than as text also gives 0, because QJsonValue::toString()
// of a non-string is empty.
int recordInt(const QJsonObject &record, const QString &key)
{
    // Registration values are decimal texts; anything not numeric counts as 0.
    return record.value(key).toString().toInt();
}

} // namespace

// The UDP socket and the listeners are children, so they are destroyed with this object.
Severinit::Severinit(const DeviceServerConfig &config, QObject *parent)
    : QObject(parent), m_config(config), m_udp(new QUdpSocket(this)), m_mediaListener(new QTcpServer(this)),
      m_liveListener1(new QTcpServer(this)), m_liveListener2(new QTcpServer(this))
{
    setObjectName(QStringLiteral("Severinit"));
    qCInfo(lcDevice) << "LocalIP:" << m_config.LocalIP;

    connect(m_mediaListener, &QTcpServer::newConnection, this, &Severinit::mp3_newcom);
    connect(m_mediaListener, &QTcpServer::acceptError, this, &Severinit::mp3_error);
    connect(m_liveListener1, &QTcpServer::newConnection, this, &Severinit::skyscraper_newcom);
    connect(m_liveListener2, &QTcpServer::newConnection, this, &Severinit::skyscraper_newcom_);
    // Both live-source listeners share one error slot, so the log does not say which listener
    // failed.
    connect(m_liveListener1, &QTcpServer::acceptError, this, &Severinit::skyscraper_error);
    connect(m_liveListener2, &QTcpServer::acceptError, this, &Severinit::skyscraper_error);

    // Input event port fcr_sev on BjPort: created here once the command ports exist.

    m_serverKey = m_config.seedHash.serverKey(m_config.ASKEY);

    // The summary starts at once with the default interval, before any port is open;
    // setSummaryInterval changes the interval later.
    m_summary.setInterval(kSummaryIntervalMs);
    connect(&m_summary, &QTimer::timeout, this, &Severinit::printinfo);
    m_summary.start();

    // The refresh timer is only connected here and stays stopped until startRefreshTimer is
    // called.
    connect(&m_refresh, &QTimer::timeout, this, &Severinit::reflushredis);

    // Upstream link (upstreamcdn, localcdn, snupdatareload path): created here once it exists.
}

Severinit::~Severinit() = default;

// On a media-listener failure the function returns before either live-source listener is tried, so
// those ports stay closed too.
bool Severinit::listen()
{
    // Media listener: without it no device can receive audio; the caller decides what follows.
    if (!m_mediaListener->listen(QHostAddress::Any, static_cast<quint16>(m_config.Netcross_Port0)))
        return false;
    // The backlog can only be widened after listen() has created the socket.
    widenListenBacklog(m_mediaListener);

    // Live-source listeners: the server runs without one that cannot listen.
    const bool live1 = m_liveListener1->listen(QHostAddress::Any, static_cast<quint16>(m_config.DataPort));
    qCInfo(lcDevice) << "init_skyscrapersev 1" << (live1 ? "true" : "false");
    const bool live2 =
        m_liveListener2->listen(QHostAddress::Any, static_cast<quint16>(m_config.DataPortBack2));
    qCInfo(lcDevice) << "init_skyscrapersev 2" << (live2 ? "true" : "false");
    // Success depends on the media listener alone, whatever live1 and live2 turned out to be.
    return true;
}

QString Severinit::errorString() const
{
    // This reports the media listener only, so it is empty even when a live-source listener
    // failed.
    return m_mediaListener->isListening() ? QString() : m_mediaListener->errorString();
}

quint16 Severinit::mediaPort() const
{
    // serverPort() gives the port the system picked when the configuration asked for 0.
    return m_mediaListener->isListening() ? m_mediaListener->serverPort() : 0;
}

quint16 Severinit::liveSourcePort() const
{
    return m_liveListener1->isListening() ? m_liveListener1->serverPort() : 0;
}

quint16 Severinit::liveSourcePort2() const
{
    return m_liveListener2->isListening() ? m_liveListener2->serverPort() : 0;
}

// A null session, or one whose serial number is already registered, is ignored, so the first
// session for a serial wins and its alarm relay is connected only once.
void Severinit::addSession(SAobj *session)
{
    if (session && !m_registry.contains(session->sn())) {
        m_registry.insert(session->sn(), session);
        connect(session, &SAobj::sn_get_kg_back, this, &Severinit::sn_get_kg_back);
    }
}

// QSaveFile writes to a temporary file and commit() renames it over the target; a failed open
// leaves the old file untouched, and a failed write also makes commit() fail.
bool Severinit::saveUnuseList() const
{
    QSaveFile file(m_unuseFile);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        qCWarning(lcDevice) << "unuse.conf not written:" << file.errorString();
        return false;
    }
    file.write(unuselist::serialize(m_unuse));
    if (!file.commit()) {
        qCWarning(lcDevice) << "unuse.conf not written:" << file.errorString();
        return false;
    }
    return true;
}

QByteArray Severinit::Diamonds_jsondidocom(QByteArray data)
{
    // Without an executor the caller gets an empty reply instead of a command result.
    if (!m_executor) {
        qCWarning(lcDevice) << "Diamonds_jsondidocom: no command executor";
        return QByteArray();
    }
    return m_executor->execute(data);
}

void Severinit::startRefreshTimer(int ms)
{
    m_refresh.start(ms);
}

// Each session is checked against both flags, so one session can count in both fields: three
// sessions, two online and one of those not in use, give online 2 and unused 1.
Severinit::OnlineCounts Severinit::onlineCounts() const
{
    OnlineCounts counts;
    for (const SAobj *s : m_registry) {
        counts.online += s->isOnline() ? 1 : 0;
        counts.unused += s->isInUse() ? 0 : 1;
    }
    return counts;
}

void Severinit::sasn_online(QString sn, fortcpclient *ff, uint port)
{
    // A null in-use pointer tells bindControl to leave the session's in-use flag as it is.
    bindControl(sn, ff, port, nullptr);
}

void Severinit::sasn_online_CL(QString sn, fortcpclient *ff, uint port, bool isusing)
{
    // The pointer refers to this call's own parameter and is only used before bindControl returns.
    bindControl(sn, ff, port, &isusing);
}

void Severinit::bindControl(const QString &sn, fortcpclient *ff, uint port, const bool *isusing)
{
    if (!ff)
        return;
    SAobj *session = m_registry.value(sn, nullptr);
    if (!session) {
        // A connection for a serial with no registered session is released at once rather than
        // left open.
        ff->release_self();
        return;
    }
    // UniqueConnection keeps a repeated bind of the same connection from reporting its offline
    // event twice.
    connect(ff, &fortcpclient::sn_imoutline, this, &Severinit::sasn_offline, Qt::UniqueConnection);

    // The setters run before gonline so the session goes online with the peer address, volume,
    // kind and sequence number from this registration.
    const QJsonObject record = ff->record();
    session->setServerAddress(m_config.LocalIP);
    session->setMediaPort(static_cast<quint16>(m_config.OPort0));
    session->setPeerAddress(record.value(QStringLiteral("localip")).toString());
    session->setVolumeIndex(recordInt(record, QStringLiteral("vol")));
    session->setKind(recordInt(record, QStringLiteral("leixing")));
    session->setSequenceNumber(recordInt(record, QStringLiteral("xuhao")));
    if (isusing)
        session->setInUse(*isusing);
    session->gonline(ff, static_cast<int>(port));
}

void Severinit::sasn_offline(QString sn)
{
    SAobj *session = m_registry.value(sn, nullptr);
    if (!session) {
        qCDebug(lcDevice) << "one device  on  line but not means info databases;" << sn;
        return;
    }
    // A connection the device has already replaced no longer speaks for it.
    const auto *from = qobject_cast<fortcpclient *>(sender());
    // The offline is skipped only when it comes from a connection other than the session's current
    // one; a direct call, with no sender, or a session without a connection always goes offline.
    if (from && session->controlConnection() && session->controlConnection() != from)
        return;
    session->goffline();
    qCInfo(lcDevice) << "off line" << sn;
}

void Severinit::mp3_newcom()
{
    // The loop drains every pending connection, because one newConnection signal can stand for
    // several.
    while (m_mediaListener->hasPendingConnections()) {
        QTcpSocket *socket = m_mediaListener->nextPendingConnection();
        tcpliveness::watchPeer(socket->socketDescriptor());
        // Only the 18-byte registration is read here; the media link reads on its own.
        socket->setReadBufferSize(wire::kRegistrationFrameSize + 1);
        new juice_sv(this, socket, this, m_config.firstReadTimeoutMs);
    }
}

void Severinit::mp3_newcomdata(QByteArray seed, QTcpSocket *sck)
{
    if (!sck)
        return;
    SAobj *session = nullptr;
    // Only a read of exactly the frame size is parsed; any other length leaves session null.
    if (seed.size() == wire::kRegistrationFrameSize) {
        const QJsonObject record = wire::didiv3(seed);
        session = m_registry.value(record.value(QStringLiteral("sn")).toString(), nullptr);
    }
    if (!session) {
        // Not a registration, or a device that never registered on a control port: a media
        // connection that no session owns would stay open for ever, so it is closed. The device
        // opens a new one at the next "K".
        sck->disconnect(this);
        sck->close();
        sck->deleteLater();
        return;
    }
    session->setmp3tcpsocket(sck);
}

void Severinit::mp3_error(QAbstractSocket::SocketError res)
{
    qCWarning(lcDevice) << "M3_error:" << res;
}

void Severinit::skyscraper_newcom()
{
    handOverLiveSource(m_liveListener1, 1);
}

void Severinit::skyscraper_newcom_()
{
    handOverLiveSource(m_liveListener2, 2);
}

// The socket is re-parented to this object so it is freed with the server if no receiver takes it
// over.
void Severinit::handOverLiveSource(QTcpServer *listener, int index)
{
    while (listener->hasPendingConnections()) {
        QTcpSocket *socket = listener->nextPendingConnection();
        socket->setParent(this);
        // A source that vanishes mid-stream sends no FIN and, as it only sends, would never be
        // noticed: its stream would hold its devices for ever.
        tcpliveness::watchPeer(socket->socketDescriptor());
        // The receiver check runs for each connection, so a receiver connected later gets every
        // connection accepted after that.
        if (isSignalConnected(QMetaMethod::fromSignal(&Severinit::liveSourceConnected))) {
            emit liveSourceConnected(socket, index);
            continue;
        }
        // No live fan-out yet: hold the connection, discard what it sends, free it on close.
        connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->readAll(); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
}

void Severinit::skyscraper_error(QAbstractSocket::SocketError res)
{
    qCWarning(lcDevice) << "SKY_error:" << res;
}

void Severinit::printinfo()
{
    const OnlineCounts counts = onlineCounts();
    // The out-of-use count is only printed while Redis is not connected.
    if (!m_redisConnected)
        qCInfo(lcDevice) << "ONLINE:" << counts.online << counts.unused;
    else
        qCInfo(lcDevice) << "REDIDSONLINE:" << counts.online;
}

// Precedence: status 0 is OFFLINE; status 1 with file play status 1 is PLAYING1; status 2 is
// PLAYING2 whatever the play status; otherwise status 1 is ONLINE. Any other status, such as 3,
// publishes nothing.
void Severinit::reflushredis()
{
    if (!m_publisher || !m_redisConnected)
        return;
    // qAsConst keeps the range loop from detaching the shared map.
    for (const SAobj *s : qAsConst(m_registry)) {
        QString status;
        if (s->deviceStatus() == 0)
            status = QStringLiteral("OFFLINE");
        else if (s->filePlayStatus() == 1 && s->deviceStatus() == 1)
            status = QStringLiteral("PLAYING1");
        else if (s->deviceStatus() == 2)
            status = QStringLiteral("PLAYING2");
        else if (s->deviceStatus() == 1)
            status = QStringLiteral("ONLINE");
        if (!status.isEmpty())
            m_publisher->Set_sn_key_value(s->sn(), QStringLiteral("STATUS"), status);
    }
}

// These forwarders let holders of a Severinit reach the configured seed hash and the volume
// conversions in wire.
QByteArray Severinit::Seedback(QByteArray Seed)
{
    return m_config.seedHash.Seedback(Seed);
}

QByteArray Severinit::back_heatbeat(QByteArray seed, QByteArray sq)
{
    return m_config.seedHash.back_heatbeat(seed, sq);
}

ulong Severinit::to_vol(ulong vol)
{
    return wire::to_vol(vol);
}

ulong Severinit::back_vol(ulong vol)
{
    return wire::back_vol(vol);
}
