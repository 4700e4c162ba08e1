#pragma once

class QTcpSocket;

// Ends a connection after what was written to it has left, without losing that answer: a socket
// closed while the client's unread bytes sit in its receive queue makes the kernel send a reset,
// and the reset can overtake the answer at the client. So the write side is shut down once the
// output is gone, and whatever the client still sends is read and dropped until it closes or
// lingerMs pass; then the socket is aborted. The socket reports the end through its
// disconnected() signal as usual. TLS sockets end with their close_notify alert instead.
void closeLingering(QTcpSocket *socket, int lingerMs);
