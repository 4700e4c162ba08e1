#pragma once

#include <QString>

class sqlite;

// Where and how a connection handler opens its own database connection: the parameters of the
// start-up database object, copied on the main thread when the listener is built. The web
// settings that object also carries reach the endpoints through the request mapper, not here.
struct DatabaseTemplate {
    bool valid = false; // false: handlers work without a database
    QString host;
    int port = 0;
    QString user;
    QString password;
    QString databaseName;
    int dbk = 0;
    QString liteKey;

    // Read from db; call on the thread that owns db.
    static DatabaseTemplate from(const sqlite &db);
};

// The database object of one connection handler, used only on the handler's thread. It is opened
// when a request first asks for it, so requests for static files never hold a connection. Each
// request's first use checks that a MySQL connection is still alive (the server closes idle
// connections after its wait_timeout and drops all of them when it restarts) and opens a new one
// in its place when it is not, so one lost connection costs no request.
class HandlerDatabase {
public:
    explicit HandlerDatabase(const DatabaseTemplate &t);
    ~HandlerDatabase();
    HandlerDatabase(const HandlerDatabase &) = delete;
    HandlerDatabase &operator=(const HandlerDatabase &) = delete;

    // The object for the request being served; null without a template. A connection that
    // cannot be opened yields an object whose isOpen() is false; the next request tries again.
    sqlite *acquire();
    // The object as it is, without opening or checking it.
    sqlite *current() const { return m_db; }

private:
    void open();
    bool alive();
    void release();

    DatabaseTemplate m_t;
    sqlite *m_db = nullptr;
};
