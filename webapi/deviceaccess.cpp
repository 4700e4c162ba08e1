/*
 * Narrows the serial numbers a request names to those the caller may command. The account's rights
 * are read once, and then each serial is tested against them in order.
 */
#include "webapi/deviceaccess.h"
#include "webapi/logcategory.h"

#include "peer/accountrights.h"

#include <QDebug>

namespace api {

QStringList ownSerials(const ApiContext &ctx, int userId, const QStringList &serials)
{
    if (serials.isEmpty())
        return {};
    AccountRights rights;
    // A failed read keeps nothing, so the caller refuses instead of commanding unchecked devices.
    if (!readAccountRights(ctx.database(), userId, ctx.lite, &rights)) {
        qCWarning(lcWebapi) << "device rights unread" << userId;
        return {};
    }
    QStringList kept;
    for (const QString &sn : serials) {
        if (rights.mayCommand(sn))
            kept.append(sn);
    }
    if (kept.size() != serials.size())
        qCInfo(lcWebapi) << "foreign devices left out" << userId << "listed" << serials.size() << "kept"
                         << kept.size();
    return kept;
}

} // namespace api
