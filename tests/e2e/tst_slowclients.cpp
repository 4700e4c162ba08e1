// A thousand HTTP clients trickling their request heads one byte every few seconds (and
// reconnecting as soon as the server drops them) while a fresh client asks for a page: the fresh
// client is served every time. Its times are printed; RELIABILITY.md keeps the figures.
//
// The listener is configured as an operator expecting such crowds would: more handlers than slow
// clients (maxThreads 1200; each handler holds one connection) and the default header and read
// timeouts (10 s), which drop a trickling client 10 s after its first byte.

#include "tests/common/testserver.h"
#include "tests/http/httpclient.h"

#include <QAtomicInt>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

constexpr int kSlowClients = 1000;
constexpr int kByteEveryMs = 3000;
constexpr int kMaxThreads = 1200;

// The slow crowd, on a thread of its own so that the fresh client's times are not the crowd's.
class SlowCrowd : public QObject {
public:
    SlowCrowd(quint16 port, int count) : m_port(port), m_count(count) {}

    void start()
    {
        for (int i = 0; i < m_count; ++i) {
            auto *s = new QTcpSocket(this);
            m_clients.push_back({s, 0, false, false});
            connect(s, &QTcpSocket::connected, this, [this, i] {
                m_clients[size_t(i)].up = true;
                connected.ref();
            });
            connect(s, &QTcpSocket::disconnected, this, [this, i] { lost(i); });
            connect(s, &QTcpSocket::errorOccurred, this, [this, i] {
                if (m_clients[size_t(i)].socket->state() == QAbstractSocket::UnconnectedState)
                    lost(i);
            });
            s->connectToHost(QHostAddress::LocalHost, m_port);
        }
        m_tick.setInterval(10);
        connect(&m_tick, &QTimer::timeout, this, &SlowCrowd::tick);
        m_tick.start();
    }

    QAtomicInt connected;
    QAtomicInt dropped;
    QAtomicInt bytes;

private:
    struct Client {
        QTcpSocket *socket;
        int sent;
        bool up;      // connected, not yet lost
        bool pending; // a reconnect is queued
    };

    // A request line, then one header line that never ends.
    static char byteAt(int i)
    {
        static const QByteArray head("GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
        return i < head.size() ? head.at(i) : 'z';
    }

    void tick()
    {
        // Each client once per kByteEveryMs: the clients due in this 10 ms slice.
        m_credit += double(m_count) * m_tick.interval() / kByteEveryMs;
        for (; m_credit >= 1; m_credit -= 1) {
            Client &c = m_clients[size_t(m_next)];
            m_next = (m_next + 1) % m_count;
            if (c.socket->state() != QAbstractSocket::ConnectedState)
                continue;
            const char b = byteAt(c.sent++);
            c.socket->write(&b, 1);
            bytes.ref();
        }
    }

    void lost(int i)
    {
        Client &c = m_clients[size_t(i)];
        if (c.pending || c.socket->state() != QAbstractSocket::UnconnectedState)
            return;
        if (c.up) {
            c.up = false;
            connected.deref();
            dropped.ref();
        }
        c.sent = 0;
        c.pending = true;
        c.socket->readAll();
        QMetaObject::invokeMethod(
            this,
            [this, i] {
                m_clients[size_t(i)].pending = false;
                m_clients[size_t(i)].socket->connectToHost(QHostAddress::LocalHost, m_port);
            },
            Qt::QueuedConnection);
    }

    quint16 m_port;
    int m_count;
    std::vector<Client> m_clients;
    QTimer m_tick{this}; // a child, so it moves to the crowd's thread with it
    double m_credit = 0;
    int m_next = 0;
};

qint64 percentile(QVector<qint64> v, double p)
{
    std::sort(v.begin(), v.end());
    return v.isEmpty() ? -1 : v.at(qMin(v.size() - 1, int(p * v.size())));
}

} // namespace

class TstE2eSlowClients : public QObject {
    Q_OBJECT
private slots:
    void freshClientServedWhileAThousandTrickle();
};

void TstE2eSlowClients::freshClientServedWhileAThousandTrickle()
{
    TestServer srv;
    srv.set(QStringLiteral("docroot/path"), QStringLiteral("."));
    srv.set(QStringLiteral("listener/maxThreads"), kMaxThreads);
    {
        QFile page(srv.filePath(QStringLiteral("index.html")));
        QVERIFY(page.open(QIODevice::WriteOnly));
        page.write("<html>speakerd</html>");
    }
    srv.writeConfig();
    QVERIFY(srv.start());
    QVERIFY2(srv.waitForOutput(QStringLiteral("speakerd: ready"), 20000), qPrintable(srv.output()));
    const quint16 port = srv.port(QStringLiteral("listener/port"));
    const QByteArray request = "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    QCOMPARE(fetch(port, request).status, 200);

    QThread crowdThread;
    auto *crowd = new SlowCrowd(port, kSlowClients);
    crowd->moveToThread(&crowdThread);
    connect(&crowdThread, &QThread::finished, crowd, &QObject::deleteLater);
    crowdThread.start();
    QMetaObject::invokeMethod(crowd, [crowd] { crowd->start(); });
    auto stopCrowd = qScopeGuard([&] {
        crowdThread.quit();
        crowdThread.wait();
    });
    QTRY_VERIFY2_WITH_TIMEOUT(crowd->connected.loadRelaxed() >= kSlowClients * 95 / 100,
                              qPrintable(QString::number(crowd->connected.loadRelaxed())), 60000);

    // Long enough for every slow client to have been dropped and to have come back at least once.
    QVector<qint64> times;
    int failed = 0;
    QByteArray firstFailure;
    QElapsedTimer window;
    window.start();
    while (window.elapsed() < 25000) {
        QElapsedTimer t;
        t.start();
        const HttpReply r = fetch(port, request, 15000);
        times << t.elapsed();
        if (r.status != 200 || r.body != "<html>speakerd</html>") {
            if (failed++ == 0)
                firstFailure = r.raw.left(200);
        }
        QTest::qWait(50);
    }
    qInfo() << "fresh client:" << times.size() << "requests, p50" << percentile(times, 0.5) << "ms, p99"
            << percentile(times, 0.99) << "ms, max" << percentile(times, 1.0) << "ms; slow clients connected"
            << crowd->connected.loadRelaxed() << "dropped" << crowd->dropped.loadRelaxed() << "bytes"
            << crowd->bytes.loadRelaxed();
    QVERIFY2(failed == 0, qPrintable(QStringLiteral("%1 of %2 requests not served, first: %3")
                                         .arg(failed)
                                         .arg(times.size())
                                         .arg(QString::fromLatin1(firstFailure))));
    // The crowd really was dropped by the header timeout and came back.
    QVERIFY(crowd->dropped.loadRelaxed() >= kSlowClients);
    QVERIFY(srv.isRunning());
}

QTEST_GUILESS_MAIN(TstE2eSlowClients)
#include "tst_slowclients.moc"
