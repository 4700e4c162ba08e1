#pragma once

#include <QLoggingCategory>

// Log category "speakerd.http": the HTTP listener, connections, sessions and static files. Info and above by
// default; QT_LOGGING_RULES="speakerd.http.debug=true" adds the debug lines.
Q_DECLARE_LOGGING_CATEGORY(lcHttp)
