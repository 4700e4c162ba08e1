#pragma once

#include "device/medialink.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpSocket>
#include <QTimer>

// One simulated speaker, written from the device's side of the link and independent of the
// server's code so that a test checks the server's bytes rather than its own assumptions.
//
// Life of a device: it connects its control connection, sends its 18-byte registration frame,
// answers "JXXXXX" with a device-information JSON, opens its media connection when it receives
// "K" (registering there with the same frame) and pulls MP3 chunks with 5-byte requests, one
// chunk at a time. Everything it receives is counted and, unless recording is switched off,
// kept for inspection.
//
// Chunk boundaries: the media connection has no framing, so the device treats the bytes that
// arrive before it has handled them (one settle period, 0 ms by default) as one chunk. The server
// keeps at most one chunk in flight, so with small chunks on loopback each read is one chunk.
struct SimDeviceOptions {
    QString host = QStringLiteral("127.0.0.1");
    quint16 port = 3333;
    QString mediaHost;              // empty: the address carried by "K"
    quint16 mediaPort = 0;          // 0: the port carried by "K"
    QByteArray serial;              // 16 serial bytes
    qint8 volume = 10;              // volume byte of the registration frame
    int kind = 1;                   // "kind" of the device-information JSON
    bool answerDevInfo = true;      // answer "JXXXXX"
    bool openMediaOnConnect = true; // open the media connection on "K"
    bool autoRequestChunks = true;  // ask for the next chunk after each chunk received
    int chunkRequestDelayMs = 0;    // play time simulated before asking for the next chunk
    int chunkSettleMs = 0;          // quiet time that ends a chunk
    int stallThresholdMs = 3000;    // an unanswered request after audio counts as a stall then
    int reconnectDelayMs = -1;      // reconnect the control connection after a loss; < 0: never
    bool recordFrames = true;       // keep every control read, command and media chunk
    // > 0: load-test mode. A chunk ends once this many bytes (or a 4-byte keep-alive) arrived and
    // the next request goes out in the same handler, with no timer on the media path; nothing is
    // recorded and a stall is counted when its chunk finally arrives.
    int chunkBytes = 0;
};

class SimDevice : public QObject, private MediaLinkReceiver {
    Q_OBJECT
public:
    explicit SimDevice(const SimDeviceOptions &options, QObject *parent = nullptr);
    ~SimDevice() override;

    // 18 bytes: 16 serial bytes, one byte the server ignores, the volume byte.
    static QByteArray registrationFrame(const QByteArray &serial, qint8 volume);
    // Serial bytes from a hexadecimal prefix followed by the big-endian index filling the rest.
    static QByteArray serialFor(const QByteArray &hexPrefix, quint32 index);
    // Splits one control read into the commands it carries ("OKOK" included).
    static QList<QByteArray> splitControlRead(const QByteArray &read);

    QString sn() const; // 32 lowercase hexadecimal digits
    const SimDeviceOptions &options() const { return m_options; }

    void start();      // connect the control connection and register
    void stop();       // close both connections; no reconnect
    void closeMedia(); // close only the media connection
    // Opens a media connection now (as "K" would), e.g. to test a second media connection.
    void openMedia(const QString &host, quint16 port);
    void requestChunk(); // send one 5-byte request on the media connection
    qint64 sendControl(const QByteArray &bytes);
    qint64 sendMedia(const QByteArray &bytes);

    bool controlConnected() const;
    bool mediaConnected() const;
    // Registered and heard from the server on the control connection since the last connect.
    bool online() const { return controlConnected() && m_serverSpoke; }

    int heartbeats() const { return m_heartbeats; }
    int devInfoRequests() const { return m_devInfoRequests; }
    int mediaConnectRequests() const { return m_mediaConnectRequests; }
    int chunks() const { return m_chunks; }         // audio chunks, keep-alives excluded
    int keepAlives() const { return m_keepAlives; } // "HELL" chunks
    qint64 mediaBytes() const { return m_mediaBytes; }
    int stalls() const { return m_stalls; }
    int controlConnects() const { return m_controlConnects; }
    int controlDisconnects() const { return m_controlDisconnects; }

    // Recorded when recordFrames is set.
    const QList<QByteArray> &controlReads() const { return m_controlReads; }
    const QList<QByteArray> &commands() const { return m_commands; }       // heartbeats left out
    const QList<QByteArray> &mediaChunks() const { return m_mediaChunks; } // keep-alives included

signals:
    void registered();
    void commandReceived(const QByteArray &command);
    void heartbeatReceived();
    void mediaConnectReceived(const QByteArray &frame);
    void mediaOpened();
    void chunkReceived(const QByteArray &chunk);
    void controlClosed();
    void mediaClosed();

private:
    void onControlConnected();
    void onControlReadyRead();
    void onControlDisconnected();
    void onMediaConnected();
    void onMediaReadyRead();
    void onMediaReadyReadCounting();
    void countMedia(const char *bytes, qint64 n);
    void onMediaLinkRead();
    void mediaReadyRead() override { onMediaLinkRead(); }
    qint64 writeMedia(const QByteArray &bytes);
    void dropMediaLink();
    void onMediaDisconnected();
    void finishChunk();
    void handleCommand(const QByteArray &command);
    void answerDevInfo();

    SimDeviceOptions m_options;
    QPointer<QTcpSocket> m_control;
    QPointer<QTcpSocket> m_media;
    // Counting mode: the media connection once registered, on its bare descriptor, so one
    // simulator process can drive thousands of pulling devices.
    QPointer<MediaLink> m_mediaLink;
    QTimer m_settle;  // ends the chunk being received
    QTimer m_request; // simulated play time before the next request
    QTimer m_stall;   // runs while a request after audio is unanswered
    QTimer m_reconnect;
    bool m_stopped = true;
    bool m_serverSpoke = false;
    bool m_lastWasAudio = false;
    QByteArray m_pendingChunk;
    qint64 m_pendingBytes = 0;       // counting mode: bytes of the chunk being received
    bool m_pendingKeepAlive = false; // counting mode: that chunk started with "HELL"
    QElapsedTimer m_requestClock;    // counting mode: since the last request after audio

    int m_heartbeats = 0;
    int m_devInfoRequests = 0;
    int m_mediaConnectRequests = 0;
    int m_chunks = 0;
    int m_keepAlives = 0;
    qint64 m_mediaBytes = 0;
    int m_stalls = 0;
    int m_controlConnects = 0;
    int m_controlDisconnects = 0;

    QList<QByteArray> m_controlReads;
    QList<QByteArray> m_commands;
    QList<QByteArray> m_mediaChunks;
};
