/*
 * Defines the audio log category, enabled from info level up by default.
 */
#include "audio/logcategory.h"

Q_LOGGING_CATEGORY(lcAudio, "speakerd.audio", QtInfoMsg)
