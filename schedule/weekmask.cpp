#include "schedule/weekmask.h"

namespace {

constexpr int kDays = 7;

bool onlyBits(const QString &text)
{
    for (const QChar c : text) {
        if (c != QLatin1Char('0') && c != QLatin1Char('1'))
            return false;
    }
    return true;
}

} // namespace

QString storedWeekMask(const QString &stored)
{
    if (stored.isEmpty() || stored.size() >= kDays || !onlyBits(stored))
        return stored;
    return stored.rightJustified(kDays, QLatin1Char('0'));
}

bool weekMaskAllows(const QString &stored, int dayOfWeek)
{
    const QString mask = storedWeekMask(stored);
    if (mask.size() != kDays || dayOfWeek < 1 || dayOfWeek > kDays)
        return true;
    return mask.at(dayOfWeek - 1) != QLatin1Char('0');
}
