// How task values are encoded for the `task` row and shown again: day numbers of local dates,
// start times, cleaned names and id lists, in the local time zone the test runs in and in zones
// on both sides of Greenwich.

#include "webapi/taskvalues.h"

#include <QtTest>

#include <cstdlib>
#include <ctime>

using namespace api::taskvalue;

namespace {

// Runs the rest of a test in time zone tz, restoring the previous one afterwards.
class ZoneScope {
public:
    // Remembers whether TZ was set and what it held. An empty tz leaves the zone as it is, which
    // is how the "local" rows run in the zone of the test run. tzset() makes the C library read TZ
    // again; without it, local-time conversions could keep the previous zone.
    explicit ZoneScope(const QByteArray &tz) : m_had(qEnvironmentVariableIsSet("TZ")), m_old(qgetenv("TZ"))
    {
        if (!tz.isEmpty()) {
            qputenv("TZ", tz);
            tzset();
        }
    }
    ~ZoneScope()
    {
        // m_had keeps an unset TZ apart from one that held a value, so exactly the earlier state
        // is put back before tzset() runs again.
        if (m_had)
            qputenv("TZ", m_old);
        else
            qunsetenv("TZ");
        tzset();
    }

private:
    bool m_had;
    QByteArray m_old;
};

} // namespace

class TstTaskValues : public QObject {
    Q_OBJECT
private slots:
    void dates_data();
    void dates();
    void startTimes_data();
    void startTimes();
    void names_data();
    void names();
    void idLists_data();
    void idLists();
};

void TstTaskValues::dates_data()
{
    QTest::addColumn<QByteArray>("tz");
    QTest::addColumn<QString>("date");
    QTest::addColumn<bool>("limited"); // a day number above 0 is stored
    QTest::addColumn<QString>("shown");

    // The empty entry means the zone the test runs in. The other zones include zones east and west
    // of Greenwich.
    for (const QByteArray &tz : {QByteArray(), QByteArray("UTC"), QByteArray("Asia/Shanghai"),
                                 QByteArray("America/New_York"), QByteArray("Pacific/Kiritimati")}) {
        // Tags carry the zone, with "local" for the empty one, so the same row names do not repeat
        // across zones.
        const QByteArray zone = tz.isEmpty() ? QByteArray("local") : tz;
        QTest::newRow(zone + " plain") << tz << "2024-3-5" << true << "2024-3-5";
        QTest::newRow(zone + " leading zeros") << tz << "2024-03-05" << true << "2024-3-5";
        QTest::newRow(zone + " year end") << tz << "2025-12-31" << true << "2025-12-31";
        QTest::newRow(zone + " leap day") << tz << "2024-2-29" << true << "2024-2-29";
        // Text that is not a date, an impossible day (2023 is not a leap year), empty text and the
        // epoch day itself all give a day number of 0 or below, which shownDate shows as kNoLimit.
        QTest::newRow(zone + " not a date") << tz << "tomorrow" << false << QString::fromUtf8(kNoLimit);
        QTest::newRow(zone + " no such day") << tz << "2023-2-29" << false << QString::fromUtf8(kNoLimit);
        QTest::newRow(zone + " empty") << tz << "" << false << QString::fromUtf8(kNoLimit);
        QTest::newRow(zone + " epoch") << tz << "1970-1-1" << false << QString::fromUtf8(kNoLimit);
    }
}

void TstTaskValues::dates()
{
    QFETCH(QByteArray, tz);
    QFETCH(QString, date);
    QFETCH(bool, limited);
    QFETCH(QString, shown);
    ZoneScope zone(tz);
    const qint64 day = dayNumber(date);
    QCOMPARE(day > 0, limited);
    // Leading zeros are not kept on the way back: "2024-03-05" is shown as "2024-3-5".
    QCOMPARE(shownDate(day), shown);
    // The stored day must be within one of the days since 1970-01-01 of the shown date. For
    // 2024-3-5 that is 19787, so 19786 to 19788 pass, which allows for a local date falling on
    // either side of a UTC day boundary.
    if (limited) // the scheduler compares it with the epoch second divided by 86400
        QVERIFY(qAbs(day - QDate(1970, 1, 1).daysTo(QDate::fromString(shown, QStringLiteral("yyyy-M-d")))) <=
                1);
}

void TstTaskValues::startTimes_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("seconds");
    QTest::addColumn<QString>("shown");
    // 7 h 5 min is 7*3600 + 5*60 = 25500 seconds; shownTime drops leading zeros, as dates do.
    QTest::newRow("7:5:0") << "7:5:0" << true << 25500 << "7:5:0";
    QTest::newRow("leading zeros") << "07:05:00" << true << 25500 << "7:5:0";
    QTest::newRow("midnight") << "0:0:0" << true << 0 << "0:0:0";
    QTest::newRow("last second") << "23:59:59" << true << 86399 << "23:59:59";
    // 24:0:0 would be 86400, one past the last second of the day, so it is refused; a time without
    // seconds is refused too.
    QTest::newRow("hour 24") << "24:0:0" << false << 0 << "";
    QTest::newRow("no seconds") << "7:05" << false << 0 << "";
    QTest::newRow("words") << "seven" << false << 0 << "";
    QTest::newRow("empty") << "" << false << 0 << "";
}

