#pragma once

#include <QLoggingCategory>

// Log category "speakerd.peer": the upper-server link, the WebSocket gateway and the data relay. Info and
// above by default; QT_LOGGING_RULES="speakerd.peer.debug=true" adds the debug lines.
Q_DECLARE_LOGGING_CATEGORY(lcPeer)
