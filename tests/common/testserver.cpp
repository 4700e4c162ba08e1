/*
 * Runs one speakerd as a child process in its own temporary directory. The constructor reserves a
 * free port for every port key, and set() collects settings under qualified keys. writeConfig()
 * writes them as an INI file for the server to read. start() launches the binary, and output()
 * accumulates everything it prints, which waitForOutput, lastSummary and the readiness probe
 * search. stop() ends the process and is also called by the destructor.
 */
#include "tests/common/testserver.h"
#include "tests/http/httpclient.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QRegularExpression>
#include <QSettings>
#include <QTcpServer>
#include <QTest>

#include <memory>
#include <vector>

#ifndef SPEAKER_SOURCE_DIR
// Without a build-provided source directory, docroot is looked for under the working directory.
#define SPEAKER_SOURCE_DIR "."
#endif
#ifndef SPEAKERD_PATH
#define SPEAKERD_PATH ""
#endif

TestServer::TestServer(const QString &binary)
    : m_binary(binary.isEmpty() ? QStringLiteral(SPEAKERD_PATH) : binary)
{
    // Keep every listener open until all ports are chosen, so no two keys share a port.
    std::vector<std::unique_ptr<QTcpServer>> held;
    // A key whose listen fails gets no port value at all.
    for (const QString &key : portKeys()) {
        auto srv = std::make_unique<QTcpServer>();
        if (srv->listen(QHostAddress::Any, 0))
            m_values.insert(qualified(key), srv->serverPort());
        held.push_back(std::move(srv));
    }
    m_values.insert(QStringLiteral("listener/host"), QStringLiteral("127.0.0.1"));
    m_proc.setWorkingDirectory(m_dir.path());
    m_proc.setProcessChannelMode(QProcess::MergedChannels);
    // The suites wait for the server's debug lines too (a handler thread made, a stream's end).
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A QT_LOGGING_RULES value the caller already set is kept as given.
    if (!env.contains(QStringLiteral("QT_LOGGING_RULES")))
        env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("speakerd.*.debug=true"));
    m_proc.setProcessEnvironment(env);
}

TestServer::~TestServer()
{
    stop();
}

QStringList TestServer::portKeys()
{
    return {QStringLiteral("DPort"),      QStringLiteral("DataPortBack3"),  QStringLiteral("OPort0"),
            QStringLiteral("OPort1"),     QStringLiteral("Netcross_Port0"), QStringLiteral("Netcross_Port1"),
            QStringLiteral("DataPort"),   QStringLiteral("DataPortBack2"),  QStringLiteral("BjPort"),
            QStringLiteral("ManagePort"), QStringLiteral("Pastcmd"),        QStringLiteral("PS1"),
            QStringLiteral("PS2"),        QStringLiteral("RDDATAPORT"),     QStringLiteral("wbport"),
            QStringLiteral("Meida_port"), QStringLiteral("RedisPort"),      QStringLiteral("listener/port")};
}

void TestServer::announceMediaOnLoopback()
{
    set(QStringLiteral("LocalIP"), QStringLiteral("127.0.0.1"));
    set(QStringLiteral("OPort0"), port(QStringLiteral("Netcross_Port0")));
}

bool TestServer::installDocroot()
{
    const QDir from(QStringLiteral(SPEAKER_SOURCE_DIR "/docroot"));
    const QDir to(filePath(QStringLiteral("etc/docroot")));
    QDirIterator it(from.path(), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        const QString target = to.filePath(from.relativeFilePath(file));
        // QFile::copy does not overwrite, so an earlier copy is removed first.
        QFile::remove(target);
        if (!QDir().mkpath(QFileInfo(target).path()) || !QFile::copy(file, target))
            return false;
    }
    set(QStringLiteral("docroot/path"), QStringLiteral("etc/docroot"));
    return true;
}

QString TestServer::qualified(const QString &key)
{
    // "DPort" becomes "Settings/DPort", while "listener/port" already has a group and is kept as
    // it is.
    return key.contains(QLatin1Char('/')) ? key : QStringLiteral("Settings/") + key;
}

QString TestServer::filePath(const QString &name) const
{
    return QDir(m_dir.path()).filePath(name);
}

void TestServer::set(const QString &key, const QVariant &value)
{
    // A null value removes the key, so the next writeConfig omits it.
    if (value.isNull())
        m_values.remove(qualified(key));
    else
        m_values.insert(qualified(key), value);
}

QString TestServer::writeConfig(const QString &fileName) const
{
    // QSettings caches files by path and merges with what it cached before; writing under a
    // fresh name and renaming keeps a rewrite from bringing back removed keys.
    static int serial = 0;
    const QString path = filePath(fileName);
    // The serial is shared by all instances, giving names such as "speakerd.ini.1.tmp" and then
    // ".2.tmp" for the next write.
    const QString fresh = path + QStringLiteral(".%1.tmp").arg(++serial);
    {
        QSettings ini(fresh, QSettings::IniFormat);
        for (auto it = m_values.cbegin(); it != m_values.cend(); ++it)
            ini.setValue(it.key(), it.value());
        ini.sync();
    }
    QFile::remove(path);
    QFile::rename(fresh, path);
    return path;
}

bool TestServer::start(const QStringList &args)
{
    // Output from an earlier run is dropped, so waits see only this run.
    m_output.clear();
    m_proc.start(m_binary, args);
    return m_proc.waitForStarted(10000);
}

QString TestServer::output()
{
    // readAll drains the process's buffer, so output is kept here for later searches.
    m_output += QString::fromUtf8(m_proc.readAll());
    return m_output;
}

bool TestServer::waitForOutput(const QString &text, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!output().contains(text)) {
        if (!isRunning() || deadline.hasExpired())
            return output().contains(text);
        // Each wait lasts at most 200 ms, so an exit or the deadline is noticed between reads.
        m_proc.waitForReadyRead(static_cast<int>(qMin<qint64>(deadline.remainingTime(), 200)));
    }
    return true;
}

int TestServer::stop()
{
    // -1 means no process was running, which callers can tell apart from an exit code.
    if (!isRunning())
        return -1;
    m_proc.terminate();
    if (!m_proc.waitForFinished(5000)) {
        m_proc.kill();
        m_proc.waitForFinished(5000);
    }
    // Collects what the server printed while it was shutting down.
    output();
    return m_proc.exitCode();
}

qint64 TestServer::residentKiB() const
{
    QFile f(QStringLiteral("/proc/%1/status").arg(m_proc.processId()));
    if (!isRunning() || !f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

int TestServer::openDescriptors() const
{
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(m_proc.processId()));
    if (!isRunning() || !fds.exists())
        return -1;
    // Counts the entries in /proc/<pid>/fd, or returns -1 when the process or the directory is
    // gone.
    return fds.entryList(QDir::NoDotAndDotDot | QDir::System).size();
}

QString TestServer::lastSummary()
{
    // Returns the last "ONLINE: a b" line in the output, such as "ONLINE: 3 5", or an empty string
    // if there is none.
    static const QRegularExpression re(QStringLiteral("ONLINE: \\d+ \\d+"));
    QString last;
    auto it = re.globalMatch(output());
    while (it.hasNext())
        last = it.next().captured(0);
    return last;
}

bool TestServer::waitForWebApi(int timeoutMs)
{
    const QByteArray request = "POST /user/test HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
    const quint16 http = port(QStringLiteral("listener/port"));
    // Polls the web listener until POST /user/test answers with the body "dbtest", or until the
    // timeout.
    return QTest::qWaitFor([&] { return fetch(http, request).body == "dbtest"; }, timeoutMs);
}
