/*
 * Fills HTML templates and finds them by name and preferred language. An HtmlTemplate holds the
 * text: loop() copies each loop block count times and renames its fields per copy. setVariable()
 * collects values, and render() replaces every known {name} with its escaped value. TemplateCache
 * turns a name and an Accept-Language header into candidate files, language-specific ones first,
 * and loads the first that opens. It keeps file texts in a cost-limited QCache, guarded by a
 * mutex, for cacheTime milliseconds. loop() must run before render(), and values for loop fields
 * are set under the indexed names it produces.
 */
#include "webapi/htmltemplate.h"
#include "webapi/logcategory.h"

#include "http/httpsettings.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QMutexLocker>
#include <QRegularExpression>

#include <algorithm>

// Resources of a static library are only linked in when registered explicitly.
static void initTemplateResources()
{
    // Q_INIT_RESOURCE may not be used inside a namespace, hence this free function outside the
    // anonymous one.
    Q_INIT_RESOURCE(templates);
}

namespace {

// Larger files are not templates of ours; reading stops there.
constexpr qint64 kMaxTemplateBytes = 1024 * 1024;
// Languages looked at in one Accept-Language value.
constexpr int kMaxLanguages = 8;
// The longest "{...}" that can name a variable.
constexpr int kMaxTokenLength = 128;

bool isNameChar(QChar c)
{
    return c.isLetterOrNumber() || c == QLatin1Char('_') || c == QLatin1Char('.') || c == QLatin1Char('-');
}

} // namespace

QString htmlEscaped(const QString &text)
{
    QString out;
    out.reserve(text.size() + text.size() / 8);
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '&':
            out += QLatin1String("&amp;");
            break;
        case '<':
            out += QLatin1String("&lt;");
            break;
        case '>':
            out += QLatin1String("&gt;");
            break;
        case '"':
            out += QLatin1String("&quot;");
            break;
        case '\'':
            out += QLatin1String("&#39;");
            break;
        default:
            out += c;
        }
    }
    return out;
}

HtmlTemplate::HtmlTemplate(const QString &text, const QString &source)
    : m_text(text), m_source(source), m_null(false)
{
}

void HtmlTemplate::loop(const QString &name, int count)
{
    // Example: loop("row", 2) on "{loop row}<td>{row.t}</td>{end row}" gives
    // "<td>{row0.t}</td><td>{row1.t}</td>". Every block of that name is expanded, and count 0
    // removes the block.
    const QString open = QStringLiteral("{loop %1}").arg(name);
    const QString close = QStringLiteral("{end %1}").arg(name);
    const QString field = QStringLiteral("{%1.").arg(name);
    int from = 0;
    for (;;) {
        const int start = m_text.indexOf(open, from);
        if (start < 0)
            return;
        const int end = m_text.indexOf(close, start + open.size());
        // An unclosed block stops expansion, leaving it and every later block of that name as
        // written.
        if (end < 0) {
            qCWarning(lcWebapi).noquote() << "HtmlTemplate: loop" << name << "not closed in" << m_source;
            return;
        }
        const QString body = m_text.mid(start + open.size(), end - start - open.size());
        QString copies;
        for (int i = 0; i < count; ++i) {
            QString copy = body;
            copy.replace(field, QStringLiteral("{%1%2.").arg(name).arg(i));
            copies += copy;
        }
        m_text.replace(start, end + close.size() - start, copies);
        // The search resumes after the inserted copies, so their text is never scanned as a new
        // block.
        from = start + copies.size();
    }
}

void HtmlTemplate::setVariable(const QString &name, const QString &value)
{
    m_values.insert(name, value);
}

// One pass over the text: a value that looks like a variable is never expanded again.
QString HtmlTemplate::render() const
{
    QString out;
    out.reserve(m_text.size());
    int pos = 0;
    while (pos < m_text.size()) {
        const int open = m_text.indexOf(QLatin1Char('{'), pos);
        if (open < 0)
            break;
        out += m_text.midRef(pos, open - pos);
        // A name runs over letters, digits, '_', '.' and '-', up to 128 characters; any other
        // character ends it.
        int close = open + 1;
        while (close < m_text.size() && close - open <= kMaxTokenLength && isNameChar(m_text.at(close)))
            ++close;
        // Only a non-empty name followed directly by '}' and set through setVariable is replaced.
        if (close < m_text.size() && m_text.at(close) == QLatin1Char('}') && close > open + 1) {
            const QString name = m_text.mid(open + 1, close - open - 1);
            const auto it = m_values.constFind(name);
            if (it != m_values.constEnd()) {
                out += htmlEscaped(*it);
                pos = close + 1;
                continue;
            }
        }
        // Otherwise the '{' is copied as is and scanning restarts right after it. So in "{{x}}"
        // the inner {x} can still be replaced.
        out += QLatin1Char('{');
        pos = open + 1;
    }
    out += m_text.midRef(pos);
    return out;
}

