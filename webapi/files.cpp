/*
 * Implements the endpoints for a user's audio uploads, page images, carousel images and shared
 * files, and the listing and deletion of stored audio rows. Each upload takes the multipart file
 * field and identifies the caller with byToken. It then builds a target path from FileStore,
 * copies the upload through storeUpload and records it with an SqlStatement on the request's
 * database. Audio uploads are also re-encoded beside the source under the same name with a
 * trailing T. Lite mode keeps no database rows, so its replies carry what the client must keep.
 */
#include "webapi/files.h"
#include "webapi/logcategory.h"

#include "http/httprequest.h"
#include "schedule/sqlstatement.h"
#include "webapi/identify.h"
#include "webapi/reply.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryFile>
#include <QVariant>

namespace api {
namespace {

// The multipart field that uploadOf reads; uploadFile also lists it among the required parameters
// and falls back to it for the display name.
const char kUploadField[] = "file";

// What the lite-mode upload tells the client: nothing is kept for it in a database.
const char kKeepItYourself[] = "You should Save back info in Your database for use  it later Playhttpaddr "
                               "[url] and Length of file [len]";

QFile *uploadOf(const ApiContext &ctx)
{
    // Null when the context has no request or the request has no file under that field; callers
    // then answer NoUploadedFile.
    return ctx.request ? ctx.request->getUploadedFile(QByteArray(kUploadField)) : nullptr;
}

// Stores the upload at path; an empty array when stored, else the refusal to answer.
QByteArray store(const ApiContext &ctx, QFile &upload, const QString &path)
{
    // maxUploadBytes bounds the copy; TooLarge and Failed each map to their own error, and only
    // Failed is logged.
    switch (storeUpload(upload, path, webSettings(ctx).maxUploadBytes)) {
    case StoreResult::Stored:
        return QByteArray();
    case StoreResult::TooLarge:
        return Reply::error(ApiError::UploadTooLarge);
    case StoreResult::Failed:
        break;
    }
    qCWarning(lcWebapi).noquote() << "upload not stored:" << path;
    return Reply::error(ApiError::FileNotWritten);
}

// A page image: the upload replaces one fixed file of the static directory.
QByteArray pageImage(ApiContext &ctx, const QString &fileName)
{
    QFile *upload = uploadOf(ctx);
    if (!upload)
        return Reply::error(ApiError::NoUploadedFile);
    // The static directory is created on demand; the fixed file name means each upload replaces
    // the previous image.
    const QString dir = fileStoreOf(ctx).staticDir();
    if (!FileStore::ensure(dir))
        return Reply::error(ApiError::FileNotWritten);
    const QByteArray refused = store(ctx, *upload, dir + QLatin1Char('/') + fileName);
    return refused.isEmpty() ? Reply::ok().body() : refused;
}

// Carousel images and shared files: a named upload into dir, then its row.
struct NamedUpload {
    QByteArray refusal;
    int userId = 0;
    QString storedName;
};
NamedUpload storeNamed(ApiContext &ctx, const ParamMap &params, std::initializer_list<const char *> required,
                       bool sharedFile)
{
    NamedUpload out;
    QFile *upload = uploadOf(ctx);
    if (!upload) {
        out.refusal = Reply::error(ApiError::NoUploadedFile);
        return out;
    }
    // Whatever byToken refuses is passed back unchanged in refusal.
    const Caller caller = byToken(ctx, params, required, ApiError::UploadMissing);
    if (!caller.ok()) {
        out.refusal = caller.refusal;
        return out;
    }
    out.userId = caller.userId;
    // storedUploadName hex-encodes the stem and keeps only an alphanumeric suffix, so the stored
    // name holds no slash or dot segment; an empty result is refused.
    out.storedName = storedUploadName(text(params, "name"));
    if (out.storedName.isEmpty()) {
        out.refusal = Reply::error(ApiError::BadFileName);
        return out;
    }
    const FileStore files = fileStoreOf(ctx);
    // Shared files go to ksfile/<userId> under the web root; carousel images go straight into the
    // web root.
    const QString dir = sharedFile ? files.sharedDir(caller.userId) : files.docroot();
    if (!FileStore::ensure(dir)) {
        out.refusal = Reply::error(ApiError::FileNotWritten);
        return out;
    }
    // An empty refusal here means stored; userId and storedName are already filled, and callers
    // check refusal first.
    out.refusal = store(ctx, *upload, dir + QLatin1Char('/') + out.storedName);
    return out;
}

// The stored source and its encoded twin, removed only from inside the user's own directory: the
// path comes from the database, and a row must never be able to name another file.
void removeAudio(const FileStore &files, int userId, const QString &crl)
{
    if (crl.isEmpty())
        return;
    // crl may name either the source or its encoded twin. Stripping one trailing T gives the
    // source, e.g. .../61.mp3T becomes .../61.mp3, and then both .../61.mp3 and .../61.mp3T are
    // tried.
    const QString source = crl.endsWith(QLatin1Char('T')) ? crl.chopped(1) : crl;
    const QString dir = files.audioDir(userId);
    for (const QString &path : {source, source + QLatin1Char('T')}) {
        if (!QFileInfo::exists(path))
            continue;
        // isDirectlyIn compares canonical parent directories, so a crl pointing elsewhere or
        // through .. is only logged.
        if (!FileStore::isDirectlyIn(path, dir)) {
            qCWarning(lcWebapi).noquote()
                << "delfile: kept" << path << "(outside the user's audio directory)";
            continue;
        }
        if (!QFile::remove(path))
            qCWarning(lcWebapi).noquote() << "delfile: cannot remove" << path;
    }
}

enum class ListForm { Full, Short };

QByteArray listRows(ApiContext &ctx, const ParamMap &params, ListForm form)
{
    const Caller caller =
        byToken(ctx, params, {"id", "token"}, ApiError::ParuserMissing, ApiError::UnknownUserFiles);
    if (!caller.ok())
        return caller.refusal;
    const bool full = form == ListForm::Full;
    // Both forms run the same select. They differ in the URL prefix, the two extra columns of the
    // full form, and whether a failed statement's text is echoed as sqline.
    const SqlStatement select =
        SqlStatement(full ? QStringLiteral("SELECT  *  FROM   `userfile`   where userid = '@userid' ")
                          : QStringLiteral("SELECT  *  FROM `userfile`  where userid = '@userid' "))
            .bind(QStringLiteral("@userid"), caller.userId);
    QSqlQuery q(ctx.database());
    if (!select.exec(q)) {
        Reply r = Reply::error(ApiError::ExecFailed);
        if (full)
            r.set(QStringLiteral("sqline"), select.display());
        return r;
    }
    // preurl for the full list, wxcxpreurl for the short one; the stored url is relative to the
    // web root.
    const QString prefix = full ? webSettings(ctx).preurl : webSettings(ctx).wxcxpreurl;
    QJsonArray list;
    while (q.next()) {
        const QSqlRecord row = q.record();
        auto v = [&row](const char *column) { return row.value(QLatin1String(column)); };
        // sizeByte feeds both the numeric field and its text form, e.g. 1536 gives 1.50Kb.
        const qint64 sizeByte = v("sizeByte").toLongLong();
        QJsonObject o{{QStringLiteral("id"), v("id").toInt()},
                      {QStringLiteral("filename"), fromBase64Text(v("filename"))},
                      {QStringLiteral("filenamebase64"), v("filename").toString()},
                      {QStringLiteral("url"), prefix + v("url").toString()},
                      {QStringLiteral("sizeStr"), sizeText(sizeByte)},
                      {QStringLiteral("len"), v("len").toInt()},
                      {QStringLiteral("time"), v("time").toString()},
                      {QStringLiteral("sizeByte"), sizeByte},
                      {QStringLiteral("ziuse"), v("ziuse").toInt()},
                      {QStringLiteral("mark"), v("mark").toInt()}};
        if (full) {
            o.insert(QStringLiteral("markid"), v("markid").toInt());
            o.insert(QStringLiteral("enable"), v("enable").toInt());
        }
        list.append(o);
    }
    return Reply::success(caller.userId).set(QStringLiteral("filelist"), list);
}

} // namespace

const WebSettings &webSettings(const ApiContext &ctx)
{
    // A function-local static, so a context without settings always reads the same
    // default-constructed values.
    static const WebSettings defaults;
    return ctx.settings ? *ctx.settings : defaults;
}

FileStore fileStoreOf(const ApiContext &ctx)
{
    const QString root = webSettings(ctx).fileRoot;
    // An empty fileRoot falls back to the process working directory at the time of the call.
    return FileStore(root.isEmpty() ? QDir::currentPath() : root);
}

QString publicUrl(const ApiContext &ctx, const QString &relative)
{
    return webSettings(ctx).preurl + relative;
}

QString uploadInsertTemplate()
{
    // The @ placeholders are filled by SqlStatement::bind; ziuse is always written as 1.
    return QStringLiteral(
        "INSERT INTO  `userfile` (`userid`, `filename`, `url`, `len`, `crl`,   `ziuse`, "
        "`sizeByte`)                             VALUES ( '@userid', '@filename', '@url', '@len' "
        ", '@crl' , 1 , '@filesize' )");
}

bool insertAudioFile(QSqlQuery &q, const QString &statement, const AudioFileRow &row)
{
    // The display name is stored Base64-encoded, and listRows decodes it back into filename.
    return SqlStatement(statement)
        .bind(QStringLiteral("@userid"), row.userId)
        .bind(QStringLiteral("@filename"), toBase64Text(row.displayName))
        .bind(QStringLiteral("@url"), row.url)
        .bind(QStringLiteral("@len"), row.len)
        .bind(QStringLiteral("@crl"), row.crl)
        .bind(QStringLiteral("@filesize"), row.sizeByte)
        .exec(q);
}

QByteArray uploadFile(ApiContext &ctx, const ParamMap &params)
{
    QFile *upload = uploadOf(ctx);
    if (!upload)
        return Reply::error(ApiError::NoUploadedFile);
    // The display name comes from filename when present, else from the file parameter's text. It
    // is cleaned by uploadDisplayName before anything else uses it.
    const QString display = uploadDisplayName(params.contains("filename") ? text(params, "filename")
                                                                          : text(params, kUploadField));
    const Caller caller = byToken(ctx, params, {"id", "token", kUploadField}, ApiError::ParuserMissing);
    if (!caller.ok())
        return caller.refusal;

    const QString dir = fileStoreOf(ctx).audioDir(caller.userId);
    if (!FileStore::ensure(dir))
        return Reply::error(ApiError::FileNotWritten);
    // The stored name is the hex of the display name's local 8-bit bytes, e.g. "a" gives 61.mp3,
    // with the encoded copy at 61.mp3T.
    const QString hex = hexName(display);
    const QString source = dir + QLatin1Char('/') + hex + QStringLiteral(".mp3");
    const QByteArray refused = store(ctx, *upload, source);
    if (!refused.isEmpty())
        return refused;
    // The raw size is read before encoding, for the lite-mode fallback below.
    const qint64 uploaded = QFileInfo(source).size();
    // The encoder writes source + T; the row below is filled from this result whether or not it
    // succeeded.
    const Encoding enc = encodeMp3(webSettings(ctx).mp3Encoder, source, source + QLatin1Char('T'),
                                   webSettings(ctx).childTimeoutMs);

    AudioFileRow row;
    row.userId = caller.userId;
    row.displayName = display;
    // The row's url names the encoded .mp3T file, while crl keeps the source path that deleteFile
    // later uses to remove both.
    row.url = FileStore::audioUrl(caller.userId, hex + QStringLiteral(".mp3T"));
    row.len = playLength(enc.size);
    row.crl = source;
    row.sizeByte = enc.size;

    Reply r;
    r.set(QStringLiteral("filename"), display);
    if (!ctx.lite) {
        // A file the encoder could not read is not kept: the devices could not play it either.
        if (!enc.ok) {
            QFile::remove(source);
            return Reply::error(ApiError::DecodeError).set(QStringLiteral("filename"), display);
        }
        QSqlQuery q(ctx.database());
        if (!insertAudioFile(q, uploadInsertTemplate(), row))
            return Reply::error(ApiError::FileRowFailed).set(QStringLiteral("filename"), display);
        r.set(QStringLiteral("info"), QLatin1String(kSuc));
    } else {
        r.set(QStringLiteral("important"), QLatin1String(kKeepItYourself));
        // playLength(0) is 2, so this also catches an encoded file under 16000 bytes. The reply
        // then describes the source instead: its raw size and length, and the url with its
        // trailing T chopped, e.g. mp3/7/61.mp3T becomes mp3/7/61.mp3.
        if (!enc.ok || row.len == playLength(0)) {
            // The client gets the upload as it came.
            row.sizeByte = uploaded;
            row.len = playLength(uploaded);
            row.url.chop(1);
            r.set(QStringLiteral("info"), errorToken(ApiError::DecodeError));
        } else {
            r.set(QStringLiteral("info"), QLatin1String(kSuc));
        }
    }
    // open_mpg and len carry the same play length, once as a number and once as text.
    return r.set(QStringLiteral("res"), true)
        .set(QStringLiteral("open_mpg"), row.len)
        .set(QStringLiteral("url"), publicUrl(ctx, row.url))
        .set(QStringLiteral("len"), QString::number(row.len))
        .set(QStringLiteral("filesize"), QString::number(row.sizeByte));
}

QByteArray avatarUpload(ApiContext &ctx, const ParamMap &)
{
    return pageImage(ctx, QStringLiteral("u1.jpg"));
}

QByteArray logoUpload(ApiContext &ctx, const ParamMap &)
{
    return pageImage(ctx, QStringLiteral("logo_wx1.png"));
}

QByteArray rawFileProbe(ApiContext &ctx, const ParamMap &)
{
    Reply r = Reply::error(ApiError::ParuserMissing);
    QFile *upload = uploadOf(ctx);
    if (!upload)
        return r;
    FileStore::ensure(fileStoreOf(ctx).audioBase());
    return r.set(QStringLiteral("fileByte"), upload->size())
        .set(QStringLiteral("filename"), upload->fileName());
}

QByteArray carouselUpload(ApiContext &ctx, const ParamMap &params)
{
    // The carousel row stores only the stored file name as its url, relative to the web root where
    // storeNamed put it.
    const NamedUpload up = storeNamed(ctx, params, {"id", "token", "name", "lunbotext", "type", "to"}, false);
    if (!up.refusal.isEmpty())
        return up.refusal;
    const SqlStatement insert =
        SqlStatement(QStringLiteral("INSERT INTO  `swap_info` (`url`, `title`, `type`, `to`) VALUES ('@url', "
                                    "'@title', '@type', '@to');"))
            .bind(QStringLiteral("@url"), up.storedName)
            .bind(QStringLiteral("@title"), text(params, "lunbotext"))
            .bind(QStringLiteral("@type"), text(params, "type"))
            .bind(QStringLiteral("@to"), text(params, "to"));
    QSqlQuery q(ctx.database());
    if (!insert.exec(q))
        return Reply::error(ApiError::FileRowFailed).set(QStringLiteral("sqline"), insert.display());
    return Reply::success(up.userId)
        .set(QStringLiteral("userid"), QString::number(up.userId))
        .set(QStringLiteral("url"), up.storedName);
}

QByteArray sharedFileUpload(ApiContext &ctx, const ParamMap &params)
{
    const NamedUpload up = storeNamed(ctx, params, {"id", "token", "name"}, true);
    if (!up.refusal.isEmpty())
        return up.refusal;
    // The recorded path matches FileStore::sharedDir relative to the web root, e.g. user 7 and
    // 61.txt give ksfile/7/61.txt.
    const QString path =
        QStringLiteral("ksfile/") + QString::number(up.userId) + QLatin1Char('/') + up.storedName;
    QSqlQuery q(ctx.database());
    const bool ok =
        SqlStatement(QStringLiteral("INSERT INTO  `sharefiles` (`userid`, `path`, `uname`) VALUES "
                                    "('@userid', '@path', '@filename');"))
            .bind(QStringLiteral("@userid"), up.userId)
            .bind(QStringLiteral("@path"), path)
            .bind(QStringLiteral("@filename"), toBase64Text(text(params, "name")))
            .exec(q);
    if (!ok)
        return Reply::error(ApiError::FileRowFailed);
    return Reply::success(up.userId).set(QStringLiteral("url"), path);
}

QByteArray listFiles(ApiContext &ctx, const ParamMap &params)
{
    return listRows(ctx, params, ListForm::Full);
}

QByteArray listFilesShort(ApiContext &ctx, const ParamMap &params)
{
    return listRows(ctx, params, ListForm::Short);
}

QByteArray listFilesLite(ApiContext &ctx, const ParamMap &params)
{
    const Caller caller =
        byToken(ctx, params, {"id", "token"}, ApiError::ParuserMissing, ApiError::UnknownUserFiles);
    if (!caller.ok())
        return caller.refusal;
    // The lite listing reads the directory, sorted by name, instead of the database, and derives
    // len from each file's size.
    const QDir dir(fileStoreOf(ctx).audioDir(caller.userId));
    QJsonArray list;
    const QFileInfoList entries = dir.entryInfoList(QDir::Files, QDir::Name);
    for (const QFileInfo &f : entries) {
        const QString name = f.fileName();
        // Any name ending in mp3 or mp3T qualifies, so a source and its encoded twin are both
        // listed.
        if (!name.endsWith(QLatin1String("mp3")) && !name.endsWith(QLatin1String("mp3T")))
            continue;
        list.append(
            QJsonObject{{QStringLiteral("url"), publicUrl(ctx, FileStore::audioUrl(caller.userId, name))},
                        {QStringLiteral("sizeStr"), sizeText(f.size())},
                        {QStringLiteral("len"), playLength(f.size())}});
    }
    // The reply is a bare object holding only filelist, not one built by Reply::success.
    return Reply(QJsonObject{{QStringLiteral("filelist"), list}});
}

QByteArray deleteFile(ApiContext &ctx, const ParamMap &params)
{
    const Caller caller = byToken(ctx, params, {"id", "token", "fileid"}, ApiError::ParuserMissing);
    if (!caller.ok())
        return caller.refusal;
    const int fileId = integer(params, "fileid");
    // Matching on both id and userid limits the lookup to the caller's own rows; no row gives
    // FileNotFound.
    const SqlStatement select =
        SqlStatement(
            QStringLiteral("select  *  FROM  `userfile` WHERE (`id`= '@fileid' and `userid` = '@userid' )"))
            .bind(QStringLiteral("@fileid"), fileId)
            .bind(QStringLiteral("@userid"), caller.userId);
    QSqlQuery q(ctx.database());
    if (!select.exec(q))
        return Reply::error(ApiError::FileLookupFailed);
    if (!q.next())
        return Reply::error(ApiError::FileNotFound).set(QStringLiteral("sqline"), select.display());
    const QString crl = q.record().value(QStringLiteral("crl")).toString();
    // The select is finished before the delete runs on a second query of the same connection.
    q.finish();
    // Files are removed before the row, so a failed delete below leaves the row with its files
    // already gone.
    removeAudio(fileStoreOf(ctx), caller.userId, crl);

    QSqlQuery del(ctx.database());
    if (!SqlStatement(
             QStringLiteral("DELETE FROM  `userfile` WHERE (`id`= '@fileid' and userid = '@userid' )"))
             .bind(QStringLiteral("@fileid"), fileId)
             .bind(QStringLiteral("@userid"), caller.userId)
             .exec(del))
        return Reply::error(ApiError::FileDeleteFailed);
    return Reply::ok().set(QStringLiteral("info"), QLatin1String(kSuc));
}

QByteArray deleteFileLite(ApiContext &, const ParamMap &)
{
    // Lite mode keeps no rows, so deletion is always refused.
    return Reply::error(ApiError::LiteNoFileDelete);
}

} // namespace api
