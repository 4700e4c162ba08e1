/*
 * Runs a private mariadbd as a child process with every file in a temporary directory. The
 * constructor only locates the three programs and picks a port. start() initialises the data
 * directory once, launches the server and polls the port; on the first start it also creates the
 * speaker account through the root socket. stop() can be called any number of times, and start()
 * may follow it again to restart on the same data and port. Each failure stores a reason that
 * why() returns.
 */
#pragma once

#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

// A MariaDB server of one test's own (its own data directory and free loopback port, as
// tests/services.sh makes them), so that the test may stop and start it again without touching
// the server other suites share. The account "speaker" may do everything from 127.0.0.1.
class PrivateMariaDb {
public:
    PrivateMariaDb()
        : m_server(QStandardPaths::findExecutable(QStringLiteral("mariadbd"),
                                                  {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")})),
          m_install(QStandardPaths::findExecutable(QStringLiteral("mariadb-install-db"))),
          m_client(QStandardPaths::findExecutable(QStringLiteral("mariadb")))
    {
        // The probe is closed when the constructor returns, so the port is only known to be free
        // at that moment and mariadbd binds it later.
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        m_port = probe.serverPort();
    }
    ~PrivateMariaDb() { stop(); }
    PrivateMariaDb(const PrivateMariaDb &) = delete;
    PrivateMariaDb &operator=(const PrivateMariaDb &) = delete;

    bool installed() const { return !m_server.isEmpty() && !m_install.isEmpty() && !m_client.isEmpty(); }
    QString host() const { return QStringLiteral("127.0.0.1"); }
    quint16 port() const { return m_port; }
    QString user() const { return QStringLiteral("speaker"); }
    QString password() const { return QStringLiteral("outage-test"); }
    QString why() const { return m_why; }

    // Makes the data directory on the first call; starts the server and waits until its port
    // accepts connections.
    bool start()
    {
        // Only the first start initialises the data directory and creates the account; later
        // starts reuse both.
        const bool fresh = !m_initialised;
        if (fresh && !initialise())
            return false;
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        // --no-defaults keeps system option files out, and the socket in the temporary directory
        // is what sql() uses to log in as root.
        m_process.start(m_server,
                        {"--no-defaults", "--datadir=" + dataDir(), "--port=" + QString::number(m_port),
                         "--bind-address=127.0.0.1", "--socket=" + socket(),
                         "--pid-file=" + m_dir.filePath(QStringLiteral("mysql.pid")), "--user=root",
                         "--skip-name-resolve", "--innodb-buffer-pool-size=16M",
                         "--log-error=" + m_dir.filePath(QStringLiteral("mysql.err"))});
        if (!m_process.waitForStarted(10000))
            return fail(QStringLiteral("mariadbd did not start"));
        // Polls every 100 ms for up to 60 s, and stops early with the server's output if the
        // process has already ended.
        for (QDeadlineTimer until(60000); !until.hasExpired(); QTest::qWait(100)) {
            if (m_process.state() == QProcess::NotRunning)
                return fail(QStringLiteral("mariadbd ended: ") + QString::fromLocal8Bit(m_process.readAll()));
            QTcpSocket probe;
            probe.connectToHost(host(), m_port);
            if (probe.waitForConnected(200))
                return !fresh || sql(QStringLiteral("CREATE USER 'speaker'@'127.0.0.1' IDENTIFIED BY '%1'; "
                                                    "GRANT ALL PRIVILEGES ON *.* TO 'speaker'@'127.0.0.1' "
                                                    "WITH GRANT OPTION; FLUSH PRIVILEGES;")
                                         .arg(password()));
        }
        return fail(QStringLiteral("mariadbd did not open its port"));
    }
    // A clean shutdown (SIGTERM), as a service stop or a restart by the operator would do.
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        // Waits up to 60 s for the clean shutdown before killing the process, and then gives it 5
        // s to end.
        m_process.terminate();
        if (!m_process.waitForFinished(60000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

private:
    QString dataDir() const { return m_dir.filePath(QStringLiteral("data")); }
    QString socket() const { return m_dir.filePath(QStringLiteral("mysql.sock")); }

    // Stores the reason and returns false, so callers can return fail(...) directly.
    bool fail(const QString &why)
    {
        m_why = why;
        return false;
    }

    bool initialise()
    {
        QDir().mkpath(dataDir());
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        // Socket authentication for root lets sql() run statements with no password.
        p.start(m_install, {"--no-defaults", "--datadir=" + dataDir(), "--user=root",
                            "--auth-root-authentication-method=socket", "--skip-test-db"});
        if (!p.waitForFinished(120000) || p.exitCode() != 0)
            return fail(QStringLiteral("mariadb-install-db: ") + QString::fromLocal8Bit(p.readAll()));
        m_initialised = true;
        return true;
    }

    bool sql(const QString &statements)
    {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(m_client, {"--no-defaults", "--socket=" + socket(), "-uroot", "-e", statements});
        if (!p.waitForFinished(30000) || p.exitCode() != 0)
            return fail(QStringLiteral("mariadb: ") + QString::fromLocal8Bit(p.readAll()));
        return true;
    }

    QString m_server;
    QString m_install;
    QString m_client;
    QString m_why;
    quint16 m_port = 0;
    bool m_initialised = false;
    // Declared before m_process, so the process object is destroyed before the directory is
    // removed.
    QTemporaryDir m_dir;
    QProcess m_process;
};
