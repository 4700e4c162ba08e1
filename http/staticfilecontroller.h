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
    const QString &documentRoot() const { return docroot_; }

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

    QString docroot_;
    bool resources_ = false;
    QByteArray encoding_;
    int maxAge_;
    qint64 maxCachedFileSize_;
    int cacheTime_;

    mutable QMutex secretsMutex_; // guards secretFiles_ and rootCanonical_
    QStringList secretFiles_;      // canonical paths
    QString rootCanonical_;

    QMutex cacheMutex_;            // guards cache_
    QCache<QByteArray, CacheEntry> cache_;
};
