#pragma once

// One live source: its socket, its stream key and its packetiser. Bytes read from the source go
// unchanged through a local pipe into the packetiser; every whole packet comes back out through
// `presentdata` with the stream's name, task number, levels, key and targets. The stream lives
// exactly as long as the source connection (or, when an idle timeout is set, until the source
// stalls for it);
// at its end `task_over(1, key)` is emitted and the object deletes itself.
//
// Main thread only. The packet QByteArray is implicitly shared: receivers must not need a copy.

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

class Dps_;
class QLocalSocket;
class QTcpSocket;

class Skyscraper : public QObject {
    Q_OBJECT
public:
    // No idle bound by default: a source may pause as long as it likes. A source that vanishes
    // without closing is noticed through its connection (the device server watches it).
    static constexpr int kDefaultIdleTimeoutMs = 0;
    // The last bytes of a stream cross the pipe before the stream is torn down; this bounds that
    // wait should the packetiser never see the pipe close.
    static constexpr int kDrainTimeoutMs = 2000;

    Skyscraper(int userLevel, int playLevel, int taskId, int packetSize, QObject *parent = nullptr);
    ~Skyscraper() override;

    // "_Skrscraper_" + task id + "mm_ss_zzz" of now + name.
    static QString makeStreamKey(int taskId, const QString &name);

    QString name() const { return m_name; }
    int taskId() const { return m_taskId; }
    QString streamKey() const { return m_taskJn; }
    QStringList snlist() const { return m_sn; }
    int userLevel() const { return m_userLevel; }
    int playLevel() const { return m_playLevel; }
    int packetSize() const { return m_packSize; }
    bool isRunning() const { return m_running; }

    void setIdleTimeout(int ms); // <= 0: no idle timeout
    int idleTimeout() const;
    // Bytes of the stream that arrived together with the hello; pushed like a source read.
    void feed(const QByteArray &bytes);

    // Sets the stream up on tcpsock (taken over): stream key, packetiser and pipe, source signals,
    // "WELL" to the source. False, with nothing written to the source, when the packetiser could
    // not be set up.
    bool set_sock_(QString name, int dboid, QStringList sn, QTcpSocket *tcpsock);

signals:
    void presentdata(QString taskname, QByteArray data, int taskid, int userlevel, int dianbolevel,
                     QString taskJn, QStringList sn);
    void task_over(int res, QString taskid);

public slots:
    // Source readable: everything available goes into the pipe.
    void rdy();
    // Source gone (or idle): ends the stream.
    void disconnected();
    void set_snlist(QStringList sn);
    // Disconnects packetiser and source signals; the packetiser is deleted later.
    void unset();
    // A packet from the packetiser.
    void dps_back(QByteArray data);
    // Tears the stream down, emits task_over(1, key) and deletes this object later. Runs once.
    void timeOUTflush();
    // Result of the talk-back request; nothing depends on it.
    void back_sa_connect(bool brs);

private:
    QString m_name;
    int m_taskId;
    QString m_taskJn;
    QStringList m_sn;
    int m_userLevel;
    int m_playLevel;
    int m_packSize;
    QPointer<QTcpSocket> m_source; // child of this object once set up
    QPointer<QLocalSocket> m_pipe; // child of this object
    QPointer<Dps_> m_dps;          // child of this object
    QTimer m_idle;
    QTimer m_drain; // bounds the wait for the pipe to drain at the end
    bool m_running = false;
    bool m_ending = false;
    bool m_over = false;
};
