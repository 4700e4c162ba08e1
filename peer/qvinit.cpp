/*
 * Keeps every upstream link in one of three sets keyed by seed. Active links have been started;
 * waiting links are fresh copies of failed ones for the next retry tick; refused entries come from
 * the file with a seed that cannot register. load() and the ForwardedNodeLink edits fill the sets,
 * and each edit writes all three back with save(). A failing link's error(seed) moves a new copy
 * of its node to the waiting set. The retry timer then starts every waiting link at once.
 */
#include "peer/qvinit.h"
#include "peer/logcategory.h"

#include "audio/livefanout.h"
#include "device/severinit.h"
#include "peer/linkfile.h"
#include "peer/qvdev.h"
#include "peer/upstreamprotocol.h"

#include <QDebug>
#include <QFile>
#include <QSaveFile>

#include <algorithm>

QVinit::QVinit(Severinit *server, LiveFanout *fanout, const QString &upstreamcdn, const QString &localcdn,
               QObject *parent)
    : QObject(parent), m_server(server), m_fanout(fanout), m_upstreamcdn(upstreamcdn), m_localcdn(localcdn),
      m_checkIntervalMs(QVdev::kCheckIntervalMs)
{
    m_retry.setInterval(kRetryIntervalMs);
    connect(&m_retry, &QTimer::timeout, this, &QVinit::timeout);
    // The first retry comes one kRetryIntervalMs (30000 ms unless changed) after construction.
    m_retry.start();
}

QVinit::~QVinit()
{
    // Children are deleted by QObject; stop them first so none reports into a half-destroyed set.
    for (QVdev *d : qAsConst(m_active))
        d->shutdown();
    for (QVdev *d : qAsConst(m_waiting))
        d->shutdown();
}

QVdev *QVinit::link(const QString &seed) const
{
    // The active set is looked in first, then the waiting one.
    QVdev *d = m_active.value(seed, nullptr);
    return d ? d : m_waiting.value(seed, nullptr);
}

QVdev *QVinit::create(const ForwardedNode &node)
{
    // Each copy gets the current check interval, and its audio goes straight to the fan-out when
    // one exists. error is connected only when the link is started.
    auto *dev = new QVdev(node, m_upstreamcdn, m_localcdn, m_server, this);
    dev->setCheckInterval(m_checkIntervalMs);
    if (m_fanout)
        connect(dev, &QVdev::relayAudio, m_fanout.data(), &LiveFanout::do_one_fuckskydata_mut_sky);
    return dev;
}

void QVinit::activate(QVdev *dev)
{
    // UniqueConnection keeps a single error connection even if the same object is activated twice.
    connect(dev, &QVdev::error, this, &QVinit::error, Qt::UniqueConnection);
    m_active.insert(dev->seed(), dev);
    dev->start();
}

void QVinit::dispose(QVdev *dev)
{
    if (!dev)
        return;
    // shutdown() stops timers and sockets first. disconnect() then drops every connection,
    // relayAudio and error included, so nothing from this object reaches others before deleteLater
    // takes effect.
    dev->shutdown();
    dev->disconnect();
    dev->deleteLater();
}

bool QVinit::acceptable(const ForwardedNode &node)
{
    if (upstream::isValidSeed(node.Fseed))
        return true;
    qCWarning(lcPeer).noquote() << "QVinit: refused link, seed is not 32 hex digits:" << node.Fseed;
    return false;
}

QStringList QVinit::refusedSeeds() const
{
    QStringList seeds;
    for (const ForwardedNode &n : m_refused)
        seeds << n.Fseed;
    return seeds;
}

