#pragma once

#include <QByteArray>
#include <QCache>
#include <QMutex>
#include <QString>
#include <QStringList>

#include "http/httprequesthandler.h"

class QSettings;

// Answers requests from a document root on disk or in the compiled-in resources (group "docroot"
// of the configuration): small files from a memory cache, large ones streamed in blocks. Serves
// only files whose real path (symbolic links resolved) lies inside the document root, and never
// the configuration file, a "*.pem" key, the lite database file or a file given to
// addSecretFile(), even when the document root is the working directory itself.
class StaticFileController : public HttpRequestHandler {
    Q_OBJECT
public:
    explicit StaticFileController(const QSettings *settings, QObject *parent = nullptr);
    ~StaticFileController() override;

    void service(HttpRequest &request, HttpResponse &response) override;

    // Another file never to serve (e.g. the TLS key); relative to the working directory.
    void addSecretFile(const QString &path);
    const QString &documentRoot() const { return m_docroot; }

    // The Content-Type for a file name by its ending; empty for endings not in the table.
    QByteArray contentType(const QString &fileName) const;

private:
    struct CacheEntry {
        QByteArray document;
        qint64 created = 0;
        QString fileName;
    };
    enum class Verdict { Serve, Forbidden, NotFound };

    Verdict locate(const QByteArray &path, QString *filePath);
    bool isSecret(const QString &canonicalPath) const;
    void setFileHeaders(HttpResponse &response, const QString &fileName) const;
    bool answerFromCache(const QByteArray &path, HttpResponse &response);

    QString m_docroot;
    bool m_resources = false;
    QByteArray m_encoding;
    int m_maxAge;
    qint64 m_maxCachedFileSize;
    int m_cacheTime;

    mutable QMutex m_secretsMutex; // guards m_secretFiles and m_rootCanonical
    QStringList m_secretFiles;     // canonical paths
    QString m_rootCanonical;

    QMutex m_cacheMutex; // guards m_cache
    QCache<QByteArray, CacheEntry> m_cache;
};
