/*
 * Serializes all reads of settings objects through one process-wide mutex, and resolves configured
 * file names against the configuration file's directory.
 */
#include "http/httpsettings.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QSettings>

namespace {
QMutex &settingsMutex()
{
    // A function-local static is created on first use, thread-safely, and is shared by all
    // settings objects.
    static QMutex m;
    return m;
}
} // namespace

QVariant readHttpSetting(const QSettings *settings, const QString &key, const QVariant &defaultValue)
{
    if (!settings)
        return defaultValue;
    QMutexLocker lock(&settingsMutex());
    return settings->value(key, defaultValue);
}

int readHttpIntSetting(const QSettings *settings, const QString &key, int defaultValue)
{
    bool ok = false;
    const int v = readHttpSetting(settings, key, defaultValue).toInt(&ok);
    // A value that does not convert gives 0, not defaultValue.
    return ok ? v : 0;
}

qint64 readHttpInt64Setting(const QSettings *settings, const QString &key, qint64 defaultValue)
{
    bool ok = false;
    const qint64 v = readHttpSetting(settings, key, defaultValue).toLongLong(&ok);
    return ok ? v : 0;
}

QString httpSettingsFile(const QSettings *settings)
{
    if (!settings)
        return QString();
    QMutexLocker lock(&settingsMutex());
    return settings->fileName();
}

QString configRelativePath(const QSettings *settings, const QString &fileName)
{
    if (fileName.isEmpty() || fileName.startsWith(QLatin1Char(':')) || QDir::isAbsolutePath(fileName) ||
        !settings)
        return fileName;
    // For example, "ssl/key.pem" in a configuration file in /opt/app/etc becomes
    // /opt/app/etc/ssl/key.pem.
    return QFileInfo(httpSettingsFile(settings)).absoluteDir().filePath(fileName);
}
