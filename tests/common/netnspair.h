#pragma once

#include <QString>
#include <QStringList>

// Two network namespaces of one test, joined by a veth pair with private addresses: the server
// runs in one, its peer (a device, a live source, an upper server) in the other, and the peer's
// end can be taken down and brought back. Nothing is added to the namespace the test itself runs
// in. `why` says what failed when the pair could not be made (no `ip`, no privilege).
class NetnsPair {
public:
    static constexpr char kServerAddress[] = "10.213.7.1";
    static constexpr char kPeerAddress[] = "10.213.7.2";

    NetnsPair();
    ~NetnsPair();
    NetnsPair(const NetnsPair &) = delete;
    NetnsPair &operator=(const NetnsPair &) = delete;

    QString ipTool() const { return m_ip; }
    // Arguments of ipTool() that run program inside the server's or the peer's namespace.
    QStringList inServer(const QString &program, const QStringList &args = {}) const;
    QStringList inPeer(const QString &program, const QStringList &args = {}) const;
    // The peer's network goes away: no FIN, no RST, nothing more arrives from it or reaches it.
    bool cutPeer();
    // The peer's network comes back (its address and route with it).
    bool restorePeer();

    bool ok = false;
    QString why;

private:
    bool ip(const QStringList &args);

    QString m_id;
    QString m_ip;
    QString m_server;
    QString m_peer;
    QString m_serverLink;
    QString m_peerLink;
    bool m_made = false;
};
