#pragma once

// Server-side session of one device, from its first registration until the process ends.
//
// Control side: online/offline life over the current control connection, the activity check that
// decides whether the device is playing, the control commands and the parser of device frames.
// Media side: arbitration between audio sources by user level and kind level (MediaArbiter), the
// media queue (at most AryLen chunks), the media-connect command "K" and the device-paced media
// connection (one chunk in flight; the device asks for each next chunk).
//
// Main thread only. Sources on other threads reach a session through queued signals.
// Result codes of device operations: 0 done, -1 refused by the socket or not bound, -3 lower user
// level while busy, -6 kind level or task mismatch, -99 offline or out of use.

#include "device/medialink.h"
#include "eventloop/sharedtimer.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

class QTcpSocket;
class QUdpSocket;
class StatusPublisher;
class fortcpclient;

class SAobj : public QObject, private MediaLinkReceiver {
    Q_OBJECT
public:
    static constexpr int kDefaultKeepAliveMs = 10000;    // "HELL" while a media link is up
    static constexpr int kDefaultMediaRecheckMs = 10000; // wait for a media link after "K"
    static constexpr int kDefaultStreamRestartMs = 7261; // re-send a remembered stream after online

    // aryLen: media queue bound; check: activity check period in ms; checkLen: chunks per period
    // that count as playing. udp is the listener's socket, kept for the command entry (not owned).
    SAobj(int aryLen, int check, int checkLen, const QString &sn, const QString &info, QUdpSocket *udp,
          int kind, int vol, int status, int xuhao, const QString &name = QStringLiteral("No Name"),
          QObject *parent = nullptr);
    ~SAobj() override;

    // --- identity and reported state -----------------------------------------------------------
    QString sn() const { return m_sn; }
    QString name() const { return m_name; }
    void setName(const QString &name) { m_name = name; }
    QString peerAddress() const { return m_peerAddress; } // control connection's peer
    void setPeerAddress(const QString &a) { m_peerAddress = a; }
    QString deviceAddress() const { return m_deviceAddress; } // "l_ip" of the device JSON
    QString deviceDate() const { return m_deviceDate; }       // "Date" of the device JSON
    QString serverAddress() const { return m_serverAddress; } // LocalIP announced by "K"
    void setServerAddress(const QString &a) { m_serverAddress = a; }
    quint16 mediaPort() const { return m_mediaPort; } // OPort0 announced by "K"
    void setMediaPort(quint16 port) { m_mediaPort = port; }
    int udpPort() const { return m_udpPort; }
    int kind() const { return m_kind; }
    void setKind(int kind) { m_kind = kind; }
    int volumeIndex() const { return m_vol; }
    void setVolumeIndex(int vol) { m_vol = vol; }
    int sequenceNumber() const { return m_xuhao; }
    void setSequenceNumber(int xuhao) { m_xuhao = xuhao; }
    int micD() const { return m_micD; }
    int micE() const { return m_micE; }
    void setMic(int micD, int micE)
    {
        m_micD = micD;
        m_micE = micE;
    }
    int debugMode() const { return m_debugMode; } // 0 unknown, 1 or 2
    int gpioState() const { return m_gpioState; }
    int version() const { return m_version; }
    int dsv() const { return m_dsv; }
    void setDsv(int dsv) { m_dsv = dsv; }
    QByteArray xhstatus() const { return m_xhstatus; } // last "Y" frame
    QUdpSocket *udpSocket() const { return m_udp; }

    bool isOnline() const { return m_online; }
    bool isInUse() const { return m_inUse; }
    void setInUse(bool inUse) { m_inUse = inUse; }
    int deviceStatus() const { return m_status; } // 0 offline, 1 idle, 2 playing
    int filePlayStatus() const { return m_filePlay; }
    QString statusText() const { return m_info; }
    fortcpclient *controlConnection() const; // null when unbound or released

    // Status publisher used while the Redis flag is set; null disables publishing.
    void setStatusPublisher(StatusPublisher *publisher) { m_publisher = publisher; }
    StatusPublisher *statusPublisher() const { return m_publisher; }
    void setRedis(bool on) { m_redis = on; }
    bool isRedis() const { return m_redis; }

