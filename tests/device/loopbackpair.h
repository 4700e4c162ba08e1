#pragma once

// Real TCP connections over the loopback interface for device-link tests: the server end goes to
// the object under test, the device end plays the speaker.

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

struct LoopbackPair {
    QTcpSocket *server = nullptr; // child of the listener until the code under test takes it
    QTcpSocket *device = nullptr; // child of deviceParent
    bool ok() const { return server && device; }
};

// listener must be listening (port 0 is fine).
inline LoopbackPair makeLoopbackPair(QTcpServer &listener, QObject *deviceParent)
{
    LoopbackPair pair;
    auto *device = new QTcpSocket(deviceParent);
    device->connectToHost(QHostAddress::LocalHost, listener.serverPort());
    if (!device->waitForConnected(5000) || !listener.waitForNewConnection(5000)) {
        delete device;
        return pair;
    }
    pair.device = device;
    pair.server = listener.nextPendingConnection();
    return pair;
}

// Collects what arrives on socket, running the event loop so the peer's writes get flushed, until
// at least minBytes arrived or timeoutMs passed.
inline QByteArray collect(QTcpSocket *socket, int minBytes, int timeoutMs = 3000)
{
    QByteArray got;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs) {
        got += socket->readAll();
        if (minBytes > 0 && got.size() >= minBytes)
            break;
        QTest::qWait(5);
    }
    return got;
}

// Everything that arrives within ms (for "nothing more arrives" checks).
inline QByteArray collectFor(QTcpSocket *socket, int ms)
{
    return collect(socket, 0, ms);
}
