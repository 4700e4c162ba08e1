/*
 * Implements fixed-size packet cutting and the one-connection local server that feeds it: bytes
 * read from the accepted socket go through PacketCutter, and each whole packet is emitted as
 * present in arrival order. The server stops listening after the first accept, and clear() ends
 * reading for good.
 */
#include "audio/packetiser.h"
#include "audio/logcategory.h"

#include <QDebug>
#include <QLocalSocket>

// A non-positive size becomes 1, so the cutting loop in feed always advances.
PacketCutter::PacketCutter(int packetSize) : m_size(packetSize > 0 ? packetSize : 1) {}

QList<QByteArray> PacketCutter::feed(const QByteArray &bytes)
{
    QList<QByteArray> out;
    if (m_pending.isEmpty() && bytes.size() == m_size) {
        out.append(bytes); // shares the caller's buffer
        return out;
    }
    m_pending.append(bytes);
    // With size 4, 2 bytes pending plus 7 fed make 9: packets are cut at offsets 0 and 4, and 1
    // byte stays pending.
    int offset = 0;
    while (m_pending.size() - offset >= m_size) {
        out.append(m_pending.mid(offset, m_size));
        offset += m_size;
    }
    if (offset > 0)
        m_pending.remove(0, offset);
    return out;
}

Dps_::Dps_(int packetSize, QObject *parent) : QObject(parent), m_cutter(packetSize)
{
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    m_server.setMaxPendingConnections(1);
    connect(&m_server, &QLocalServer::newConnection, this, &Dps_::newcome);
}

Dps_::~Dps_()
{
    clear();
}

bool Dps_::listen(const QString &name)
{
    return m_server.listen(name);
}

void Dps_::newcome()
{
    while (m_server.hasPendingConnections()) {
        QLocalSocket *s = m_server.nextPendingConnection();
        // Later connections, and any arriving after clear(), are refused.
        if (m_conn || m_cleared) {
            s->abort();
            s->deleteLater();
            continue;
        }
        m_conn = s;
        connect(s, &QLocalSocket::readyRead, this, &Dps_::readR);
        // On close, one last read emits the whole packets still buffered before drained is
        // signalled.
        connect(s, &QLocalSocket::disconnected, this, [this] {
            readR();
            emit drained();
        });
        m_server.close(); // the socket file goes away; the accepted connection stays
        readR();
    }
}

void Dps_::readR()
{
    if (!m_conn || m_cleared)
        return;
    const QList<QByteArray> packets = m_cutter.feed(m_conn->readAll());
    for (const QByteArray &p : packets) {
        // A receiver of present may call clear(); emitting stops then.
        if (m_cleared)
            break;
        emit present(p);
    }
}

void Dps_::clear()
{
    if (m_cleared)
        return;
    m_cleared = true;
    qCDebug(lcAudio) << "Dps_:disconnect";
    if (m_conn) {
        m_conn->disconnect(this);
        m_conn->close();
        m_conn->deleteLater();
    }
    m_server.close();
    m_cutter.clear();
}
