// Rows addressed to groups, the out-of-use list and forwarded nodes.

#include "command/commandrows.h"
#include "command/logcategory.h"

#include <QDebug>

using namespace cmdrow;

// ---------------------------------------------------------------------------------------------
// Group rows

CommandTable::Reply CommandTable::playOffG(const Request &req)
{
    // The list is built once from the request, outside the lambda, so every call of the lambda
    // reuses the same bytes.
    const QByteArray list = fileMp3list(req.obj);
    return groupRow(req, [&](SAobj *s) { s->addMp3list(list); });
}

CommandTable::Reply CommandTable::playOffStartG(const Request &req)
{
    const QByteArray list = fileMp3list(req.obj);
    return groupRow(req, [&](SAobj *s) { s->Play_Mp3_url(list); });
}

CommandTable::Reply CommandTable::purgeFileG(const Request &req)
{
    const QByteArray list = fileMp3list(req.obj);
    return groupRow(req, [&](SAobj *s) { s->NewMp3list_start(list); });
}

CommandTable::Reply CommandTable::precacheG(const Request &req)
{
    const QByteArray list = fileMp3list(req.obj);
    return groupRow(req, [&](SAobj *s) { s->exec_Mp3_url(list); });
}

CommandTable::Reply CommandTable::forceStopG(const Request &req)
{
    // Takes nothing from the request beyond what groupRow reads to find its targets.
    return groupRow(req, [](SAobj *s) { s->stopcurl(); });
}

CommandTable::Reply CommandTable::modifyCenterG(const Request &req)
{
    const QString url = cmd::stringField(req.obj, QStringLiteral("originurl"));
    return groupRow(req, [&](SAobj *s) { s->cdn_url(url); });
}

CommandTable::Reply CommandTable::listTaskG(const Request &req)
{
    return groupRow(req, [](SAobj *s) { s->Get_unlinetasklist(); });
}

CommandTable::Reply CommandTable::addTaskG(const Request &req)
{
    const QByteArray list = fileMp3list(req.obj);
    const QJsonObject &o = req.obj;
    return groupRow(req, [&](SAobj *s) {
        // weeks is passed as text, while tasktime and taskid are read as integers.
        s->add_unlineTasklist(cmd::stringField(o, QStringLiteral("weeks")),
                              cmd::intField(o, QStringLiteral("tasktime")),
                              cmd::intField(o, QStringLiteral("taskid")), list);
    });
}

CommandTable::Reply CommandTable::addTaskGS(const Request &req)
{
    const QByteArray list = fileMp3list(req.obj);
    const QJsonObject &o = req.obj;
    return groupRow(req, [&](SAobj *s) {
        // Same fields as addTaskG, followed by clen, kind, enddate and startdate, in this argument
        // order after the list.
        s->add_unlineTasklistGS(
            cmd::stringField(o, QStringLiteral("weeks")), cmd::intField(o, QStringLiteral("tasktime")),
            cmd::intField(o, QStringLiteral("taskid")), list, cmd::intField(o, QStringLiteral("clen")),
            cmd::intField(o, QStringLiteral("kind")), cmd::intField(o, QStringLiteral("enddate")),
            cmd::intField(o, QStringLiteral("startdate")));
    });
}

CommandTable::Reply CommandTable::delTaskG(const Request &req)
{
    const QJsonObject &o = req.obj;
    return groupRow(req,
                    [&](SAobj *s) { s->remove_unlineTasklist(cmd::intField(o, QStringLiteral("taskid"))); });
}

CommandTable::Reply CommandTable::stopTaskG(const Request &req)
{
    const QJsonObject &o = req.obj;
    return groupRow(req,
                    [&](SAobj *s) { s->stop_unlineTasklist(cmd::intField(o, QStringLiteral("taskid"))); });
}

CommandTable::Reply CommandTable::testTaskG(const Request &req)
{
    // Resolves its targets itself instead of going through groupRow, so it can log the resolved
    // serial list. A failed lookup is answered with dataError7 and an empty second part.
    bool ok = false;
    const QStringList targets = groupTargets(req.obj, &ok);
    if (!ok)
        return {dataError7(), {}};
    qCDebug(lcCommand) << "group sn_list:" << targets;
    const int taskid = cmd::intField(req.obj, QStringLiteral("taskid"));
    return eachTarget(targets, [&](SAobj *s) { s->Test_unlineTasklist(taskid); });
}

CommandTable::Reply CommandTable::updateTimeG(const Request &req)
{
    return groupRow(req, [](SAobj *s) { s->update_time(); });
}

CommandTable::Reply CommandTable::rebootG(const Request &req)
{
    return groupRow(req, [](SAobj *s) { s->_AR(); });
}

CommandTable::Reply CommandTable::clearTaskG(const Request &req)
{
    return groupRow(req, [](SAobj *s) { s->_AAT(); });
}

