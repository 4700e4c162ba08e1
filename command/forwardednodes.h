#pragma once

#include <QString>
#include <QStringList>

// One forwarded node handed to the upstream node link: this server joins the upper server at
// Fip:Fport3333 as the virtual device Fseed and plays what it receives on localseedlist.
struct ForwardedNode {
    int Fport3333 = 0;
    int level = 0;
    int skyport2 = 0; // local live-source port the relayed audio is sent to
    QString Fseed;
    QString Fip;
    QString Lip;
    QStringList localseedlist;
};

// The upstream node link as the command table sees it. Main thread only.
class ForwardedNodeLink {
public:
    virtual ~ForwardedNodeLink() = default;
    virtual void addNode(const ForwardedNode &node) = 0;
    virtual void setLocalList(const QString &seed, const QStringList &localseedlist) = 0;
    virtual void removeNode(const QString &seed) = 0;
};
