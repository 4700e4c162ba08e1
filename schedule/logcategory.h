#pragma once

#include <QLoggingCategory>

// Log category "speakerd.schedule": the database, timed tasks and the task queue. Info and above by default;
// QT_LOGGING_RULES="speakerd.schedule.debug=true" adds the debug lines.
Q_DECLARE_LOGGING_CATEGORY(lcSchedule)