CommandTable::Reply CommandTable::stopAllTaskG(const Request &req)
{
    return groupRow(req, [](SAobj *s) { s->_AAT_ALL(); });
}

CommandTable::Reply CommandTable::fetchG(const Request &req)
{
    const QJsonObject &o = req.obj;
    return groupRow(req, [&](SAobj *s) {
        // The third argument comes from the "Path" field; fetchPathsG reads "paths" instead.
        s->_AATS(cmd::stringField(o, QStringLiteral("url")), cmd::stringField(o, QStringLiteral("md5")),
                 cmd::stringField(o, QStringLiteral("Path")));
    });
}

CommandTable::Reply CommandTable::fetchPathsG(const Request &req)
{
    const QJsonObject &o = req.obj;
    return groupRow(req, [&](SAobj *s) {
        s->_AATS(cmd::stringField(o, QStringLiteral("url")), cmd::stringField(o, QStringLiteral("md5")),
                 cmd::stringField(o, QStringLiteral("paths")));
    });
}

CommandTable::Reply CommandTable::fetchAll(const Request &req)
{
    // Fields are read once before broadcast. Unlike the group rows, this goes through broadcast
    // rather than a group lookup, and it marks the reply it is handed as success with code
    // "success9000800" after each call.
    const QString url = cmd::stringField(req.obj, QStringLiteral("url"));
    const QString md5 = cmd::stringField(req.obj, QStringLiteral("md5"));
    const QString paths = cmd::stringField(req.obj, QStringLiteral("paths"));
    return broadcast([&](SAobj *s, QJsonObject &reply) {
        s->_AATS(url, md5, paths);
        setResult(reply, true, QStringLiteral("success9000800"));
    });
}

// ---------------------------------------------------------------------------------------------
// In-use list

CommandTable::Reply CommandTable::useingDisable(const Request &req)
{
    // Works on a copy of the stored list. A serial already listed is not added twice, but its live
    // session is still marked out of use. For example, stored [a] with request [a,b] adds b and
    // saves once; request [a] alone saves nothing.
    QStringList unuse = m_server->unuseList();
    int added = 0;
    for (const QString &sn : cmd::stringList(req.obj.value(kSnlist).toArray())) {
        if (!unuse.contains(sn)) {
            unuse.append(sn);
            ++added;
        }
        if (SAobj *s = m_server->session(sn))
            s->setInUse(false);
    }
    // The list is stored and saved only when something changed, so a request with nothing new
    // writes nothing.
    if (added > 0) {
        m_server->setUnuseList(unuse);
        m_server->saveUnuseList();
    }
    return {};
}

CommandTable::Reply CommandTable::useingEnable(const Request &req)
{
    QStringList unuse = m_server->unuseList();
    int removed = 0;
    for (const QString &sn : cmd::stringList(req.obj.value(kSnlist).toArray())) {
        // removeAll drops every copy of sn, yet removed grows by one per serial, so any positive
        // count triggers a single save.
        if (unuse.removeAll(sn) > 0)
            ++removed;
        if (SAobj *s = m_server->session(sn))
            s->setInUse(true);
    }
    if (removed > 0) {
        m_server->setUnuseList(unuse);
        m_server->saveUnuseList();
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Forwarded nodes

CommandTable::Reply CommandTable::addFdev(const Request &req)
{
    ForwardedNode node;
    node.localseedlist = cmd::stringList(req.obj.value(kSnlist).toArray());
    // A node with no local serials is not handed to the link; the reply is empty either way.
    if (node.localseedlist.isEmpty())
        return {};
    qCDebug(lcCommand) << "to getin";
    node.Fport3333 = cmd::intField(req.obj, QStringLiteral("Fport"));
    node.level = cmd::intField(req.obj, QStringLiteral("level"));
    // Relayed audio goes to this server's own DataPort on the loopback address.
    node.skyport2 = m_server->config().DataPort;
    node.Fseed = cmd::stringField(req.obj, QStringLiteral("seed"));
    node.Fip = cmd::stringField(req.obj, QStringLiteral("Fip"));
    node.Lip = QStringLiteral("127.0.0.1");
    // Without a node link the request is still answered with an empty reply.
    if (m_nodeLink)
        m_nodeLink->addNode(node);
    return {};
}

CommandTable::Reply CommandTable::edtFdev(const Request &req)
{
    const QStringList list = cmd::stringList(req.obj.value(kSnlist).toArray());
    // An empty list leaves the node's local list unchanged.
    if (!list.isEmpty() && m_nodeLink)
        m_nodeLink->setLocalList(cmd::stringField(req.obj, QStringLiteral("seed")), list);
    return {};
}

CommandTable::Reply CommandTable::delFdev(const Request &req)
{
    if (m_nodeLink)
        m_nodeLink->removeNode(cmd::stringField(req.obj, QStringLiteral("seed")));
    return {};
}
