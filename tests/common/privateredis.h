#pragma once

#include <QDeadlineTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>

// A redis-server of one test's own, on a fixed free loopback port, so that the test may stop,
// kill and start it again there without touching the Redis server other suites share.
class PrivateRedis {
public:
    explicit PrivateRedis(const QString &password = QStringLiteral("kill-me"))
        : m_exe(QStandardPaths::findExecutable(QStringLiteral("redis-server"))), m_password(password)
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        m_port = probe.serverPort();
    }
    ~PrivateRedis() { kill(); }
    PrivateRedis(const PrivateRedis &) = delete;
    PrivateRedis &operator=(const PrivateRedis &) = delete;

    bool installed() const { return !m_exe.isEmpty(); }
    quint16 port() const { return m_port; }
    QString password() const { return m_password; }
    qint64 pid() const { return m_process.processId(); }

    // Starts (again, empty) and waits until the port accepts connections.
    bool start()
    {
        m_process.setWorkingDirectory(m_dir.path());
        m_process.start(m_exe, {"--port", QString::number(m_port), "--bind", "127.0.0.1", "--requirepass",
                                m_password, "--save", "", "--appendonly", "no"});
        if (!m_process.waitForStarted(5000))
            return false;
        for (QDeadlineTimer until(10000); !until.hasExpired(); QTest::qWait(50)) {
            QTcpSocket probe;
            probe.connectToHost(QStringLiteral("127.0.0.1"), m_port);
            if (probe.waitForConnected(200))
                return true;
        }
        return false;
    }
    // SIGSTOP / SIGCONT: the server keeps its connections but answers nothing meanwhile.
    void pause() { sendSignal(SIGSTOP); }
    void resume() { sendSignal(SIGCONT); }
    void kill()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        resume();
        m_process.kill();
        m_process.waitForFinished(5000);
    }

private:
    void sendSignal(int sig)
    {
        if (m_process.state() != QProcess::NotRunning)
            ::kill(static_cast<pid_t>(m_process.processId()), sig);
    }

    QString m_exe;
    QString m_password;
    quint16 m_port = 0;
    QTemporaryDir m_dir;
    QProcess m_process;
};
