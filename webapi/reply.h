#pragma once

#include "webapi/apierror.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>

namespace api {

// The JSON object most endpoints answer with: `res`, `info`, and as the case needs `code`, `EF`,
// `userid`, `sqline`, `dbk` or the endpoint's own members. Serialised indented.
class Reply {
public:
    Reply() = default;
    explicit Reply(const QJsonObject &obj) : m_obj(obj) {}

    // {"res": true}
    static Reply ok();
    // {"res": true, "userid": id, "info": "SUC"}
    static Reply success(int userId);
    // {"res": false, "info": token} plus "code" when the error has one.
    static Reply error(ApiError e);
    // {"res": false, "dbk": 0}: the endpoint does not run in lite mode.
    static Reply liteRefusal();

    Reply &set(const QString &key, const QJsonValue &value);
    QJsonObject &object() { return m_obj; }
    const QJsonObject &object() const { return m_obj; }

    QByteArray body() const;
    operator QByteArray() const { return body(); }

private:
    QJsonObject m_obj;
};

} // namespace api
