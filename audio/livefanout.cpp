/*
 * Routes live-source connections to per-stream Skyscraper objects and their audio to device
 * sessions. Each socket from liveSourceConnected gets a juice_sky, and its hello goes through
 * didi3 and decide. A PlayList or TalkBack decision builds a Skyscraper, stored in m_running under
 * its streamKey and fed any early bytes. presentdata packets go to the sessions of the stream's
 * serial list, cached per stream in m_targets. task_over clears the devices' queues for that task
 * and drops the m_running entry. Refused hellos and failed starts get "DISS" and the socket is
 * closed.
 */
#include "audio/livefanout.h"
#include "audio/logcategory.h"

#include "audio/hello.h"
#include "audio/juicesky.h"
#include "audio/skyscraper.h"
#include "device/saobj.h"
#include "device/severinit.h"

#include <QDebug>
#include <QTcpSocket>

// With no server the pack size falls back to 2048, nothing is connected, and the methods that send
// or clear return early.
LiveFanout::LiveFanout(Severinit *server, QObject *parent)
    : QObject(parent), m_server(server), m_packSize(server ? server->config().PackSize : 2048),
      m_helloTimeoutMs(juice_sky::kDefaultHelloTimeoutMs), m_idleTimeoutMs(Skyscraper::kDefaultIdleTimeoutMs),
      m_talkBackIp(server ? server->LocalIP() : QString())
{
    if (server)
        connect(server, &Severinit::liveSourceConnected, this, &LiveFanout::liveSourceConnected);
}

LiveFanout::~LiveFanout() = default;

void LiveFanout::setTalkBackAddress(const QString &ip, int port)
{
    m_talkBackIp = ip;
    m_talkBackPort = port;
}

void LiveFanout::liveSourceConnected(QTcpSocket *socket, int listener)
{
    Q_UNUSED(listener)
    if (!socket)
        return;
    auto *hello = new juice_sky(socket, m_helloTimeoutMs, this);
    // A direct connection is needed because the socket handed over is parentless; connecting right
    // after construction meets juice_sky's rule of connecting before the event loop runs.
    connect(hello, &juice_sky::helloReceived, this, &LiveFanout::skyscraper_newcomdata, Qt::DirectConnection);
}

void LiveFanout::refuse(QTcpSocket *sock)
{
    if (!sock)
        return;
    if (sock->state() == QAbstractSocket::ConnectedState) {
        sock->write("DISS");
        sock->flush();
    }
    sock->disconnectFromHost();
    sock->deleteLater();
}

void LiveFanout::skyscraper_newcomdata(QByteArray data, QTcpSocket *sock, QByteArray early)
{
    if (!sock)
        return;
    if (data.isEmpty()) {
        refuse(sock);
        return;
    }
    // didi3 without a task number picks a random one in 0..9999, and it becomes the stream's task
    // id.
    const live::HelloDecision d = live::decide(live::didi3(data));
    Skyscraper *stream = nullptr;
    switch (d.kind) {
    case live::HelloDecision::PlayList:
        stream = startStream(d.name, d.taskId, d.userLevel, d.playLevel, d.snlist, sock);
        break;
    case live::HelloDecision::TalkBack:
        stream = startTalkBack(d.name, d.taskId, d.userLevel, d.playLevel, d.snlist, sock);
        break;
    case live::HelloDecision::Refuse:
        break;
    }
    if (!stream) {
        refuse(sock);
        return;
    }
    // early holds audio that came in the same reads as the hello.
    stream->feed(early);
}

Skyscraper *LiveFanout::startStream(const QString &name, int dboid, int ulevel, int plevel,
                                    const QStringList &sn, QTcpSocket *tcpsock)
{
    auto *sky = new Skyscraper(ulevel, plevel, dboid, m_packSize, this);
    sky->setIdleTimeout(m_idleTimeoutMs);
    sky->set_snlist(sn);
    connect(sky, &Skyscraper::task_over, this, &LiveFanout::skyscrapertaskover);
    connect(sky, &Skyscraper::presentdata, this, &LiveFanout::do_one_fuckskydata_mut_sky);
    // The cache is keyed by pointer, so the entry is removed on destruction; otherwise a later
    // stream at the same address would find the old sessions.
    connect(sky, &QObject::destroyed, this, [this, sky] { m_targets.remove(sky); });
    // On failure the stream is deleted (which clears its cache entry), and the null return makes
    // skyscraper_newcomdata refuse the socket.
    if (!sky->set_sock_(name, dboid, sn, tcpsock)) {
        delete sky;
        return nullptr;
    }
    // insert replaces an older stream with the same key; skyscrapertaskover keeps the newer entry
    // when the older one ends.
    m_running.insert(sky->streamKey(), sky);
    qCInfo(lcAudio) << "Sky: stream" << sky->streamKey() << "levels" << ulevel << plevel << "targets"
                    << sn.size();
    emit streamStarted(sky->streamKey());
    return sky;
}

