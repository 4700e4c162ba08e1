#pragma once

#include <QDateTime>

// Where the scheduler reads "now" (local wall-clock time). The product uses systemClock(); tests
// hand in their own so that a pass can run at any second of any weekday and date.
class Clock {
public:
    virtual ~Clock() = default;
    virtual QDateTime now() const = 0;
};

// The process-wide wall clock; never deleted.
Clock *systemClock();
