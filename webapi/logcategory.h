#pragma once

#include <QLoggingCategory>

// Log category "speakerd.webapi": the web API endpoints and the programs they run. Info and above by default;
// QT_LOGGING_RULES="speakerd.webapi.debug=true" adds the debug lines.
Q_DECLARE_LOGGING_CATEGORY(lcWebapi)
