#pragma once

#include "schedule/nodeque.h"

#include <QDateTime>
#include <QJsonArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

class Clock;
class Tasxkobj;
class sqlite;

// The scheduler. Once a second it starts the timed tasks due in that second (and in any second
// a late pass jumped over, up to a minute back) and serves the request rows the web API queues
// in `taskpop` (start, stop, temporary play, stop temporary play), handing each run to the node
// that serves its command port. It also owns the pending statement list through which scheduler
// status writes reach the database, one entry per flush.
// Main thread only; it shares the start-up database object with the web API.
class Task_workque : public QObject {
    Q_OBJECT
public:
    static constexpr int kFlushMs = 707;
    // While the database cannot be reached, a new connection is tried this often. The pass after
    // it is back starts the timed tasks of the seconds without one (up to kMaxCatchUpSeconds),
    // so a bell due as the database returned still rings.
    static constexpr int kReconnectMs = 1000;
    // Seconds of timed tasks a late pass still starts (a stall, a clock step forward); anything
    // older is given up with a log line.
    static constexpr int kMaxCatchUpSeconds = 60;

    struct Config {
        QJsonArray nodes; // [{"nodeip": text, "nodeport3": int, "nocdn": any}]
        QString mediaIp;  // written into sbox_node row 1
        int DPort = 3333;
        int DataPort = 6002;
        int PS1 = 6003;
        int PS2 = 6006;
        QString srcIpStr; // file URL rewrite: every occurrence of srcIpStr becomes cdnStr
        QString cdnStr;
        // Connection parameters of the start-up database object, for a reconnect.
        QString host;
        int port = 3306;
        QString user;
        QString password;
        QString database;
        int dbk = 1;
        // Daily task window, seconds after local midnight.
        int taskStart = 21276;
        int taskEnd = 82800;
        // Timing; tests shorten or switch off what they drive by hand.
        bool tick = true;       // passes at every wall-clock second
        int flushMs = kFlushMs; // 0: no flush timer
        int nodePollMs = Nodeque::kPollMs;
        int nodeGapMs = Nodeque::kDeliveryGapMs;
        int nodeConnectMs = Nodeque::kConnectTimeoutMs;
        int runSecondMs = 1000; // one second of a run's timing
        int reconnectMs = kReconnectMs;
    };

    // db must be open with its queries created; it stays owned by its creator. clock null: the
    // wall clock.
    Task_workque(const Config &cfg, sqlite *db, Clock *clock = nullptr, QObject *parent = nullptr);
    ~Task_workque() override;

    // The node for "address_port": its own key, or the key under which the start-up node row
    // names it (the media address; see m_aliases).
    Nodeque *node(const QString &key) const { return nodeFor(key); }
    QStringList nodeKeys() const { return m_nodes.keys(); }
    int pendingCount() const { return m_pending.size(); }

    // Runs held by the nodes: stored tasks and temporary plays.
    struct RunCounts {
        int tasks = 0;
        int temporaryPlays = 0;
    };
    RunCounts runCounts() const;
    sqlite *database() const { return m_db; }

signals:
    // The database refused this server's account or database on a new connection, which no
    // retry mends: from now on passes do nothing. The owner decides what follows (the server
    // ends). A database that is merely unreachable (stopped, restarting, network) is retried
    // every reconnectMs instead, for as long as it takes.
    void databaseLost();

public slots:
    void forqueout();  // one scheduling pass at the clock's "now"
    void forNodeCMD(); // temporary plays and their stop requests
    void fndout();     // runs at most one pending entry
    // The process is ending: no further scheduling pass, and every pending entry is written now,
    // in order. Entries whose connection is lost stay pending (logged).
    void flushPending();
    void instsqk(StatementBatch sqk);
    void sqlerror(); // reconnects the database
    void systeminit();

private:
    struct TaskRow {
        QString name;
        int userid = 0;
        quint64 id = 0;
        int nodeid = 0;
        int kind = 0;
        int len = 0;
        int jiange = 0;
    };
    struct Pending {
        StatementBatch batch;
        int requestRow = 0; // taskpop row this write settles; 0 for none
    };

    void onTick();
    void armTick();
    void runPass(const QDateTime &now);
    // The seconds, up to now, whose timed tasks have not been looked at yet (oldest first), at
    // most kMaxCatchUpSeconds of them; marks them as looked at.
    QList<QDateTime> secondsDue(const QDateTime &now);
    void collectDue(const QDateTime &at, QMap<quint64, TaskRow> *startMap);
    bool select(const SqlStatement &st, QList<QVariantMap> *rows, bool secondary = false);
    bool run(const SqlStatement &st); // a direct write (start-up resets)
    void queue(const SqlStatement &st, int requestRow = 0);
    void checkConnection(const QSqlError &err);
    QString nodeKeyFor(int nodeid);
    Nodeque *nodeFor(const QString &key) const;
    static QString requestNodeKey(const QVariantMap &row);
    static TaskRow taskRow(const QVariantMap &r);
    Tasxkobj *makeRun(const TaskRow &row) const;
    QString rewriteUrl(QString url) const;

    Config m_cfg;
    QPointer<sqlite> m_db;
    sqlite *m_ownDb = nullptr; // the replacement built by sqlerror(), owned here
    Clock *m_clock;
    QMap<QString, Nodeque *> m_nodes;
    // Nodes are keyed by the address they are configured with (LocalIP), while `sbox_node` row 1
    // is written with the media address (Meida_ip): the same node under that address.
    QMap<QString, QString> m_aliases;
    QList<Pending> m_pending;
    // taskpop rows already served whose status write is still pending: a later pass must not
    // serve them a second time before that write has run.
    QSet<int> m_settling;
    QTimer m_tickTimer;
    QTimer m_flushTimer;
    qint64 m_lastTickSecond = -1; // epoch second of the last timer pass
    // Latest epoch second whose timed tasks have been looked at; a second is looked at once.
    qint64 m_lastDueSecond = -1;
    bool m_reconnectQueued = false;
    QTimer m_reconnectTimer;    // runs while the database is away
    QString m_preurl;           // of the start-up database object, for replacements
    bool m_unreachable = false; // the last reconnect failed
    bool m_startupResetsDone = false;
};
