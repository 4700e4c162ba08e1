/*
 * Defines lcDevice; info and above are logged unless logging rules say otherwise.
 */
#include "device/logcategory.h"

Q_LOGGING_CATEGORY(lcDevice, "speakerd.device", QtInfoMsg)
