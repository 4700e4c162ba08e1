/*
 * Declares the command-table test fixture, whose per-test state is a temporary directory, the
 * Severinit and CommandTable pointers and a list of SAobj sessions.
 */
#pragma once

// Declared apart from its definitions so that moc never reads the raw-string requests.

#include "command/commandcodec.h"
#include "command/commandtable.h"

#include <QList>
#include <QObject>
#include <QTemporaryDir>

class SAobj;
class Severinit;

class TstCommandTable : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void replies_data();
    void replies();
    void keyedListing();
    void listingFields();
    void listingMatchesObjects();
    void monitoringCopy();
    void groupResolution();
    void inUseListFile();
    void forwardedNodes();

private:
    // Passes the raw request to m_table's execute() and keeps only the body cmd::replyBody takes
    // from its reply, so m_table must be set before any test calls it.
    QByteArray run(const QByteArray &request) { return cmd::replyBody(m_table->execute(request)); }

    QTemporaryDir m_dir;
    Severinit *m_server = nullptr;
    CommandTable *m_table = nullptr;
    QList<SAobj *> m_sessions;
};
