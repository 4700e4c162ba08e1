/*
 * Serves files from a document root. service() first refuses a path that contains "/..", contains
 * a NUL, or has no leading slash. It then tries the memory cache, and after that locate() resolves
 * the file and decides whether it may be served. A served file is either read whole and cached, or
 * streamed with a Content-Length. Two mutexes split the shared state, so service() may run on
 * several threads at once: m_secretsMutex guards the secret list and the lazily resolved canonical
 * root, and m_cacheMutex guards the cache. For resource paths (":" prefix) only existence and
 * being a file decide.
 */
#include "http/staticfilecontroller.h"
#include "http/logcategory.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>

#include "http/httprequest.h"
#include "http/httpresponse.h"
#include "http/httpsettings.h"
#include "schedule/sqlite.h"

namespace {

// Every refusal goes through here, so a 403 or 404 carries a short plain body and none of the file
// headers.
void answer(HttpResponse &response, int code, const QByteArray &text, const QByteArray &body)
{
    response.setStatus(code, text);
    response.write(body, true);
}

} // namespace

// Each setting has a default. maxAge and cacheTime are in milliseconds (60000), and files of up to
// 65536 bytes are cached.
StaticFileController::StaticFileController(const QSettings *settings, QObject *parent)
    : HttpRequestHandler(parent),
      m_encoding(
          readHttpSetting(settings, QStringLiteral("encoding"), QStringLiteral("UTF-8")).toByteArray()),
      m_maxAge(readHttpIntSetting(settings, QStringLiteral("maxAge"), 60000)),
      m_maxCachedFileSize(readHttpInt64Setting(settings, QStringLiteral("maxCachedFileSize"), 65536)),
      m_cacheTime(readHttpIntSetting(settings, QStringLiteral("cacheTime"), 60000))
{
    QString path = readHttpSetting(settings, QStringLiteral("path"), QStringLiteral(".")).toString();
    if (path.startsWith(QLatin1String("qrc://")))
        path = QLatin1Char(':') + path.mid(6);
    m_resources = path.startsWith(QLatin1Char(':'));
    if (m_resources) {
        m_docroot = QDir::cleanPath(path);
    } else {
        // The canonical form stays empty while the directory does not exist (QFileInfo gives ""
        // then), and locate() retries it later.
        m_docroot = QDir::cleanPath(QFileInfo(configRelativePath(settings, path)).absoluteFilePath());
        m_rootCanonical = QFileInfo(m_docroot).canonicalFilePath();
    }
    // QCache costs are int and the cost used is the document size in bytes. cacheSize (default
    // 1000000) is clamped to 0..INT_MAX, so a negative setting becomes 0.
    m_cache.setMaxCost(static_cast<int>(
        qBound<qint64>(0, readHttpInt64Setting(settings, QStringLiteral("cacheSize"), 1000000), INT_MAX)));
    // The configuration file is always secret.
    addSecretFile(httpSettingsFile(settings));
    qCDebug(lcHttp, "StaticFileController: docroot=%s, encoding=%s, maxAge=%i", qPrintable(m_docroot),
            m_encoding.constData(), m_maxAge);
}

StaticFileController::~StaticFileController() = default;

void StaticFileController::addSecretFile(const QString &path)
{
    // An empty path adds nothing. An existing file is stored by its canonical path so that it
    // matches locate()'s canonical comparison; a file that does not exist yet is stored by its
    // absolute path instead.
    if (path.isEmpty())
        return;
    QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    QMutexLocker lock(&m_secretsMutex);
    m_secretFiles.append(canonical.isEmpty() ? info.absoluteFilePath() : canonical);
}

QByteArray StaticFileController::contentType(const QString &fileName) const
{
    // Matching is a case-sensitive suffix test in table order, and the first match wins. Only
    // .txt, .html and .htm get the charset, so "a.html" gives "text/html; charset=UTF-8". "A.PNG"
    // matches no row, gets an empty type, and is sent without a Content-Type.
    static const struct {
        const char *ending;
        const char *type;
        bool text;
    } table[] = {
        {".png", "image/png", false},
        {".jpg", "image/jpeg", false},
        {".gif", "image/gif", false},
        {".pdf", "application/pdf", false},
        {".txt", "text/plain", true},
        {".html", "text/html", true},
        {".htm", "text/html", true},
        {".css", "text/css", false},
        {".js", "text/javascript", false},
        {".svg", "image/svg+xml", false},
        {".woff", "font/woff", false},
        {".woff2", "font/woff2", false},
        {".ttf", "application/x-font-ttf", false},
        {".eot", "application/vnd.ms-fontobject", false},
        {".otf", "application/font-otf", false},
        {".json", "application/json", false},
        {".xml", "text/xml", false},
    };
    for (const auto &row : table) {
        if (fileName.endsWith(QLatin1String(row.ending), Qt::CaseSensitive))
            return row.text ? QByteArray(row.type) + "; charset=" + m_encoding : QByteArray(row.type);
    }
    return QByteArray();
}

// Keys and the configuration sit in the working directory, which an operator may well make the
// document root.
bool StaticFileController::isSecret(const QString &canonicalPath) const
{
    // Any ".pem" in any case, and any name that merely begins with sqlite::kLiteFile, is refused.
    // Added files must match the canonical path exactly.
    const QString name = QFileInfo(canonicalPath).fileName();
    if (name.endsWith(QLatin1String(".pem"), Qt::CaseInsensitive))
        return true;
    if (name.startsWith(QLatin1String(sqlite::kLiteFile)))
        return true;
    QMutexLocker lock(&m_secretsMutex);
    return m_secretFiles.contains(canonicalPath);
}

