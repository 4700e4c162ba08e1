#pragma once

#include <QByteArray>
#include <QCache>
#include <QHash>
#include <QMutex>
#include <QString>
#include <QStringList>

class QSettings;

// Text made safe to stand in HTML, in element content and in quoted attribute values alike.
QString htmlEscaped(const QString &text);

// A page template: text with variables written "{name}" and loops written
// "{loop name}...{end name}". Every value is escaped for HTML when it is filled in, so a value can
// never add markup. A "{...}" that names no variable is left as it is.
class HtmlTemplate {
public:
    HtmlTemplate() = default; // null: no template was found
    HtmlTemplate(const QString &text, const QString &source);

    bool isNull() const { return m_null; }
    // The file the text came from.
    const QString &source() const { return m_source; }

    // Repeats the body of the loop `name` count times and drops the loop marks; in the i-th copy
    // (from 0) "{name." becomes "{name<i>.", so the fields of entry i are the variables
    // "name<i>.field". count 0 removes the loop.
    void loop(const QString &name, int count);
    void setVariable(const QString &name, const QString &value);

    QString render() const;

private:
    QString m_text;
    QString m_source;
    QHash<QString, QString> m_values;
    bool m_null = true;
};

// The templates of the demonstration pages, read from files and kept in memory (group "templates"
// of the configuration):
//   path       directory of the templates (default ":/templates", the ones compiled in; a relative
//              path is taken relative to the configuration file's directory)
//   suffix     file name ending (default ".tpl")
//   cacheTime  milliseconds a loaded template stays valid (default 60000; 0: until evicted)
//   cacheSize  bytes of templates kept (default 1000000)
// A template "demo" in the language "de-at" is the file "demo-de-at", then "demo-de", and in no
// language "demo" (each with the suffix). Safe to use from every handler thread.
class TemplateCache {
    Q_DISABLE_COPY(TemplateCache)
public:
    explicit TemplateCache(const QSettings *settings = nullptr);

    // The template in the first language of acceptLanguage (an Accept-Language header value) that
    // it exists in, else in no language; null when there is no such file.
    HtmlTemplate get(const QString &name, const QByteArray &acceptLanguage);

    // The language tags of an Accept-Language value, most wanted first: lower case, only well-formed
    // tags, none with q=0.
    static QStringList languages(const QByteArray &acceptLanguage);

    const QString &directory() const { return m_directory; }

private:
    struct Entry {
        QString text;
        qint64 loadedAt = 0;
    };
    // The text of fileName (cached or read); false when the file does not exist or cannot be read.
    bool load(const QString &fileName, QString *text);

    QString m_directory;
    QString m_suffix;
    qint64 m_cacheTime;
    QMutex m_mutex;                 // guards m_cache
    QCache<QString, Entry> m_cache; // file path -> text, cost: bytes
};
