/*
 * Lays out the server's directories under one absolute root and turns upload names into stored
 * file names. It also copies uploads to disk within a size bound and re-encodes audio through a
 * child process. Audio lives per user in etc/docroot/mp3/<id>, and a file's public URL is its path
 * relative to the docroot. Writes go to a temporary name first and reach the target only when
 * complete.
 */
#include "webapi/filestore.h"
#include "webapi/logcategory.h"

#include "webapi/childprocess.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QSaveFile>
#include <QUuid>

#include <cstdio>

namespace api {
namespace {

constexpr qint64 kCopyBlock = 64 * 1024;
// Used by playLength to turn encoded bytes into seconds; kLeadSeconds is added on top.
constexpr qint64 kBytesPerSecond = 16000; // 128 kbit/s
constexpr int kLeadSeconds = 2;

QString joined(const QString &base, const QString &tail)
{
    return base + QLatin1Char('/') + tail;
}

bool isPlainSuffix(const QString &suffix)
{
    for (const QChar c : suffix) {
        const ushort u = c.unicode();
        // Only ASCII letters and digits pass; an empty suffix also passes.
        const bool alnum = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
        if (!alnum)
            return false;
    }
    return true;
}

} // namespace

// The root is made absolute once, so a later change of working directory does not move the store.
FileStore::FileStore(const QString &root) : m_root(QDir(root).absolutePath()) {}

QString FileStore::docroot() const
{
    return joined(m_root, QStringLiteral("etc/docroot"));
}

QString FileStore::audioBase() const
{
    return joined(docroot(), QStringLiteral("mp3"));
}

QString FileStore::audioDir(int userId) const
{
    return joined(audioBase(), QString::number(userId));
}

QString FileStore::staticDir() const
{
    return joined(docroot(), QStringLiteral("static"));
}

QString FileStore::sharedDir(int userId) const
{
    return joined(docroot(), QStringLiteral("ksfile/") + QString::number(userId));
}

QString FileStore::workDir() const
{
    return joined(m_root, QStringLiteral("tty"));
}

bool FileStore::ensure(const QString &dir)
{
    return QDir().mkpath(dir);
}

QString FileStore::audioUrl(int userId, const QString &fileName)
{
    return QStringLiteral("mp3/") + QString::number(userId) + QLatin1Char('/') + fileName;
}

bool FileStore::isDirectlyIn(const QString &path, const QString &dir)
{
    const QFileInfo fi(path);
    const QString name = fi.fileName();
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    // Canonical paths resolve links and .. and are empty for directories that do not exist, which
    // also refuses.
    const QString parent = QDir(fi.absolutePath()).canonicalPath();
    return !parent.isEmpty() && parent == QDir(dir).canonicalPath();
}

QString FileStore::uniqueName()
{
    return QString::fromLatin1(QUuid::createUuid().toRfc4122().toHex());
}

QString uploadDisplayName(const QString &raw)
{
    static const QString replaced = QStringLiteral("&|_/*@!^%$#");
    QString name = raw.trimmed();
    // Each listed sign becomes O, then spaces are removed, e.g. " my_song.mp3" gives myOsong.mp3;
    // the dot is kept.
    for (QChar &c : name) {
        if (replaced.contains(c))
            c = QLatin1Char('O');
    }
    name.remove(QLatin1Char(' '));
    return name;
}

QString hexName(const QString &displayName)
{
    return QString::fromLatin1(displayName.toLocal8Bit().toHex());
}

QString storedUploadName(const QString &name)
{
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    // Without a dot the whole name is hex-encoded, and an empty name stays empty. Otherwise the
    // last dot splits stem and suffix: song.mp3 gives 736f6e67.mp3, while .mp3 is refused for its
    // empty stem.
    if (dot < 0)
        return name.isEmpty() ? QString() : hexName(name);
    const QString stem = name.left(dot);
    const QString suffix = name.mid(dot + 1);
    if (stem.isEmpty() || !isPlainSuffix(suffix))
        return QString();
    return hexName(stem) + QLatin1Char('.') + suffix;
}

int playLength(qint64 encodedBytes)
{
    // Integer division, then the lead: 48000 bytes give 3 + 2 = 5 seconds, and anything under
    // 16000 bytes gives 2.
    return int(encodedBytes / kBytesPerSecond) + kLeadSeconds;
}

QString sizeText(qint64 bytes)
{
    const double kb = double(bytes) / 1024.0;
    // Below 1024 KB the text is in Kb with two decimals, e.g. 1536 bytes give 1.50Kb; 3145728
    // bytes give 3.00MB.
    if (kb < 1024.0)
        return QString::number(kb, 'f', 2) + QStringLiteral("Kb");
    return QString::number(kb / 1024.0, 'f', 2) + QStringLiteral("MB");
}

StoreResult storeUpload(QIODevice &upload, const QString &path, qint64 maxBytes)
{
    if (!upload.isOpen() && !upload.open(QIODevice::ReadOnly))
        return StoreResult::Failed;
    // A random-access upload is refused by its size before copying and is rewound; a sequential
    // one is bounded only by counting the bytes read.
    if (!upload.isSequential()) {
        if (upload.size() > maxBytes)
            return StoreResult::TooLarge;
        upload.seek(0);
    }
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly))
        return StoreResult::Failed;
    qint64 total = 0;
    for (;;) {
        const QByteArray block = upload.read(kCopyBlock);
        if (block.isEmpty())
            break;
        total += block.size();
        if (total > maxBytes) {
            // cancelWriting discards the temporary file, so a file already at path stays as it
            // was.
            out.cancelWriting();
            return StoreResult::TooLarge;
        }
        if (out.write(block) != block.size()) {
            out.cancelWriting();
            return StoreResult::Failed;
        }
    }
    return out.commit() ? StoreResult::Stored : StoreResult::Failed;
}

