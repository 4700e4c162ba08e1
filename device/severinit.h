#pragma once

// The device server: owns the registry of device sessions (keyed by serial number), the media
// listener and the two live-source listeners, and binds each newly registered control connection
// to its session. Every other subsystem reaches devices through this object.
//
// Main thread only: slots run on the thread of the event loop, so the registry takes no lock.

#include "device/seedhash.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

class QTcpServer;
class QTcpSocket;
class QUdpSocket;
class SAobj;
class StatusPublisher;
class fortcpclient;
class CommandExecutor;

// Start-up values the device server is built with (the start-up sequence fills them from the
// settings). Ports are the ones to listen on; 0 asks the system for a free port.
struct DeviceServerConfig {
    QString snupdatareload;
    QString upstreamcdn;
    QString localcdn;
    QString pvkey; // private PEM text
    QString pukey; // public PEM text
    QString key;
    QString ASKEY; // hex text the server key is derived from; never logged
    int TSWait = 3000;
    int PackSize = 2048;
    int AryLen = 20;
    int Check_ = 3000;
    int Check_len = 10;
    QString LocalIP;   // announced to devices in the media-connect command
    int OPort0 = 6001; // media port announced in the media-connect command
    int OPort1 = 6001;
    int BjPort = 6004;
    int DataPort = 6002;
    int ManagePort = 6007;
    int Netcross_Port0 = 6000; // media listener
    int Netcross_Port1 = 6001;
    int DataPortBack2 = 7681;
    int Pastcmd = 6008;
    SeedHash seedHash;              // keyed hash shared with the device firmware
    int firstReadTimeoutMs = 60000; // a new media connection must register within this time
};

class Severinit : public QObject {
    Q_OBJECT
public:
    static constexpr int kSummaryIntervalMs = 1563;
    static constexpr int kRefreshIntervalMs = 1563;

    // Derives the server key and starts the online summary; listen() opens the ports.
    explicit Severinit(const DeviceServerConfig &config, QObject *parent = nullptr);
    ~Severinit() override;

    // Opens the media listener on Netcross_Port0 and the live-source listeners on DataPort and
    // DataPortBack2. False when the media listener cannot listen (errorString() says why); a
    // live-source listener that cannot listen is logged and the server runs without it.
    bool listen();
    // Why the media listener could not listen; empty while it listens.
    QString errorString() const;

    const DeviceServerConfig &config() const { return m_config; }
    QString LocalIP() const { return m_config.LocalIP; }
    int AryLen() const { return m_config.AryLen; }
    int Check_() const { return m_config.Check_; }
    int Check_len() const { return m_config.Check_len; }
    int PS2() const { return m_PS2; }
    void setPS2(int port) { m_PS2 = port; }
    // Lowercase hex seed hash of the ASKEY bytes; empty when ASKEY has fewer than 16 bytes.
    QString serverKey() const { return m_serverKey; }

    // Ports actually bound (useful when the configuration asked for port 0); 0 when not listening.
    quint16 mediaPort() const;
    quint16 liveSourcePort() const;  // DataPort
    quint16 liveSourcePort2() const; // DataPortBack2

    // --- registry: sessions are added once and never removed ---------------------------------------
    SAobj *session(const QString &sn) const { return m_registry.value(sn, nullptr); }
    const QMap<QString, SAobj *> &registry() const { return m_registry; }
    void addSession(SAobj *session);

    // --- out-of-use list (case-sensitive serial numbers) --------------------------------------------
    const QStringList &unuseList() const { return m_unuse; }
    void setUnuseList(const QStringList &list) { m_unuse = list; }
    bool isOutOfUse(const QString &sn) const { return m_unuse.contains(sn); }
    // File mirroring the out-of-use list ("unuse.conf" in the working directory by default).
    QString unuseFile() const { return m_unuseFile; }
    void setUnuseFile(const QString &path) { m_unuseFile = path; }
    // Rewrites the file as an indented JSON array, atomically (temporary file, then rename), so
    // a crash never leaves a half-written list. False when the file could not be written.
    bool saveUnuseList() const;

