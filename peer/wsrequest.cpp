#include "peer/wsrequest.h"

#include "peer/tokentable.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>

namespace wsgate {

RequestReader::Status RequestReader::feed(const QString &message)
{
    if (m_status != Collecting)
        return m_status;
    ++m_messages;
    if (m_messages > 1) {
        m_body += message.toUtf8();
        return m_status = settle();
    }
    const int newline = message.indexOf(QLatin1Char('\n'));
    bool ok = false;
    const qint64 announced = (newline < 0 ? message : message.left(newline)).toLongLong(&ok);
    if (!ok || announced < 1)
        return m_status = NoLength;
    if (announced > m_max)
        return m_status = Overlong;
    m_length = static_cast<int>(announced);
    if (newline >= 0) {
        const QString rest = message.mid(newline + 1);
        if (rest.size() > 2)
            m_body += rest.toUtf8();
    }
    return m_status = settle();
}

RequestReader::Status RequestReader::settle()
{
    if (m_body.size() < m_length)
        return Collecting;
    return m_body.size() == m_length ? Complete : Overlong;
}

QByteArray RequestReader::frame() const
{
    return QByteArray::number(m_length) + '\n' + m_body;
}

namespace {

// A user id given as a JSON integer or as decimal text; -1 for anything else.
int userIdOf(const QJsonValue &v)
{
    if (v.isDouble())
        return v.toInt(-1);
    if (v.isString()) {
        bool ok = false;
        const int id = v.toString().toInt(&ok);
        return ok ? id : -1;
    }
    return -1;
}

} // namespace

TokenCheck checkToken(const QByteArray &request, const TokenTable *tokens)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(request, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return TokenCheck::ParseError;
    const QJsonObject o = doc.object();
    if (!o.contains(QLatin1String("userid")) || !o.contains(QLatin1String("token")))
        return TokenCheck::NoUserIdOrToken;
    const int userId = userIdOf(o.value(QLatin1String("userid")));
    if (!tokens || !tokens->contains(userId))
        return TokenCheck::NoUserId;
    if (!tokens->matches(userId, o.value(QLatin1String("token")).toString().toUtf8()))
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
    }
    return "prase_error";
}

} // namespace wsgate
