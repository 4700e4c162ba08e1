/*
 * Turns a placeholder template into SQL text with '?' marks plus an ordered value list, then
 * prepares and runs it. render() walks the template once, copying quoted literals, backquoted
 * names and comments as whole spans, and uses matchAt() to pick the longest bound name at each
 * position. A literal holding a placeholder becomes one '?' whose value substituted() builds.
 * exec() either runs the plain text or prepares it and binds by position, so the values must
 * follow the order of the '?' marks. splitScript() uses the same literal and comment scanners to
 * cut scripts at semicolons, and execAll() wraps a list of statements in one transaction.
 */
#include "schedule/sqlstatement.h"

#include <QSqlQuery>

namespace {

// Qt 5 treats a null QString as SQL NULL; an absent text parameter is an empty text here, as it
// was when templates were filled by plain substitution.
QVariant normalised(const QVariant &v)
{
    // Only null strings are replaced; other null values, such as a null integer variant, pass
    // through unchanged.
    if (v.type() == QVariant::String && v.isNull())
        return QVariant(QString(QLatin1String("")));
    return v;
}

// Index one past the end of the quoted literal opening at `open` (the quote itself), honouring
// doubled quotes and backslash escapes; -1 when the literal is not closed.
int literalEnd(const QString &text, int open)
{
    // A literal closes only on its own quote character, so a double quote inside a single-quoted
    // literal is plain text.
    const QChar quote = text.at(open);
    for (int i = open + 1; i < text.size(); ++i) {
        if (text.at(i) == QLatin1Char('\\')) {
            // Stepping over the character after a backslash stops an escaped quote from closing
            // the literal; a backslash at the very end just ends the loop.
            ++i;
        } else if (text.at(i) == quote) {
            // Example: for 'it''s' with open 0, the doubled quote at 3 and 4 is stepped over, the
            // quote at 6 closes the literal, and 7 is returned.
            if (i + 1 < text.size() && text.at(i + 1) == quote) {
                ++i;
            } else {
                return i + 1;
            }
        }
    }
    return -1;
}

int commentEnd(const QString &text, int pos)
{
    if (text.midRef(pos, 2) == QLatin1String("/*")) {
        const int e = text.indexOf(QLatin1String("*/"), pos + 2);
        return e < 0 ? text.size() : e + 2;
    }
    const int e = text.indexOf(QLatin1Char('\n'), pos);
    return e < 0 ? text.size() : e + 1;
}

bool commentStarts(const QString &text, int pos)
{
    if (text.midRef(pos, 2) == QLatin1String("/*"))
        return true;
    if (text.midRef(pos, 2) != QLatin1String("--"))
        return false;
    // A -- counts only when whitespace or the end follows it, so an expression like a--1 stays SQL
    // and is still scanned for placeholders.
    return pos + 2 >= text.size() || text.at(pos + 2).isSpace();
}

} // namespace

SqlStatement::SqlStatement(const QString &templateText) : m_template(templateText) {}

// Rebinding a name replaces its value and clears any id-list flag, so each name appears at most
// once in m_bindings.
SqlStatement &SqlStatement::bind(const QString &placeholder, const QVariant &value)
{
    for (Binding &b : m_bindings) {
        if (b.name == placeholder) {
            b = {placeholder, normalised(value), false};
            return *this;
        }
    }
    m_bindings.append({placeholder, normalised(value), false});
    return *this;
}

SqlStatement &SqlStatement::bindIdList(const QString &placeholder, const QList<qint64> &ids)
{
    QStringList parts;
    parts.reserve(ids.size());
    // Example: ids {3, 17} give the text "3,17", so IN (@ids) renders as IN (3,17).
    for (qint64 id : ids)
        parts << QString::number(id);
    // An empty list must still be valid SQL and match nothing.
    const QString text = parts.isEmpty() ? QStringLiteral("NULL") : parts.join(QLatin1Char(','));
    for (Binding &b : m_bindings) {
        if (b.name == placeholder) {
            // inlineList makes render() write this text straight into the SQL instead of binding
            // it.
            b = {placeholder, text, true};
            return *this;
        }
    }
    m_bindings.append({placeholder, text, true});
    return *this;
}

const SqlStatement::Binding *SqlStatement::matchAt(const QString &text, int pos) const
{
    const Binding *best = nullptr;
    for (const Binding &b : m_bindings) {
        // Skips empty names and any name no longer than the current best, so "@idx" beats "@id" at
        // the same position, and of two equal-length names the one bound first wins.
        if (b.name.isEmpty() || (best && best->name.size() >= b.name.size()))
            continue;
        if (text.midRef(pos, b.name.size()) == b.name)
            best = &b;
    }
    return best;
}

// The value of a quoted literal of the template: its own escapes undone, placeholders filled.
QString SqlStatement::substituted(const QString &body, QChar quote) const
{
    QString out;
    for (int i = 0; i < body.size();) {
        // Placeholders are matched before escapes. An id-list binding is written as text here too,
        // because the whole literal becomes one bound value.
        if (const Binding *b = matchAt(body, i)) {
            out += b->value.toString();
            i += b->name.size();
        } else if (body.at(i) == QLatin1Char('\\') && i + 1 < body.size()) {
            out += body.at(i + 1);
            i += 2;
        } else if (body.at(i) == quote && i + 1 < body.size() && body.at(i + 1) == quote) {
            out += quote;
            i += 2;
        } else {
            out += body.at(i++);
        }
    }
    return out;
}

