/*
 * Fetches the handler thread's connection from the request on the first database() call and caches
 * it in the mutable db.
 */
#include "webapi/apicontext.h"

#include "http/httprequest.h"
#include "schedule/sqlite.h"

namespace api {

QSqlDatabase ApiContext::database() const
{
    if (!db && request)
        db = request->database();
    return db ? db->database() : QSqlDatabase();
}

} // namespace api
