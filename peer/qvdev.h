#pragma once

// One upstream link: this server joins an upper server as the virtual device Fseed, relays the
// commands it receives for that device to the local devices of localseedlist, and hands the
// audio it receives to the local live fan-out.
//
// Main thread only. A failure is reported once through error(seed); the owner (QVinit) then
// shuts the link down and retries a fresh copy. After shutdown() no signal leaves the object.

#include "command/forwardednodes.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

class QTcpSocket;
class Severinit;

class QVdev : public QObject {
    Q_OBJECT
public:
    static constexpr int kCheckIntervalMs = 500;
    static constexpr int kZombieCheckTicks = 51;
    static constexpr int kReportEveryTicks = 3;
    static constexpr int kAudioGapTicks = 5; // more ticks than this between chunks: new session
    static constexpr int kPlayLevel = 5;
    // A connect the upper server's path never answers (no SYN-ACK, no refusal) is given up after
    // this, so the next retry tries again instead of the kernel's two minutes of SYN retries.
    static constexpr int kConnectTimeoutMs = 10000;

    // server may be null (no local sessions are then addressed).
    QVdev(const ForwardedNode &node, const QString &upstreamcdn, const QString &localcdn, Severinit *server,
          QObject *parent = nullptr);
    ~QVdev() override;

    const ForwardedNode &node() const { return m_node; }
    QString seed() const { return m_node.Fseed; }
    QStringList localseedlist() const { return m_node.localseedlist; }
    void setLocalseedlist(const QStringList &list) { m_node.localseedlist = list; }
    void setCheckInterval(int ms) { m_checkTimer.setInterval(ms); }
    void setConnectTimeout(int ms) { m_connectTimer.setInterval(ms); }

    bool isCommandConnected() const { return m_sckConnected; }
    bool isDataConnected() const { return m_dataConnected; }
    char volume() const { return m_volume; }
    QString audioSessionName() const { return m_sessionName; }
    int lastState() const { return m_lastState; }

    // Connects the command socket to Fip:Fport3333 and starts the check timer.
    void start();
    // Stops the timer and aborts both sockets without reporting anything.
    void shutdown();

signals:
    void error(QString seed);
    // One audio chunk for the local fan-out (LiveFanout::do_one_fuckskydata_mut_sky).
    void relayAudio(QString taskname, QByteArray data, int taskid, int userlevel, int dianbolevel,
                    QString taskJn, QStringList sn);

public slots:
    void sckdisconnect();
    void sckconnnected();
    void sckrdy();
    void sckerror(QAbstractSocket::SocketError);
    void datasckdisconnect();
    void datasckconnnected();
    void datasckrdy();
    void datasckerror(QAbstractSocket::SocketError);
    void timeout_tm();

private:
    void fail();
    void connectTimedOut();
    void newAudioSession();
    void connectDataSocket(const QString &address, quint16 port);
    void reportState();

    ForwardedNode m_node;
    QByteArray m_upstreamcdn;
    QByteArray m_localcdn;
    QPointer<Severinit> m_server;

    // Sockets are children of this object; replaced only by start() and connectDataSocket().
    QPointer<QTcpSocket> m_sck;
    QPointer<QTcpSocket> m_datasck;
    bool m_sckConnected = false;
    bool m_dataConnected = false;
    bool m_failed = false;  // error(seed) already emitted
    bool m_stopped = false; // shutdown() ran

    char m_volume = '?';
    QString m_dataAddress;
    quint16 m_dataPort = 0;

    QTimer m_checkTimer;
    QTimer m_connectTimer; // runs while the command socket connects
    int m_ticksSinceChunk = 0;
    int m_ticksSinceCheck = 0;
    int m_commandMessages = 0;
    int m_dataMessages = 0;

    QString m_sessionName;
    QString m_sessionKey;
    int m_sessionNumber = 0;
    int m_lastState = 0;
};