bool replaceFile(const QString &from, const QString &target)
{
    // rename fails across file systems; copying to a .part beside the target keeps the last step a
    // rename within one directory.
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(target).constData()) == 0)
        return true;
    // Another file system: copy beside the target, then rename there.
    const QString temp = target + QLatin1Char('.') + FileStore::uniqueName() + QStringLiteral(".part");
    const bool ok = QFile::copy(from, temp) && std::rename(QFile::encodeName(temp).constData(),
                                                           QFile::encodeName(target).constData()) == 0;
    // The .part is removed either way, which does nothing once it was renamed; the source is
    // removed only when the target is in place.
    QFile::remove(temp);
    if (ok)
        QFile::remove(from);
    return ok;
}

Encoding encodeMp3(const QString &encoder, const QString &source, const QString &target, int timeoutMs)
{
    Encoding e;
    const QString temp = target + QLatin1Char('.') + FileStore::uniqueName() + QStringLiteral(".part");
    ChildOptions opt;
    opt.timeoutMs = timeoutMs;
    opt.maxOutput = 4096;
    const ChildRun run = runChild(encoder,
                                  {QStringLiteral("-S"), source, QStringLiteral("--resample"),
                                   QStringLiteral("44.1"), QStringLiteral("--pad-id3v2"),
                                   QStringLiteral("-b"), QStringLiteral("128"), QStringLiteral("-o"), temp},
                                  opt);
    const qint64 size = QFileInfo(temp).size();
    // Success needs a clean exit, non-empty output and the move into place; otherwise the .part
    // and any older target are both removed.
    if (run.succeeded() && size > 0 && replaceFile(temp, target)) {
        e.ok = true;
        e.size = size;
        return e;
    }
    qCWarning(lcWebapi).noquote() << "mp3 encoder:" << encoder << run.describe(timeoutMs) << "output bytes"
                                  << size << "for" << QFileInfo(source).fileName() << run.errorText();
    QFile::remove(temp);
    QFile::remove(target);
    return e;
}

} // namespace api
