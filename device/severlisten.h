#pragma once

// The control-port listener ("remote management listener"): accepts device control connections
// on DPort and DataPortBack3, checks each one's first read as a registration frame, wraps the
// socket in a control connection, creates the device session on first sight of a serial number
// and asks the device server to bind the two. Loads the out-of-use list from "unuse.conf".
//
// Owns every session it creates (they live until the process ends) and the control connections
// until they release themselves. Main thread only.

#include "device/fortcpclient.h"
#include "device/juice.h"
#include "device/saobj.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

class QTcpServer;
class QTcpSocket;
class QUdpSocket;
class Severinit;

class sever_listen : public QObject {
    Q_OBJECT
public:
    // Periods and bounds given to the control connections and sessions this listener creates.
    // The defaults are the product's; tests shorten them.
    struct Timings {
        int heartbeatMs = fortcpclient::kDefaultHeartbeatMs;
        int keepAliveMs = SAobj::kDefaultKeepAliveMs;
        int mediaRecheckMs = SAobj::kDefaultMediaRecheckMs;
        int streamRestartMs = SAobj::kDefaultStreamRestartMs;
        int firstReadTimeoutMs = FirstReadHandler::kDefaultFirstReadTimeoutMs;
        int maxReadBytes = fortcpclient::kDefaultMaxRead; // the maxCommandSize setting
    };

    // The control listeners that listen() opens, in its order.
    enum class Listener { None, DPort, DataPortBack3 };

    // Loads the out-of-use list from unuseFile; listen() opens the ports. Port 0 asks the system
    // for a free port; the UDP port recorded for devices stays DPort + 2 as configured.
    sever_listen(int TSWait, int DPort, int DataPortBack3,
                 const QString &unuseFile = QStringLiteral("unuse.conf"), QObject *parent = nullptr);
    ~sever_listen() override;

    // Listens on DPort, then on DataPortBack3. False at the first that cannot listen:
    // failedListener() names it and errorString() says why.
    bool listen();
    Listener failedListener() const { return m_failed; }
    QString errorString() const;

    // Serial numbers of a JSON array file. A missing file, text that is not a JSON array, or
    // elements that are not texts give no entries (with a log line).
    static QStringList loadUnuseList(const QString &path);

    void setTimings(const Timings &timings) { m_timings = timings; }
    const Timings &timings() const { return m_timings; }

    quint16 controlPort() const;  // bound port of the DPort listener, 0 when closed
    quint16 controlPort2() const; // bound port of the DataPortBack3 listener
    int TSWait() const { return m_TSWait; }
    const QStringList &unuseList() const { return m_unuse; }
    fortcpclient_table &connectionTable() { return m_table; }
    QUdpSocket *udpSocket() const { return m_udp; }

signals:
    void showmsg(QString title, QString msg);

public slots:
    void getmsg(QString title, QString msg);
    void remotion_newcom();
    // First read of a control connection: registers the device or drops the connection.
    void rdremotion_newcom(QTcpSocket *sck, QByteArray data);
    void remotion_newcom2();
    void remotion_error2(QAbstractSocket::SocketError er);
    // Closes the DPort listener (the sessions and the DataPortBack3 listener stay).
    void dellall();
    void remotion_error(QAbstractSocket::SocketError er);
    QJsonObject didiv3(QByteArray data);
    ulong back_vol(ulong vol);
    ulong to_vol(ulong vol);
    // Stores the device server and copies the out-of-use list into it.
    void set_svi(Severinit *sevini);

private:
    void acceptFrom(QTcpServer *listener);
    SAobj *createSession(const QString &sn);
    static void dropSocket(QTcpSocket *socket);

    int m_TSWait;
    int m_DPort;
    int m_DataPortBack3;
    Timings m_timings;
    QPointer<Severinit> m_svi;
    fortcpclient_table m_table; // serial number -> current control connection
    QStringList m_unuse;
    QUdpSocket *m_udp;
    QPointer<QTcpServer> m_listener;  // DPort
    QPointer<QTcpServer> m_listener2; // DataPortBack3
    Listener m_failed = Listener::None;
    QString m_error;
};
