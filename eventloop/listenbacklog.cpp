#include "eventloop/listenbacklog.h"
#include "eventloop/logcategory.h"

#include <QDebug>
#include <QTcpServer>

#include <sys/socket.h>

void widenListenBacklog(QTcpServer *server)
{
    if (!server || !server->isListening())
        return;
    // A second listen() on a listening socket only changes its backlog.
    if (::listen(static_cast<int>(server->socketDescriptor()), SOMAXCONN) != 0)
        qCWarning(lcEventloop) << "listen backlog unchanged for port" << server->serverPort();
}
