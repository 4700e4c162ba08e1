#pragma once

// Internal command client: sends one JSON command, framed, to this server's own length-framed
// command port and (for the waiting operations) waits for the reply. Each call is one short TCP
// connection.
//
// The calls block the calling thread: at most the connect bound (100 ms) and, when waiting, the
// reply bound (30000 ms). They are meant for worker threads (HTTP handlers, node workers); on the
// thread that runs the command port they would wait for a reply that thread cannot produce, so
// there they refuse and send nothing. One object per thread; it keeps no connection between calls.

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

class Core_corss : public QObject {
    Q_OBJECT
public:
    static constexpr int kConnectTimeoutMs = 100;
    static constexpr int kReplyTimeoutMs = 30000;

    explicit Core_corss(int port, const QString &host = QStringLiteral("127.0.0.1"),
                        QObject *parent = nullptr);

    QString host() const { return m_host; }
    int port() const { return m_port; }
    void setTimeouts(int connectMs, int replyMs);
    // MP3 played by testPlay; any MP3 URL the devices can reach.
    void setTestMp3Url(const QString &url) { m_testUrl = url; }
    QString testMp3Url() const { return m_testUrl; }

    // Waiting operations. Each returns the reply body (the JSON, or a raw "WELL"/"DISS"), or an
    // empty array when the port was not reached, the reply did not come in time, or the call was
    // refused on the main thread. Callers that do not care may ignore it.
    QByteArray setVolume(const QStringList &sn, int vol); // {"mode":1009,...,"vol":v,"vols":v}
    QByteArray playAs(const QStringList &sn, const QStringList &files);
    QByteArray playOff(const QStringList &sn, const QStringList &files);
    QByteArray testPlay(const QStringList &sn);
    QByteArray forceStop(const QStringList &sn);
    QByteArray useingEnable(const QStringList &sn);
    QByteArray useingDisable(const QStringList &sn);
    QByteArray debug(const QString &sn, int devKs);
    QByteArray debugAll();

    // Sent without waiting for a reply. True when the command was written.
    bool playAsNoWait(const QStringList &sn, const QStringList &files);
    bool frontSilence(const QString &sn); // "F_NONE.mp3"
    bool backSilence(const QString &sn);  // "B_NONE.mp3"

    // One command: connect (bounded), write the framed compact JSON, then either wait for the
    // reply or not. `written` tells whether the command left.
    QByteArray send(const QJsonObject &request, bool waitReply, bool *written = nullptr);

    // The bytes written for a request: decimal length, "\n", compacted JSON.
    static QByteArray encode(const QJsonObject &request);

private:
    static QJsonObject listRequest(const QString &cmdName, const QStringList &sn, const QStringList &files);

    QString m_host;
    int m_port;
    int m_connectTimeoutMs = kConnectTimeoutMs;
    int m_replyTimeoutMs = kReplyTimeoutMs;
    QString m_testUrl = QStringLiteral("http://127.0.0.1/mp3/test.mp3");
};
