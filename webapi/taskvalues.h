#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// How task values travel between the web client and the `task` row: dates as day numbers, the
// start time as seconds after midnight, cleaned names, and the bounds each number is held to.
// Pure functions, local time throughout (the scheduler reads the same encodings).
namespace api::taskvalue {

// Shown for a day number of 0 (no limit).
inline constexpr char kNoLimit[] = "无限制";

// "yyyy-M-d" -> seconds since the epoch of that local midnight, divided by 86400. Anything
// below 1 (an unreadable date among them) is 0: no limit.
qint64 dayNumber(const QString &date);
// The local date whose dayNumber() is day, as "yyyy-M-d"; 0 (or less) is kNoLimit.
QString shownDate(qint64 day);

// "h:m:s" -> seconds after midnight; false when the text is not a time of day.
bool startSeconds(const QString &text, int *seconds);
// Seconds after midnight -> "h:m:s" without leading zeros ("7:5:0").
QString shownTime(int seconds);

// Blanks and the characters ' * ? % @ ^ & ( ) removed.
QString cleanName(const QString &name);
// The name an edit stores: empty -> "None", otherwise cleaned and cut to 80 characters.
QString editedName(const QString &name);

// Ids of an "a|b|c" list. Every non-empty piece must be a positive decimal integer; an empty
// result means the list is refused (no piece, or a piece that is not an id).
QList<qint64> idList(const QByteArray &text);

// Bounds of the numeric task values.
inline constexpr int kMinLen = 300;      // run length, seconds (tasks, temporary plays by files)
inline constexpr int kMinGivenLen = 120; // temporary play with its length given
inline constexpr int kMaxLen = 86400;
inline constexpr int kMaxKind = 1000;
inline constexpr int kMinJiange = 2;
inline constexpr int kMaxJiange = 3600; // edit only
inline constexpr int kMaxTempRepeat = 1000;
inline constexpr char kEveryDay[] = "1111111";

// A week mask of exactly 7 characters is kept, anything else becomes every day.
QString weekMask(const QString &week);

} // namespace api::taskvalue
