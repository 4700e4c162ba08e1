#include "device/fortcpclient.h"
#include "device/logcategory.h"

#include "device/wireprotocol.h"
#include "eventloop/memorytrim.h"

#include <QDebug>
#include <QHostAddress>
#include <QTcpSocket>

fortcpclient::fortcpclient(fortcpclient_table *table, QTcpSocket *socket, const QString &sn, QObject *parent,
                           int heartbeatMs)
    : QObject(parent), m_table(table), m_socket(socket), m_sn(sn),
      m_heartbeat([this] { sn_heartbeat(); }, heartbeatMs > 0 ? heartbeatMs : kDefaultHeartbeatMs)
{
    setObjectName(QStringLiteral("fortcpclient"));
    if (m_socket) {
        m_socket->setParent(this);
        connect(m_socket, &QTcpSocket::readyRead, this, &fortcpclient::sn_datain);
        connect(m_socket, &QAbstractSocket::errorOccurred, this, &fortcpclient::error);
        connect(m_socket, &QAbstractSocket::disconnected, this, &fortcpclient::sn_disconnect);
        m_socket->setReadBufferSize(qint64(m_maxRead) + 1);
    }
    m_heartbeat.start();
}

fortcpclient::~fortcpclient()
{
    memorytrim::noteRelease();
}

QTcpSocket *fortcpclient::socket() const
{
    return m_socket;
}

QString fortcpclient::peerAddress() const
{
    return m_socket ? m_socket->peerAddress().toString() : QString();
}

int fortcpclient::heartbeatInterval() const
{
    return m_heartbeat.interval();
}

void fortcpclient::setHeartbeatInterval(int ms)
{
    if (ms > 0)
        m_heartbeat.setInterval(ms);
}

void fortcpclient::setMaxRead(int bytes)
{
    m_maxRead = bytes > 0 ? bytes : kDefaultMaxRead;
    if (m_socket)
        m_socket->setReadBufferSize(qint64(m_maxRead) + 1);
}

void fortcpclient::error(QAbstractSocket::SocketError er)
{
    qCWarning(lcDevice) << "fortcpclient error" << m_sn << er
                        << (m_socket ? m_socket->errorString() : QString());
}

void fortcpclient::sn_datain()
{
    if (m_released || !m_socket)
        return;
    const QByteArray data = m_socket->readAll();
    if (data.isEmpty())
        return;
    m_alive = true;
    if (data.size() > m_maxRead) {
        // Device frames are a few hundred bytes; a read this large is not a device speaking.
        qCWarning(lcDevice) << "fortcpclient" << m_sn << "read of" << data.size()
                            << "bytes over maxCommandSize,"
                            << "connection closed";
        dropConnection();
        return;
    }
    if (data.size() == wire::kStatusFrameSize) {
        m_lastStatus = wire::statusValue(data);
        return;
    }
    const CallGuard guard(this);
    emit backdata(data);
}

bool fortcpclient::leaveTable()
{
    if (!m_table)
        return true;
    const auto it = m_table->find(m_sn);
    if (it == m_table->end() || it.value() != this)
        return false;
    m_table->erase(it);
    return true;
}

void fortcpclient::sn_disconnect()
{
    if (m_released)
        return;
    qCWarning(lcDevice) << "_Disconnect__fuck" << m_sn;
    m_alive = false;
    dropConnection();
}

void fortcpclient::dropConnection()
{
    // Only the connection that currently speaks for the device may take its session offline;
    // an older connection of a device that has registered again just goes away.
    const bool wasCurrent = leaveTable();
    QPointer<fortcpclient> self(this);
    if (wasCurrent)
        emit sn_imoutline(m_sn);
    if (self)
        release_self();
}

void fortcpclient::sn_heartbeat()
{
    if (m_released)
        return;
    QPointer<fortcpclient> self(this);
    if (m_socket && m_socket->bytesAvailable() > 0) {
        sn_datain();
        if (!self || m_released)
            return;
    }
    if (m_socket && m_socket->isValid() && m_socket->isWritable() &&
        m_socket->state() == QAbstractSocket::ConnectedState) {
        // Handed to the kernel now instead of on a write-ready pass of its own: with every
        // device's heartbeat due each period, that pass and its two interest changes per
        // connection would cost more than the write. A write error found here is reported
        // through the socket's signals like any other; nothing below touches this object.
        m_socket->write(wire::heartbeatFrame());
        m_socket->flush();
        return;
    }
    m_heartbeat.stop();
    qCWarning(lcDevice) << "Dev is out line" << m_sn << (m_socket ? m_socket->errorString() : QString());
    dropConnection();
}

bool fortcpclient::socketUsable() const
{
    return !m_released && m_socket && m_socket->isValid() && m_alive && m_socket->isWritable() &&
           m_socket->state() == QAbstractSocket::ConnectedState;
}

int fortcpclient::sn_Writedata(QByteArray data)
{
    if (!socketUsable())
        return -1;
    return static_cast<int>(m_socket->write(data));
}

int fortcpclient::Writedata(QByteArray data)
{
    if (!socketUsable()) {
        qCWarning(lcDevice) << "return: write:" << (m_socket ? m_socket->errorString() : QString())
                            << (m_alive ? "true" : "false");
        return -1;
    }
    return static_cast<int>(m_socket->write(data));
}

void fortcpclient::release_self()
{
    if (m_released)
        return;
    m_released = true;
    leaveTable();
    m_heartbeat.stop();
    if (m_socket) {
        // Detach first: abort() emits disconnected, which must not re-enter this client.
        m_socket->disconnect(this);
        m_socket->abort();
    }
    // A release seen inside a nested event loop of this client's own read (or of a receiver of
    // its frames) must not free the client under that read: the deletion waits for its return.
    if (m_callDepth == 0)
        deleteNow();
}

void fortcpclient::deleteNow()
{
    if (m_socket)
        m_socket->deleteLater();
    deleteLater();
}

fortcpclient::CallGuard::CallGuard(fortcpclient *client) : m_client(client)
{
    ++client->m_callDepth;
}

fortcpclient::CallGuard::~CallGuard()
{
    if (!m_client)
        return;
    if (--m_client->m_callDepth == 0 && m_client->m_released)
        m_client->deleteNow();
}
