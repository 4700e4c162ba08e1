#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include "redis/resp.h"

class QTcpSocket;

// Owns the TCP connection to one Redis server: encodes commands onto it and turns the bytes
// that come back into reply lists (see resp::ParseResult), one `response` per whole reply, in
// the order the server sent them. Bytes are buffered until a reply is complete; a reply that
// breaks the protocol or its bounds drops the connection, since the stream cannot be resynced.
// Lives on, and is used from, the thread that owns it.
class Reader : public QObject {
    Q_OBJECT
public:
    Reader(const QString &host, quint16 port, QObject *parent = nullptr);

    void connectHost(const QString &host, quint16 port);
    void disconnectHost();
    bool isConnected() const { return m_connected; }
    QString host() const { return m_host; }
    quint16 port() const { return m_port; }

    void setLimits(const resp::Limits &limits) { m_limits = limits; }

signals:
    void response(QVariant reply); // a QStringList, see resp::ParseResult::reply
    void connected();
    void disconnected();
    void error(QAbstractSocket::SocketError socketError);

public slots:
    void socketConnected();
    void socketConnectionClosed();
    void socketReadyRead();
    void socketError(QAbstractSocket::SocketError socketError);
    // Splits the text into arguments (resp::splitCommandText) and sends them. False, and
    // nothing written, while not connected or when the text holds no argument.
    bool sendData(const QString &text);
    // Sends the arguments as they are, one argument each, whatever they contain.
    bool sendCommand(const QStringList &args);
    // Takes received text as if it had come from the socket.
    void readLine(const QString &text);

private:
    void feed(const QByteArray &bytes);

    QTcpSocket *m_socket;
    bool m_connected = false;
    QString m_host;
    quint16 m_port;
    resp::Limits m_limits;
    // Received bytes not yet taken as replies start at m_offset; compacted once all are taken.
    QByteArray m_buffer;
    int m_offset = 0;
};
