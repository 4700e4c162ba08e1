/*
 * Builds and removes the namespace pair by running the ip tool as a child process. The constructor
 * finds the tool, adds both namespaces, creates a veth pair with one end placed in the peer
 * namespace, addresses both ends on a /30 and brings every link up. The destructor deletes the
 * namespaces, and cutPeer and restorePeer switch the peer's link. Every command goes through ip(),
 * which keeps only the first failure's command and output in why.
 */
#include "tests/common/netnspair.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>

// Out-of-class definitions give the constexpr arrays storage when they are odr-used before C++17.
constexpr char NetnsPair::kServerAddress[];
constexpr char NetnsPair::kPeerAddress[];

// Names come from the pid modulo 100000; pid 1234567 gives id "34567", namespaces "spk-s34567" and
// "spk-d34567", and links "spks34567" and "spkd34567".
NetnsPair::NetnsPair()
    : m_id(QString::number(QCoreApplication::applicationPid() % 100000)),
      m_server(QStringLiteral("spk-s") + m_id), m_peer(QStringLiteral("spk-d") + m_id),
      m_serverLink(QStringLiteral("spks") + m_id), m_peerLink(QStringLiteral("spkd") + m_id)
{
    m_ip = QStandardPaths::findExecutable(QStringLiteral("ip"));
    // Falls back to the sbin directories, which are often missing from a user's PATH.
    if (m_ip.isEmpty())
        m_ip = QStandardPaths::findExecutable(QStringLiteral("ip"),
                                              {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    if (m_ip.isEmpty()) {
        why = QStringLiteral("the ip tool is not installed");
        return;
    }
    // m_made becomes true only when both namespaces were added, and only then does the destructor
    // delete them.
    m_made = ip({"netns", "add", m_server}) && ip({"netns", "add", m_peer});
    // The && chain stops at the first failing command, leaving ok false and that command's message
    // in why.
    ok = m_made &&
         ip({"-n", m_server, "link", "add", m_serverLink, "type", "veth", "peer", "name", m_peerLink, "netns",
             m_peer}) &&
         ip({"-n", m_server, "addr", "add", QStringLiteral("%1/30").arg(kServerAddress), "dev",
             m_serverLink}) &&
         ip({"-n", m_peer, "addr", "add", QStringLiteral("%1/30").arg(kPeerAddress), "dev", m_peerLink}) &&
         ip({"-n", m_server, "link", "set", "lo", "up"}) && ip({"-n", m_peer, "link", "set", "lo", "up"}) &&
         ip({"-n", m_server, "link", "set", m_serverLink, "up"}) &&
         ip({"-n", m_peer, "link", "set", m_peerLink, "up"});
}

NetnsPair::~NetnsPair()
{
    // Deleting a namespace takes its end of the veth pair, and so the pair, with it.
    if (m_made) {
        ip({"netns", "del", m_server});
        ip({"netns", "del", m_peer});
    }
}

QStringList NetnsPair::inServer(const QString &program, const QStringList &args) const
{
    return QStringList{"netns", "exec", m_server, program} + args;
}

QStringList NetnsPair::inPeer(const QString &program, const QStringList &args) const
{
    return QStringList{"netns", "exec", m_peer, program} + args;
}

bool NetnsPair::cutPeer()
{
    return ip({"-n", m_peer, "link", "set", m_peerLink, "down"});
}

bool NetnsPair::restorePeer()
{
    return ip({"-n", m_peer, "link", "set", m_peerLink, "up"});
}

bool NetnsPair::ip(const QStringList &args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(m_ip, args);
    // A command fails if it runs longer than 10 s, crashes or exits nonzero; its merged stdout and
    // stderr form the message.
    if (!p.waitForFinished(10000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        if (why.isEmpty())
            why = QStringLiteral("ip %1: %2")
                      .arg(args.join(QLatin1Char(' ')), QString::fromLocal8Bit(p.readAll()).trimmed());
        return false;
    }
    return true;
}
