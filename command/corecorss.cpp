#include "command/corecorss.h"
#include "command/logcategory.h"

#include "command/commandcodec.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDebug>
#include <QJsonArray>
#include <QTcpSocket>
#include <QThread>

Core_corss::Core_corss(int port, const QString &host, QObject *parent)
    : QObject(parent), m_host(host), m_port(port)
{
}

void Core_corss::setTimeouts(int connectMs, int replyMs)
{
    m_connectTimeoutMs = connectMs;
    m_replyTimeoutMs = replyMs;
}

QByteArray Core_corss::encode(const QJsonObject &request)
{
    return cmd::frame(cmd::compactJson(request));
}

QJsonObject Core_corss::listRequest(const QString &cmdName, const QStringList &sn, const QStringList &files)
{
    return QJsonObject{{QStringLiteral("cmd"), cmdName},
                       {QStringLiteral("snlist"), QJsonArray::fromStringList(sn)},
                       {QStringLiteral("filelist"), QJsonArray::fromStringList(files)}};
}

QByteArray Core_corss::send(const QJsonObject &request, bool waitReply, bool *written)
{
    if (written)
        *written = false;
    QCoreApplication *app = QCoreApplication::instance();
    if (app && QThread::currentThread() == app->thread()) {
        qCWarning(lcCommand) << "Core_corss: refused on the main thread";
        return QByteArray();
    }
    if (m_port < 1 || m_port > 65535)
        return QByteArray();

    QTcpSocket sock;
    sock.connectToHost(m_host, quint16(m_port), QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    if (!sock.waitForConnected(m_connectTimeoutMs)) {
        sock.abort();
        return QByteArray(); // lost without notice, as a refused connection
    }
    sock.write(encode(request));
    sock.flush();
    // Bounded: a port that accepts but never reads must not hold the caller.
    while (sock.bytesToWrite() > 0 && sock.waitForBytesWritten(m_connectTimeoutMs)) {
    }
    if (written)
        *written = sock.bytesToWrite() == 0;
    if (!waitReply) {
        sock.close();
        return QByteArray();
    }

    // The port answers once and closes: read until the announced length, the close, or the bound.
    QByteArray reply;
    const QDeadlineTimer deadline(m_replyTimeoutMs);
    while (!deadline.hasExpired()) {
        if (sock.bytesAvailable() == 0 &&
            !sock.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime()))))
            break;
        reply.append(sock.readAll());
        const cmd::FrameHeader h = cmd::parseFrameHeader(reply);
        if (h.status == cmd::FrameHeader::Ok && reply.size() - h.consumed >= h.length)
            break;
    }
    reply.append(sock.readAll());
    sock.close();
    return cmd::replyBody(reply);
}

QByteArray Core_corss::setVolume(const QStringList &sn, int vol)
{
    return send(QJsonObject{{QStringLiteral("mode"), 1009},
                            {QStringLiteral("snlist"), QJsonArray::fromStringList(sn)},
                            {QStringLiteral("vol"), vol},
                            {QStringLiteral("vols"), vol}},
                true);
}

QByteArray Core_corss::playAs(const QStringList &sn, const QStringList &files)
{
    return send(listRequest(QStringLiteral("PLAYAS"), sn, files), true);
}

QByteArray Core_corss::playOff(const QStringList &sn, const QStringList &files)
{
    return send(listRequest(QStringLiteral("PLAYOFF"), sn, files), true);
}

QByteArray Core_corss::testPlay(const QStringList &sn)
{
    return send(listRequest(QStringLiteral("PLAYAS"), sn, {m_testUrl}), true);
}

QByteArray Core_corss::forceStop(const QStringList &sn)
{
    return send(QJsonObject{{QStringLiteral("cmd"), QStringLiteral("FORCESTOP")},
                            {QStringLiteral("snlist"), QJsonArray::fromStringList(sn)}},
                true);
}

QByteArray Core_corss::useingEnable(const QStringList &sn)
{
    return send(QJsonObject{{QStringLiteral("cmd"), QStringLiteral("useing_enable")},
                            {QStringLiteral("snlist"), QJsonArray::fromStringList(sn)}},
                true);
}

QByteArray Core_corss::useingDisable(const QStringList &sn)
{
    return send(QJsonObject{{QStringLiteral("cmd"), QStringLiteral("useing_disable")},
                            {QStringLiteral("snlist"), QJsonArray::fromStringList(sn)}},
                true);
}

QByteArray Core_corss::debug(const QString &sn, int devKs)
{
    return send(QJsonObject{{QStringLiteral("cmd"), QStringLiteral("DEBUG")},
                            {QStringLiteral("sn"), sn},
                            {QStringLiteral("dev_ks"), devKs}},
                true);
}

QByteArray Core_corss::debugAll()
{
    return send(
        QJsonObject{{QStringLiteral("cmd"), QStringLiteral("DEBUGALL")}, {QStringLiteral("dev_ks"), 2}},
        true);
}

bool Core_corss::playAsNoWait(const QStringList &sn, const QStringList &files)
{
    bool written = false;
    send(listRequest(QStringLiteral("PLAYAS"), sn, files), false, &written);
    return written;
}

bool Core_corss::frontSilence(const QString &sn)
{
    return playAsNoWait({sn}, {QStringLiteral("F_NONE.mp3")});
}

bool Core_corss::backSilence(const QString &sn)
{
    return playAsNoWait({sn}, {QStringLiteral("B_NONE.mp3")});
}
