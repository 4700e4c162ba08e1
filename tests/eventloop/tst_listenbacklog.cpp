#include "eventloop/listenbacklog.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>
#include <vector>

// A burst of reconnecting speakers must all complete their handshake while the server is busy,
// instead of having their SYNs dropped once 50 connections wait in the queue.
class TstListenBacklog : public QObject {
    Q_OBJECT
private slots:
    void burstBeyondQtDefaultBacklogConnects()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        widenListenBacklog(&server);
        server.pauseAccepting(); // a busy server: nothing is taken off the queue

        constexpr int kClients = 120; // above Qt's 50, below the oldest kernel default of 128
        std::vector<std::unique_ptr<QTcpSocket>> clients;
        for (int i = 0; i < kClients; ++i) {
            clients.push_back(std::make_unique<QTcpSocket>());
            clients.back()->connectToHost(QHostAddress::LocalHost, server.serverPort());
        }
        int connected = 0;
        QElapsedTimer t;
        t.start();
        // Dropped SYNs are retried after a second at the earliest, so 800 ms tells them apart.
        while (t.elapsed() < 800 && connected < kClients) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            connected = 0;
            for (const auto &c : clients)
                connected += c->state() == QAbstractSocket::ConnectedState;
        }
        QCOMPARE(connected, kClients);
    }
};

QTEST_GUILESS_MAIN(TstListenBacklog)
#include "tst_listenbacklog.moc"
