#pragma once

#include <QString>
#include <QUrl>

// What speakerctl needs to know about a server from its configuration file, worked out the way
// the server itself does (its settings loader, so the same detected address and server key).
struct ServerConfig {
    QString path; // the configuration file read
    bool webEnabled = false;
    QString why;       // when !webEnabled: a sentence saying why there is no web side
    QString serverKey; // derived from ASKEY, as the server derives it
    QUrl consoleUrl;   // the address a browser on the network opens
    QUrl localUrl;     // the same listener reached from this machine
};

// The configuration to use when none is named: ./config.ini, else ./run/config.ini (the one
// ./run.sh makes), else an empty text.
QString defaultConfigPath();

// Reads path; never fails (a missing file reads as the defaults, which have no web side).
ServerConfig readServerConfig(const QString &path);
