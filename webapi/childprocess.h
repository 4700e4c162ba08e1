#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

// Runs an external program for a web request, synchronously on the calling (HTTP handler) thread.
//
// The program gets its arguments as a list, never through a shell, so no argument can turn into
// a command. It runs in a process group of its own; when the deadline passes, the whole group
// (the program and anything it started) is killed. Output is kept up to a bound; the rest is
// read and dropped, so a chatty child can neither block on a full pipe nor fill our memory.
namespace api {

struct ChildOptions {
    int timeoutMs = 30000;
    qint64 maxOutput = 64 * 1024; // per channel
    QString workingDirectory;     // empty: the server's own
    // Written to the program's standard input, which is then closed. May hold secrets: never logged.
    QByteArray input;
    // Added to the server's environment. Holds secrets at times: never logged.
    QMap<QString, QString> environment;
};

struct ChildRun {
    enum Outcome { Finished, FailedToStart, Crashed, TimedOut };
    Outcome outcome = FailedToStart;
    int exitCode = -1;
    QByteArray output; // standard output, at most maxOutput bytes
    QByteArray errors; // standard error, likewise
    bool truncated = false;

    bool succeeded() const { return outcome == Finished && exitCode == 0; }
    // "exit 0", "exit 3", "not started", "crashed", "killed after 30000 ms"
    QString describe(int timeoutMs) const;
    // Standard error on one line, cut to maxChars: for a log line.
    QString errorText(int maxChars = 300) const;
};

ChildRun runChild(const QString &program, const QStringList &arguments, const ChildOptions &options = {});

} // namespace api
