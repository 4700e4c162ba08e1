#include "http/handlerdatabase.h"

#include <QDebug>
#include <QSqlQuery>

#include "schedule/sqlite.h"
#include "schedule/sqlstatement.h"

DatabaseTemplate DatabaseTemplate::from(const sqlite &db) {
    DatabaseTemplate t;
    const QSqlDatabase c = db.database();
    t.valid = true;
    t.host = c.hostName();
    t.port = c.port();
    t.user = c.userName();
    t.password = c.password();
    t.databaseName = c.databaseName();
    t.dbk = db.dbk();
    t.liteKey = db.isMysql() ? QString::fromLatin1(sqlite::kDefaultLiteKey) : c.password();
    t.preurl = db.preurl;
    t.wxcxpreurl = db.wxcxpreurl;
    t.LocalIP = db.LocalIP;
    t.ttsxfAPPID = db.ttsxfAPPID;
    t.ttsxfAPISecret = db.ttsxfAPISecret;
    t.ttsxfAPIKey = db.ttsxfAPIKey;
    return t;
}

HandlerDatabase::HandlerDatabase(const DatabaseTemplate &t) : t_(t) {}

HandlerDatabase::~HandlerDatabase() {
    release();
}

sqlite *HandlerDatabase::acquire() {
    if (!t_.valid)
        return nullptr;
    if (db_ && !alive()) {
        qWarning().noquote() << "HttpConnectionHandler: database connection" << db_->connectionName()
                             << "lost, opening a new one";
        release();
    }
    if (!db_)
        open();
    return db_;
}

// A connection name of its own (drawn again with "reget Dbasename" while taken), logged between
// two rules.
void HandlerDatabase::open() {
    const QByteArray rule(33, '=');
    qInfo().noquote() << rule;
    const QString name = sqlite::reserveConnectionName();
    qInfo().noquote() << name;
    qInfo().noquote() << rule;
    db_ = new sqlite(t_.host, t_.port, t_.user, t_.password, t_.databaseName, t_.dbk, name, nullptr, t_.liteKey);
    db_->createSingleQuery();
    db_->preurl = t_.preurl;
    db_->wxcxpreurl = t_.wxcxpreurl;
    db_->LocalIP = t_.LocalIP;
    db_->ttsxfAPPID = t_.ttsxfAPPID;
    db_->ttsxfAPISecret = t_.ttsxfAPISecret;
    db_->ttsxfAPIKey = t_.ttsxfAPIKey;
}

// The lite file cannot go away under an open connection; a MySQL connection can, silently, and
// only a round trip tells.
bool HandlerDatabase::alive() {
    if (!db_->isOpen())
        return false;
    if (!db_->isMysql())
        return true;
    QSqlQuery q(db_->database());
    return SqlStatement(QStringLiteral("SELECT 1")).exec(q);
}

void HandlerDatabase::release() {
    if (!db_)
        return;
    // close() commits, unregisters the name and deletes the object from this thread's loop.
    db_->close();
    db_ = nullptr;
}
