#pragma once

#include <QByteArray>

// Executes one JSON command request for the device server. The device server forwards
// Diamonds_jsondidocom to the executor it was given; the implementation lives in a higher layer
// so that the device link does not depend on the command table.
//
// Called on the main thread only, one request at a time.
class CommandExecutor {
public:
    virtual ~CommandExecutor() = default;

    // Reply bytes for the raw request bytes: a length-framed JSON reply or a raw "WELL"/"DISS".
    // Never fails; bad input is answered with the protocol's error reply.
    virtual QByteArray execute(const QByteArray &request) = 0;
};
