#pragma once

#include <QByteArray>
#include <QMap>
#include <QVariant>

// Server-side data of one browser, found again through its session cookie. Copies share one set
// of data, which goes with the last copy; the data may be used from several handler threads at
// once and guards itself. A default-constructed session is null (no data, no identifier).
class HttpSession {
public:
    // canStore true: a new session with a fresh random identifier.
    explicit HttpSession(bool canStore = false);
    HttpSession(const HttpSession &other);
    HttpSession &operator=(const HttpSession &other);
    ~HttpSession();

    bool isNull() const { return d == nullptr; }
    QByteArray getId() const;

    void set(const QByteArray &key, const QVariant &value);
    void remove(const QByteArray &key);
    QVariant get(const QByteArray &key) const;
    bool contains(const QByteArray &key) const;
    QMap<QByteArray, QVariant> getAll() const;

    // Milliseconds since the epoch.
    qint64 getLastAccess() const;
    void setLastAccess();

private:
    struct Data;
    Data *d = nullptr;
};
