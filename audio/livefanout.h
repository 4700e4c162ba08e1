#pragma once

// Live stream fan-out: accepts live sources from the device server's live-source listeners
// (both ports), reads their hello, runs one Skyscraper per accepted source and hands every packet
// to the media side of each target device session (SAobj::send_mp3data_mut). When a stream ends,
// its queued packets are cleared from every target.
//
// Main thread only, like the device server it serves. Sessions are looked up by serial number
// for every packet: devices that go offline are skipped by the session itself, serial numbers
// that are not registered get nothing.

#include <QByteArray>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVector>

class QTcpSocket;
class SAobj;
class Severinit;
#include "audio/skyscraper.h"

class LiveFanout : public QObject {
    Q_OBJECT
public:
    // Connects to the device server's live-source hand-over; packets are the server's PackSize.
    explicit LiveFanout(Severinit *server, QObject *parent = nullptr);
    ~LiveFanout() override;

    void setPacketSize(int bytes) { m_packSize = bytes; }
    int packetSize() const { return m_packSize; }
    void setHelloTimeout(int ms) { m_helloTimeoutMs = ms; }
    void setIdleTimeout(int ms) { m_idleTimeoutMs = ms; }
    // Address and port sent to a talk-back device ("T" frame). No listener of this server takes
    // a device's talk-back connection, so the port is 0 unless set.
    void setTalkBackAddress(const QString &ip, int port);

    // Running streams by stream key.
    QStringList streamKeys() const { return m_running.keys(); }
    Skyscraper *stream(const QString &key) const { return m_running.value(key); }

signals:
    // A stream was set up ("WELL" sent) or ended.
    void streamStarted(QString taskJn);
    void streamEnded(QString taskJn);

public slots:
    // A connection accepted on live-source listener 1 (DataPort) or 2 (DataPortBack2).
    void liveSourceConnected(QTcpSocket *socket, int listener);
    // The hello of a source (without its length line) and the bytes that followed it.
    void skyscraper_newcomdata(QByteArray data, QTcpSocket *sock, QByteArray early = QByteArray());

    bool Dingshi_didoskys_pro(QString name, int dboid, int ulevel, int plevel, QStringList sn,
                              QTcpSocket *tcpsock);
    // False, with nothing created, when the one target is not registered or not online.
    bool Dingshi_didoskys_pro_tback(QString name, int dboid, int ulevel, int plevel, QStringList sn,
                                    QTcpSocket *tcpsock);

    void do_one_fuckskydata_mut_sky(QString taskname, QByteArray data, int taskid, int userlevel,
                                    int dianbolevel, QString taskJn, QStringList sn);
    void do_one_fuckskydata_mut(QString taskname, QString username, int taskid, int userlevel,
                                int dianbolevel, QByteArray mp3buf, QStringList sn);
    void skyscrapertaskover(int res, QString tkjn);
    void clear_que(int taskid, QStringList sn);

private:
    Skyscraper *startStream(const QString &name, int dboid, int ulevel, int plevel, const QStringList &sn,
                            QTcpSocket *tcpsock);
    Skyscraper *startTalkBack(const QString &name, int dboid, int ulevel, int plevel, const QStringList &sn,
                              QTcpSocket *tcpsock);
    static void refuse(QTcpSocket *sock);

    // Sessions of a stream's targets, resolved once: the registry only grows, so a resolved
    // session stays the target, and serials not registered yet are looked up again per packet.
    struct Targets {
        QVector<QPointer<SAobj>> sessions; // in the order of the stream's serial list
        QVector<int> unresolved;           // indexes of serials without a session yet
    };
    Targets &targetsOf(const Skyscraper *stream, const QStringList &sn);

    QPointer<Severinit> m_server;
    QMap<QString, QPointer<Skyscraper>> m_running;
    QHash<const Skyscraper *, Targets> m_targets; // entries leave with their stream object
    int m_packSize;
    int m_helloTimeoutMs;
    int m_idleTimeoutMs;
    QString m_talkBackIp;
    int m_talkBackPort = 0;
};
