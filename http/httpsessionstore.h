#pragma once

#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QObject>
#include <QTimer>

#include <list>

#include "http/httpsession.h"

class HttpRequest;
class HttpResponse;
class QSettings;

// The sessions of all browsers (group "sessions" of the configuration), shared by every handler
// thread. A session lives while it is used at least once every expirationTime ms; each use sets
// its cookie again. The store holds at most maxSessions (default 10000): making room for a new
// one drops the session used least recently, so a flood of cookie-less requests cannot grow it
// without end.
class HttpSessionStore : public QObject {
    Q_OBJECT
public:
    explicit HttpSessionStore(const QSettings *settings, QObject *parent = nullptr);
    ~HttpSessionStore() override;

    // The identifier from a session cookie already set on the response, else from the request's
    // cookie; empty when neither names a session of the store.
    QByteArray getSessionId(HttpRequest &request, HttpResponse &response);
    // The request's session (its cookie set again on the response), a new one when it has none
    // and allowCreate, else a null session.
    HttpSession getSession(HttpRequest &request, HttpResponse &response, bool allowCreate = true);
    // By identifier; null when unknown. Counts as a use.
    HttpSession getSession(const QByteArray &id);
    void removeSession(const HttpSession &session);
    int size() const;

    // A short, non-reversible tag of an identifier for log lines: the identifier itself is what
    // a browser presents to be let in, so it is never logged.
    static QByteArray logTag(const QByteArray &id);

signals:
    void sessionDeleted(const QByteArray &sessionId);

public slots:
    // Removes the sessions not used for expirationTime ms; runs every 60 s.
    void sessionTimerEvent();

private:
    struct Entry {
        HttpSession session;
        std::list<QByteArray>::iterator recency;
    };
    void touch(Entry &entry); // m_mutex held
    void setCookie(HttpResponse &response, const QByteArray &id) const;

    QByteArray m_cookieName;
    qint64 m_expirationTime;
    QByteArray m_cookiePath;
    QByteArray m_cookieComment;
    QByteArray m_cookieDomain;
    int m_maxSessions;

    mutable QMutex m_mutex; // guards m_sessions and m_recency
    QHash<QByteArray, Entry> m_sessions;
    std::list<QByteArray> m_recency; // identifiers, least recently used first
    QTimer m_timer;
};
