/*
 * Converts the out-of-use list between raw file bytes and a list of serial numbers, using Qt's
 * JSON document classes in both directions.
 */
#include "device/unuselist.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>

namespace unuselist {

QStringList parse(const QByteArray &bytes, QString *error, int *skipped)
{
    QStringList list;
    // Both outputs are reset before any early return, so the caller can read them on every path;
    // error and skipped must point to valid objects.
    error->clear();
    *skipped = 0;
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        *error = parseError.errorString();
        return list;
    }
    if (!doc.isArray()) {
        *error = QStringLiteral("not an array");
        return list;
    }
    const QJsonArray array = doc.array();
    for (const QJsonValue &v : array) {
        if (v.isString())
            list.append(v.toString());
        else
            ++*skipped;
    }
    return list;
}

QByteArray serialize(const QStringList &serials)
{
    return QJsonDocument(QJsonArray::fromStringList(serials)).toJson(QJsonDocument::Indented);
}

} // namespace unuselist
