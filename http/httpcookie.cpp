/*
 * Turns a cookie string into a name, a value and its attributes, and writes them back in the same
 * form. splitCSV cuts the text at semicolons outside double quotes; the first piece gives the name
 * and value, and each later piece is matched case-insensitively against the known attribute names,
 * with unknown ones logged and dropped. toByteArray writes only the attributes that are set, then
 * always adds Version.
 */
#include "http/httpcookie.h"
#include "http/logcategory.h"

#include <QDebug>

HttpCookie::HttpCookie() = default;

HttpCookie::HttpCookie(const QByteArray &name_, const QByteArray &value_, int maxAge_,
                       const QByteArray &path_, const QByteArray &comment_, const QByteArray &domain_,
                       bool secure_, bool httpOnly_, const QByteArray &sameSite_)
    : name(name_), value(value_), comment(comment_), domain(domain_), maxAge(maxAge_), path(path_),
      secure(secure_), httpOnly(httpOnly_), sameSite(sameSite_)
{
}

HttpCookie::HttpCookie(const QByteArray &source)
{
    // For a="x;y"; Path=/ the pieces are a="x;y" and Path=/, and the quotes stay in the value.
    const QList<QByteArray> parts = splitCSV(source);
    for (int i = 0; i < parts.size(); ++i) {
        const QByteArray &part = parts.at(i);
        const int eq = part.indexOf('=');
        // A piece without '=' becomes a key with an empty value, as Secure does.
        const QByteArray key = (eq < 0 ? part : part.left(eq)).trimmed();
        const QByteArray val = eq < 0 ? QByteArray() : part.mid(eq + 1).trimmed();
        if (i == 0) {
            name = key;
            value = val;
            continue;
        }
        const QByteArray lower = key.toLower();
        if (lower == "comment")
            comment = val;
        else if (lower == "domain")
            domain = val;
        else if (lower == "max-age")
            maxAge = val.toInt();
        else if (lower == "path")
            path = val;
        else if (lower == "secure")
            secure = true;
        else if (lower == "httponly")
            httpOnly = true;
        else if (lower == "samesite")
            sameSite = val;
        else if (lower == "version")
            version = val.toInt();
        else
            qCWarning(lcHttp, "HttpCookie: Ignoring unknown %s=%s", key.constData(), val.constData());
    }
}

QByteArray HttpCookie::toByteArray() const
{
    QByteArray out;
    out.reserve(name.size() + value.size() + 64);
    out += name;
    out += '=';
    out += value;
    if (!comment.isEmpty())
        out += "; Comment=" + comment;
    if (!domain.isEmpty())
        out += "; Domain=" + domain;
    // A Max-Age of 0 counts as unset, so it is never written; a non-numeric Max-Age also parses to
    // 0 and is dropped in the same way.
    if (maxAge != 0)
        out += "; Max-Age=" + QByteArray::number(maxAge);
    if (!path.isEmpty())
        out += "; Path=" + path;
    if (secure)
        out += "; Secure";
    if (httpOnly)
        out += "; HttpOnly";
    if (!sameSite.isEmpty())
        out += "; SameSite=" + sameSite;
    out += "; Version=" + QByteArray::number(version);
    return out;
}

QList<QByteArray> HttpCookie::splitCSV(const QByteArray &source)
{
    QList<QByteArray> list;
    bool inQuotes = false;
    QByteArray current;
    for (const char c : source) {
        // A quote that is never closed keeps every later semicolon inside the same piece.
        if (c == '"') {
            inQuotes = !inQuotes;
            current += c;
        } else if (c == ';' && !inQuotes) {
            const QByteArray t = current.trimmed();
            // Empty pieces, from ";;" or a trailing ';', are skipped.
            if (!t.isEmpty())
                list.append(t);
            current.clear();
        } else {
            current += c;
        }
    }
    const QByteArray t = current.trimmed();
    if (!t.isEmpty())
        list.append(t);
    return list;
}
