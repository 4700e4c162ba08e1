#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>

class HttpListener;
class Task_workque;

// The orderly end of a running server, begun when SIGTERM or SIGINT arrives. In this order: the
// web port closes and every HTTP handler answers the request it is serving, drops its connection
// and ends its thread, while the event loop keeps serving what those requests ask of the main
// thread (device state, command ports); then the scheduler writes its pending statements; then
// finished(). Start-up leaves the event loop on finished(), and the destructors close the device,
// live-source, command and gateway listeners and connections.
//
// Main thread only. Reports; start-up decides what finished() means.
class ShutdownSequence : public QObject {
    Q_OBJECT
public:
    explicit ShutdownSequence(QObject *parent = nullptr);

    // Either may stay unset (media-only mode, no scheduler, no web side).
    void setHttpListener(HttpListener *listener);
    void setTaskQueue(Task_workque *taskQueue);

    bool isRunning() const { return m_running; }

public slots:
    // Starts the sequence; a second call while it runs is logged and ignored.
    void begin(int signalNumber);

signals:
    void finished();

private:
    void httpStopped();

    QPointer<HttpListener> m_http;
    QPointer<Task_workque> m_taskQueue;
    bool m_running = false;
    QElapsedTimer m_clock;
};