TemplateCache::TemplateCache(const QSettings *settings)
    : m_suffix(readHttpSetting(settings, QStringLiteral("suffix"), QStringLiteral(".tpl")).toString()),
      m_cacheTime(readHttpInt64Setting(settings, QStringLiteral("cacheTime"), 60000))
{
    initTemplateResources();
    QString path =
        readHttpSetting(settings, QStringLiteral("path"), QStringLiteral(":/templates")).toString();
    if (path.startsWith(QLatin1String("qrc://")))
        path = QLatin1Char(':') + path.mid(6);
    m_directory = path.startsWith(QLatin1Char(':'))
                      ? QDir::cleanPath(path)
                      : QDir::cleanPath(QDir(configRelativePath(settings, path)).absolutePath());
    // The cost limit is in bytes of file content, since load() gives each entry its size as cost.
    // The setting is clamped to the int range QCache takes.
    m_cache.setMaxCost(static_cast<int>(
        qBound<qint64>(0, readHttpInt64Setting(settings, QStringLiteral("cacheSize"), 1000000), INT_MAX)));
    qCDebug(lcWebapi).noquote() << "TemplateCache: path=" + m_directory << "suffix=" + m_suffix;
}

QStringList TemplateCache::languages(const QByteArray &acceptLanguage)
{
    static const QRegularExpression wellFormed(QStringLiteral("^[a-z]{1,8}(-[a-z0-9]{1,8})*$"));
    struct Wanted {
        QString tag;
        double q;
    };
    QVector<Wanted> wanted;
    for (const QByteArray &item : acceptLanguage.split(',')) {
        const QList<QByteArray> parts = item.split(';');
        const QString tag = QString::fromLatin1(parts.first().trimmed()).toLower();
        // Tags are lowercased before the check, so "*" and anything other than letter and digit
        // parts joined by single dashes is skipped.
        if (!wellFormed.match(tag).hasMatch())
            continue;
        double q = 1.0;
        for (int i = 1; i < parts.size(); ++i) {
            const QByteArray param = parts.at(i).trimmed();
            if (param.startsWith("q=")) {
                bool ok = false;
                q = param.mid(2).toDouble(&ok);
                // A q that does not parse counts as 0, and the test below then drops the language.
                if (!ok)
                    q = 0;
            }
        }
        if (q > 0)
            wanted.append({tag, q});
        // At most eight accepted tags are kept; later ones are ignored even with a higher q.
        if (wanted.size() == kMaxLanguages)
            break;
    }
    // The sort is stable, so equal weights keep header order: "de-AT,de;q=0.8,en;q=0.9" gives
    // de-at, en, de.
    std::stable_sort(wanted.begin(), wanted.end(),
                     [](const Wanted &a, const Wanted &b) { return a.q > b.q; });
    QStringList out;
    for (const Wanted &w : qAsConst(wanted))
        out.append(w.tag);
    return out;
}

HtmlTemplate TemplateCache::get(const QString &name, const QByteArray &acceptLanguage)
{
    QStringList candidates;
    for (const QString &language : languages(acceptLanguage)) {
        // "de-at", then "de"
        QString tag = language;
        for (;;) {
            const QString file = name + QLatin1Char('-') + tag;
            if (!candidates.contains(file))
                candidates.append(file);
            const int dash = tag.lastIndexOf(QLatin1Char('-'));
            if (dash < 0)
                break;
            tag.truncate(dash);
        }
    }
    // The bare name is tried last. Example: name index with languages de-at, en, de tries
    // index-de-at, index-de, index-en, then index; the second de adds nothing.
    candidates.append(name);
    for (const QString &candidate : qAsConst(candidates)) {
        const QString fileName = m_directory + QLatin1Char('/') + candidate + m_suffix;
        QString text;
        if (load(fileName, &text))
            return HtmlTemplate(text, fileName);
    }
    qCWarning(lcWebapi).noquote() << "TemplateCache: no template" << name << "in" << m_directory;
    // When no candidate loads, a default-constructed HtmlTemplate is returned.
    return HtmlTemplate();
}

bool TemplateCache::load(const QString &fileName, QString *text)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    {
        QMutexLocker lock(&m_mutex);
        if (const Entry *cached = m_cache.object(fileName)) {
            // A cacheTime of 0 or less keeps entries until the cost limit evicts them. A stale
            // entry is dropped, and the file is read again.
            if (m_cacheTime <= 0 || now - cached->loadedAt < m_cacheTime) {
                *text = cached->text;
                return true;
            }
            m_cache.remove(fileName);
        }
    }
    // The file is read without the lock held, so two requests may both read it; the later insert
    // replaces the earlier entry.
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // At most 1 MiB is read; a longer file is served cut at that size, with a warning.
    const QByteArray bytes = file.read(kMaxTemplateBytes);
    if (!file.atEnd())
        qCWarning(lcWebapi).noquote()
            << "TemplateCache: template cut at" << kMaxTemplateBytes << "bytes:" << fileName;
    *text = QString::fromUtf8(bytes);
    QMutexLocker lock(&m_mutex);
    // A template larger than the whole cache is served but not kept.
    m_cache.insert(fileName, new Entry{*text, now}, bytes.size());
    return true;
}
