/*
 * Defines the HTTP log category, showing info messages and above.
 */
#include "http/logcategory.h"

Q_LOGGING_CATEGORY(lcHttp, "speakerd.http", QtInfoMsg)