StaticFileController::Verdict StaticFileController::locate(const QByteArray &path, QString *filePath)
{
    // service() guarantees a leading "/", so the path appends onto the docroot. "/docs" and
    // "/docs/" both try ".../docs/index.html".
    QString candidate = m_docroot + QString::fromUtf8(path);
    QFileInfo info(candidate);
    if (info.isDir()) {
        candidate += candidate.endsWith(QLatin1Char('/')) ? QStringLiteral("index.html")
                                                          : QStringLiteral("/index.html");
        info = QFileInfo(candidate);
    }
    if (!info.exists())
        return Verdict::NotFound;
    *filePath = candidate;
    // For resources neither the root check nor the secret check runs.
    if (m_resources)
        return info.isFile() ? Verdict::Serve : Verdict::NotFound;

    // The real path must lie inside the real document root: ".." in any spelling and symbolic
    // links that lead out end here.
    const QString canonical = info.canonicalFilePath();
    // The root is read under the lock because any handler thread may fill it in here.
    QString root;
    {
        QMutexLocker lock(&m_secretsMutex);
        if (m_rootCanonical.isEmpty()) // the document root may be created after start
            m_rootCanonical = QFileInfo(m_docroot).canonicalFilePath();
        root = m_rootCanonical;
    }
    // The trailing slash keeps a sibling such as "/srv/www2" from passing as inside "/srv/www". An
    // empty canonical path, as for a dangling link, or a root that still cannot be resolved is
    // refused.
    const QString rootPrefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    if (canonical.isEmpty() || root.isEmpty() || !canonical.startsWith(rootPrefix)) {
        qCWarning(lcHttp, "StaticFileController: refused %s, outside the document root", path.constData());
        return Verdict::Forbidden;
    }
    if (isSecret(canonical)) {
        qCWarning(lcHttp, "StaticFileController: refused %s, a configuration, key or database file",
                  path.constData());
        return Verdict::Forbidden;
    }
    *filePath = canonical;
    // Something that exists and passes the checks but is not a regular file, such as a directory
    // named index.html, is refused rather than reported missing.
    return info.isFile() ? Verdict::Serve : Verdict::Forbidden;
}

void StaticFileController::setFileHeaders(HttpResponse &response, const QString &fileName) const
{
    // m_maxAge is in milliseconds but max-age is in seconds, so 60000 gives "max-age=60"; with
    // integer division, 1500 gives 1.
    const QByteArray type = contentType(fileName);
    if (!type.isEmpty())
        response.setHeader("Content-Type", type);
    response.setHeader("Cache-Control", "max-age=" + QByteArray::number(m_maxAge / 1000));
}

// A miss or a stale entry returns false so that service() goes to disk. m_cacheTime 0 turns off
// expiry by age, although QCache may still evict by cost. The headers and the write happen after
// the lock is released.
bool StaticFileController::answerFromCache(const QByteArray &path, HttpResponse &response)
{
    QByteArray document;
    QString fileName;
    {
        QMutexLocker lock(&m_cacheMutex);
        CacheEntry *entry = m_cache.object(path);
        if (!entry)
            return false;
        if (m_cacheTime != 0 && QDateTime::currentMSecsSinceEpoch() - entry->created >= m_cacheTime) {
            m_cache.remove(path);
            return false;
        }
        document = entry->document; // shared, not copied
        fileName = entry->fileName;
    }
    setFileHeaders(response, fileName);
    response.write(document, true);
    return true;
}

void StaticFileController::service(HttpRequest &request, HttpResponse &response)
{
    const QByteArray path = request.getPath();
    // This also refuses names that start with "..", such as "/..x". Other ways out of the root are
    // caught by locate().
    if (path.contains("/..") || path.contains('\0') || !path.startsWith('/')) {
        qCWarning(lcHttp, "StaticFileController: detected forbidden characters in path %s", path.constData());
        answer(response, 403, "forbidden", "403 forbidden");
        return;
    }
    // The cache is keyed by request path and checked before locate(), so a cached file keeps being
    // served until its entry expires or is evicted.
    if (answerFromCache(path, response))
        return;

    QString filePath;
    switch (locate(path, &filePath)) {
    case Verdict::NotFound:
        answer(response, 404, "not found", "404 not found");
        return;
    case Verdict::Forbidden:
        answer(response, 403, "forbidden", "403 forbidden");
        return;
    case Verdict::Serve:
        break;
    }

    QFile file(filePath);
    // The file was located, so a failure to open it is answered 403 rather than 404.
    if (!file.open(QIODevice::ReadOnly)) {
        answer(response, 403, "forbidden", "403 forbidden");
        return;
    }
    // The type follows the name that was asked for ("/" asks for index.html), not a link's target.
    const QString askedName = m_resources ? filePath : m_docroot + QString::fromUtf8(path);
    const QString typeName = QFileInfo(askedName).isDir() ? QStringLiteral("index.html") : askedName;
    setFileHeaders(response, typeName);

    const qint64 size = file.size();
    // A file of up to m_maxCachedFileSize bytes is read whole, sent, and cached with its size as
    // cost; a 70000-byte file skips the cache under the defaults.
    if (size <= m_maxCachedFileSize) {
        const QByteArray document = file.readAll();
        response.write(document, true);
        QMutexLocker lock(&m_cacheMutex);
        m_cache.insert(path, new CacheEntry{document, QDateTime::currentMSecsSinceEpoch(), typeName},
                       static_cast<int>(document.size()));
        return;
    }
    // Large files are streamed (in blocks of 64 KiB where the kernel cannot copy them itself); the
    // length is known, so the connection stays usable.
    response.setHeader("Content-Length", QByteArray::number(size));
    // HEAD gets the headers, length included, but the large file is never read.
    if (request.getMethod() == "HEAD") {
        response.write(QByteArray(), true);
        return;
    }
    response.writeFile(file, size, true);
}
