#pragma once

#include "webapi/apicontext.h"
#include "webapi/apierror.h"
#include "webapi/params.h"

#include <QByteArray>
#include <QSqlRecord>
#include <QString>

#include <initializer_list>

namespace api {

// --- the three ways a caller proves who it is ------------------------------------------------

// Account token: the required parameters (missing: `res` false and `missing`'s text), then "id"
// as an integer and "token" trimmed against the token table (unknown id: `unknownId`; wrong
// token: "_FALSE6"). ok() with userId on success; otherwise refusal holds the reply body.
struct Caller {
    int userId = 0;
    QByteArray refusal;
    bool ok() const { return refusal.isEmpty(); }
};
Caller byToken(const ApiContext &ctx, const ParamMap &params, std::initializer_list<const char *> required,
               ApiError missing, ApiError unknownId = ApiError::UnknownUser);

// Server key: sskey equals the server's key, compared in constant time. An empty key on either
// side never matches.
bool serverKeyMatches(const ApiContext &ctx, const QByteArray &sskey);

// Account password: the rows of `sbox_users` with this user name, each checked against the
// password in code; the first that matches is the account. A password still stored as plain text
// is replaced by its hash on the way. failedSql (when given) receives the lookup statement's
// text for a Failed result; it never carries a password.
struct Account {
    enum Result { Found, NotFound, Failed } result = NotFound;
    QSqlRecord row;
    int id = 0;
};
Account byPassword(const ApiContext &ctx, const QString &userName, const QByteArray &password,
                   QString *failedSql = nullptr);

} // namespace api
