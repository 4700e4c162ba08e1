#pragma once

#include <QLoggingCategory>

// Log category "speakerd.eventloop": the event dispatcher, timers and socket options. Info and above by
// default; QT_LOGGING_RULES="speakerd.eventloop.debug=true" adds the debug lines.
Q_DECLARE_LOGGING_CATEGORY(lcEventloop)
