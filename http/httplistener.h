#pragma once

#include <QTcpServer>

#include "http/handlerdatabase.h"

class HttpConnectionHandlerPool;
class HttpRequestHandler;
class QSettings;
class sqlite;

// Accepts HTTP connections (group "listener" of the configuration) and passes each to an idle
// connection handler of its pool; with every handler busy the client gets the fixed 503 text.
// Runs on the main thread and only passes descriptors on.
class HttpListener : public QTcpServer {
    Q_OBJECT
public:
    HttpListener(QSettings *settings, HttpRequestHandler *requestHandler, QObject *parent = nullptr);
    ~HttpListener() override;

    // The database every handler opens a connection of its own to, like db (read here, on db's
    // thread). Call before listen().
    void setDatabase(const sqlite &db);

    // Binds host:port ("host" empty: every IPv4 and IPv6 address). A failure is logged as critical
    // and returned; the caller decides what it means.
    bool listen();
    void close();

    HttpConnectionHandlerPool *pool() const { return m_pool; }

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    void refuse(qintptr socketDescriptor);

    QSettings *m_settings;
    HttpRequestHandler *m_requestHandler;
    DatabaseTemplate m_database;
    HttpConnectionHandlerPool *m_pool = nullptr;
};
