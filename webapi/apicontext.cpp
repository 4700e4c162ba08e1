#include "webapi/apicontext.h"

#include "schedule/sqlite.h"

namespace api {

QSqlDatabase ApiContext::database() const {
    return db ? db->database() : QSqlDatabase();
}

} // namespace api
