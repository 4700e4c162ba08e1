#pragma once

#include <QString>
#include <QVariant>

class QSettings;

// The settings objects of the HTTP server are read by every handler thread, and QSettings is only
// reentrant: all reads of them go through here, under one lock. A null settings object yields the
// default.
QVariant readHttpSetting(const QSettings *settings, const QString &key, const QVariant &defaultValue = {});
int readHttpIntSetting(const QSettings *settings, const QString &key, int defaultValue);
qint64 readHttpInt64Setting(const QSettings *settings, const QString &key, qint64 defaultValue);

// The configuration file the settings were read from; empty for null.
QString httpSettingsFile(const QSettings *settings);

// A file named in the settings: a relative name is taken relative to the directory of the
// configuration file. Empty stays empty; resource paths (":/...") are returned unchanged.
QString configRelativePath(const QSettings *settings, const QString &fileName);
