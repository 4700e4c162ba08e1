#pragma once

// Listing client: asks a command port for the device listing ({"cmd":"LIST"}, framed) and
// delivers the reply body through `over`. Asynchronous: runs on the event loop of the thread it
// lives on. One request per doit(); `over` is emitted exactly once per request, with the body, or
// with the text "over" when the connection fails, the reply is malformed or it does not come
// within the reply bound. The client never deletes itself; its owner does, after `over`.

#include "command/commandcodec.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

class QTcpSocket;

class Getdevinfo : public QObject {
    Q_OBJECT
public:
    static constexpr int kReplyTimeoutMs = 30000;
    // The listing grows with the registry (a few hundred bytes per device); this bound leaves
    // room for a quarter of a million devices.
    static constexpr qint64 kMaxReplyBytes = 64 * 1024 * 1024;

    explicit Getdevinfo(QObject *parent = nullptr);
    ~Getdevinfo() override;

    void setReplyTimeout(int ms) { m_timeoutMs = ms; }
    // The slot disconnect() below hides QObject's overloads; keep them usable.
    using QObject::disconnect;

signals:
    void over(QByteArray data);

public slots:
    // Starts one request to ip:port (a previous one still running is abandoned silently).
    void doit(QString ip, int port);
    void connected();
    void rd();
    void disconnect();
    void er(QAbstractSocket::SocketError er);

private:
    void finish(const QByteArray &data);
    void dropSocket();

    QPointer<QTcpSocket> m_sock; // child of this client
    cmd::FramedRequestReader m_reader{kMaxReplyBytes};
    QTimer m_timeout;
    int m_timeoutMs = kReplyTimeoutMs;
    bool m_active = false;
};
