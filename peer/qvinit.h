#pragma once

// The set of upstream links of this server: loads them from the link file, adds, edits and
// removes them for the command table, keeps the file in step, and retries failed links.
//
// Main thread only. Every QVdev is a child of this object and is disposed of with deleteLater()
// after shutdown(), so a link removed while connecting leaves nothing behind.

#include "command/forwardednodes.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

class LiveFanout;
class QVdev;
class Severinit;

class QVinit : public QObject, public ForwardedNodeLink {
    Q_OBJECT
public:
    static constexpr int kRetryIntervalMs = 30000;

    // server and fanout may be null (tests): commands and audio then reach no local device.
    QVinit(Severinit *server, LiveFanout *fanout, const QString &upstreamcdn, const QString &localcdn,
           QObject *parent = nullptr);
    ~QVinit() override;

    // Periods; the defaults are the product's, tests shorten them.
    void setRetryInterval(int ms) { m_retry.setInterval(ms); }
    void setCheckInterval(int ms) { m_checkIntervalMs = ms; }

    // Reads the link file and starts every link in it. A missing or malformed file gives no links
    // and a log line; so does a link whose Fseed is not 32 hexadecimal digits (it could never
    // register upstream), which is kept only to be written back by save(). The path is kept for
    // save().
    void load(const QString &path);
    QString filePath() const { return m_path; }
    void setFilePath(const QString &path) { m_path = path; }
    // Writes active, waiting and refused links to the file through a temporary file and a
    // rename. False when the file could not be written (the links in memory are unchanged).
    bool save() const;

    // ForwardedNodeLink
    void addNode(const ForwardedNode &node) override;
    void setLocalList(const QString &seed, const QStringList &localseedlist) override;
    void removeNode(const QString &seed) override;

    QStringList activeSeeds() const { return m_active.keys(); }
    QStringList waitingSeeds() const { return m_waiting.keys(); }
    QStringList refusedSeeds() const;
    QVdev *link(const QString &seed) const;

public slots:
    void error(QString seed);
    void timeout();

private:
    QVdev *create(const ForwardedNode &node);
    void activate(QVdev *dev);
    static void dispose(QVdev *dev);
    // False, with a log line, for a link that can never register upstream.
    static bool acceptable(const ForwardedNode &node);

    QPointer<Severinit> m_server;
    QPointer<LiveFanout> m_fanout;
    QString m_upstreamcdn;
    QString m_localcdn;
    QString m_path;
    int m_checkIntervalMs;
    QMap<QString, QVdev *> m_active;  // children; started
    QMap<QString, QVdev *> m_waiting; // children; not started until the next retry tick
    QList<ForwardedNode> m_refused;   // from the file, never started
    QTimer m_retry;
};
