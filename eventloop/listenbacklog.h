#pragma once

class QTcpServer;

// QTcpServer listens with a fixed backlog of 50 pending connections. Thousands of speakers
// reconnect at once after a power cut or a server restart, and a full backlog makes the kernel
// drop their SYNs, which turns a seconds-long reconnect into minutes of retries. Call right after
// a successful listen(); widens the backlog to the system limit (net.core.somaxconn).
void widenListenBacklog(QTcpServer *server);
