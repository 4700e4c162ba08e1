#pragma once

#include <QLoggingCategory>

// Log category "speakerd.redis": the Redis connection and status publishing. Info and above by default;
// QT_LOGGING_RULES="speakerd.redis.debug=true" adds the debug lines.
Q_DECLARE_LOGGING_CATEGORY(lcRedis)
