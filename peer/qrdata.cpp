/*
 * Parks data for external scripts and serves each key once over a TCP listener. qrData keeps the
 * store under a mutex and drops entries older than kLifetimeMs, both every 5 s and on each park()
 * or take(). Each incoming connection, up to kMaxConnections at once, becomes an rdatatcp. It
 * reads a short decimal key, answers with the taken data and closes, and on disconnect it removes
 * itself from qrData's set and deletes itself later.
 */
#include "peer/qrdata.h"
#include "peer/logcategory.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QMutexLocker>
#include <QTcpSocket>

namespace relay {

Request parseRequest(const QByteArray &buffer, bool ended)
{
    Request r;
    // A line feed beyond byte 32 makes the request TooLong even when it has arrived. "12\n" has
    // end 2 and yields key 12; 33 bytes with no line feed are TooLong.
    int end = buffer.indexOf('\n');
    if (end > kMaxRequestBytes || (end < 0 && buffer.size() > kMaxRequestBytes)) {
        r.status = Request::TooLong;
        return r;
    }
    // Without a line feed the request is still Incomplete unless ended, in which case all of the
    // bytes form the key.
    if (end < 0) {
        if (!ended)
            return r;
        end = buffer.size();
    }
    bool ok = false;
    // trimmed() drops a "\r" or spaces, so "12\r\n" gives 12. A failed conversion gives key 0.
    const int key = buffer.left(end).trimmed().toInt(&ok);
    r.key = ok ? key : 0;
    r.status = Request::Complete;
    return r;
}

} // namespace relay

namespace {

constexpr int kSweepIntervalMs = 5000;

qint64 monotonicMs()
{
    // QDeadlineTimer::current() reads the monotonic clock, and deadline() gives it in
    // milliseconds.
    return QDeadlineTimer::current().deadline();
}

} // namespace

qrData::qrData(int port, QObject *parent, const QHostAddress &address)
    : QObject(parent), m_server(this), m_clock(monotonicMs), m_sweep(this)
{
    // A failed listen is only logged; the sweep and the connection slot are still set up.
    if (!m_server.listen(address, static_cast<quint16>(port))) {
        qCWarning(lcPeer) << "RDDATAPORT Blind false" << port;
    } else {
        const QByteArray line(35, '=');
        qCInfo(lcPeer).noquote() << line;
        qCInfo(lcPeer) << "RDDATAPORT Blind Well" << port;
        qCInfo(lcPeer).noquote() << line;
    }
    connect(&m_server, &QTcpServer::newConnection, this, &qrData::newconnect);
    m_sweep.setInterval(kSweepIntervalMs);
    connect(&m_sweep, &QTimer::timeout, this, &qrData::dropExpired);
    m_sweep.start();
}

qrData::~qrData()
{
    // The connections are children of this object and go with it; they must not call back.
    const QSet<rdatatcp *> connections = m_connections;
    m_connections.clear();
    qDeleteAll(connections);
}

int qrData::park(const QByteArray &data)
{
    QMutexLocker lock(&m_mutex);
    const qint64 now = m_clock();
    // Expiring first frees old keys for reuse. With 0, 1 and 3 parked the loop stops at 2 and
    // returns 2; with 0, 1 and 2 it returns 3.
    dropExpiredLocked(now);
    // Keys are in order: the first gap (or the end) is the smallest free key.
    int key = 0;
    for (auto it = m_store.cbegin(); it != m_store.cend() && it.key() == key; ++it)
        ++key;
    m_store.insert(key, Entry{data, now});
    return key;
}

bool qrData::take(int key, QByteArray *data)
{
    QMutexLocker lock(&m_mutex);
    // Sweeping here means an entry past its lifetime is not handed out even if the timer has not
    // run yet.
    dropExpiredLocked(m_clock());
    auto it = m_store.find(key);
    if (it == m_store.end())
        return false;
    if (data)
        *data = it->data;
    m_store.erase(it);
    return true;
}

int qrData::size() const
{
    QMutexLocker lock(&m_mutex);
    return m_store.size();
}

void qrData::setClock(Clock clock)
{
    QMutexLocker lock(&m_mutex);
    // An empty function restores the default, so m_clock is never empty.
    m_clock = clock ? std::move(clock) : Clock(monotonicMs);
}

