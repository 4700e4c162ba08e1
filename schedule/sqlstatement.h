#pragma once

#include <QList>
#include <QSqlDatabase>
#include <QSqlError>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>

class QSqlQuery;

// One SQL statement written as a fixed template with placeholders ("@userid", "$user_id", ...)
// and the values that replace them. The template keeps its familiar text, but values never
// become SQL: each placeholder turns into a bound parameter, so quotes, backslashes, comment
// markers, NUL characters or whole statements inside a value are stored as plain data.
//
//  - A placeholder that forms a whole quoted literal ('@info') binds the value itself.
//  - A literal that mixes placeholders with fixed text ('%@name%') binds the finished text.
//  - A placeholder outside quotes (taskid = @taskid) binds the value.
//  - bindIdList() fills an "IN (@ids)" list with integers written inline; integers cannot carry SQL.
//
// Placeholders are matched case-sensitively, the longest bound name first, so "@id" never eats
// the start of "@idx". Text in backquotes and comments is left alone.
class SqlStatement {
public:
    explicit SqlStatement(const QString &templateText);

    SqlStatement &bind(const QString &placeholder, const QVariant &value);
    SqlStatement &bindIdList(const QString &placeholder, const QList<qint64> &ids);

    struct Rendered {
        QString sql;         // the template with one '?' per bound occurrence
        QVariantList values; // in the order of the '?' marks
    };
    Rendered render() const;

    // The template with the values written in, for diagnostics only; never executed.
    QString display() const;
    const QString &templateText() const { return m_template; }

    // Prepares and runs the statement on q; a template without bound occurrences runs as plain
    // text (so schema scripts and other fixed batches work on every driver).
    bool exec(QSqlQuery &q) const;

    // Cuts a script into its statements at the semicolons outside quotes, backquotes and
    // comments; statements come back trimmed and without their semicolon, empty ones dropped.
    static QStringList splitScript(const QString &script);

    // Runs the statements in one transaction on db: all of them or none. *affected receives the
    // summed row counts. What a concatenation of statements run "as one" means to its caller.
    // *failedAt receives the index of the statement that failed (-1: none did, or the transaction
    // itself could not begin or commit).
    static bool execAll(QSqlDatabase db, const QVector<SqlStatement> &statements, int *affected = nullptr,
                        QSqlError *error = nullptr, int *failedAt = nullptr);

private:
    struct Binding {
        QString name;
        QVariant value;
        bool inlineList = false; // value holds the rendered integer list
    };
    const Binding *matchAt(const QString &text, int pos) const;
    QString substituted(const QString &literalBody, QChar quote) const;

    QString m_template;
    QVector<Binding> m_bindings;
};
