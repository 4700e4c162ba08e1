#pragma once

#include <QLoggingCategory>

// Log category "speakerd.command": the command ports and the command table. Info and above by default;
// QT_LOGGING_RULES="speakerd.command.debug=true" adds the debug lines.
Q_DECLARE_LOGGING_CATEGORY(lcCommand)
