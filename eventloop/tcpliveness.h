#pragma once

#include <QtGlobal>

// A peer that loses power or its network sends no FIN: without help the kernel keeps such a
// connection "established" until it gives up retransmitting, a quarter of an hour later, and a
// connection that carries nothing our way never notices at all.
//
// watchPeer() bounds that on one connected TCP socket: TCP_USER_TIMEOUT ends the connection once
// data we sent has gone unacknowledged for deadAfterMs, and keep-alive probes (the first after a
// third of that idle time, then every third) give an idle connection such data. The socket then
// reports an error and closes like any lost connection, within about deadAfterMs plus the time
// until the next probe or write. False, with a log line, when the options cannot be set.
namespace tcpliveness {

// Live sources, media links and upper servers: a silent peer is reported gone within about 20 s.
constexpr int kDeadPeerMs = 15000;
// Device control connections: a device that vanishes is reported gone within three of its 5 s
// heartbeat periods of the cut (keep-alive probes every 3 s, given up after 10 s unanswered).
constexpr int kDeviceDeadPeerMs = 10000;

bool watchPeer(qintptr descriptor, int deadAfterMs = kDeadPeerMs);

} // namespace tcpliveness
