#include "webapi/childprocess.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>

#include <signal.h>
#include <unistd.h>

namespace api {
namespace {

constexpr int kPollMs = 50;
constexpr int kReapMs = 5000;

// A QProcess whose child leads a new session (and so a new process group): killing the group
// reaches the grandchildren a script starts, too.
class GroupProcess : public QProcess {
public:
    using QProcess::QProcess;

protected:
    void setupChildProcess() override { ::setsid(); } // runs in the child, between fork and exec
};

void keep(QByteArray &into, const QByteArray &more, qint64 cap, bool &truncated)
{
    const qint64 room = cap - into.size();
    if (more.size() > room)
        truncated = true;
    if (room > 0)
        into.append(more.constData(), int(qMin<qint64>(room, more.size())));
}

} // namespace

QString ChildRun::describe(int timeoutMs) const
{
    switch (outcome) {
    case Finished:
        return QStringLiteral("exit %1").arg(exitCode);
    case FailedToStart:
        return QStringLiteral("not started");
    case Crashed:
        return QStringLiteral("crashed");
    case TimedOut:
        return QStringLiteral("killed after %1 ms").arg(timeoutMs);
    }
    return QString();
}

QString ChildRun::errorText(int maxChars) const
{
    return QString::fromLocal8Bit(errors).simplified().left(maxChars);
}

ChildRun runChild(const QString &program, const QStringList &arguments, const ChildOptions &options)
{
    ChildRun run;
    GroupProcess p;
    p.setProgram(program);
    p.setArguments(arguments);
    if (!options.workingDirectory.isEmpty())
        p.setWorkingDirectory(options.workingDirectory);
    if (!options.environment.isEmpty()) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (auto it = options.environment.cbegin(); it != options.environment.cend(); ++it)
            env.insert(it.key(), it.value());
        p.setProcessEnvironment(env);
    }

    QDeadlineTimer deadline(options.timeoutMs);
    p.start(QIODevice::ReadWrite);
    if (!p.waitForStarted(int(qMax<qint64>(1, deadline.remainingTime())))) {
        // Not started at all, or it vanished at once; either way nothing of it is left.
        p.waitForFinished(kReapMs);
        return run;
    }
    // A child that reads its input sees the end after it; QProcess keeps writing what the pipe
    // cannot take at once while we wait below, and a child that never reads cannot block us.
    if (!options.input.isEmpty())
        p.write(options.input);
    p.closeWriteChannel();

    auto drain = [&] {
        keep(run.output, p.readAllStandardOutput(), options.maxOutput, run.truncated);
        keep(run.errors, p.readAllStandardError(), options.maxOutput, run.truncated);
    };
    while (p.state() != QProcess::NotRunning) {
        if (deadline.hasExpired()) {
            const qint64 pid = p.processId();
            if (pid > 0)
                ::kill(-pid_t(pid), SIGKILL); // the whole group; the leader is not reaped yet
            p.kill();
            p.waitForFinished(kReapMs);
            drain();
            run.outcome = ChildRun::TimedOut;
            return run;
        }
        // Reads both pipes while it waits; a short wait keeps what piles up between drains small.
        p.waitForFinished(int(qBound<qint64>(1, deadline.remainingTime(), kPollMs)));
        drain();
    }
    drain();
    if (p.exitStatus() == QProcess::CrashExit) {
        run.outcome = ChildRun::Crashed;
    } else {
        run.outcome = ChildRun::Finished;
        run.exitCode = p.exitCode();
    }
    return run;
}

} // namespace api
