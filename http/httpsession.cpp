/*
 * Implements the shared, reference-counted session handle: every copy points at one Data block,
 * whose count is atomic so copies can be made and dropped on different threads, and the last copy
 * to go deletes it. Calls on a null handle do nothing and return empty values.
 */
#include "http/httpsession.h"
#include "http/logcategory.h"

#include <QAtomicInt>
#include <QDateTime>
#include <QDebug>
#include <QMutex>
#include <QMutexLocker>
#include <QUuid>

struct HttpSession::Data {
    QAtomicInt refCount{1};
    // Set once in the constructor and never changed afterwards, so getId reads it without taking
    // the mutex.
    QByteArray id;
    QMutex mutex; // guards lastAccess and values
    qint64 lastAccess = 0;
    QMap<QByteArray, QVariant> values;
};

HttpSession::HttpSession(bool canStore)
{
    if (!canStore)
        return;
    d = new Data;
    d->id = QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    d->lastAccess = QDateTime::currentMSecsSinceEpoch();
}

HttpSession::HttpSession(const HttpSession &other) : d(other.d)
{
    if (d)
        d->refCount.ref();
}

HttpSession &HttpSession::operator=(const HttpSession &other)
{
    // Nothing to do when both handles already share the same data, which includes self-assignment.
    if (other.d == d)
        return *this;
    // Taking the new reference before releasing the old one leaves this handle pointing at live
    // data at every step.
    if (other.d)
        other.d->refCount.ref();
    Data *old = d;
    d = other.d;
    if (old && !old->refCount.deref()) {
        qCDebug(lcHttp, "HttpSession: deleting old data");
        delete old;
    }
    return *this;
}

HttpSession::~HttpSession()
{
    // deref returns false once the count reaches zero, that is, when this was the last copy.
    if (d && !d->refCount.deref()) {
        qCDebug(lcHttp, "HttpSession: deleting data");
        delete d;
    }
}

QByteArray HttpSession::getId() const
{
    return d ? d->id : QByteArray();
}

void HttpSession::set(const QByteArray &key, const QVariant &value)
{
    if (!d)
        return;
    QMutexLocker lock(&d->mutex);
    d->values.insert(key, value);
}

void HttpSession::remove(const QByteArray &key)
{
    if (!d)
        return;
    QMutexLocker lock(&d->mutex);
    d->values.remove(key);
}

QVariant HttpSession::get(const QByteArray &key) const
{
    if (!d)
        return QVariant();
    QMutexLocker lock(&d->mutex);
    return d->values.value(key);
}

bool HttpSession::contains(const QByteArray &key) const
{
    if (!d)
        return false;
    QMutexLocker lock(&d->mutex);
    return d->values.contains(key);
}

QMap<QByteArray, QVariant> HttpSession::getAll() const
{
    if (!d)
        return {};
    QMutexLocker lock(&d->mutex);
    return d->values;
}

qint64 HttpSession::getLastAccess() const
{
    if (!d)
        return 0;
    QMutexLocker lock(&d->mutex);
    return d->lastAccess;
}

void HttpSession::setLastAccess()
{
    if (!d)
        return;
    QMutexLocker lock(&d->mutex);
    d->lastAccess = QDateTime::currentMSecsSinceEpoch();
}
