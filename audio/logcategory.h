#pragma once

#include <QLoggingCategory>

// Log category "speakerd.audio": live sources, MP3 reading and the fan-out to devices. Info and above by
// default; QT_LOGGING_RULES="speakerd.audio.debug=true" adds the debug lines.
Q_DECLARE_LOGGING_CATEGORY(lcAudio)
