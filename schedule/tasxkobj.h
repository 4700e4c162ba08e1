#pragma once

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <cstdint>

// One run of a broadcast task: plays its files on its devices by emitting play-list commands of
// the command interface (Ocmd) and ends with a stop command and Over. It never talks to devices
// and never deletes itself: the node that owns it delivers the commands and disposes of it after
// Over. Lives on the main thread.
class Tasxkobj : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxPlayMode = 1000;
    static constexpr quint64 kTempTaskIdBase = 300000000; // temporary play: taskpop row id + this

    explicit Tasxkobj(QObject *parent = nullptr);

    // Length of one "second" of the run's timing in milliseconds: 1000 in the product; tests use
    // a few milliseconds so that a whole run takes a fraction of a second.
    void setSecondMs(int ms) { m_secondMs = ms > 0 ? ms : 1; }

    // Called once by the owning node after Ocmd and Over are connected.
    void start();

    bool finished() const { return m_finished; }

    // The commands exactly as the command port receives them (compacted JSON).
    static QByteArray playCommand(const QString &url, int len, const QStringList &sns);
    static QByteArray stopCommand(const QStringList &sns);

    // Run description, filled by the poller before start().
    QString name;
    int userid = 0;
    quint64 taskid = 0;
    int nodeid = 0;
    int port = 0;
    QStringList filelist;
    QStringList playqueue;
    QStringList devlist;
    QMap<QString, int> lenmap; // URL -> play length in seconds
    int playmode = 0;          // 0 random, n > 0 the file list n times in order
    int runlen = 0;            // seconds
    int jiange = 0;            // pause after each file, seconds
    bool temporary = false;

signals:
    void Ocmd(QByteArray data);
    void Over(uint64_t taskid);

public slots:
    void TimerOut();  // end of the run (end timer or stop request)
    void TimerNext(); // the current file and its pause are over

private:
    void startRandom();
    void playNext();
    void play(const QString &url);
    void playRandom();
    void finish(); // stop command and Over, once per run
    int timerMs(qint64 seconds) const;
    void dropTimer(QPointer<QTimer> &t);

    QPointer<QTimer> m_endTimer;
    QPointer<QTimer> m_nextTimer;
    bool m_ended = false;    // the queue logic is idle (random mode, or the run is over)
    bool m_finished = false; // Over has been emitted
    int m_secondMs = 1000;
};