    // --- media side state -----------------------------------------------------------------------
    bool isBusy() const { return m_busy; }
    int packetCounter() const { return m_packets; }
    int currentLevel() const { return m_curLevel; }
    int currentKindLevel() const { return m_curKind; }
    int currentTaskId() const { return m_curTaskId; }
    QString currentTaskIdText() const { return m_curTaskIdText; }
    QString currentUser() const { return m_curUser; }
    int queueLength() const { return m_queue.size(); }
    bool isMediaConnected() const { return m_mediaConnected; }
    int inFlight() const { return m_inFlight; }
    bool connectAllowed() const { return m_connectAllowed; }
    MediaLink *mediaSocket() const; // null when no media link is attached
    int aryLen() const { return m_aryLen; }
    int checkPeriod() const { return m_check; }
    int checkLen() const { return m_checkLen; }

    // Periods; the defaults are the product's, tests shorten them.
    void setKeepAlivePeriod(int ms);
    void setMediaRecheckPeriod(int ms);
    void setStreamRestartDelay(int ms);

signals:
    void back_data(QByteArray data);
    void online_back(QByteArray data);
    void set_vol_back(uint intip, ulong c);
    void get_devinfo_back(uint intip, QJsonObject obj);
    // Volume byte reported by a frame ending in "VOL".
    void sn_set_vol_back(QString sn, ulong c);
    // Decoded device-information frame (suffix "DEIF").
    void sn_get_devinfo_back(QString sn, QJsonObject obj);
    // Alarm input: channel and state bytes of a 3-byte "K" frame.
    void sn_get_kg_back(QString sn, char changel, char status);
    void device_online();
    void device_offline();
    void device_status(QString sn, int status, QString info);
    void device_signal_tiger(QString sn, QString xulie, ulong status);

public slots:
    // --- online life ----------------------------------------------------------------------------
    // Binds this session to a control connection (rebinding from any earlier one) and goes online:
    // status 1, activity check started, media state reset, "JXXXXX" sent. Returns 0.
    int gonline(fortcpclient *onlinesockect, int portudp);
    // Goes offline: timers stopped, status 0, media queue emptied. The media socket stays open.
    int goffline();
    // Activity check, every Check_ ms while online.
    void timeout();

    // --- control commands -----------------------------------------------------------------------
    // Writes a to the control connection when online and in use: bytes written, -1 when the
    // socket refuses or no connection is bound, -99 (nothing written) when offline or out of use.
    int wirteonlinecmd(QByteArray a);
    void set_vol(int vol);               // "SETVOL" + attenuation byte
    int set_vol_V(int vol);              // "V" + byte
    int set_Mic_V(int mic_d, int mic_e); // "M" + mic_d + mic_e
    int set_debug_ks(int ks);            // "IK" (mode 1) / "IS" (mode 2)
    int set_GPIO_ks(int ks);             // "G00" (state 0) / "G01" (state 1)
    // Logs "S5"; sends "JXXXXX" only while online with a live control connection.
    void get_devinfo();

    // --- device frames --------------------------------------------------------------------------
    // Interprets one control read (every read except 4-byte status frames).
    void sn_onlinebackdata(QByteArray data);
    // Applies a device-information JSON frame ("J" + object). Returns the parsed object with
    // "res" = true, or {"res": false} when the text is not a JSON object (nothing stored).
    QJsonObject dido(QByteArray data);

    // --- stream input ---------------------------------------------------------------------------
    // Offers one MP3 chunk of a task stream: 0 queued, -1 istcp false or offline, -3 lower user
    // level while busy, -6 lower kind level or another task at the owner's kind level.
    int send_mp3data_mut(const QString &taskname, int taskid, const QString &username, int level,
                         int kind_level, bool istcp, const QByteArray &data);
    // Empties the media queue when taskid owns the device.
    void clear_que(int taskid);

    // --- media connection -----------------------------------------------------------------------
    // Attaches the device's media connection (takes ownership). A connection already attached is
    // closed and replaced.
    void setmp3tcpsocket(QTcpSocket *mp3sock);
    // Media read: 5 bytes ask for the next chunk (keep-alives skipped); anything else clears the
    // in-flight flag.
    void mp3_rdy();
    // The media connection went away: detaches, closes and deletes it.
    void mp3_disconnect();
    // Queues a chunk and drives the media side (write now, ask for a media link, drop on overflow).
    void push_mp3(const QByteArray &data);
    // Oldest queued chunk; empty (and in-flight cleared) when the queue is empty.
    QByteArray pop_mp3();
    // Writes a chunk while online, in use and media-connected, then marks it in flight. Returns 0.
    int wirteMp3(const QByteArray &a);
    // Sends "K" when allowed and online, then waits for the media link. Returns the online flag.
    bool domp3connect();
    // Media-connect wait over: allows another "K" when no media link arrived. Returns true.
    bool mp3recheck();
    // Keep-alive: queues "HELL".
    void mp3heat_();

