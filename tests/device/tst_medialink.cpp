// The media link on its bare descriptor: what the device sends arrives as reads, chunks arrive
// whole and in order even when the kernel takes them in parts, and the loss of the device is
// reported exactly once, never from inside a write.

#include "device/medialink.h"
#include "tests/device/loopbackpair.h"

#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

#include <sys/socket.h>

class tst_medialink : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void readsAndWrites();
    void slowReaderGetsEveryByteInOrder();
    void deviceThatReadsNothingIsCutAtTheBound();
    void peerCloseReportedOnce();
    void writeAfterResetFailsAndReportsLater();
    void adoptRefusesAClosedSocket();

private:
    QTcpServer *m_listener = nullptr;
    QObject *m_devices = nullptr;
    QTcpSocket *m_device = nullptr;
    QPointer<MediaLink> m_link;
};

void tst_medialink::init()
{
    m_listener = new QTcpServer;
    QVERIFY(m_listener->listen(QHostAddress::LocalHost, 0));
    m_devices = new QObject;
    const LoopbackPair pair = makeLoopbackPair(*m_listener, m_devices);
    QVERIFY(pair.ok());
    m_device = pair.device;
    QPointer<QTcpSocket> server = pair.server;
    m_link = MediaLink::adopt(pair.server);
    QVERIFY(m_link);
    QTRY_VERIFY(!server); // the socket object is gone, its connection lives on in the link
    QCOMPARE(m_link->peerAddress(), QStringLiteral("127.0.0.1"));
}

void tst_medialink::cleanup()
{
    delete m_link;
    delete m_devices;
    delete m_listener;
}

void tst_medialink::readsAndWrites()
{
    QByteArray seen;
    connect(m_link, &MediaLink::readyRead, this, [&] { seen += m_link->lastRead(); });
    m_device->write("MP__3");
    QTRY_COMPARE(seen, QByteArray("MP__3"));
    QVERIFY(m_link->lastRead().isEmpty()); // only valid during the signal

    // With a receiver set, reads go to it instead of the signal.
    struct Collector final : MediaLinkReceiver {
        MediaLink *link = nullptr;
        QByteArray got;
        void mediaReadyRead() override { got += link->lastRead(); }
    } collector;
    collector.link = m_link;
    m_link->setReceiver(&collector);
    m_device->write("MP__3");
    QTRY_COMPARE(collector.got, QByteArray("MP__3"));
    QCOMPARE(seen, QByteArray("MP__3"));
    m_link->setReceiver(nullptr);

    const QByteArray chunk(2048, 'a');
    QVERIFY(m_link->write(chunk));
    QCOMPARE(m_link->bytesToWrite(), 0);
    QCOMPARE(collect(m_device, chunk.size()), chunk);
}

void tst_medialink::slowReaderGetsEveryByteInOrder()
{
    // A device that stops reading fills both socket buffers: the rest waits in the link, and
    // later chunks queue behind it.
    m_device->setReadBufferSize(1);
    QByteArray sent;
    for (int i = 0; m_link->bytesToWrite() == 0 && sent.size() < (64 << 20); ++i) {
        const QByteArray chunk(2048, char('a' + i % 26));
        QVERIFY(m_link->write(chunk));
        sent += chunk;
    }
    QVERIFY(m_link->bytesToWrite() > 0);
    for (char c : {'1', '2', '3'}) {
        QVERIFY(m_link->write(QByteArray(2048, c)));
        sent += QByteArray(2048, c);
    }

    m_device->setReadBufferSize(0);
    QByteArray got;
    QElapsedTimer clock;
    clock.start();
    while (got.size() < sent.size() && clock.elapsed() < 20000) {
        m_device->waitForReadyRead(10);
        got += m_device->readAll();
        QCoreApplication::processEvents();
    }
    QCOMPARE(got.size(), sent.size());
    QVERIFY(got == sent);
    QTRY_COMPARE(m_link->bytesToWrite(), 0);
}

// A device that keeps the link open and reads nothing: the link keeps no more than its bound,
// then closes and reports the loss once, from the event loop.
void tst_medialink::deviceThatReadsNothingIsCutAtTheBound()
{
    m_device->setReadBufferSize(1);
    QSignalSpy lost(m_link.data(), &MediaLink::disconnected);
    const QByteArray chunk(2048, 'z');
    qint64 written = 0;
    qint64 most = 0;
    while (m_link->write(chunk) && written < (256LL << 20)) {
        written += chunk.size();
        most = qMax(most, m_link->bytesToWrite());
    }
    QVERIFY2(written < (256LL << 20), "the link kept everything");
    QVERIFY(most <= MediaLink::kMaxPendingBytes);
    QVERIFY(most > MediaLink::kMaxPendingBytes - 2 * chunk.size());
    QVERIFY(!m_link->isOpen());
    QCOMPARE(lost.count(), 0);
    QTRY_COMPARE(lost.count(), 1);
    QVERIFY(!m_link->write(chunk));
    QTest::qWait(50);
    QCOMPARE(lost.count(), 1);
}

void tst_medialink::peerCloseReportedOnce()
{
    // The last request and the close arrive together: the request is still read first.
    QSignalSpy lost(m_link.data(), &MediaLink::disconnected);
    QByteArray seen;
    connect(m_link, &MediaLink::readyRead, this, [&] {
        QCOMPARE(lost.count(), 0);
        seen += m_link->lastRead();
    });
    m_device->write("MP__3");
    m_device->disconnectFromHost();
    QTRY_COMPARE(lost.count(), 1);
    QCOMPARE(seen, QByteArray("MP__3"));
    QVERIFY(!m_link->isOpen());
    QVERIFY(!m_link->write("late"));
    QTest::qWait(50);
    QCOMPARE(lost.count(), 1);
}

void tst_medialink::writeAfterResetFailsAndReportsLater()
{
    QSignalSpy lost(m_link.data(), &MediaLink::disconnected);
    m_device->abort();
    // No event loop runs here, so only a write can find the link broken; the failure is reported
    // later, not from inside the write the caller is still in.
    bool failed = false;
    for (int i = 0; i < 100 && !failed; ++i)
        failed = !m_link->write(QByteArray(2048, 'x'));
    QVERIFY(failed);
    QVERIFY(!m_link->isOpen());
    QCOMPARE(lost.count(), 0);
    QTRY_COMPARE(lost.count(), 1);
    QTest::qWait(50);
    QCOMPARE(lost.count(), 1);
}

void tst_medialink::adoptRefusesAClosedSocket()
{
    const LoopbackPair pair = makeLoopbackPair(*m_listener, m_devices);
    QVERIFY(pair.ok());
    QPointer<QTcpSocket> server = pair.server;
    server->abort();
    QVERIFY(!MediaLink::adopt(server));
    QTRY_VERIFY(!server);
}

// Runs on the epoll dispatcher (links watched directly) unless MEDIALINK_DISPATCHER=qt selects
// Qt's own (links on socket notifiers); ctest runs both.
int main(int argc, char **argv)
{
    const QByteArray dispatcher = installMainThreadDispatcher("MEDIALINK_DISPATCHER");
    QCoreApplication app(argc, argv);
    qInfo() << "dispatcher:" << dispatcher;
    tst_medialink test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_medialink.moc"
