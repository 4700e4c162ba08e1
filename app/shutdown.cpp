/*
 * Runs the orderly stop on the main thread. begin() logs the signal, closes the HTTP listener and
 * asks its handler pool to stop. httpStopped() runs once the pool reports stopped, or at once when
 * there is no pool, then flushes the task queue and emits finished().
 */
#include "app/shutdown.h"
#include "app/logcategory.h"

#include "http/httpconnectionhandlerpool.h"
#include "http/httplistener.h"
#include "schedule/sqlite.h"
#include "schedule/task_workque.h"

#include <QDebug>

#include <csignal>

namespace {

QByteArray signalName(int sig)
{
    switch (sig) {
    case SIGTERM:
        return "SIGTERM";
    case SIGINT:
        return "SIGINT";
    default:
        return "signal " + QByteArray::number(sig);
    }
}

} // namespace

ShutdownSequence::ShutdownSequence(QObject *parent) : QObject(parent) {}

void ShutdownSequence::setHttpListener(HttpListener *listener)
{
    m_http = listener;
}

void ShutdownSequence::setTaskQueue(Task_workque *taskQueue)
{
    m_taskQueue = taskQueue;
}

void ShutdownSequence::begin(int signalNumber)
{
    // m_running is never cleared, so every later signal is only logged.
    if (m_running) {
        qCInfo(lcApp).noquote() << "speakerd:" << signalName(signalNumber) << "while stopping, ignored";
        return;
    }
    m_running = true;
    m_clock.start();
    qCInfo(lcApp).noquote() << "speakerd:" << signalName(signalNumber) << "received, stopping";

    HttpConnectionHandlerPool *pool = m_http ? m_http->pool() : nullptr;
    if (m_http)
        m_http->close();
    // With no listener or no pool there is nothing to drain, so the sequence goes straight on.
    if (!pool) {
        httpStopped();
        return;
    }
    // Connected before stop() so a stopped signal emitted from within stop() is not missed.
    connect(pool, &HttpConnectionHandlerPool::stopped, this, &ShutdownSequence::httpStopped);
    pool->stop();
}

void ShutdownSequence::httpStopped()
{
    if (m_http)
        qCInfo(lcApp) << "speakerd: HTTP handlers stopped after" << m_clock.elapsed() << "ms";
    // The QPointer reads null once the queue is deleted, which skips the flush.
    if (m_taskQueue)
        m_taskQueue->flushPending();
    emit finished();
}
