#pragma once

#include <QList>
#include <QObject>

#include <initializer_list>

class QSocketNotifier;

// Turns Unix signals (SIGTERM, SIGINT) into a Qt signal on the thread that owns this object, so
// that the program reacts between two events and never in the middle of one: the handler only
// writes the signal number into one end of a socket pair, and a notifier on the other end reads it
// from the event loop.
//
// One watcher per process. The handlers are installed by the constructor; numbers of signals that
// arrive before enable() wait in the pair and are delivered once it is called. The destructor puts
// the default actions back.
class UnixSignalWatcher : public QObject {
    Q_OBJECT
public:
    explicit UnixSignalWatcher(std::initializer_list<int> signalNumbers, QObject *parent = nullptr);
    ~UnixSignalWatcher() override;

    // False when the socket pair or a handler could not be set up (logged).
    bool isValid() const { return m_valid; }
    // Starts delivering received(); call it once the event loop is about to run, so that a signal
    // that comes during start-up is not handled by a nested wait of some object being built.
    void enable();

signals:
    void received(int signalNumber);

private:
    void readPair();

    QSocketNotifier *m_notifier = nullptr;
    QList<int> m_signals;
    bool m_valid = false;
};
