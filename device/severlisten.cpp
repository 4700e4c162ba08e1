/*
 * sever_listen accepts device control connections on two ports and hands each socket to juice_tcp;
 * rdremotion_newcom receives its first read. An accepted registration becomes a fortcpclient kept
 * in m_table by serial number, and its SAobj is created on first sight and registered with the
 * Severinit given to set_svi. The out-of-use list is loaded at construction and copied into
 * Severinit by set_svi. Until set_svi is called, rdremotion_newcom drops every socket. Sessions
 * created here are children of this object and share its UDP socket.
 */
#include "device/severlisten.h"
#include "device/logcategory.h"
#include "device/unuselist.h"

#include "device/severinit.h"
#include "device/statuspublisher.h"
#include "device/wireprotocol.h"
#include "eventloop/listenbacklog.h"
#include "eventloop/tcpliveness.h"

#include <QDebug>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>

namespace {

// The listeners accept IPv4 and IPv6; an IPv4 device shows up as "::ffff:a.b.c.d" and is
// recorded in its plain dotted form.
QString peerText(const QTcpSocket *socket)
{
    // toIPv4Address succeeds both for a plain IPv4 peer and for an IPv4-mapped IPv6 one, which is
    // then rebuilt in dotted form; any other peer keeps its IPv6 text.
    const QHostAddress peer = socket->peerAddress();
    bool isV4 = false;
    const quint32 v4 = peer.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4).toString() : peer.toString();
}

} // namespace

sever_listen::sever_listen(int TSWait, int DPort, int DataPortBack3, const QString &unuseFile,
                           QObject *parent)
    : QObject(parent), m_TSWait(TSWait), m_DPort(DPort), m_DataPortBack3(DataPortBack3),
      m_udp(new QUdpSocket(this)), m_listener(new QTcpServer(this)), m_listener2(new QTcpServer(this))
{
    qCInfo(lcDevice) << "DPort:" << DPort;
    connect(m_listener, &QTcpServer::newConnection, this, &sever_listen::remotion_newcom);
    connect(m_listener, &QTcpServer::acceptError, this, &sever_listen::remotion_error);
    connect(m_listener2, &QTcpServer::newConnection, this, &sever_listen::remotion_newcom2);
    connect(m_listener2, &QTcpServer::acceptError, this, &sever_listen::remotion_error2);

    // A missing or unreadable file leaves the list empty, so every device counts as in use.
    m_unuse = loadUnuseList(unuseFile);
    qCInfo(lcDevice) << "un_useing" << m_unuse.size();
}

bool sever_listen::listen()
{
    const struct {
        QTcpServer *server;
        int port;
        Listener which;
    } listeners[] = {{m_listener, m_DPort, Listener::DPort},
                     {m_listener2, m_DataPortBack3, Listener::DataPortBack3}};
    // The listeners are opened in order and the first failure stops the loop: if the DPort
    // listener fails, DataPortBack3 is never tried, while a DPort listener that did open stays
    // open when DataPortBack3 fails.
    for (const auto &l : listeners) {
        if (!l.server->listen(QHostAddress::Any, static_cast<quint16>(l.port))) {
            m_failed = l.which;
            m_error = l.server->errorString();
            return false;
        }
        widenListenBacklog(l.server);
        qCInfo(lcDevice) << "Remotion :" << l.server->serverPort();
    }
    // A successful run clears any failure recorded by an earlier call.
    m_failed = Listener::None;
    m_error.clear();
    return true;
}

QString sever_listen::errorString() const
{
    return m_error;
}

sever_listen::~sever_listen()
{
    // Control connections keep a pointer to m_table, which dies before the children do.
    qDeleteAll(findChildren<fortcpclient *>(QString(), Qt::FindDirectChildrenOnly));
}

// A parse error returns whatever unuselist::parse produced, and each entry that is not text gets a
// warning of its own.
QStringList sever_listen::loadUnuseList(const QString &path)
{
    QStringList list;
    QFile file(path);
    if (!file.exists()) {
        qCInfo(lcDevice) << "un_useing: no" << path;
        return list;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcDevice) << "un_useing: cannot read" << path << file.errorString();
        return list;
    }
    QString error;
    int skipped = 0;
    list = unuselist::parse(file.readAll(), &error, &skipped);
    if (!error.isEmpty()) {
        qCWarning(lcDevice) << "un_useing: not a JSON array of serial numbers:" << path << error;
        return list;
    }
    for (int i = 0; i < skipped; ++i)
        qCWarning(lcDevice) << "un_useing: entry is not a text, skipped";
    return list;
}

quint16 sever_listen::controlPort() const
{
    // The port actually bound, which matters when the configuration asked for 0; 0 when not
    // listening.
    return m_listener && m_listener->isListening() ? m_listener->serverPort() : 0;
}

quint16 sever_listen::controlPort2() const
{
    return m_listener2 && m_listener2->isListening() ? m_listener2->serverPort() : 0;
}

void sever_listen::set_svi(Severinit *sevini)
{
    // The list is handed over as a copy, so later changes to Severinit's list do not reach
    // m_unuse.
    m_svi = sevini;
    if (sevini)
        sevini->setUnuseList(m_unuse);
}

void sever_listen::getmsg(QString title, QString msg)
{
    qCInfo(lcDevice).noquote() << title << ":" << msg;
}

void sever_listen::remotion_newcom()
{
    if (m_listener)
        acceptFrom(m_listener);
}

void sever_listen::remotion_newcom2()
{
    if (m_listener2)
        acceptFrom(m_listener2);
}

