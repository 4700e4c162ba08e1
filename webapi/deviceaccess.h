#pragma once

// Which of the devices a request names its caller may command. The rule is the one the WebSocket
// gateway applies (peer/accountrights.h): an account commands the devices of its own device rows,
// an administrator and every account in lite mode command all. Read on the handler thread's own
// connection, afresh for each request, so a device added or removed a moment ago counts.

#include "webapi/apicontext.h"

#include <QStringList>

namespace api {

// The serial numbers of `serials` that userId may command, in the order given. A failed lookup
// keeps none. The caller answers its family's refusal when nothing is left.
QStringList ownSerials(const ApiContext &ctx, int userId, const QStringList &serials);

} // namespace api
