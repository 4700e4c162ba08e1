#include "http/httpsessionstore.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDebug>
#include <QMutexLocker>

#include "http/httpcookie.h"
#include "http/httprequest.h"
#include "http/httpresponse.h"
#include "http/httpsettings.h"

namespace {
constexpr int kExpiryCheckMs = 60000;
}

HttpSessionStore::HttpSessionStore(const QSettings *settings, QObject *parent)
    : QObject(parent),
      cookieName_(readHttpSetting(settings, QStringLiteral("cookieName"), QStringLiteral("sessionid")).toByteArray()),
      expirationTime_(readHttpInt64Setting(settings, QStringLiteral("expirationTime"), 3600000)),
      cookiePath_(readHttpSetting(settings, QStringLiteral("cookiePath")).toByteArray()),
      cookieComment_(readHttpSetting(settings, QStringLiteral("cookieComment")).toByteArray()),
      cookieDomain_(readHttpSetting(settings, QStringLiteral("cookieDomain")).toByteArray()),
      maxSessions_(qMax(1, readHttpIntSetting(settings, QStringLiteral("maxSessions"), 10000))) {
    connect(&timer_, &QTimer::timeout, this, &HttpSessionStore::sessionTimerEvent);
    timer_.start(kExpiryCheckMs);
    qDebug("HttpSessionStore: Sessions expire after %lli milliseconds", static_cast<long long>(expirationTime_));
}

HttpSessionStore::~HttpSessionStore() = default;

QByteArray HttpSessionStore::logTag(const QByteArray &id) {
    return QCryptographicHash::hash(id, QCryptographicHash::Sha256).toHex().left(12);
}

void HttpSessionStore::touch(Entry &entry) {
    entry.session.setLastAccess();
    recency_.splice(recency_.end(), recency_, entry.recency);
}

void HttpSessionStore::setCookie(HttpResponse &response, const QByteArray &id) const {
    // HttpOnly: page scripts have no business with the identifier, so an injected one cannot
    // read it either.
    response.setCookie(HttpCookie(cookieName_, id, static_cast<int>(expirationTime_ / 1000), cookiePath_,
                                  cookieComment_, cookieDomain_, false, true));
}

QByteArray HttpSessionStore::getSessionId(HttpRequest &request, HttpResponse &response) {
    QByteArray id = response.getCookies().value(cookieName_).value;
    if (id.isEmpty())
        id = request.getCookie(cookieName_);
    if (id.isEmpty())
        return id;
    QMutexLocker lock(&mutex_);
    if (!sessions_.contains(id)) {
        qDebug("HttpSessionStore: received invalid session cookie with ID %s", logTag(id).constData());
        return QByteArray();
    }
    return id;
}

HttpSession HttpSessionStore::getSession(HttpRequest &request, HttpResponse &response, bool allowCreate) {
    const QByteArray id = getSessionId(request, response);
    QList<QByteArray> dropped;
    HttpSession result;
    {
        QMutexLocker lock(&mutex_);
        auto it = id.isEmpty() ? sessions_.end() : sessions_.find(id);
        if (it != sessions_.end()) {
            touch(it.value());
            result = it.value().session;
        } else if (allowCreate) {
            while (sessions_.size() >= maxSessions_ && !recency_.empty()) {
                const QByteArray oldest = recency_.front();
                recency_.pop_front();
                sessions_.remove(oldest);
                dropped.append(oldest);
            }
            HttpSession session(true);
            recency_.push_back(session.getId());
            sessions_.insert(session.getId(), Entry{session, std::prev(recency_.end())});
            qDebug("HttpSessionStore: create new session with ID %s", logTag(session.getId()).constData());
            result = session;
        }
    }
    for (const QByteArray &gone : qAsConst(dropped)) {
        qDebug("HttpSessionStore: session %s dropped, the store holds at most %d", logTag(gone).constData(),
               maxSessions_);
        emit sessionDeleted(gone);
    }
    if (!result.isNull())
        setCookie(response, result.getId());
    return result;
}

HttpSession HttpSessionStore::getSession(const QByteArray &id) {
    QMutexLocker lock(&mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end())
        return HttpSession();
    touch(it.value());
    return it.value().session;
}

void HttpSessionStore::removeSession(const HttpSession &session) {
    const QByteArray id = session.getId();
    {
        QMutexLocker lock(&mutex_);
        auto it = sessions_.find(id);
        if (it == sessions_.end())
            return;
        recency_.erase(it.value().recency);
        sessions_.erase(it);
    }
    emit sessionDeleted(id);
}

int HttpSessionStore::size() const {
    QMutexLocker lock(&mutex_);
    return sessions_.size();
}

void HttpSessionStore::sessionTimerEvent() {
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QList<QByteArray> expired;
    {
        QMutexLocker lock(&mutex_);
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            if (now - it.value().session.getLastAccess() > expirationTime_) {
                qDebug("HttpSessionStore: session %s expired", logTag(it.key()).constData());
                expired.append(it.key());
                recency_.erase(it.value().recency);
                it = sessions_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const QByteArray &id : qAsConst(expired))
        emit sessionDeleted(id);
}
