#pragma once

#include <QLoggingCategory>

// Log category "speakerd.device": device links: registration, control and media connections, sessions. Info
// and above by default; QT_LOGGING_RULES="speakerd.device.debug=true" adds the debug lines.
Q_DECLARE_LOGGING_CATEGORY(lcDevice)
