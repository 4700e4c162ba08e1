// Cutting a stream into fixed-size packets: the pure cutter, and the packetiser over a real pipe.

#include "audio/packetiser.h"

#include <QLocalSocket>
#include <QtTest>

class TstPacketiser : public QObject {
    Q_OBJECT
private slots:
    void cutter_data();
    void cutter();
    void packetiserOverPipe();
    void packetiserTakesOnlyOneWriter();
};

void TstPacketiser::cutter_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<QList<int>>("feeds"); // bytes per feed
    QTest::addColumn<int>("packets");
    QTest::addColumn<int>("pending");
    QTest::newRow("5000 in one read") << 2048 << QList<int>{5000} << 2 << 904;
    QTest::newRow("5000 in small reads") << 2048 << QList<int>{1000, 1000, 1000, 1000, 1000} << 2 << 904;
    QTest::newRow("exact packet") << 2048 << QList<int>{2048} << 1 << 0;
    QTest::newRow("partial only") << 2048 << QList<int>{2047} << 0 << 2047;
    QTest::newRow("completes a pending packet") << 2048 << QList<int>{2047, 1} << 1 << 0;
    QTest::newRow("byte by byte") << 4 << QList<int>{1, 1, 1, 1, 1, 1, 1, 1, 1} << 2 << 1;
    QTest::newRow("many packets at once") << 100 << QList<int>{1050} << 10 << 50;
    QTest::newRow("empty reads") << 10 << QList<int>{0, 10, 0} << 1 << 0;
}

// Packets come out in order with the stream's bytes, each exactly `size` long.
void TstPacketiser::cutter()
{
    QFETCH(int, size);
    QFETCH(QList<int>, feeds);
    QFETCH(int, packets);
    QFETCH(int, pending);
    PacketCutter cutter(size);
    QByteArray in, out;
    int count = 0;
    uchar next = 0;
    for (int n : feeds) {
        QByteArray chunk;
        for (int i = 0; i < n; ++i)
            chunk.append(char(next++));
        in += chunk;
        for (const QByteArray &p : cutter.feed(chunk)) {
            QCOMPARE(p.size(), size);
            out += p;
            ++count;
        }
    }
    QCOMPARE(count, packets);
    QCOMPARE(cutter.pending(), pending);
    QCOMPARE(out, in.left(out.size()));
}

// Bytes written in pieces into the pipe come out as whole packets; closing the pipe drains the
// last whole packets and drops the partial one.
void TstPacketiser::packetiserOverPipe()
{
    Dps_ dps(2048);
    QVERIFY(dps.listen(QStringLiteral("tst-packetiser-%1").arg(QCoreApplication::applicationPid())));
    QSignalSpy present(&dps, &Dps_::present);
    QSignalSpy drained(&dps, &Dps_::drained);
    QLocalSocket pipe;
    pipe.connectToServer(dps.fullServerName());
    QVERIFY(pipe.waitForConnected(2000));
    QByteArray sent;
    for (int i = 0; i < 5000; ++i)
        sent.append(char(i * 7));
    pipe.write(sent.left(1000));
    pipe.flush();
    QTest::qWait(20);
    pipe.write(sent.mid(1000));
    pipe.disconnectFromServer();
    QTRY_COMPARE(drained.count(), 1);
    QCOMPARE(present.count(), 2);
    QCOMPARE(present.at(0).at(0).toByteArray(), sent.left(2048));
    QCOMPARE(present.at(1).at(0).toByteArray(), sent.mid(2048, 2048));
}

// Once its writer is connected the packetiser stops listening: nobody else can feed the stream.
void TstPacketiser::packetiserTakesOnlyOneWriter()
{
    Dps_ dps(4);
    const QString name = QStringLiteral("tst-packetiser-one-%1").arg(QCoreApplication::applicationPid());
    QVERIFY(dps.listen(name));
    const QString full = dps.fullServerName();
    QSignalSpy present(&dps, &Dps_::present);
    QLocalSocket first;
    first.connectToServer(full);
    QVERIFY(first.waitForConnected(2000));
    first.write("abcd");
    QTRY_COMPARE(present.count(), 1);
    QLocalSocket second;
    second.connectToServer(full);
    QVERIFY(!second.waitForConnected(500) || !second.waitForReadyRead(300));
    if (second.state() == QLocalSocket::ConnectedState)
        second.write("wxyz");
    QTest::qWait(100);
    QCOMPARE(present.count(), 1);
    dps.clear();
    first.write("efgh");
    QTest::qWait(100);
    QCOMPARE(present.count(), 1);
}

QTEST_GUILESS_MAIN(TstPacketiser)
#include "tst_packetiser.moc"