void qrData::dropExpired()
{
    QMutexLocker lock(&m_mutex);
    dropExpiredLocked(m_clock());
}

void qrData::dropExpiredLocked(qint64 now)
{
    for (auto it = m_store.begin(); it != m_store.end();) {
        // An entry goes once exactly kLifetimeMs has passed: parked at 1000, it is dropped from
        // 61000 on.
        if (now - it->parkedAt >= kLifetimeMs)
            it = m_store.erase(it);
        else
            ++it;
    }
}

void qrData::newconnect()
{
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        // The connections counted are those not yet gone. Beyond kMaxConnections, each new socket
        // is aborted at once.
        if (m_connections.size() >= kMaxConnections) {
            qCWarning(lcPeer) << "RDDATAPORT: too many fetches at once, refused"
                              << socket->peerAddress().toString();
            socket->abort();
            socket->deleteLater();
            continue;
        }
        m_connections.insert(new rdatatcp(this, socket));
    }
}

void qrData::connectionGone(rdatatcp *connection)
{
    m_connections.remove(connection);
}

rdatatcp::rdatatcp(qrData *owner, QTcpSocket *socket)
    : QObject(owner), m_owner(owner), m_socket(socket), m_settle(this), m_idle(this)
{
    // With the socket as a child, it is deleted together with this object.
    m_socket->setParent(this);
    m_settle.setSingleShot(true);
    m_settle.setInterval(kSettleMs);
    m_idle.setSingleShot(true);
    m_idle.setInterval(kIdleMs);
    connect(m_socket, &QTcpSocket::readyRead, this, &rdatatcp::rd);
    connect(m_socket, &QTcpSocket::disconnected, this, &rdatatcp::diconnectsss);
    // Whatever arrived before a pause is the whole request.
    connect(&m_settle, &QTimer::timeout, this, [this] { answer(relay::parseRequest(m_buffer, true)); });
    connect(&m_idle, &QTimer::timeout, this, [this] {
        qCWarning(lcPeer) << "RDDATAPORT: no request, closed";
        m_answered = true;
        m_socket->abort();
    });
    // The idle timer is stopped only by an answer or by a disconnect; partial data does not
    // restart it.
    m_idle.start();
    // Bytes that arrived before readyRead was connected raise no new signal, so they are read
    // here.
    if (m_socket->bytesAvailable() > 0)
        rd();
}

void rdatatcp::rd()
{
    if (m_answered) {
        m_socket->readAll(); // nothing more is read once the request is answered
        return;
    }
    // The buffer never holds more than kMaxRequestBytes + 2 (34) bytes, which is enough for
    // parseRequest to tell an overlong request without reading the rest.
    m_buffer += m_socket->read(relay::kMaxRequestBytes + 2 - m_buffer.size());
    const relay::Request request = relay::parseRequest(m_buffer, false);
    switch (request.status) {
    case relay::Request::Incomplete:
        // Each partial arrival restarts the 50 ms settle timer. When it fires, the buffer is
        // parsed as ended.
        m_settle.start();
        return;
    case relay::Request::Complete:
        answer(request);
        return;
    case relay::Request::TooLong:
        qCWarning(lcPeer) << "RDDATAPORT: request too long, closed";
        m_answered = true;
        m_settle.stop();
        m_socket->abort();
        return;
    }
}

void rdatatcp::answer(const relay::Request &request)
{
    // Both rd() and the settle timer arrive here, so m_answered makes only the first answer count.
    if (m_answered || request.status != relay::Request::Complete)
        return;
    m_answered = true;
    m_settle.stop();
    m_idle.stop();
    QByteArray data;
    // take() removes the entry, so a second fetch of the same key gets nothing. An unknown key is
    // closed without data.
    if (m_owner->take(request.key, &data)) {
        m_socket->write(data);
        m_socket->flush();
    }
    // Closes once the data is written.
    m_socket->disconnectFromHost();
}

void rdatatcp::diconnectsss()
{
    // m_gone keeps a second disconnected signal from reaching connectionGone() and deleteLater()
    // again.
    if (m_gone)
        return;
    m_gone = true;
    m_settle.stop();
    m_idle.stop();
    m_owner->connectionGone(this);
    // deleteLater(), because this runs inside a signal from the socket this object owns.
    deleteLater();
}
