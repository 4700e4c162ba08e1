#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "http/httpcookie.h"
#include "http/httprequest.h"
#include "http/httpresponse.h"
#include "http/httpsessionstore.h"

namespace {

// A complete request carrying the given Cookie header (none when empty).
std::unique_ptr<HttpRequest> requestWithCookie(const QByteArray &cookie)
{
    auto request = std::make_unique<HttpRequest>(nullptr);
    QByteArray bytes = "GET / HTTP/1.1\r\n";
    if (!cookie.isEmpty())
        bytes += "Cookie: " + cookie + "\r\n";
    bytes += "\r\n";
    request->feed(bytes, QHostAddress::LocalHost);
    return request;
}

} // namespace

class TstHttpSession : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cookieSetOnEveryUse();
    void unknownCookieGetsNewSession();
    void expiredSessionReplaced();
    void storeCappedLeastRecentlyUsedFirst();
    void copiesShareData();

private:
    std::unique_ptr<HttpSessionStore> makeStore(const QVariantMap &values);
    // One request through the store: the session and the Set-Cookie it caused.
    HttpSession use(HttpSessionStore &store, const QByteArray &cookie, bool allowCreate,
                    HttpCookie *setCookie);

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QSettings> m_settings;
};

void TstHttpSession::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
}

std::unique_ptr<HttpSessionStore> TstHttpSession::makeStore(const QVariantMap &values)
{
    const QString path = m_dir->filePath("config.ini");
    {
        QSettings ini(path, QSettings::IniFormat);
        ini.beginGroup("sessions");
        for (auto it = values.cbegin(); it != values.cend(); ++it)
            ini.setValue(it.key(), it.value());
    }
    m_settings = std::make_unique<QSettings>(path, QSettings::IniFormat);
    m_settings->beginGroup("sessions");
    return std::make_unique<HttpSessionStore>(m_settings.get());
}

HttpSession TstHttpSession::use(HttpSessionStore &store, const QByteArray &cookie, bool allowCreate,
                                HttpCookie *setCookie)
{
    auto request = requestWithCookie(cookie);
    HttpResponse response(nullptr);
    HttpSession session = store.getSession(*request, response, allowCreate);
    if (setCookie)
        *setCookie = response.getCookies().value(m_settings->value("cookieName", "sessionid").toByteArray());
    return session;
}

void TstHttpSession::cookieSetOnEveryUse()
{
    auto store = makeStore({{"cookieName", "sid"}, {"expirationTime", 120000}, {"cookiePath", "/app"}});
    HttpCookie cookie;
    const HttpSession created = use(*store, QByteArray(), true, &cookie);
    QVERIFY(!created.isNull());
    QCOMPARE(cookie.value, created.getId());
    QCOMPARE(cookie.toByteArray(),
             "sid=" + created.getId() + "; Max-Age=120; Path=/app; HttpOnly; Version=1");

    HttpCookie again;
    const HttpSession found = use(*store, "other=1; sid=" + created.getId(), true, &again);
    QCOMPARE(found.getId(), created.getId());
    QCOMPARE(again.value, created.getId());
    QCOMPARE(store->size(), 1);
    QVERIFY(use(*store, QByteArray(), false, nullptr).isNull());
}

void TstHttpSession::unknownCookieGetsNewSession()
{
    auto store = makeStore({});
    // The line is a debug line of the HTTP category, shown when asked for.
    QLoggingCategory::setFilterRules(QStringLiteral("speakerd.http.debug=true"));
    QTest::ignoreMessage(QtDebugMsg,
                         QRegularExpression("received invalid session cookie with ID [0-9a-f]{12}$"));
    HttpCookie cookie;
    const HttpSession s = use(*store, "sessionid=forged", true, &cookie);
    QVERIFY(!s.isNull());
    QVERIFY(s.getId() != "forged");
    QCOMPARE(cookie.value, s.getId());
    QLoggingCategory::setFilterRules(QString());
}

void TstHttpSession::expiredSessionReplaced()
{
    auto store = makeStore({{"expirationTime", 1000}});
    QSignalSpy deleted(store.get(), &HttpSessionStore::sessionDeleted);
    const HttpSession old = use(*store, QByteArray(), true, nullptr);
    const HttpSession fresh = use(*store, QByteArray(), true, nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(QDateTime::currentMSecsSinceEpoch() - old.getLastAccess() > 1000, 5000);
    use(*store, "sessionid=" + fresh.getId(), true, nullptr); // used again: stays
    store->sessionTimerEvent();
    QCOMPARE(deleted.count(), 1);
    QCOMPARE(deleted.first().first().toByteArray(), old.getId());
    QVERIFY(store->getSession(old.getId()).isNull());
    QVERIFY(!store->getSession(fresh.getId()).isNull());

    const HttpSession replacement = use(*store, "sessionid=" + old.getId(), true, nullptr);
    QVERIFY(!replacement.isNull());
    QVERIFY(replacement.getId() != old.getId());
}

void TstHttpSession::storeCappedLeastRecentlyUsedFirst()
{
    auto store = makeStore({{"maxSessions", 3}});
    QSignalSpy deleted(store.get(), &HttpSessionStore::sessionDeleted);
    const HttpSession a = use(*store, QByteArray(), true, nullptr);
    const HttpSession b = use(*store, QByteArray(), true, nullptr);
    const HttpSession c = use(*store, QByteArray(), true, nullptr);
    use(*store, "sessionid=" + a.getId(), true, nullptr); // a is now the most recent
    const HttpSession d = use(*store, QByteArray(), true, nullptr);
    QCOMPARE(store->size(), 3);
    QCOMPARE(deleted.count(), 1);
    QCOMPARE(deleted.first().first().toByteArray(), b.getId());
    QVERIFY(store->getSession(b.getId()).isNull());
    for (const HttpSession &kept : {a, c, d})
        QVERIFY(!store->getSession(kept.getId()).isNull());

    // A flood of new clients never grows the store beyond its cap.
    for (int i = 0; i < 100; ++i)
        use(*store, QByteArray(), true, nullptr);
    QCOMPARE(store->size(), 3);
}

void TstHttpSession::copiesShareData()
{
    auto store = makeStore({});
    HttpSession s = use(*store, QByteArray(), true, nullptr);
    s.set("user", 42);
    QCOMPARE(store->getSession(s.getId()).get("user").toInt(), 42);
    HttpSession copy = s;
    copy.remove("user");
    QVERIFY(!s.contains("user"));
    store->removeSession(s);
    QVERIFY(store->getSession(s.getId()).isNull());
    QVERIFY(!copy.isNull()); // the data lives while a copy holds it
}

QTEST_GUILESS_MAIN(TstHttpSession)
#include "tst_httpsession.moc"
