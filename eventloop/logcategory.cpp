/*
 * Defines the log category that the epoll dispatcher and listen-backlog code write their warnings
 * to.
 */
#include "eventloop/logcategory.h"

Q_LOGGING_CATEGORY(lcEventloop, "speakerd.eventloop", QtInfoMsg)