    // --- commands -------------------------------------------------------------------------------
    // Executor behind Diamonds_jsondidocom (not owned; null until the command layer sets it).
    void setCommandExecutor(CommandExecutor *executor) { m_executor = executor; }

    // --- status publishing ----------------------------------------------------------------------
    void setStatusPublisher(StatusPublisher *publisher) { m_publisher = publisher; }
    StatusPublisher *statusPublisher() const { return m_publisher; }
    void setRedisConnected(bool connected) { m_redisConnected = connected; }
    bool isRedisConnected() const { return m_redisConnected; }
    // Starts the periodic reflushredis (the start-up sequence does so only with Redis connected).
    void startRefreshTimer(int ms = kRefreshIntervalMs);

    void setSummaryInterval(int ms) { m_summary.setInterval(ms); }

    // Socket kept for the command entry.
    QUdpSocket *udpSocket() const { return m_udp; }

    struct OnlineCounts {
        int online = 0; // sessions whose online flag is set
        int unused = 0; // sessions whose in-use flag is clear
    };
    OnlineCounts onlineCounts() const;

signals:
    // A connection was accepted on a live-source listener (1: DataPort, 2: DataPortBack2). A
    // receiver takes the socket over (re-parents it and reads the hello). Without a receiver the
    // connection is kept open and its bytes discarded until the peer closes it.
    void liveSourceConnected(QTcpSocket *socket, int listener);
    // Alarm input of any registered session (relayed from SAobj::sn_get_kg_back).
    void sn_get_kg_back(QString sn, char changel, char status);

public slots:
    // Binds the control connection ff to the registered session of sn and takes it online.
    void sasn_online(QString sn, fortcpclient *ff, uint port);
    // As sasn_online, with the session's in-use flag set to isusing first.
    void sasn_online_CL(QString sn, fortcpclient *ff, uint port, bool isusing);
    // The control connection of sn went away.
    void sasn_offline(QString sn);

    void mp3_newcom();
    // First read of a media connection: an 18-byte registration of a known device attaches the
    // socket to its session; anything else closes it.
    void mp3_newcomdata(QByteArray seed, QTcpSocket *sck);
    void mp3_error(QAbstractSocket::SocketError res);

    void skyscraper_newcom();
    void skyscraper_newcom_();
    void skyscraper_error(QAbstractSocket::SocketError res);

    // Online summary: "ONLINE:" online and out-of-use counts, or "REDIDSONLINE:" online count.
    void printinfo();
    // Publishes every session's "STATUS".
    void reflushredis();

    // Executes one JSON command request and returns the reply bytes (see CommandExecutor).
    QByteArray Diamonds_jsondidocom(QByteArray data);

    QByteArray Seedback(QByteArray Seed);
    QByteArray back_heatbeat(QByteArray seed, QByteArray sq);
    ulong to_vol(ulong vol);
    ulong back_vol(ulong vol);

private:
    void bindControl(const QString &sn, fortcpclient *ff, uint port, const bool *isusing);
    void handOverLiveSource(QTcpServer *listener, int index);

    DeviceServerConfig m_config;
    QString m_serverKey;
    int m_PS2 = 0;

    QMap<QString, SAobj *> m_registry; // sessions are owned by the control listener
    QStringList m_unuse;
    QString m_unuseFile = QStringLiteral("unuse.conf");
    CommandExecutor *m_executor = nullptr;

    StatusPublisher *m_publisher = nullptr; // not owned; null while publishing is off
    bool m_redisConnected = false;

    QUdpSocket *m_udp;
    QTcpServer *m_mediaListener;
    QTcpServer *m_liveListener1;
    QTcpServer *m_liveListener2;
    QTimer m_summary;
    QTimer m_refresh;
};