SqlStatement::Rendered SqlStatement::render() const
{
    Rendered r;
    const QString &t = m_template;
    for (int i = 0; i < t.size();) {
        const QChar c = t.at(i);
        if (c == QLatin1Char('\'') || c == QLatin1Char('"')) {
            const int end = literalEnd(t, i);
            if (end < 0) { // malformed template: leave it for the server to reject
                r.sql += t.midRef(i);
                break;
            }
            // body drops both quote characters: for the literal 'x@a' starting at i = 5, end is 10
            // and body is mid(6, 3), the text x@a.
            const QString body = t.mid(i + 1, end - i - 2);
            bool hasPlaceholder = false;
            // Every start position is tried, so a placeholder anywhere in the body counts.
            for (int k = 0; k < body.size() && !hasPlaceholder; ++k)
                hasPlaceholder = matchAt(body, k) != nullptr;
            // A literal without placeholders is copied with its escapes intact and adds no value.
            if (!hasPlaceholder) {
                r.sql += t.midRef(i, end - i);
            } else {
                const Binding *whole = matchAt(body, 0);
                r.sql += QLatin1Char('?');
                // Example: '@info' bound to an int binds that int; 'x@a' with @a = 5 binds the
                // string x5. An id list inside quotes always binds as text.
                if (whole && whole->name.size() == body.size() && !whole->inlineList) {
                    r.values << whole->value;
                } else {
                    r.values << substituted(body, c);
                }
            }
            i = end;
        } else if (c == QLatin1Char('`')) {
            const int e = t.indexOf(QLatin1Char('`'), i + 1);
            const int end = e < 0 ? t.size() : e + 1;
            r.sql += t.midRef(i, end - i);
            i = end;
        } else if (commentStarts(t, i)) {
            const int end = commentEnd(t, i);
            r.sql += t.midRef(i, end - i);
            i = end;
        } else if (const Binding *b = matchAt(t, i)) {
            if (b->inlineList) {
                r.sql += b->value.toString();
            } else {
                // Each occurrence gets its own '?', so a name used twice binds its value twice.
                r.sql += QLatin1Char('?');
                r.values << b->value;
            }
            i += b->name.size();
        } else {
            r.sql += c;
            ++i;
        }
    }
    return r;
}

// Unlike render(), this also substitutes inside comments and backquotes and keeps quote escapes as
// written.
QString SqlStatement::display() const
{
    QString out;
    for (int i = 0; i < m_template.size();) {
        if (const Binding *b = matchAt(m_template, i)) {
            out += b->value.toString();
            i += b->name.size();
        } else {
            out += m_template.at(i++);
        }
    }
    return out;
}

bool SqlStatement::exec(QSqlQuery &q) const
{
    const Rendered r = render();
    // A template whose only bindings are inline id lists also lands here and runs unprepared.
    if (r.values.isEmpty())
        return q.exec(r.sql);
    if (!q.prepare(r.sql))
        return false;
    // Values are bound by position, in the order render() met the '?' marks.
    for (const QVariant &v : r.values)
        q.addBindValue(v);
    return q.exec();
}

QStringList SqlStatement::splitScript(const QString &script)
{
    QStringList out;
    QString current;
    auto flush = [&] {
        // A statement that is nothing but comments is dropped.
        QString probe = current.trimmed();
        // Leading comments are peeled off one at a time; if nothing is left the statement is
        // dropped, while a statement with code keeps its comments.
        while (!probe.isEmpty() && commentStarts(probe, 0))
            probe = probe.mid(commentEnd(probe, 0)).trimmed();
        if (!probe.isEmpty())
            out << current.trimmed();
        current.clear();
    };
    for (int i = 0; i < script.size();) {
        const QChar c = script.at(i);
        // Each step copies one whole token, so a semicolon inside a literal, backquoted name or
        // comment never splits the script.
        int end = i + 1;
        if (c == QLatin1Char('\'') || c == QLatin1Char('"')) {
            end = literalEnd(script, i);
            // An unclosed literal swallows the rest of the script into the current statement.
            if (end < 0)
                end = script.size();
        } else if (c == QLatin1Char('`')) {
            const int e = script.indexOf(QLatin1Char('`'), i + 1);
            end = e < 0 ? script.size() : e + 1;
        } else if (commentStarts(script, i)) {
            end = commentEnd(script, i);
        } else if (c == QLatin1Char(';')) {
            flush();
            i = end;
            continue;
        }
        current += script.midRef(i, end - i);
        i = end;
    }
    // The last statement needs no semicolon: "a; b" gives "a" and "b".
    flush();
    return out;
}

bool SqlStatement::execAll(QSqlDatabase db, const QVector<SqlStatement> &statements, int *affected,
                           QSqlError *error, int *failedAt)
{
    int total = 0;
    if (failedAt)
        *failedAt = -1;
    auto finish = [&](bool ok, const QSqlError &err) {
        if (affected)
            *affected = ok ? total : 0;
        if (error)
            *error = err;
        return ok;
    };
    // If the transaction cannot begin, nothing runs and *failedAt stays -1.
    if (!db.transaction())
        return finish(false, db.lastError());
    QSqlQuery q(db);
    for (int i = 0; i < statements.size(); ++i) {
        const SqlStatement &st = statements.at(i);
        if (!st.exec(q)) {
            const QSqlError err = q.lastError();
            q.finish();
            // Rolling back undoes every earlier statement of the list as well.
            db.rollback();
            if (failedAt)
                *failedAt = i;
            return finish(false, err);
        }
        // numRowsAffected() can be -1 when unknown; it counts as 0, so counts 2, -1 and 3 sum to
        // 5.
        total += qMax(0, q.numRowsAffected());
        q.finish();
    }
    // A commit failure leaves *failedAt at -1, since no single statement failed.
    if (!db.commit()) {
        const QSqlError err = db.lastError();
        db.rollback();
        return finish(false, err);
    }
    return finish(true, QSqlError());
}
