#pragma once

#include <QByteArray>
#include <QList>

// A cookie as sent in Set-Cookie and parsed back from it.
class HttpCookie {
public:
    HttpCookie();
    HttpCookie(const QByteArray &name, const QByteArray &value, int maxAge, const QByteArray &path = "/",
               const QByteArray &comment = QByteArray(), const QByteArray &domain = QByteArray(),
               bool secure = false, bool httpOnly = false, const QByteArray &sameSite = QByteArray());
    // Parses one Set-Cookie text.
    explicit HttpCookie(const QByteArray &source);

    QByteArray toByteArray() const;

    // Splits a header value at ';' outside double quotes.
    static QList<QByteArray> splitCSV(const QByteArray &source);

    QByteArray name;
    QByteArray value;
    QByteArray comment;
    QByteArray domain;
    int maxAge = 0;
    QByteArray path;
    bool secure = false;
    bool httpOnly = false;
    QByteArray sameSite;
    int version = 1;
};
