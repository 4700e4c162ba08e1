#include "command/fcrsev.h"
#include "command/logcategory.h"

#include "command/commandcodec.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace {

QByteArray jsonText(const QJsonObject &obj)
{
    return QJsonDocument(obj).toJson(QJsonDocument::Compact);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Subscriber

fcr_but::fcr_but(QTcpSocket *sock, const QString &skn, const QStringList &snlist, qint64 maxPending,
                 QObject *parent)
    : QObject(parent), m_sock(sock), m_skn(skn), m_snlist(snlist), m_maxPending(maxPending)
{
    sock->setParent(this);
    connect(sock, &QTcpSocket::readyRead, this, &fcr_but::rd);
    connect(sock, &QAbstractSocket::disconnected, this, &fcr_but::discon);
}

void fcr_but::send(const QByteArray &bytes)
{
    if (m_gone || m_sock->state() != QAbstractSocket::ConnectedState)
        return;
    m_sock->write(bytes);
    if (m_sock->bytesToWrite() > m_maxPending) {
        qCWarning(lcCommand) << "fcr_sev: subscriber" << m_skn << "reads nothing, over" << m_maxPending
                             << "bytes waiting; connection closed";
        m_sock->abort(); // reports disconnected: the subscriber leaves through discon()
    }
}

void fcr_but::get_signal(QString sn, char c, char d)
{
    // Channel and state are raw device bytes, reported as 0..255.
    const QJsonObject event{{QStringLiteral("Chanel"), static_cast<int>(static_cast<uchar>(c))},
                            {QStringLiteral("Status"), static_cast<int>(static_cast<uchar>(d))},
                            {QStringLiteral("seed"), sn}};
    send(jsonText(event));
}

void fcr_but::rd()
{
    m_sock->readAll();
    send("FUCK");
}

void fcr_but::discon()
{
    // Disconnected is emitted once per connection; leave the map exactly once.
    if (m_gone)
        return;
    m_gone = true;
    disconnect(m_sock, nullptr, this, nullptr);
    emit amout(m_skn);
}

// ---------------------------------------------------------------------------------------------
// Port

fcr_sev::fcr_sev(quint16 port, QObject *parent, int firstDataMs)
    : QObject(parent), m_server(new QTcpServer(this)), m_firstDataMs(firstDataMs)
{
    setObjectName(QStringLiteral("fcr_sev"));
    connect(m_server, &QTcpServer::newConnection, this, &fcr_sev::newcom);
    connect(m_server, &QTcpServer::acceptError, this, &fcr_sev::sev_error);
    const bool ok = m_server->listen(QHostAddress::Any, port);
    qCInfo(lcCommand) << "fcr_init:" << (ok ? "true" : "false");
}

bool fcr_sev::isListening() const
{
    return m_server->isListening();
}

quint16 fcr_sev::serverPort() const
{
    return m_server->isListening() ? m_server->serverPort() : 0;
}

QJsonObject fcr_sev::dido(QByteArray data)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError) {
        qCDebug(lcCommand) << "Pares Error" << data;
        return QJsonObject{{QStringLiteral("info"), 4}, {QStringLiteral("res"), false}};
    }
    const QJsonObject obj = doc.object();
    if (obj.contains(QStringLiteral("skn")) && obj.contains(QStringLiteral("snlist")))
        return QJsonObject{{QStringLiteral("obj"), obj}, {QStringLiteral("res"), true}};
    return QJsonObject{{QStringLiteral("info"), 3}, {QStringLiteral("res"), false}};
}

void fcr_sev::newcom()
{
    while (m_server->hasPendingConnections()) {
        QTcpSocket *sock = m_server->nextPendingConnection();
        sock->setParent(this);
        sock->setReadBufferSize(m_maxRead);
        // The subscription must be the first data, within the wait; waiting on a timer rather
        // than blocking keeps the event loop running for everyone else.
        auto *wait = new QTimer(sock);
        wait->setSingleShot(true);
        connect(wait, &QTimer::timeout, sock, [this, sock] {
            sock->disconnect(this);
            sock->abort();
            sock->deleteLater();
        });
        connect(sock, &QTcpSocket::readyRead, this, [this, sock, wait] {
            wait->stop();
            sock->disconnect(this);
            subscribe(sock);
        });
        connect(sock, &QAbstractSocket::disconnected, this, [this, sock] {
            sock->disconnect(this);
            sock->deleteLater();
        });
        wait->start(m_firstDataMs);
    }
}

void fcr_sev::subscribe(QTcpSocket *sock)
{
    const QJsonObject reply = dido(sock->readAll());
    sock->write(jsonText(reply));
    const bool accepted = reply.value(QStringLiteral("res")).toBool();
    const QJsonObject obj = reply.value(QStringLiteral("obj")).toObject();
    const QString skn = cmd::stringField(obj, QStringLiteral("skn"));
    // A refused subscription keeps its connection like any other, but follows no device and is
    // not in the map: it gets no events.
    auto *sub = new fcr_but(
        sock, skn, accepted ? cmd::stringList(obj.value(QStringLiteral("snlist")).toArray()) : QStringList(),
        m_maxRead, this);
    connect(sub, &fcr_but::amout, this, &fcr_sev::fuck_out);
    // A second subscription under a taken name replaces the first in the map; the first keeps
    // its connection (without events) until its client goes.
    if (accepted)
        m_subs.insert(skn, sub);
    if (sock->state() != QAbstractSocket::ConnectedState)
        sub->discon();
}

void fcr_sev::sev_error(QAbstractSocket::SocketError er)
{
    qCDebug(lcCommand) << "fcr_sev:" << er;
}

void fcr_sev::fuck_in(QString sn, char c, char d)
{
    qCDebug(lcCommand) << "event0" << sn;
    const QList<fcr_but *> subs = m_subs.values();
    for (fcr_but *sub : subs) {
        if (sub->follows(sn))
            sub->get_signal(sn, c, d);
    }
}

void fcr_sev::fuck_out(QString skn)
{
    auto *sub = qobject_cast<fcr_but *>(sender());
    if (!sub)
        return;
    // Only the subscriber that owns the name removes it; a replaced one just goes.
    if (m_subs.value(skn) == sub)
        m_subs.remove(skn);
    sub->deleteLater();
}
