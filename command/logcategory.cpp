/*
 * Defines the command log category, shown from info level by default.
 */
#include "command/logcategory.h"

Q_LOGGING_CATEGORY(lcCommand, "speakerd.command", QtInfoMsg)
