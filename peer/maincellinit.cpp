/*
 * Accepts WebSocket connections and wraps each in a qwebsocktthread, bridged to the media host and
 * port and given the token table. Clients are kept by remote port in a multimap of QPointer
 * entries. A QPointer reads as null once its client deletes itself, and ppgetout(), reached
 * through the client's getout signal, removes entries.
 */
#include "peer/maincellinit.h"
#include "peer/logcategory.h"

#include "peer/qwebsocktthread.h"

#include <QDebug>
#include <QHostAddress>
#include <QWebSocket>
#include <QWebSocketServer>

MainCellInit::MainCellInit(const QString &askey, int Meida_port, int wbport, const QString &Meida_ip,
                           const SeedHash &hash, QObject *parent)
    : QObject(parent),
      m_server(new QWebSocketServer(QStringLiteral("111"), QWebSocketServer::NonSecureMode, this)),
      m_mediaHost(Meida_ip), m_mediaPort(Meida_port), m_hash(hash), m_serverKey(hash.serverKey(askey)),
      m_requestDeadlineMs(qwebsocktthread::kRequestDeadlineMs)
{
    // The signals are connected before the port check, so with the gateway off the server object
    // still exists and isListening() reports false.
    connect(m_server, &QWebSocketServer::newConnection, this, &MainCellInit::wbremotion_newcom);
    connect(m_server, &QWebSocketServer::acceptError, this, &MainCellInit::wbremotion_error);
    // Any port outside 1..65535 turns the gateway off. A failed listen is only logged.
    if (wbport <= 0 || wbport > 65535) {
        qCInfo(lcPeer) << "wbsev off" << wbport;
        return;
    }
    if (m_server->listen(QHostAddress::Any, static_cast<quint16>(wbport)))
        qCInfo(lcPeer) << "wbsev listener1" << wbport;
    else
        qCWarning(lcPeer) << "Error wbsev listener1" << wbport << m_server->errorString();
}

MainCellInit::~MainCellInit() = default;

bool MainCellInit::isListening() const
{
    return m_server->isListening();
}

quint16 MainCellInit::serverPort() const
{
    return m_server->serverPort();
}

void MainCellInit::wbremotion_newcom()
{
    // One newConnection signal can stand for several pending sockets, so the loop drains them all.
    while (QWebSocket *socket = m_server->nextPendingConnection()) {
        auto *client = new qwebsocktthread(socket, m_mediaHost, m_mediaPort, m_tokens, this);
        // A deadline is passed only when it differs from the default, so otherwise each client
        // keeps its own.
        if (m_requestDeadlineMs != qwebsocktthread::kRequestDeadlineMs)
            client->setRequestDeadline(m_requestDeadlineMs);
        m_clients.insert(client->remotePort(), client);
        connect(client, &qwebsocktthread::getout, this, &MainCellInit::ppgetout);
    }
}

void MainCellInit::wbremotion_error(QAbstractSocket::SocketError er)
{
    qCWarning(lcPeer) << "wbsev error" << er << m_server->errorString();
}

// Called by a leaving client: only that client's entry goes, since clients of other hosts may
// use the same remote port. Called directly, every entry for the port goes.
void MainCellInit::ppgetout(int pp)
{
    const QObject *leaving = sender();
    // A QMultiMap keeps the entries of one key together, so the walk from find() stops at the
    // first other key. An entry whose client has already gone (null) is removed as well.
    for (auto it = m_clients.find(pp); it != m_clients.end() && it.key() == pp;) {
        if (!leaving || it.value().isNull() || it.value().data() == leaving)
            it = m_clients.erase(it);
        else
            ++it;
    }
    qCInfo(lcPeer) << "ppgetout" << pp;
}