    // --- play lists, streams, offline tasks (results as wirteonlinecmd; saobjplaylists.cpp) -------
    int addMp3list(QByteArray mp3list);                // "A1"; nothing while busy (-99)
    int addMp3list2(QByteArray mp3list);               // "A6"; nothing while busy (-99)
    int addStreamlist(QByteArray mp3list);             // "AS"; nothing while busy (-99)
    int addStreamlistback(QByteArray mp3list);         // "AS"; -99 while busy, remembers the list
    int NewMp3list_start(QByteArray mp3list);          // "A3"
    int Play_Mp3_url(QByteArray mp3url);               // "A4"; nothing while busy (-99)
    int exec_Mp3_url(QByteArray mp3list);              // "A2"
    int stopcurl();                                    // "A5"
    int stopcurl2();                                   // "A7"
    int _AR();                                         // "AR"
    int _AAT();                                        // "A@"
    int _AAT_ALL();                                    // "AF"
    int _AATS(QString url, QString md5, QString path); // "A#"
    int cdn_url(QString nginx);                        // "A0"
    int cdn_url2(QString nginx);                       // "A&"
    int add_unlineTasklist(QString mak_Data, int starttime, int taskid, QByteArray mp3list);
    int add_unlineTasklistGS(QString mak_Data, int starttime, int taskid, QByteArray mp3list, int clen,
                             int kind, int enddate, int startdate);
    int remove_unlineTasklist(int taskid); // "AD"
    int stop_unlineTasklist(int taskid);   // "AE"
    int Test_unlineTasklist(int taskid);   // "AS" + taskid
    int Get_unlinetasklist();              // "AL"
    // Sends "AM" with the server's local time; returns that time as text.
    QString update_time();
    int PLAY_TTS(QString tts);                           // "X" + Base64-decoded text
    int push_ipinfo(QString ip, int media_port);         // "Y"
    bool dotbackconnect(QString tbackip, int tbackport); // "T"; true when 7 bytes were written
    int QT_test(QByteArray data);                        // raw bytes
    // Re-sends a remembered stream list, run once after going online.
    void _check_start_stream();

private:
    void mediaReadyRead() override { mp3_rdy(); } // the media link calls this directly
    void publish(const QString &key, const QVariant &value);
    void takeDevice(const QString &taskname, int taskid, const QString &username, int level);
    void clearQueue();
    void applyLocalPlayback(const QByteArray &data);
    void applyAlarm(const QByteArray &data);
    void writeNextRequested();
    void detachMedia(bool deleteSocket);

    // identity and reported state
    QString m_sn;
    QString m_name;
    QString m_info;
    QString m_peerAddress;
    QString m_deviceAddress;
    QString m_deviceDate;
    QString m_serverAddress;
    quint16 m_mediaPort = 0;
    int m_udpPort = 0;
    int m_kind = 0;
    int m_vol = 0;
    int m_xuhao = 0;
    int m_micD = 0;
    int m_micE = 0;
    int m_debugMode = 0;
    int m_gpioState = 0;
    int m_version = 0;
    int m_dsv = 0;
    QByteArray m_xhstatus;
    bool m_online = false;
    bool m_inUse = true;
    int m_status = 0;
    int m_filePlay = 0;

    int m_aryLen;
    int m_check;
    int m_checkLen;

    QPointer<fortcpclient> m_control; // owned by the listener; may vanish at any time
    StatusPublisher *m_publisher = nullptr;
    bool m_redis = false;
    QUdpSocket *m_udp;

    // arbitration
    int m_curLevel = 0;
    int m_curKind = 0;
    int m_curTaskId = 0;
    QString m_curTaskIdText;
    QString m_curUser;
    bool m_busy = false;
    int m_packets = 0;

    // media side
    QList<QByteArray> m_queue;   // implicitly shared chunks, never more than AryLen
    QPointer<MediaLink> m_media; // owned by this session while attached
    bool m_mediaConnected = false;
    int m_inFlight = 0;
    bool m_connectAllowed = true;
    QByteArray m_stream;
    bool m_streamRemembered = false;

    // Each shares the wheel of its period with the same timer of every other session, so an idle
    // session costs no timer registration of its own.
    SharedTimer m_activity;
    SharedTimer m_keepAlive;
    SharedTimer m_recheck;
    SharedTimer m_streamRestart;
};
