/*
 * Defines the schedule log category, shown from info level upward.
 */
#include "schedule/logcategory.h"

Q_LOGGING_CATEGORY(lcSchedule, "speakerd.schedule", QtInfoMsg)
