#pragma once

#include "http/httpparser.h"

#include <QByteArray>
#include <QMap>
#include <QSqlDatabase>
#include <QString>

class DeviceSnapshot;
class HttpRequest;
class TokenTable;
class qrData;
class sqlite;

namespace api {

// One web request reduced to its text parameters (query, form fields or a uniapp JSON body).
using ParamMap = QMap<QByteArray, QByteArray>;

// Settings the endpoints read, copied from the start-up database object once.
// The speech credentials are secrets: never log them.
struct WebSettings {
    QString preurl;
    QString wxcxpreurl;
    QString LocalIP;
    QString ttsAppId;
    QString ttsApiSecret;
    QString ttsApiKey;

    // Files and the external programs that make them.
    QString fileRoot;                            // empty: the working directory at the time
    QString mp3Encoder = QStringLiteral("lame"); // program name or path
    QString ttsScript;                           // absolute path of tts.js (run with node)
    int childTimeoutMs = 30000;                  // encoder and speech script are killed after it
    qint64 maxUploadBytes = httpparser::Limits().maxMultiPartSize; // the listener's maxMultiPartSize

    // Search scripts: the start-up database's connection settings, handed to the scripts on their
    // standard input (the password, or the lite file's key, is a secret: never logged), and the
    // directory of the executable, beside which the scripts and their modules are installed.
    QString dbHost;
    int dbPort = 0;
    QString dbUser;
    QString dbPassword;
    QString dbName; // MySQL: the database; lite mode: the absolute path of the encrypted file
    QString programDir;
};

// Everything an endpoint may use while it serves one request on an HTTP handler thread. The
// request mapper fills the shared part once; the controller adds the per-request part.
struct ApiContext {
    // --- shared, fixed after start-up ---
    bool lite = false;            // the server runs on the encrypted SQLite file
    QByteArray serverKey;         // empty: no key matches
    int ps2 = 0;                  // length-framed command port (internal command client)
    TokenTable *tokens = nullptr; // guarded by its own mutex
    bool hasTaskQueue = false;    // the scheduler runs (MySQL with dbk > 0)
    const WebSettings *settings = nullptr;
    DeviceSnapshot *devices = nullptr; // live device state, asked of the main thread
    qrData *relay = nullptr;           // the data relay store (guarded by its own mutex)
    int relayPort = 0;                 // RDDATAPORT, told to the scripts that fetch from the relay

    // --- per request ---
    // The handler thread's own connection: taken from the request on first use, so requests that
    // run no statement open none. Null outside HTTP unless set.
    mutable sqlite *db = nullptr;
    HttpRequest *request = nullptr; // uploads read their files from here; null outside HTTP
    QByteArray method;
    QByteArray path; // URL-decoded, without the query

    // The handler's connection (invalid when there is none, so statements simply fail).
    QSqlDatabase database() const;
};

// One endpoint: the reply body for the request's parameters.
using Endpoint = QByteArray (*)(ApiContext &ctx, const ParamMap &params);

} // namespace api
