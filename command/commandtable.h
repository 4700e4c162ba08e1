#pragma once

// The JSON command protocol: parses one request, walks the command table in its fixed order,
// resolves the target devices in the registry of the device server, calls their sessions and
// builds the framed reply (or the raw "WELL"/"DISS" of the play-list rows).
//
// The table is data: one row per command with its code, name, required fields and action. The
// first row whose code or name matches and whose required fields are all present runs; that
// order and the presence rule live only in CommandTable::execute. The actions live beside the
// table by what they address: devicecommands.cpp (devices) and groupcommands.cpp (groups, the
// out-of-use list, forwarded nodes); commandrows.h holds what they share.
//
// Main thread only: it touches the registry and the sessions without locks.

#include "command/forwardednodes.h"
#include "device/commandexecutor.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

class SAobj;
class Severinit;

class CommandTable : public CommandExecutor {
public:
    // Every request is copied as one datagram to 127.0.0.1 on this port for local monitoring.
    static constexpr quint16 kDefaultMonitorPort = 102;

    explicit CommandTable(Severinit *server);

    QByteArray execute(const QByteArray &request) override;

    // 0 sends no monitoring copy.
    void setMonitorPort(quint16 port) { m_monitorPort = port; }
    // Upstream node link for the forwarded-node rows; null (the default) makes them no-ops.
    void setNodeLink(ForwardedNodeLink *link) { m_nodeLink = link; }

    // Number of rows, for the rows' own sanity.
    static int rowCount();

    // Reply of one action: a JSON object to frame, or raw bytes sent as they are (a raw answer, or
    // a reply that the action has already compacted and framed).
    struct Reply {
        QJsonObject obj;
        QByteArray raw;
    };
    struct Request {
        QJsonObject obj;
        int mode = 0;
        QString cmd;
    };

private:
    struct Row;
    static const Row *rows();
    bool matches(const Row &row, const Request &req) const;
    bool keyMatches(const QString &sskey) const;

    // Target resolution
    QStringList groupTargets(const QJsonObject &obj, bool *ok) const;
    QStringList allOnline() const;

    // Actions, in table order
    Reply list(const Request &req);
    Reply vol(const Request &req);
    Reply volV(const Request &req);
    Reply volS(const Request &req);
    Reply newIp(const Request &req);
    Reply micDe(const Request &req);
    Reply debug(const Request &req);
    Reply debugAll(const Request &req);
    Reply fuckAll(const Request &req);
    Reply gpioAll(const Request &req);
    Reply gpio(const Request &req);
    Reply playTts(const Request &req);
    Reply test(const Request &req);
    Reply playOff(const Request &req);
    Reply gpio132(const Request &req);
    Reply gpio133(const Request &req);
    Reply gpios132(const Request &req);
    Reply gpios133(const Request &req);
    Reply forceStop7(const Request &req);
    Reply playA7(const Request &req);
    Reply playAs(const Request &req);
    Reply playOffStart(const Request &req);
    Reply purgeFile(const Request &req);
    Reply precache(const Request &req);
    Reply forceStop(const Request &req);
    Reply modifyCenter(const Request &req);
    Reply modifyCenters(const Request &req);
    Reply listGroup(const Request &req);
    Reply playOffG(const Request &req);
    Reply playOffStartG(const Request &req);
    Reply purgeFileG(const Request &req);
    Reply precacheG(const Request &req);
    Reply forceStopG(const Request &req);
    Reply modifyCenterG(const Request &req);
    Reply listTaskG(const Request &req);
    Reply addTaskG(const Request &req);
    Reply addTaskGS(const Request &req);
    Reply delTaskG(const Request &req);
    Reply stopTaskG(const Request &req);
    Reply testTaskG(const Request &req);
    Reply updateTimeG(const Request &req);
    Reply rebootG(const Request &req);
    Reply clearTaskG(const Request &req);
    Reply stopAllTaskG(const Request &req);
    Reply fetchG(const Request &req);
    Reply fetchPathsG(const Request &req);
    Reply fetchAll(const Request &req);
    Reply useingDisable(const Request &req);
    Reply useingEnable(const Request &req);
    Reply addFdev(const Request &req);
    Reply edtFdev(const Request &req);
    Reply delFdev(const Request &req);

    // Shapes shared by several rows
    template <typename Op> Reply snlistRow(const Request &req, Op op);
    template <typename Op> Reply groupRow(const Request &req, Op op);
    template <typename Op> Reply eachTarget(const QStringList &targets, Op op);
    // Every registered device with its online flag set, in key order.
    template <typename Op> Reply broadcast(Op op);
    template <typename Op>
    Reply broadcastSwitch(const Request &req, Op op, const QString &success, const QString &unline);
    Reply rawPlayList(const Request &req, const QStringList &entries);
    Reply gpioPlayList(const Request &req, int which);

    Severinit *m_server;                     // not owned; outlives the table
    ForwardedNodeLink *m_nodeLink = nullptr; // not owned
    quint16 m_monitorPort = kDefaultMonitorPort;
};