void QVinit::load(const QString &path)
{
    m_path = path;
    qCInfo(lcPeer).noquote() << "upstreamcdn:->localcdn:" << m_upstreamcdn << m_localcdn;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        qCWarning(lcPeer).noquote() << "QVinit: no link file" << path << f.errorString();
        return;
    }
    QString err;
    QStringList skipped;
    // A parse error drops the whole file; entries the parser skipped are only logged, and the rest
    // still load.
    const QList<ForwardedNode> nodes = linkfile::parse(f.readAll(), &err, &skipped);
    if (!err.isEmpty()) {
        qCWarning(lcPeer).noquote() << "QVinit: bad link file" << path << err;
        return;
    }
    for (const QString &s : qAsConst(skipped))
        qCWarning(lcPeer).noquote() << "QVinit: link file" << path << s;
    for (const ForwardedNode &n : nodes) {
        if (!acceptable(n)) {
            m_refused.append(n);
            continue;
        }
        // A seed listed twice in the file keeps only its last entry: the earlier active link is
        // disposed of and replaced.
        dispose(m_active.take(n.Fseed));
        activate(create(n));
    }
}

bool QVinit::save() const
{
    if (m_path.isEmpty())
        return false;
    QList<ForwardedNode> nodes;
    for (QVdev *d : qAsConst(m_active))
        nodes.append(d->node());
    for (QVdev *d : qAsConst(m_waiting))
        nodes.append(d->node());
    // Written as active links, then waiting ones, each in seed order as QMap iterates, then
    // refused entries in file order.
    nodes += m_refused;
    QSaveFile f(m_path);
    // QSaveFile leaves the old file untouched unless commit() succeeds.
    if (!f.open(QIODevice::WriteOnly) || f.write(linkfile::serialize(nodes)) < 0 || !f.commit()) {
        qCWarning(lcPeer).noquote() << "QVinit: cannot write" << m_path << f.errorString();
        return false;
    }
    return true;
}

void QVinit::addNode(const ForwardedNode &node)
{
    if (!acceptable(node))
        return;
    // A link added again under the same seed replaces the earlier one.
    dispose(m_active.take(node.Fseed));
    dispose(m_waiting.take(node.Fseed));
    QVdev *dev = create(node);
    connect(dev, &QVdev::error, this, &QVinit::error, Qt::UniqueConnection);
    m_active.insert(node.Fseed, dev);
    // Saved before start(), so the file already names the link when it begins connecting.
    save();
    dev->start();
}

void QVinit::setLocalList(const QString &seed, const QStringList &localseedlist)
{
    QVdev *dev = link(seed);
    if (!dev) {
        qCWarning(lcPeer).noquote() << "QVinit: no link" << seed;
        return;
    }
    dev->setLocalseedlist(localseedlist);
    save();
}

void QVinit::removeNode(const QString &seed)
{
    QVdev *dev = m_active.take(seed);
    if (!dev)
        dev = m_waiting.take(seed);
    // Removing a seed also drops every refused entry with that seed. When only those matched, the
    // file is rewritten and no warning is logged.
    const int refused = m_refused.size();
    m_refused.erase(std::remove_if(m_refused.begin(), m_refused.end(),
                                   [&seed](const ForwardedNode &n) { return n.Fseed == seed; }),
                    m_refused.end());
    if (!dev && m_refused.size() < refused) {
        save();
        return;
    }
    if (!dev) {
        qCWarning(lcPeer).noquote() << "QVinit: no link" << seed;
        return;
    }
    dispose(dev);
    save();
}

void QVinit::error(QString seed)
{
    qCWarning(lcPeer) << "QVinit::error" << seed;
    // sender() is null when error() is called directly, and then only the seed decides.
    auto *failed = qobject_cast<QVdev *>(sender());
    QVdev *current = m_active.value(seed, nullptr);
    // A late report from a link that was already replaced or removed changes nothing.
    if (!current || (failed && failed != current))
        return;
    m_active.remove(seed);
    // The copy is built from the current node, so a local list set with setLocalList survives the
    // retry.
    m_waiting.insert(seed, create(current->node()));
    dispose(current);
}

void QVinit::timeout()
{
    // The set is copied and cleared first, so anything error() adds while these start waits for
    // the next tick.
    const QMap<QString, QVdev *> due = m_waiting;
    m_waiting.clear();
    for (QVdev *dev : due)
        activate(dev);
}
