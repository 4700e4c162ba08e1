#pragma once

#include <QString>

class QTextStream;

// "speakerctl adduser": creates an account through the server's /user/adduser with the server
// key derived from the configuration. Returns the exit status (0 created, 1 refused or no
// answer).
int addUser(const QString &configPath, const QString &userName, const QString &password, int timeoutMs,
            QTextStream &out, QTextStream &err);

// Reads a password: from a terminal twice without echo, otherwise one line of standard input.
// Returns a null string when none was given or the two entries differ (with a message on err).
QString readPassword(bool promptOnTerminal, QTextStream &err);
