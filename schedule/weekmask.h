#pragma once

#include <QString>

// The weekday mask of a `task` row: seven characters, Monday first, a '0' keeps the task off on
// that day. The column holds a number, so a mask that starts with zeros comes back shorter
// ("0111110" is stored as 111110). A text of seven characters is taken as it is; a shorter text
// made only of 0 and 1 is the same mask with its leading zeros put back; any other text (empty,
// longer, other characters) is no mask, and the task runs on every day.

// The mask as the operator chose it, seven characters; any other text unchanged.
QString storedWeekMask(const QString &stored);

// Whether the stored mask lets the task run on dayOfWeek (1 Monday .. 7 Sunday).
bool weekMaskAllows(const QString &stored, int dayOfWeek);
