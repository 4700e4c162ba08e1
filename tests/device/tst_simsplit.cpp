#include "tools/devsim/simdevice.h"

#include <QtTest>

// The simulated device splits one control read into server commands the way a speaker's firmware
// does; the end-to-end tests compare these commands byte for byte, so heartbeats that share a read
// with a command must not end up inside it.
class TstSimSplit : public QObject {
    Q_OBJECT
private slots:
    void split_data()
    {
        QTest::addColumn<QByteArray>("read");
        QTest::addColumn<QList<QByteArray>>("commands");
        QTest::newRow("heartbeat") << QByteArray("OKOK") << QList<QByteArray>{"OKOK"};
        QTest::newRow("heartbeat then list") << QByteArray("OKOKA1abc") << QList<QByteArray>{"OKOK", "A1abc"};
        QTest::newRow("text then heartbeat")
            << QByteArray("A0cdn.exampleOKOK") << QList<QByteArray>{"A0cdn.example", "OKOK"};
        QTest::newRow("text then two heartbeats")
            << QByteArray("A1x|yOKOKOKOK") << QList<QByteArray>{"A1x|y", "OKOK", "OKOK"};
        QTest::newRow("fixed commands")
            << QByteArray("JXXXXXV\x14OKOK") << QList<QByteArray>{"JXXXXX", "V\x14", "OKOK"};
    }
    void split()
    {
        QFETCH(QByteArray, read);
        QFETCH(QList<QByteArray>, commands);
        QCOMPARE(SimDevice::splitControlRead(read), commands);
    }
};

QTEST_GUILESS_MAIN(TstSimSplit)
#include "tst_simsplit.moc"
