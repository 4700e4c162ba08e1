/*
 * Helpers that read request parameters as text, integers, serial lists and id lists, and convert
 * stored Base64 names.
 */
#include "webapi/params.h"

namespace api {

QString utf8Text(const QByteArray &bytes)
{
    // Passing the size makes the conversion cover every byte instead of stopping at a NUL.
    return QString::fromUtf8(bytes.constData(), bytes.size());
}

bool hasAll(const ParamMap &params, std::initializer_list<const char *> names)
{
    for (const char *n : names) {
        if (!params.contains(QByteArray(n)))
            return false;
    }
    return true;
}

QString text(const ParamMap &params, const char *name, bool trimmed)
{
    const QString s = utf8Text(params.value(QByteArray(name)));
    return trimmed ? s.trimmed() : s;
}

int integer(const ParamMap &params, const char *name)
{
    return params.value(QByteArray(name)).toInt();
}

QStringList serialList(const QByteArray &snlist)
{
    QStringList out;
    // Only the whole text is trimmed. A piece with its own spaces, such as " abc", fails the
    // 32-byte length test.
    const QList<QByteArray> pieces = snlist.trimmed().split('|');
    for (const QByteArray &p : pieces) {
        if (p.size() == 32)
            out.append(utf8Text(p));
    }
    return out;
}

bool idList(const QByteArray &text, QList<qint64> *ids)
{
    ids->clear();
    // An empty text splits into one empty piece, which is not a number, so both "" and "1||2"
    // return false.
    const QList<QByteArray> pieces = text.split('|');
    QList<qint64> out;
    for (const QByteArray &p : pieces) {
        bool ok = false;
        const qint64 id = p.trimmed().toLongLong(&ok, 10);
        if (!ok)
            return false;
        out.append(id);
    }
    *ids = out;
    return true;
}

QString toBase64Text(const QString &plain)
{
    return QString::fromLatin1(plain.toUtf8().toBase64());
}

QString fromBase64Text(const QVariant &stored)
{
    return utf8Text(QByteArray::fromBase64(stored.toString().toLatin1()));
}

} // namespace api
