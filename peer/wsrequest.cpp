/*
 * Assembles the gateway's first request and checks it. RequestReader turns text messages into a
 * counted UTF-8 body, and admit() then runs checkToken() against the TokenTable and, only on
 * acceptance, limitToRights() with the account's rights. The limiting edits a parsed copy and
 * serializes it again only when something changed, so untouched requests are forwarded byte for
 * byte. tokenCheckInfo() maps the outcome to its answer text.
 */
#include "peer/wsrequest.h"

#include "audio/hello.h"
#include "peer/accountrights.h"
#include "peer/tokentable.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>

#include <cmath>

namespace wsgate {

RequestReader::Status RequestReader::feed(const QString &message)
{
    // Complete, NoLength and Overlong are final: later messages are ignored and the same status is
    // returned.
    if (m_status != Collecting)
        return m_status;
    // Only the first message carries the length; later ones are pure body.
    ++m_messages;
    if (m_messages > 1) {
        m_body += message.toUtf8();
        return m_status = settle();
    }
    const int newline = message.indexOf(QLatin1Char('\n'));
    bool ok = false;
    // "12\n{...}" announces 12. Without a newline the whole message must be the number, and any
    // extra character makes ok false.
    const qint64 announced = (newline < 0 ? message : message.left(newline)).toLongLong(&ok);
    if (!ok || announced < 1)
        return m_status = NoLength;
    if (announced > m_max)
        return m_status = Overlong;
    // The cast cannot overflow, since announced has just been checked against the int m_max.
    m_length = static_cast<int>(announced);
    if (newline >= 0) {
        const QString rest = message.mid(newline + 1);
        // A rest of one or two characters is dropped: with "5\nab" the body stays empty and the
        // reader keeps collecting.
        if (rest.size() > 2)
            m_body += rest.toUtf8();
    }
    return m_status = settle();
}

RequestReader::Status RequestReader::settle()
{
    // With L = 5, 4 bytes keep collecting, 5 complete and 7 are Overlong.
    if (m_body.size() < m_length)
        return Collecting;
    return m_body.size() == m_length ? Complete : Overlong;
}

QByteArray RequestReader::frame() const
{
    return wsgate::frame(m_body);
}

QByteArray frame(const QByteArray &body)
{
    // A body "{}" becomes "2\n{}".
    return QByteArray::number(body.size()) + '\n' + body;
}

namespace {

// A user id given as a JSON integer or as decimal text; -1 for anything else.
int userIdOf(const QJsonValue &v)
{
    // toInt(-1) returns -1 for a fractional number such as 3.5.
    if (v.isDouble())
        return v.toInt(-1);
    if (v.isString()) {
        bool ok = false;
        // "12" gives 12; "12a" or "" gives -1.
        const int id = v.toString().toInt(&ok);
        return ok ? id : -1;
    }
    return -1;
}

// A level the live-source port would take (a whole number in 1..max), else 0.
int levelIn(const QJsonValue &v, int max)
{
    if (!v.isDouble())
        return 0;
    const double d = v.toDouble();
    // With max 9: 3.0 gives 3, 3.5 gives 0, and 10 or 0 give 0.
    return d == std::floor(d) && d >= 1 && d <= max ? int(d) : 0;
}

// Lowers o[key] to ceiling when it holds a valid level above it; *from and *to receive the level
// before and after (both 0 when it is not a valid level).
void bound(QJsonObject &o, const char *key, int max, int ceiling, int *from, int *to)
{
    const QLatin1String name(key);
    *from = *to = levelIn(o.value(name), max);
    // ulevel 500 with a user level of 100 gives from 500 and to 100 and rewrites the field. An
    // account level of 0 lowers every valid level to 0.
    if (*from > ceiling) {
        *to = ceiling;
        o.insert(name, ceiling);
    }
}

} // namespace

Limited limitToRights(const QByteArray &request, const AccountRights &rights)
{
    Limited out;
    out.request = request;
    const QJsonDocument doc = QJsonDocument::fromJson(request);
    // Administrators and non-objects return the original bytes with all counters 0, so changed()
    // is false.
    if (rights.admin || !doc.isObject())
        return out;
    QJsonObject o = doc.object();
    bound(o, "ulevel", live::kMaxUserLevel, rights.userLevel, &out.ulevelFrom, &out.ulevelTo);
    bound(o, "plevel", live::kMaxPlayLevel, rights.playLevel, &out.plevelFrom, &out.plevelTo);
    const QJsonValue sns = o.value(QLatin1String("snlist"));
    // Accounts with every device skip the filter. Non-string entries are dropped along with
    // unpermitted serials.
    if (sns.isArray() && !rights.everyDevice) {
        const QJsonArray listed = sns.toArray();
        QJsonArray kept;
        for (const QJsonValue &v : listed) {
            if (v.isString() && rights.mayCommand(v.toString()))
                kept.append(v);
        }
        out.listed = listed.size();
        out.kept = kept.size();
        // An empty snlist (listed 0) is not refused; only a list whose every entry was removed is.
        if (out.listed > 0 && out.kept == 0) {
            out.refused = true;
            return out;
        }
        o.insert(QLatin1String("snlist"), kept);
    }
    // Serialized again only on a change, so equal requests keep their original formatting.
    if (out.changed())
        out.request = QJsonDocument(o).toJson(QJsonDocument::Compact);
    return out;
}

Admission admit(const QByteArray &request, TokenTable *tokens)
{
    Admission a;
    int userId = -1;
    a.check = checkToken(request, tokens, &userId);
    if (a.check != TokenCheck::Accepted)
        return a;
    AccountRights rights;
    // The return value is ignored: with no known rights, the default-constructed AccountRights is
    // applied.
    tokens->rights(userId, &rights);
    a.limited = limitToRights(request, rights);
    if (a.limited.refused)
        a.check = TokenCheck::NoDevice;
    return a;
}

TokenCheck checkToken(const QByteArray &request, const TokenTable *tokens, int *userId)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(request, &error);
    // Malformed JSON and valid JSON that is not an object, such as an array, both give ParseError.
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return TokenCheck::ParseError;
    const QJsonObject o = doc.object();
    if (!o.contains(QLatin1String("userid")) || !o.contains(QLatin1String("token")))
        return TokenCheck::NoUserIdOrToken;
    const int id = userIdOf(o.value(QLatin1String("userid")));
    if (userId)
        *userId = id;
    // An unreadable userid arrives here as -1 and gives NoUserId unless the table holds -1.
    if (!tokens || !tokens->contains(id))
        return TokenCheck::NoUserId;
    if (!tokens->matches(id, o.value(QLatin1String("token")).toString().toUtf8()))
        return TokenCheck::TokenOverTime;
    return TokenCheck::Accepted;
}

const char *tokenCheckInfo(TokenCheck check)
{
    switch (check) {
    case TokenCheck::Accepted:
        return "ok";
    case TokenCheck::ParseError:
        return "prase_error";
    case TokenCheck::NoUserIdOrToken:
        return "no_userid_or_no_token";
    case TokenCheck::NoUserId:
        return "no_userid";
    case TokenCheck::TokenOverTime:
        return "token_overrtime";
    case TokenCheck::NoDevice:
        return "snlist_error";
    }
    // Reached only for a value outside the enum's listed cases.
    return "prase_error";
}

} // namespace wsgate
