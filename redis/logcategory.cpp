/*
 * Defines the lcRedis logging category used by the Redis client code.
 */
#include "redis/logcategory.h"

Q_LOGGING_CATEGORY(lcRedis, "speakerd.redis", QtInfoMsg)
