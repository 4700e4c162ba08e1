/*
 * Keeps every live session in a hash by identifier, paired with its node in a recency list ordered
 * from least to most recently used. A use moves the node to the back, and eviction takes from the
 * front. Both structures change together under m_mutex. sessionDeleted is emitted only after the
 * lock is released, so a slot that calls back into the store does not block on it. A timer removes
 * sessions idle longer than the expiration time.
 */
#include "http/httpsessionstore.h"
#include "http/logcategory.h"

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
      m_cookieName(
          readHttpSetting(settings, QStringLiteral("cookieName"), QStringLiteral("sessionid")).toByteArray()),
      m_expirationTime(readHttpInt64Setting(settings, QStringLiteral("expirationTime"), 3600000)),
      m_cookiePath(readHttpSetting(settings, QStringLiteral("cookiePath")).toByteArray()),
      m_cookieComment(readHttpSetting(settings, QStringLiteral("cookieComment")).toByteArray()),
      m_cookieDomain(readHttpSetting(settings, QStringLiteral("cookieDomain")).toByteArray()),
      m_maxSessions(qMax(1, readHttpIntSetting(settings, QStringLiteral("maxSessions"), 10000)))
{
    connect(&m_timer, &QTimer::timeout, this, &HttpSessionStore::sessionTimerEvent);
    m_timer.start(kExpiryCheckMs);
    qCDebug(lcHttp, "HttpSessionStore: Sessions expire after %lli milliseconds",
            static_cast<long long>(m_expirationTime));
}

HttpSessionStore::~HttpSessionStore() = default;

QByteArray HttpSessionStore::logTag(const QByteArray &id)
{
    return QCryptographicHash::hash(id, QCryptographicHash::Sha256).toHex().left(12);
}

void HttpSessionStore::touch(Entry &entry)
{
    entry.session.setLastAccess();
    // splice moves the list node itself, so the iterator stored in the entry stays valid and the
    // move takes constant time.
    m_recency.splice(m_recency.end(), m_recency, entry.recency);
}

void HttpSessionStore::setCookie(HttpResponse &response, const QByteArray &id) const
{
    // HttpOnly: page scripts have no business with the identifier, so an injected one cannot
    // read it either.
    response.setCookie(HttpCookie(m_cookieName, id, static_cast<int>(m_expirationTime / 1000), m_cookiePath,
                                  m_cookieComment, m_cookieDomain, false, true));
}

QByteArray HttpSessionStore::getSessionId(HttpRequest &request, HttpResponse &response)
{
    // A cookie already set on the response wins, so a session created earlier for this request is
    // found again rather than the browser's older one.
    QByteArray id = response.getCookies().value(m_cookieName).value;
    if (id.isEmpty())
        id = request.getCookie(m_cookieName);
    if (id.isEmpty())
        return id;
    QMutexLocker lock(&m_mutex);
    if (!m_sessions.contains(id)) {
        qCDebug(lcHttp, "HttpSessionStore: received invalid session cookie with ID %s",
                logTag(id).constData());
        return QByteArray();
    }
    return id;
}

HttpSession HttpSessionStore::getSession(HttpRequest &request, HttpResponse &response, bool allowCreate)
{
    // getSessionId releases the lock before returning, so the identifier is looked up again below;
    // a session removed in between is treated like a missing one.
    const QByteArray id = getSessionId(request, response);
    QList<QByteArray> dropped;
    HttpSession result;
    {
        QMutexLocker lock(&m_mutex);
        auto it = id.isEmpty() ? m_sessions.end() : m_sessions.find(id);
        if (it != m_sessions.end()) {
            touch(it.value());
            result = it.value().session;
        } else if (allowCreate) {
            // With the default limit of 10000 and 10000 sessions stored, the one used least
            // recently is dropped, and the new session brings the count back to 10000. Handlers
            // still holding a dropped session keep its data alive through their copies.
            while (m_sessions.size() >= m_maxSessions && !m_recency.empty()) {
                const QByteArray oldest = m_recency.front();
                m_recency.pop_front();
                m_sessions.remove(oldest);
                dropped.append(oldest);
            }
            HttpSession session(true);
            m_recency.push_back(session.getId());
            // The entry keeps the iterator to the node just pushed, so touch and removal reach it
            // without a search.
            m_sessions.insert(session.getId(), Entry{session, std::prev(m_recency.end())});
            qCDebug(lcHttp, "HttpSessionStore: create new session with ID %s",
                    logTag(session.getId()).constData());
            result = session;
        }
    }
    for (const QByteArray &gone : qAsConst(dropped)) {
        qCDebug(lcHttp, "HttpSessionStore: session %s dropped, the store holds at most %d",
                logTag(gone).constData(), m_maxSessions);
        emit sessionDeleted(gone);
    }
    // Setting the cookie on every call renews its max-age in the browser.
    if (!result.isNull())
        setCookie(response, result.getId());
    return result;
}

HttpSession HttpSessionStore::getSession(const QByteArray &id)
{
    QMutexLocker lock(&m_mutex);
    auto it = m_sessions.find(id);
    if (it == m_sessions.end())
        return HttpSession();
    touch(it.value());
    return it.value().session;
}

void HttpSessionStore::removeSession(const HttpSession &session)
{
    const QByteArray id = session.getId();
    {
        QMutexLocker lock(&m_mutex);
        auto it = m_sessions.find(id);
        if (it == m_sessions.end())
            return;
        m_recency.erase(it.value().recency);
        m_sessions.erase(it);
    }
    emit sessionDeleted(id);
}

int HttpSessionStore::size() const
{
    QMutexLocker lock(&m_mutex);
    return m_sessions.size();
}

void HttpSessionStore::sessionTimerEvent()
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QList<QByteArray> expired;
    {
        QMutexLocker lock(&m_mutex);
        for (auto it = m_sessions.begin(); it != m_sessions.end();) {
            // getLastAccess takes the session's own lock while m_mutex is held, the same order
            // touch uses.
            if (now - it.value().session.getLastAccess() > m_expirationTime) {
                qCDebug(lcHttp, "HttpSessionStore: session %s expired", logTag(it.key()).constData());
                expired.append(it.key());
                m_recency.erase(it.value().recency);
                it = m_sessions.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const QByteArray &id : qAsConst(expired))
        emit sessionDeleted(id);
}
