/*
 * Defines the peer category with info as the lowest level enabled by default.
 */
#include "peer/logcategory.h"

Q_LOGGING_CATEGORY(lcPeer, "speakerd.peer", QtInfoMsg)
