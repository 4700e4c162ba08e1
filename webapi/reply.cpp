/*
 * Builds the JSON reply objects of the endpoints and serialises them.
 */
#include "webapi/reply.h"

#include <QJsonDocument>

namespace api {

Reply Reply::ok()
{
    return Reply(QJsonObject{{QStringLiteral("res"), true}});
}

Reply Reply::success(int userId)
{
    return Reply(QJsonObject{{QStringLiteral("res"), true},
                             {QStringLiteral("userid"), userId},
                             {QStringLiteral("info"), QLatin1String(kSuc)}});
}

Reply Reply::error(ApiError e)
{
    QJsonObject o{{QStringLiteral("res"), false}, {QStringLiteral("info"), errorToken(e)}};
    // An error whose errorCode is 0 gets no `code` member.
    if (const int code = errorCode(e))
        o.insert(QStringLiteral("code"), code);
    return Reply(o);
}

Reply Reply::liteRefusal()
{
    return Reply(QJsonObject{{QStringLiteral("res"), false}, {QStringLiteral("dbk"), 0}});
}

Reply &Reply::set(const QString &key, const QJsonValue &value)
{
    m_obj.insert(key, value);
    // Returning the reply lets calls chain, as in Reply::ok().set(...).set(...).
    return *this;
}

QByteArray Reply::body() const
{
    return QJsonDocument(m_obj).toJson(QJsonDocument::Indented);
}

} // namespace api
