#pragma once

// One client of the WebSocket gateway: bridges one WebSocket to one TCP connection on the media
// (live-source) port.
//
//   collecting   the length-prefixed request arrives over one or more text messages; it must be
//                complete within kRequestDeadlineMs of the connection and hold at most
//                wsgate::kMaxRequestBytes
//   checked      the request's user id and token are checked against the account token table,
//                then limited to the account's rights (wsgate::limitToRights: levels lowered to
//                the account's, devices it may not command left out); refused (also when it
//                named only such devices): "PraseER1" (request in one message) or "PraseER"
//                (several), the WebSocket stays open and nothing more is done with it;
//                accepted: the media connection opens and gets the framed, limited request
//   relaying     every media reply goes to the client as text (up to its first zero byte);
//                client messages are dropped
//   streaming    after a reply starting with "WELL": each client message is Base64 (Latin-1),
//                decoded and written to the media socket; more than kMaxUnsentBytes waiting
//                there closes the client
//
// Either side closing ends the client: it emits getout(remote port) once and deletes itself
// later. Main thread only. Neither the request nor its token is ever logged.

#include "eventloop/sharedtimer.h"
#include "peer/wsrequest.h"

#include <QAbstractSocket>
#include <QObject>
#include <QPointer>
#include <QString>

class QTcpSocket;
class QWebSocket;
class TokenTable;

class qwebsocktthread : public QObject {
    Q_OBJECT
public:
    static constexpr int kRequestDeadlineMs = 10000;
    static constexpr qint64 kMaxUnsentBytes = 1024 * 1024;
    // A client that does not answer the close handshake is cut off after this.
    static constexpr int kCloseGraceMs = 3000;

    // Takes ownership of socket. tokens may be null (every check then answers "no_userid"); it
    // must outlive the client.
    qwebsocktthread(QWebSocket *socket, const QString &mediaHost, int mediaPort, TokenTable *tokens,
                    QObject *parent = nullptr);
    ~qwebsocktthread() override;

    // Shortens the request deadline (tests); takes effect while the request is collected.
    void setRequestDeadline(int ms);

    int remotePort() const { return m_port; }
    bool streaming() const { return m_streaming; }
    bool mediaOpened() const { return m_media != nullptr; }

signals:
    void getout(int p);

public slots:
    void tswready(QString text);
    void tswdisconnected();
    void Medcnted();
    void Medrdy();
    void Meddis();

private:
    void onRequest(wsgate::RequestReader::Status status);
    void openMedia();
    void onMediaError(QAbstractSocket::SocketError error);
    void onDeadline();
    void closeClient();

    QPointer<QWebSocket> m_socket;
    int m_port;
    QString m_mediaHost;
    int m_mediaPort;
    TokenTable *m_tokens;
    wsgate::RequestReader m_reader;
    QByteArray m_forward;          // the accepted request as the media side gets it
    QTcpSocket *m_media = nullptr; // child; absent until the token check passes
    bool m_streaming = false;
    bool m_closing = false;
    bool m_gone = false;
    SharedTimer m_deadline; // the request deadline, then the close grace
};