void sever_listen::acceptFrom(QTcpServer *listener)
{
    while (listener->hasPendingConnections()) {
        QTcpSocket *socket = listener->nextPendingConnection();
        // A device that vanishes without a FIN is noticed within seconds, not a quarter of an
        // hour; and no read holds more than the bound.
        tcpliveness::watchPeer(socket->socketDescriptor(), tcpliveness::kDeviceDeadPeerMs);
        // One byte over the bound lets a read that exceeds maxReadBytes be told apart from one
        // that just fits.
        socket->setReadBufferSize(qint64(m_timings.maxReadBytes) + 1);
        new juice_tcp(this, socket, this, m_timings.firstReadTimeoutMs);
    }
}

void sever_listen::remotion_error(QAbstractSocket::SocketError er)
{
    qCWarning(lcDevice) << "remotion_error" << er;
}

void sever_listen::remotion_error2(QAbstractSocket::SocketError er)
{
    qCWarning(lcDevice) << "remotion_error2" << er;
}

void sever_listen::dellall()
{
    // Only the DPort listener is closed; the DataPortBack3 listener keeps accepting.
    if (!m_listener)
        return;
    m_listener->close();
    m_listener->deleteLater();
}

QJsonObject sever_listen::didiv3(QByteArray data)
{
    return wire::didiv3(data);
}

ulong sever_listen::back_vol(ulong vol)
{
    return wire::back_vol(vol);
}

ulong sever_listen::to_vol(ulong vol)
{
    return wire::to_vol(vol);
}

void sever_listen::dropSocket(QTcpSocket *socket)
{
    // Disconnecting every signal first stops the teardown from reaching any slot, abort() drops
    // unsent data, and deleteLater defers deletion to the event loop.
    socket->disconnect();
    socket->disconnectFromHost();
    socket->abort();
    socket->deleteLater();
}

void sever_listen::rdremotion_newcom(QTcpSocket *sck, QByteArray data)
{
    if (!sck)
        return;
    // With no Severinit there is no registry to bind to, so the connection is dropped like an
    // empty read.
    if (data.isEmpty() || !m_svi) {
        dropSocket(sck);
        return;
    }
    QJsonObject record = wire::didiv3(data);
    const QString peer = peerText(sck);
    // The peer address replaces any localip in the record, and bindControl copies it into the
    // session.
    record.insert(QStringLiteral("localip"), peer);
    if (!record.value(QStringLiteral("res_____")).toBool()) {
        qCDebug(lcDevice) << "registration refused, read of" << data.size() << "bytes from" << peer;
        dropSocket(sck);
        return;
    }
    const QString sn = record.value(QStringLiteral("sn")).toString();
    const QString peerName = sck->peerName();

    // One control connection per device: a connection the device has replaced (a reconnect
    // before the old socket was noticed dead) is released rather than left heartbeating.
    fortcpclient *previous = m_table.value(sn, nullptr);
    auto *client = new fortcpclient(&m_table, sck, sn, this, m_timings.heartbeatMs);
    client->setMaxRead(m_timings.maxReadBytes);
    client->setRecord(record);
    m_table.insert(sn, client);
    // Disconnecting it from Severinit first keeps the release of the old connection from being
    // reported as the device going offline.
    if (previous && previous != client) {
        previous->disconnect(m_svi);
        previous->release_self();
    }

    // The port passed on is two above the control port: DPort 6005 gives 6007.
    const uint udpPort = static_cast<uint>(m_DPort + 2);
    const int xuhao = record.value(QStringLiteral("xuhao")).toString().toInt();
    SAobj *session = m_svi->session(sn);
    // A new session is registered before sasn_online, because bindControl releases a connection
    // whose serial has no session. A known out-of-use device is brought online with its in-use
    // flag cleared.
    if (!session) {
        session = createSession(sn);
        m_svi->addSession(session);
        session->setSequenceNumber(xuhao);
        m_svi->sasn_online(sn, client, udpPort);
    } else {
        if (m_svi->isOutOfUse(sn))
            m_svi->sasn_online_CL(sn, client, udpPort, false);
        else
            m_svi->sasn_online(sn, client, udpPort);
        session->setSequenceNumber(xuhao);
    }
    qCInfo(lcDevice) << "remotion com in" << peer << peerName << sn;
}

SAobj *sever_listen::createSession(const QString &sn)
{
    // The session is a child of this object, so it lives as long as the control listener, not
    // Severinit.
    auto *session = new SAobj(m_svi->AryLen(), m_svi->Check_(), m_svi->Check_len(), sn, QString(), m_udp, 1,
                              0, 0, 0, QStringLiteral("No Name"), this);
    session->setKeepAlivePeriod(m_timings.keepAliveMs);
    session->setMediaRecheckPeriod(m_timings.mediaRecheckMs);
    session->setStreamRestartDelay(m_timings.streamRestartMs);
    if (m_svi->isOutOfUse(sn))
        session->setInUse(false);
    // Only while Redis is connected and a publisher is set does the new session publish, starting
    // with "Line" set to "Offline".
    if (m_svi->isRedisConnected() && m_svi->statusPublisher()) {
        session->setStatusPublisher(m_svi->statusPublisher());
        session->setRedis(true);
        m_svi->statusPublisher()->Set_sn_key_value(sn, QStringLiteral("Line"), QStringLiteral("Offline"));
    }
    // Alarm inputs (sn_get_kg_back) go to the input event port fcr_sev once it exists.
    return session;
}
