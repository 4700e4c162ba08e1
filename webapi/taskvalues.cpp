/*
 * Converts task values between the text a web client sends and the numbers a `task` row stores.
 * Dates become whole days counted from the epoch to their local midnight, and shownDate() turns
 * that number back by testing which nearby date encodes to it. Start times become seconds after
 * midnight. Names are stripped of blanks and certain characters, and the "a|b|c" id lists are
 * parsed all or nothing. Every function is stateless.
 */
#include "webapi/taskvalues.h"

#include <QDate>
#include <QDateTime>
#include <QTime>

namespace api::taskvalue {

namespace {

constexpr qint64 kDaySeconds = 86400;
constexpr int kMaxNameLength = 80;

} // namespace

// Worked example: at UTC+8, "1970-1-2" is local midnight 1970-01-01 16:00 UTC, which is 57600
// seconds; 57600 / 86400 = 0, so the date reads as no limit. At UTC the same date gives 86400 /
// 86400 = 1.
qint64 dayNumber(const QString &date)
{
    const QDateTime t =
        QDateTime::fromString(date + QStringLiteral(" 00:00:00 000"), QStringLiteral("yyyy-M-d h:m:s z"));
    if (!t.isValid())
        return 0;
    // Integer division truncates, so any date before the epoch ends at 0 or below and is clamped
    // to 0.
    const qint64 day = t.toSecsSinceEpoch() / kDaySeconds;
    return day < 1 ? 0 : day;
}

QString shownDate(qint64 day)
{
    if (day < 1)
        return QString::fromUtf8(kNoLimit);
    // The stored number is the UTC day of a local midnight: east of Greenwich that is the day
    // before the date, elsewhere the date itself. Of the neighbouring dates, the one that
    // encodes to the number is the date that was entered.
    const QDate utc = QDate(1970, 1, 1).addDays(day);
    for (const QDate &d : {utc.addDays(1), utc, utc.addDays(-1)}) {
        const QString text = d.toString(QStringLiteral("yyyy-M-d"));
        if (dayNumber(text) == day)
            return text;
    }
    // Reached only when none of the three neighbouring dates encodes back to day; the plain UTC
    // date is shown instead.
    return utc.toString(QStringLiteral("yyyy-M-d"));
}

bool startSeconds(const QString &text, int *seconds)
{
    const QTime t = QTime::fromString(text, QStringLiteral("h:m:s"));
    if (!t.isValid())
        return false;
    *seconds = t.msecsSinceStartOfDay() / 1000;
    return true;
}

QString shownTime(int seconds)
{
    // QTime::addSecs wraps around midnight, so 90000 gives "1:0:0".
    return QTime(0, 0).addSecs(seconds).toString(QStringLiteral("h:m:s"));
}

QString cleanName(const QString &name)
{
    static const QString removed = QStringLiteral("'*?%@^&()");
    QString out;
    out.reserve(name.size());
    for (const QChar c : name) {
        if (!c.isSpace() && !removed.contains(c))
            out += c;
    }
    return out;
}

QString editedName(const QString &name)
{
    if (name.isEmpty())
        return QStringLiteral("None");
    // The cut is applied after cleaning, so the 80 characters count only what is left. A name made
    // only of removed characters becomes empty, not "None".
    return cleanName(name).left(kMaxNameLength);
}

QList<qint64> idList(const QByteArray &text)
{
    QList<qint64> ids;
    // Empty pieces are skipped, so "3||5|" gives {3, 5}, while "" or "|" gives an empty, refused
    // list.
    for (const QByteArray &piece : text.split('|')) {
        const QByteArray p = piece.trimmed();
        if (p.isEmpty())
            continue;
        // The digit check rejects signs such as "+5" that toLongLong would accept. An overflowing
        // piece fails ok, and "0" fails id < 1. One bad piece discards every id already collected.
        bool digits = true;
        for (const char c : p)
            digits = digits && c >= '0' && c <= '9';
        bool ok = false;
        const qint64 id = p.toLongLong(&ok);
        if (!digits || !ok || id < 1)
            return {};
        ids.append(id);
    }
    return ids;
}

QString weekMask(const QString &week)
{
    // Only the length (in UTF-16 units) is checked; the characters of a 7-long mask are kept as
    // sent.
    return week.size() == 7 ? week : QString::fromLatin1(kEveryDay);
}

} // namespace api::taskvalue
