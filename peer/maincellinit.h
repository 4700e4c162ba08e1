#pragma once

// The WebSocket gateway: a WebSocket port (non-secure, server name "111") on which a browser or
// phone opens one qwebsocktthread per client, each bridged to the media (live-source) port after
// its account token has been checked and its request limited to the account's levels and devices.
//
// Main thread only. The token table belongs to start-up and is shared with the web API's handler
// threads; the clients read it through its own mutex, and it reads an account's rights from the
// database it was loaded from ("taskmain", which lives on this thread). Clients delete themselves when their
// connection ends and leave the client map through ppgetout().

#include "device/seedhash.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QMultiMap>
#include <QObject>
#include <QPointer>
#include <QString>

class QWebSocketServer;
class TokenTable;
class qwebsocktthread;

class MainCellInit : public QObject {
    Q_OBJECT
public:
    // Listens on all addresses at wbport; wbport 0 leaves the gateway off. The server key is
    // derived from askey with hash, as the device server derives its own.
    MainCellInit(const QString &askey, int Meida_port, int wbport, const QString &Meida_ip,
                 const SeedHash &hash = SeedHash(), QObject *parent = nullptr);
    ~MainCellInit() override;

    bool isListening() const;
    quint16 serverPort() const;
    QString serverKey() const { return m_serverKey; }

    // The account tokens and rights the clients check against; null until set (every check then
    // fails).
    void setTokenTable(TokenTable *tokens) { m_tokens = tokens; }
    // Request deadline of clients that connect from now on (tests shorten it).
    void setRequestDeadline(int ms) { m_requestDeadlineMs = ms; }

    int clientCount() const { return m_clients.size(); }

    QByteArray Seedback(const QByteArray &Seed) const { return m_hash.Seedback(Seed); }
    QByteArray back_heatbeat(const QByteArray &seed, const QByteArray &sq) const
    {
        return m_hash.back_heatbeat(seed, sq);
    }

public slots:
    void wbremotion_newcom();
    void wbremotion_error(QAbstractSocket::SocketError er);
    void ppgetout(int pp);

private:
    QWebSocketServer *m_server;
    QString m_mediaHost;
    int m_mediaPort;
    SeedHash m_hash;
    QString m_serverKey;
    TokenTable *m_tokens = nullptr;
    int m_requestDeadlineMs;
    // Clients by remote port; clients of different hosts may share a port.
    QMultiMap<int, QPointer<qwebsocktthread>> m_clients;
};
