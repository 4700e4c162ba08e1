/*
 * Builds request bodies for tests as plain byte arrays, with no shared state between calls.
 * urlEncoded joins percent-encoded name=value pairs. multipart writes each field, then the
 * optional file, as a boundary-delimited part, and ends with the closing delimiter.
 */
#pragma once

// Request bodies the way a browser sends them: URL-encoded form fields, and multipart forms with
// one uploaded file.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

namespace webform {

using Fields = QList<QPair<QByteArray, QByteArray>>;

inline QByteArray urlEncoded(const Fields &fields)
{
    QByteArray body;
    for (const auto &f : fields) {
        // The '&' goes before every pair except the first, so {("a","1"),("b","x y")} gives
        // "a=1&b=x%20y".
        if (!body.isEmpty())
            body += '&';
        body += QUrl::toPercentEncoding(QString::fromUtf8(f.first)) + '=' +
                QUrl::toPercentEncoding(QString::fromUtf8(f.second.constData(), f.second.size()));
    }
    return body;
}

struct Multipart {
    QByteArray contentType; // "multipart/form-data; boundary=..."
    QByteArray body;
};

// fileField empty: only the fields.
inline Multipart multipart(const Fields &fields, const QByteArray &fileField = QByteArray(),
                           const QByteArray &fileName = QByteArray(),
                           const QByteArray &content = QByteArray())
{
    // The boundary is a fixed string, and contentType repeats it so the receiver can split the
    // body at each "--" plus boundary.
    const QByteArray boundary = "----speakerdFormBoundary7MA4YWxkTrZu0gW";
    Multipart m;
    m.contentType = "multipart/form-data; boundary=" + boundary;
    for (const auto &f : fields) {
        m.body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + f.first + "\"\r\n\r\n" +
                  f.second + "\r\n";
    }
    if (!fileField.isEmpty()) {
        m.body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + fileField +
                  "\"; filename=\"" + fileName + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
                  content + "\r\n";
    }
    // The trailing "--" marks the end of the form.
    m.body += "--" + boundary + "--\r\n";
    return m;
}

} // namespace webform
