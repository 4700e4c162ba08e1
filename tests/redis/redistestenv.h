#pragma once

#include <QTcpServer>
#include <QUuid>
#include <QtGlobal>

#include "redis/qtredis.h"

// Where the private redis-server of tests/services.sh listens; `ok` is false when the
// environment does not name one, and the suite skips.
struct RedisTestEnv {
    QString host;
    quint16 port = 0;
    QString password;
    bool ok = false;

    static RedisTestEnv fromEnvironment()
    {
        RedisTestEnv env;
        env.host = qEnvironmentVariable("SPEAKER_TEST_REDIS_HOST");
        bool portOk = false;
        const int port = qEnvironmentVariableIntValue("SPEAKER_TEST_REDIS_PORT", &portOk);
        env.password = qEnvironmentVariable("SPEAKER_TEST_REDIS_PASSWORD");
        env.ok = !env.host.isEmpty() && portOk && port > 0 && port < 65536;
        env.port = quint16(port);
        return env;
    }
};

// A loopback port nothing listens on right now.
inline quint16 unusedLoopbackPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Key names unique to one run, so suites sharing the server do not see each other's data.
inline QString uniqueKey(const QString &what)
{
    return QStringLiteral("test:%1:%2").arg(what, QUuid::createUuid().toString(QUuid::Id128));
}
