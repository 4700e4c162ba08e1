/*
 * Defines the log category "speakerd.app", with info as its default threshold.
 */
#include "app/logcategory.h"

Q_LOGGING_CATEGORY(lcApp, "speakerd.app", QtInfoMsg)
