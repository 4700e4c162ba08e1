/*
 * Checks a live source's hello in three stages. parseHelloFrame cuts the length-prefixed JSON out
 * of the read buffer, didi3 turns it into a result object with res/info codes and the copied
 * fields, and decide turns that object into a HelloDecision. Each stage only reads its input, so a
 * caller can run parseHelloFrame again on a growing buffer until it returns Complete.
 */
#include "audio/hello.h"
#include "audio/logcategory.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QRandomGenerator>
#include <QSet>

#include <cmath>

namespace live {

HelloFrame parseHelloFrame(const QByteArray &buffer, int maxBytes)
{
    HelloFrame out;
    const int newline = buffer.indexOf('\n');
    // With no newline yet, lineEnd covers the whole buffer, so the digit check and the digit cap
    // also apply to a partial line.
    const int lineEnd = newline < 0 ? buffer.size() : newline;
    // Every byte of the length line must be a digit, also while it is still arriving, so that a
    // peer that sends something else is refused at once instead of being waited for.
    for (int i = 0; i < lineEnd; ++i) {
        if (buffer.at(i) < '0' || buffer.at(i) > '9') {
            out.status = HelloFrame::Invalid;
            return out;
        }
    }
    // For example "12345678901" with no newline is Invalid at once rather than Incomplete.
    if (lineEnd > kMaxLengthDigits) {
        out.status = HelloFrame::Invalid;
        return out;
    }
    if (newline < 0)
        return out; // Incomplete
    bool ok = false;
    const qint64 length = buffer.left(newline).toLongLong(&ok);
    // An empty length line fails toLongLong (ok false); a length of 0 is refused too, so the body
    // always has at least one byte.
    if (!ok || length < 1 || length > maxBytes) {
        out.status = HelloFrame::Invalid;
        return out;
    }
    // Example: "5\n{...}" gives newline 1, length 5, end 7, so consumed is 7 and any bytes from
    // index 7 on are left to the caller.
    const qint64 end = newline + 1 + length;
    if (buffer.size() < end)
        return out; // Incomplete
    out.status = HelloFrame::Complete;
    out.message = buffer.mid(newline + 1, int(length));
    out.consumed = int(end);
    return out;
}

QJsonObject didi3(const QByteArray &data, int umagic)
{
    QJsonObject out;
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(data, &err);
    // isNull also catches empty input and other input that yields no document.
    if (err.error != QJsonParseError::NoError || doc.isNull()) {
        qCDebug(lcAudio) << "Pares Error" << data.left(256);
        out.insert(QStringLiteral("res"), false);
        out.insert(QStringLiteral("info"), 4);
        return out;
    }
    // A top-level array gives an empty object here, so it ends as info 3 below, not info 4.
    const QJsonObject hello = doc.object();
    // Only presence is checked; apart from snlist the values are copied whatever their type and
    // are checked by decide.
    static const char *const required[] = {"cmd", "Umask", "ulevel", "plevel", "Umagic", "snlist"};
    for (const char *key : required) {
        if (!hello.contains(QLatin1String(key))) {
            out.insert(QStringLiteral("res"), false);
            out.insert(QStringLiteral("info"), 3);
            return out;
        }
    }
    if (!hello.value(QStringLiteral("snlist")).isArray()) {
        out.insert(QStringLiteral("res"), false);
        out.insert(QStringLiteral("info"), 3);
        return out;
    }
    out.insert(QStringLiteral("Umask"), hello.value(QStringLiteral("Umask")));
    out.insert(QStringLiteral("ulevel"), hello.value(QStringLiteral("ulevel")));
    out.insert(QStringLiteral("plevel"), hello.value(QStringLiteral("plevel")));
    out.insert(QStringLiteral("snlist"), hello.value(QStringLiteral("snlist")));
    out.insert(QStringLiteral("Umagic"), umagic);
    const QString cmd = hello.value(QStringLiteral("cmd")).toString();
    if (cmd == QLatin1String("PLAYLIST")) {
        out.insert(QStringLiteral("res"), true);
        out.insert(QStringLiteral("info"), 0);
    } else if (cmd == QLatin1String("TALKBACK")) {
        out.insert(QStringLiteral("res"), true);
        out.insert(QStringLiteral("info"), 1);
    } else {
        out.insert(QStringLiteral("res"), false);
        out.insert(QStringLiteral("info"), 2);
    }
    return out;
}

QJsonObject didi3(const QByteArray &data)
{
    // bounded(10000u) returns 0..9999.
    return didi3(data, int(QRandomGenerator::global()->bounded(10000u)));
}

namespace {

// A whole JSON number in 1..max, else 0.
int levelIn(const QJsonValue &v, int max)
{
    if (!v.isDouble())
        return 0;
    const double d = v.toDouble();
    // Examples: 2.5, 0 and 1000 (for users) all give 0, and decide treats 0 as a refusal.
    if (d != std::floor(d) || d < 1 || d > max)
        return 0;
    return int(d);
}

} // namespace

HelloDecision decide(const QJsonObject &parsed)
{
    HelloDecision out;
    // A missing res reads as false, so the hello is refused.
    if (!parsed.value(QStringLiteral("res")).toBool())
        return out;
    // A missing info becomes -1 and is refused below.
    const int info = parsed.value(QStringLiteral("info")).toInt(-1);
    const QJsonArray sns = parsed.value(QStringLiteral("snlist")).toArray();
    out.userLevel = levelIn(parsed.value(QStringLiteral("ulevel")), kMaxUserLevel);
    out.playLevel = levelIn(parsed.value(QStringLiteral("plevel")), kMaxPlayLevel);
    if (out.userLevel == 0 || out.playLevel == 0)
        return out;
    // The talk-back count is taken on the raw list, before duplicates and empty entries are
    // dropped.
    if (info == 1 && sns.size() != 1)
        return out;
    if (info != 0 && info != 1)
        return out;
    // A serial number listed twice would get every packet twice and hear garbled audio.
    QSet<QString> seen;
    for (const QJsonValue &v : sns) {
        const QString sn = v.toString();
        // Non-string entries give an empty string and are skipped; the list can end up empty for a
        // play list.
        if (!sn.isEmpty() && !seen.contains(sn)) {
            seen.insert(sn);
            out.snlist.append(sn);
        }
    }
    out.name = parsed.value(QStringLiteral("Umask")).toString();
    // This is the task number didi3 put in, not the one the source sent.
    out.taskId = parsed.value(QStringLiteral("Umagic")).toInt();
    out.kind = info == 1 ? HelloDecision::TalkBack : HelloDecision::PlayList;
    return out;
}

} // namespace live
