/*
 * Converts between the link file's JSON text and ForwardedNode lists. parse() rejects the whole
 * text only when it is not valid JSON or not an array; otherwise it goes element by element and
 * skips the bad ones. serialize() writes every field back, and parse() then ignores the saved
 * "Lip".
 */
#include "peer/linkfile.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace linkfile {

QList<ForwardedNode> parse(const QByteArray &json, QString *error, QStringList *skipped)
{
    QList<ForwardedNode> links;
    QJsonParseError pe{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &pe);
    // error may be null. Either way, the result is an empty list.
    if (pe.error != QJsonParseError::NoError) {
        if (error)
            *error = pe.errorString();
        return links;
    }
    if (!doc.isArray()) {
        if (error)
            *error = QStringLiteral("not a JSON array");
        return links;
    }
    const QJsonArray array = doc.array();
    for (int i = 0; i < array.size(); ++i) {
        const QJsonObject o = array.at(i).toObject();
        // toObject() of a non-object is empty, so both cases get the same note, e.g. "element 2:
        // no Fseed" for the third element.
        if (!array.at(i).isObject() || !o.value(QStringLiteral("Fseed")).isString()) {
            if (skipped)
                skipped->append(QStringLiteral("element %1: no Fseed").arg(i));
            continue;
        }
        ForwardedNode n;
        n.Fip = o.value(QStringLiteral("Fip")).toString();
        // Missing or non-numeric fields read as 0 and missing text as empty, since those are the
        // QJsonValue defaults.
        n.Fport3333 = o.value(QStringLiteral("Fport3333")).toInt();
        n.Fseed = o.value(QStringLiteral("Fseed")).toString();
        n.level = o.value(QStringLiteral("level")).toInt();
        n.skyport2 = o.value(QStringLiteral("skyport2")).toInt();
        // The file's "Lip" is never read; every parsed link gets the loopback address.
        n.Lip = QStringLiteral("127.0.0.1");
        const QJsonArray list = o.value(QStringLiteral("localseedlist")).toArray();
        for (const QJsonValue &v : list) {
            // Non-string entries are dropped silently, without a note in *skipped.
            if (v.isString())
                n.localseedlist.append(v.toString());
        }
        links.append(n);
    }
    return links;
}

QByteArray serialize(const QList<ForwardedNode> &links)
{
    QJsonArray array;
    for (const ForwardedNode &n : links) {
        QJsonObject o;
        o.insert(QStringLiteral("Fip"), n.Fip);
        o.insert(QStringLiteral("Fport3333"), n.Fport3333);
        o.insert(QStringLiteral("Fseed"), n.Fseed);
        o.insert(QStringLiteral("level"), n.level);
        o.insert(QStringLiteral("skyport2"), n.skyport2);
        o.insert(QStringLiteral("Lip"), n.Lip);
        o.insert(QStringLiteral("localseedlist"), QJsonArray::fromStringList(n.localseedlist));
        array.append(o);
    }
    return QJsonDocument(array).toJson();
}

} // namespace linkfile
