#pragma once

#include <QLoggingCategory>

// Log category "speakerd.app": start-up, settings, signals and shutdown. Info and above by default;
// QT_LOGGING_RULES="speakerd.app.debug=true" adds the debug lines.
Q_DECLARE_LOGGING_CATEGORY(lcApp)
