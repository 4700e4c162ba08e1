/*
 * Defines the category declared in the header, with info and above enabled.
 */
#include "webapi/logcategory.h"

Q_LOGGING_CATEGORY(lcWebapi, "speakerd.webapi", QtInfoMsg)