bool LiveFanout::Dingshi_didoskys_pro(QString name, int dboid, int ulevel, int plevel, QStringList sn,
                                      QTcpSocket *tcpsock)
{
    return startStream(name, dboid, ulevel, plevel, sn, tcpsock) != nullptr;
}

bool LiveFanout::Dingshi_didoskys_pro_tback(QString name, int dboid, int ulevel, int plevel, QStringList sn,
                                            QTcpSocket *tcpsock)
{
    return startTalkBack(name, dboid, ulevel, plevel, sn, tcpsock) != nullptr;
}

Skyscraper *LiveFanout::startTalkBack(const QString &name, int dboid, int ulevel, int plevel,
                                      const QStringList &sn, QTcpSocket *tcpsock)
{
    // A talk-back needs exactly one serial whose session is online before any stream is built.
    if (!m_server || sn.size() != 1)
        return nullptr;
    SAobj *session = m_server->session(sn.first());
    if (!session || !session->isOnline())
        return nullptr;
    Skyscraper *sky = startStream(name, dboid, ulevel, plevel, sn, tcpsock);
    if (sky)
        sky->back_sa_connect(session->dotbackconnect(m_talkBackIp, m_talkBackPort));
    return sky;
}

void LiveFanout::do_one_fuckskydata_mut_sky(QString taskname, QByteArray data, int taskid, int userlevel,
                                            int dianbolevel, QString taskJn, QStringList sn)
{
    // A live stream's key stands in for the user name.
    const auto *stream = qobject_cast<const Skyscraper *>(sender());
    // Without a Skyscraper sender (a direct call), sessions are looked up by serial for each
    // packet.
    if (!stream || !m_server) {
        do_one_fuckskydata_mut(taskname, taskJn, taskid, userlevel, dianbolevel, data, sn);
        return;
    }
    // Every packet goes to thousands of sessions: they are resolved once per stream, not looked
    // up by serial for every packet.
    const Targets &targets = targetsOf(stream, sn);
    for (const QPointer<SAobj> &session : targets.sessions) {
        if (session)
            session->send_mp3data_mut(taskname, taskid, taskJn, userlevel, dianbolevel, true, data);
    }
}

LiveFanout::Targets &LiveFanout::targetsOf(const Skyscraper *stream, const QStringList &sn)
{
    auto it = m_targets.find(stream);
    // The cache is rebuilt when the stream has none or the length of its serial list changed;
    // sessions are indexed by position in sn.
    if (it == m_targets.end() || it->sessions.size() != sn.size()) {
        Targets fresh;
        fresh.sessions.resize(sn.size());
        for (int i = 0; i < sn.size(); ++i)
            fresh.unresolved.append(i);
        it = m_targets.insert(stream, fresh);
    }
    Targets &targets = it.value();
    // Walking backwards lets remove(k) run without shifting entries not yet visited. Unresolved
    // serials are tried again on every packet, so a device that comes online later starts
    // receiving.
    for (int k = targets.unresolved.size() - 1; k >= 0; --k) {
        const int i = targets.unresolved.at(k);
        // A resolved session whose QPointer later goes null is not looked up again; the send loop
        // just skips it.
        if (SAobj *session = m_server->session(sn.at(i))) {
            targets.sessions[i] = session;
            targets.unresolved.remove(k);
        }
    }
    return targets;
}

void LiveFanout::do_one_fuckskydata_mut(QString taskname, QString username, int taskid, int userlevel,
                                        int dianbolevel, QByteArray mp3buf, QStringList sn)
{
    if (!m_server)
        return;
    // The same QByteArray goes to every session: its bytes are shared, never copied per device.
    for (const QString &s : qAsConst(sn)) {
        if (SAobj *session = m_server->session(s))
            session->send_mp3data_mut(taskname, taskid, username, userlevel, dianbolevel, true, mp3buf);
    }
}

void LiveFanout::skyscrapertaskover(int res, QString tkjn)
{
    qCInfo(lcAudio).noquote() << tkjn << "Over;";
    // Any res other than 1 is only logged.
    if (res != 1)
        return;
    // A stream whose key was taken over by a newer stream still clears its own queues, and must
    // not remove the newer stream's entry.
    auto *ended = qobject_cast<Skyscraper *>(sender());
    const QPointer<Skyscraper> entry = m_running.value(tkjn);
    // When not called by a Skyscraper, the stream now under the key is the one cleared.
    if (!ended)
        ended = entry;
    if (!ended)
        return;
    clear_que(ended->taskId(), ended->snlist());
    qCDebug(lcAudio) << "clear que";
    // Example: stream A under key "k" is replaced by B; when A ends, entry is B, so B's entry
    // stays while A's queues are cleared.
    if (entry == ended || !entry)
        m_running.remove(tkjn);
    emit streamEnded(tkjn);
}

void LiveFanout::clear_que(int taskid, QStringList sn)
{
    if (!m_server)
        return;
    for (const QString &s : qAsConst(sn)) {
        if (SAobj *session = m_server->session(s))
            session->clear_que(taskid);
    }
}
