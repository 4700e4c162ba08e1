#pragma once

// The fixture of the users and devices endpoint suite (tst_endpoints.cpp: accounts, tokens,
// passwords and schema; tst_endpoints_devices.cpp: device rows, commands and ownership).

#include "peer/tokentable.h"
#include "schedule/schema.h"
#include "schedule/sqlcipher/sqlcipherdriver.h"
#include "schedule/sqlite.h"
#include "tests/common/scratchdb.h"
#include "webapi/credentials.h"
#include "webapi/devices.h"
#include "webapi/identify.h"
#include "webapi/playback.h"
#include "webapi/users.h"
#include "webapi/warnings.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QSemaphore>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <memory>
#include <utility>

using namespace api;

inline const QByteArray kServerKey = "0123456789abcdef0123456789abcdef";
inline const QByteArray kSnA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
inline const QByteArray kSnB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
inline const QByteArray kSnC = "cccccccccccccccccccccccccccccccc";

inline QJsonObject json(const QByteArray &body)
{
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &err);
    if (err.error != QJsonParseError::NoError)
        qWarning() << "not JSON:" << body;
    return doc.object();
}

// Whether MySQL keeps text in a column of this width: the schema's utf8 character set holds
// characters of up to three UTF-8 bytes.
inline bool mysqlHolds(const QByteArray &text, int width)
{
    const QString s = QString::fromUtf8(text.constData(), text.size());
    for (const QChar c : s) {
        if (c.isSurrogate())
            return false;
    }
    return s.size() <= width;
}

// The length-framed command port as the endpoints reach it, served on a thread of its own (an
// endpoint blocks while it waits for the reply): keeps each command's devices and answers
// {"res":true}.
class CommandCapture {
public:
    CommandCapture() : m_thread(QThread::create([this] { serve(); }))
    {
        m_thread->start();
        m_ready.acquire();
    }
    ~CommandCapture()
    {
        m_stop.storeRelease(1);
        m_thread->wait();
    }
    int port() const { return m_port; }
    // The devices of each command received since the last call: "snlist" joined with "|", or "sn".
    QStringList take()
    {
        QMutexLocker lock(&m_mutex);
        return std::exchange(m_commands, {});
    }

private:
    void serve()
    {
        QTcpServer srv;
        srv.listen(QHostAddress::LocalHost, 0);
        m_port = srv.serverPort();
        m_ready.release();
        while (!m_stop.loadAcquire()) {
            if (!srv.waitForNewConnection(20))
                continue;
            std::unique_ptr<QTcpSocket> s(srv.nextPendingConnection());
            QByteArray buf;
            QDeadlineTimer deadline(5000);
            while (s->waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())))) {
                buf += s->readAll();
                const int nl = buf.indexOf('\n');
                const int length = buf.left(qMax(nl, 0)).toInt();
                if (nl < 0 || buf.size() - nl - 1 < length)
                    continue;
                record(QJsonDocument::fromJson(buf.mid(nl + 1, length)).object());
                const QByteArray reply = R"({"res":true})";
                s->write(QByteArray::number(reply.size()) + '\n' + reply);
                s->waitForBytesWritten(1000);
                break;
            }
        }
    }
    void record(const QJsonObject &command)
    {
        QStringList sns;
        for (const QJsonValue &v : command.value("snlist").toArray())
            sns.append(v.toString());
        if (command.contains("sn"))
            sns.append(command.value("sn").toString());
        QMutexLocker lock(&m_mutex);
        m_commands.append(sns.join('|'));
    }

    std::unique_ptr<QThread> m_thread;
    QSemaphore m_ready;
    QAtomicInt m_stop;
    int m_port = 0;
    QMutex m_mutex; // guards m_commands
    QStringList m_commands;
};

class TstEndpoints : public QObject {
    Q_OBJECT
private slots:
    void initTestCase_data();
    void initTestCase();
    void cleanupTestCase();
    void init();

    void createAccount_data();
    void createAccount();
    void passwordsStoredAsSaltedHashes();
    void tokenReissueInvalidatesEarlierToken();
    void legacyPlainPasswordRehashedOnLogin();
    void checkAccountAndLegacySummaries();
    void loadSchema_data();
    void loadSchema();
    void tokenScheme_data();
    void tokenScheme();
    void addDevices_data();
    void addDevices();
    void deviceRowsOfOtherAccountsUntouched();
    void deviceCommandChecks_data();
    void deviceCommandChecks();
    void devicesOfOtherAccountsLeftOut_data();
    void devicesOfOtherAccountsLeftOut();
    void hostileTexts_data();
    void hostileTexts();
    void passwordEndpoints();
    void mysqlAccountsTableWidened();

private:
    QByteArray call(Endpoint e, const ParamMap &p) { return e(m_ctx, p); }
    QJsonObject callJson(Endpoint e, const ParamMap &p) { return json(call(e, p)); }
    // As an HTTP handler calls it: on a thread of its own, with its own connection (commands are
    // sent only off the main thread).
    QJsonObject callOnWorker(Endpoint e, const ParamMap &p);
    // One account per back end for tests that only need a caller (hashing is slow on purpose).
    int caller(QByteArray *token);
    // Accounts of the ownership tests: "owner" (devices A and C), "other" (device B), "admin".
    struct Owners {
        int owner = 0, other = 0, admin = 0;
        QByteArray ownerToken, adminToken;
    };
    Owners owners();
    // A fresh account; returns its id and token.
    int account(const QByteArray &name, const QByteArray &password, QByteArray *token = nullptr);
    QVariant value(const QString &sql);
    bool isMysql() const { return m_mysqlRow; }

    QTemporaryDir m_dir;
    ScratchDb m_scratch{QStringLiteral("speaker_webapi"), QStringLiteral("admin")};
    bool m_mysqlAvailable = false;
    bool m_mysqlRow = false;
    std::unique_ptr<sqlite> m_mysqlDb;
    std::unique_ptr<sqlite> m_liteDb;
    TokenTable m_tokens[2]; // one per back end: ids repeat across them
    ApiContext m_ctx;
    int m_names = 0;
    QMap<bool, QPair<int, QByteArray>> m_callers;
    QMap<bool, Owners> m_owners;
};