void TstTaskValues::startTimes()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(int, seconds);
    QFETCH(QString, shown);
    // Starting at -1 means a valid row only passes if startSeconds actually wrote the value; for
    // invalid rows the value is not looked at.
    int s = -1;
    QCOMPARE(startSeconds(text, &s), valid);
    if (valid) {
        QCOMPARE(s, seconds);
        QCOMPARE(shownTime(s), shown);
    }
}

void TstTaskValues::names_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("cleaned");
    QTest::addColumn<QString>("edited");
    // Exactly 80 characters, the length editedName keeps; the rows below check 80 and 81.
    const QString eighty(80, QLatin1Char('n'));
    QTest::newRow("plain") << "bell"
                           << "bell"
                           << "bell";
    // Space, quote, *, ?, %, @, ^, &, ( and ) are removed, while ;, -, letters and Chinese
    // characters stay, as the next rows show.
    QTest::newRow("every removed character") << "a b'c*d?e%f@g^h&i(j)k"
                                             << "abcdefghijk"
                                             << "abcdefghijk";
    QTest::newRow("sql-looking") << "x'); DROP TABLE task; --"
                                 << "x;DROPTABLEtask;--"
                                 << "x;DROPTABLEtask;--";
    QTest::newRow("chinese kept") << "上课 铃"
                                  << "上课铃"
                                  << "上课铃";
    // Empty input gives an empty cleaned name but "None" when edited, while input made only of
    // removed characters gives empty from both; editedName's "None" therefore depends on the raw
    // input.
    QTest::newRow("empty") << ""
                           << ""
                           << "None";
    QTest::newRow("only removed characters") << "( )"
                                             << ""
                                             << "";
    QTest::newRow("80 kept") << eighty << eighty << eighty;
    QTest::newRow("81 cut on edit") << eighty + "x" << eighty + "x" << eighty;
    // Cutting happens after cleaning: " " + 80 n + "*x" cleans to 80 n + "x" (81 characters), and
    // the edited name keeps the first 80.
    QTest::newRow("cut after cleaning") << " " + eighty + "*x" << eighty + "x" << eighty;
}

void TstTaskValues::names()
{
    QFETCH(QString, name);
    QFETCH(QString, cleaned);
    QFETCH(QString, edited);
    QCOMPARE(cleanName(name), cleaned);
    QCOMPARE(editedName(name), edited);
}

void TstTaskValues::idLists_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QList<qint64>>("ids");
    // Pieces are split on '|', blanks around a piece are trimmed, empty pieces are skipped, and
    // order and repeats are kept.
    QTest::newRow("one") << QByteArray("7") << QList<qint64>{7};
    QTest::newRow("several in order") << QByteArray("3|1|2") << QList<qint64>{3, 1, 2};
    QTest::newRow("empty pieces skipped") << QByteArray("|4||5|") << QList<qint64>{4, 5};
    QTest::newRow("blanks around a piece") << QByteArray(" 4 | 5") << QList<qint64>{4, 5};
    QTest::newRow("repeats kept") << QByteArray("2|2") << QList<qint64>{2, 2};
    QTest::newRow("empty") << QByteArray("") << QList<qint64>{};
    QTest::newRow("only separators") << QByteArray("||") << QList<qint64>{};
    // One bad piece empties the whole list, even after a good one: "1|1) or 1=1 --" gives nothing
    // rather than {1}.
    QTest::newRow("injection") << QByteArray("1) or 1=1 --") << QList<qint64>{};
    QTest::newRow("injection after a good piece") << QByteArray("1|1) or 1=1 --") << QList<qint64>{};
    // A sign, zero, hex, a number past the qint64 range or a comma as separator each make the text
    // refused.
    QTest::newRow("sign") << QByteArray("+1") << QList<qint64>{};
    QTest::newRow("negative") << QByteArray("-1") << QList<qint64>{};
    QTest::newRow("zero") << QByteArray("0") << QList<qint64>{};
    QTest::newRow("hex") << QByteArray("0x10") << QList<qint64>{};
    QTest::newRow("too large") << QByteArray("99999999999999999999") << QList<qint64>{};
    QTest::newRow("comma list") << QByteArray("1,2") << QList<qint64>{};
}

void TstTaskValues::idLists()
{
    QFETCH(QByteArray, text);
    QFETCH(QList<qint64>, ids);
    QCOMPARE(idList(text), ids);
}

QTEST_GUILESS_MAIN(TstTaskValues)
#include "tst_taskvalues.moc"
