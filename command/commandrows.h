#pragma once

// Shared by the files of the command table's rows (commandtable.cpp, devicecommands.cpp,
// groupcommands.cpp): reply keys and texts, and the shapes of rows that walk a serial list, a
// group or every online device. Not for use outside the command table.

#include "command/commandcodec.h"
#include "command/commandtable.h"
#include "device/saobj.h"
#include "device/severinit.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace cmdrow {

inline const QString kRes = QStringLiteral("res");
inline const QString kInfo = QStringLiteral("info");
inline const QString kSn = QStringLiteral("sn");
inline const QString kSnlist = QStringLiteral("snlist");
inline const QString kGroup = QStringLiteral("group");
inline const QString kFilelist = QStringLiteral("filelist");

inline void setResult(QJsonObject &reply, bool res, const QString &info)
{
    reply.insert(kRes, res);
    reply.insert(kInfo, info);
}

inline void setOutOfRange(QJsonObject &reply)
{
    setResult(reply, false, QStringLiteral("out_of_range"));
}

inline QJsonObject dataError7()
{
    return QJsonObject{{kInfo, QStringLiteral("Data_error_7")}, {kRes, false}};
}

inline QStringList filelist(const QJsonObject &obj)
{
    return cmd::stringList(obj.value(kFilelist).toArray());
}

inline QByteArray fileMp3list(const QJsonObject &obj)
{
    return cmd::mp3list(filelist(obj));
}

} // namespace cmdrow

// Runs op(session, reply) for every serial of "snlist"; an unknown serial marks the reply
// "out_of_range", a missing or malformed list answers "Data_error_7".
template <typename Op> CommandTable::Reply CommandTable::snlistRow(const Request &req, Op op)
{
    const QJsonValue snlist = req.obj.value(cmdrow::kSnlist);
    if (!snlist.isArray())
        return {cmdrow::dataError7(), {}};
    Reply reply;
    for (const QString &sn : cmd::stringList(snlist.toArray())) {
        if (SAobj *s = m_server->session(sn))
            op(s, reply.obj);
        else
            cmdrow::setOutOfRange(reply.obj);
    }
    return reply;
}

template <typename Op> CommandTable::Reply CommandTable::groupRow(const Request &req, Op op)
{
    bool ok = false;
    const QStringList targets = groupTargets(req.obj, &ok);
    if (!ok)
        return {cmdrow::dataError7(), {}};
    return eachTarget(targets, op);
}

template <typename Op> CommandTable::Reply CommandTable::eachTarget(const QStringList &targets, Op op)
{
    Reply reply;
    for (const QString &sn : targets) {
        if (SAobj *s = m_server->session(sn))
            op(s);
        else
            cmdrow::setOutOfRange(reply.obj);
    }
    return reply;
}

template <typename Op> CommandTable::Reply CommandTable::broadcast(Op op)
{
    Reply reply;
    for (const QString &sn : allOnline())
        op(m_server->session(sn), reply.obj);
    return reply;
}
