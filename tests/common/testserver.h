#pragma once

#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>

// Runs the real speakerd for a test: a temporary working directory, a config file in which every
// port key gets a free port (so parallel suites never collide), the process with stdout and
// stderr merged and captured, and a kill at destruction.
class TestServer {
public:
    // binary empty: the speakerd built with the tests.
    explicit TestServer(const QString &binary = QString());
    ~TestServer();
    TestServer(const TestServer &) = delete;
    TestServer &operator=(const TestServer &) = delete;

    // Every port key of group "Settings" and "listener/port".
    static QStringList portKeys();

    QString workDir() const { return m_dir.path(); }
    QString filePath(const QString &name) const;
    // The free port chosen for a key of portKeys() ("listener/port" for the HTTP listener).
    quint16 port(const QString &key) const { return static_cast<quint16>(value(key).toInt()); }
    // Announces 127.0.0.1 (LocalIP) and the media listener's own port (OPort0) in the
    // media-connect command, so a simulated device's "K" leads straight to the media listener.
    void announceMediaOnLoopback();

    // Copies the repository's document root (pages and their vendored scripts) to etc/docroot of
    // the working directory, as run.sh does, and names it in the configuration written next.
    bool installDocroot();

    // Sets "group/key" (no group: "Settings") in the config files written from now on; this also
    // overrides a chosen port. A null value removes the key.
    void set(const QString &key, const QVariant &value);
    QVariant value(const QString &key) const { return m_values.value(qualified(key)); }

    // Writes the configuration into the working directory and returns its path.
    QString writeConfig(const QString &fileName = QStringLiteral("config.ini")) const;

    // Starts speakerd in the working directory with the given arguments; false if it did not start.
    bool start(const QStringList &args = {});
    // Waits until the captured output contains text, the process ends, or the time is up.
    bool waitForOutput(const QString &text, int timeoutMs = 10000);
    QString output();
    // Waits until the HTTP listener answers the web API's POST "/user/test" with "dbtest".
    bool waitForWebApi(int timeoutMs = 20000);
    bool isRunning() const { return m_proc.state() != QProcess::NotRunning; }
    // Terminates (then kills) the process; returns its exit code, -1 if it was not running.
    int stop();
    QProcess &process() { return m_proc; }

    // Of the running process: resident memory in KiB and open descriptors, -1 when unknown.
    qint64 residentKiB() const;
    int openDescriptors() const;
    // The last "ONLINE: n m" summary line the server printed, or empty.
    QString lastSummary();

private:
    static QString qualified(const QString &key);

    QString m_binary;
    QTemporaryDir m_dir;
    QMap<QString, QVariant> m_values; // "group/key" -> value
    QProcess m_proc;
    QString m_output;
};
