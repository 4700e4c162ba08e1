#pragma once

// Input event port (BjPort): a client subscribes with {"skn":name,"snlist":[sn,...]} and then
// receives {"Chanel":c,"Status":d,"seed":sn} for every alarm input change of the devices it
// follows. Anything the client sends after its subscription is answered "FUCK".
//
// Main thread only. fcr_sev owns its subscribers; each subscriber owns its socket and leaves the
// map exactly once, when its client disconnects. A refused subscription keeps its connection
// open too (it gets no events, and "FUCK" for anything it sends). No socket buffers more than
// the read bound, and a client that lets more than that pile up unread is closed.

#include <QAbstractSocket>
#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

class QTcpServer;
class QTcpSocket;

class fcr_but : public QObject {
    Q_OBJECT
public:
    // Takes ownership of sock. maxPending: most bytes the client may leave unread.
    fcr_but(QTcpSocket *sock, const QString &skn, const QStringList &snlist, qint64 maxPending,
            QObject *parent = nullptr);

    QString skn() const { return m_skn; }
    bool follows(const QString &sn) const { return m_snlist.contains(sn); }

signals:
    void amout(QString skn);

public slots:
    void get_signal(QString sn, char c, char d);
    void rd();
    void discon();

private:
    void send(const QByteArray &bytes);

    QTcpSocket *m_sock; // child
    QString m_skn;
    QStringList m_snlist;
    qint64 m_maxPending;
    bool m_gone = false;
};

class fcr_sev : public QObject {
    Q_OBJECT
public:
    static constexpr int kDefaultFirstDataMs = 30;
    static constexpr int kDefaultMaxRead = 1024 * 1024;

    // Listens on port (IPv6 and IPv4) and logs "fcr_init:" with the result. A connection that
    // sends nothing within firstDataMs is dropped.
    explicit fcr_sev(quint16 port, QObject *parent = nullptr, int firstDataMs = kDefaultFirstDataMs);

    bool isListening() const;
    quint16 serverPort() const;
    int subscriberCount() const { return m_subs.size(); }
    // Most bytes one read takes from a client, and most it may leave unread (maxCommandSize).
    void setMaxRead(int bytes) { m_maxRead = bytes > 0 ? bytes : kDefaultMaxRead; }

    // Reply to a subscription read: {"obj":...,"res":true}, {"info":4,...} for text that is not
    // JSON, {"info":3,...} when skn or snlist is missing.
    static QJsonObject dido(QByteArray data);

public slots:
    void newcom();
    void sev_error(QAbstractSocket::SocketError er);
    // An alarm input of device sn: channel c, state d.
    void fuck_in(QString sn, char c, char d);
    void fuck_out(QString skn);

private:
    void subscribe(QTcpSocket *sock);

    QTcpServer *m_server;
    QHash<QString, fcr_but *> m_subs;
    int m_firstDataMs;
    int m_maxRead = kDefaultMaxRead;
};
