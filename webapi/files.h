#pragma once

#include "webapi/apicontext.h"
#include "webapi/filestore.h"

#include <QString>

class QSqlQuery;

// A user's audio files, uploads of images and shared files: every function that takes
// (ApiContext &, const ParamMap &) is an endpoint (see routes.cpp for its paths).
namespace api {

QByteArray uploadFile(ApiContext &ctx, const ParamMap &params);       // "/user/uploadfile"
QByteArray avatarUpload(ApiContext &ctx, const ParamMap &params);     // "/user/wxtouxianguploadfile"
QByteArray logoUpload(ApiContext &ctx, const ParamMap &params);       // "/user/wxlogopnguploadfile"
QByteArray rawFileProbe(ApiContext &ctx, const ParamMap &params);     // "/user/wxuploadfile"
QByteArray sharedFileUpload(ApiContext &ctx, const ParamMap &params); // "/user/allfileupload"
QByteArray carouselUpload(ApiContext &ctx, const ParamMap &params);   // "/user/swapupload"
QByteArray listFiles(ApiContext &ctx, const ParamMap &params);        // "/user/listfile"
QByteArray listFilesShort(ApiContext &ctx, const ParamMap &params);   // "/user/wxxclistfile"
QByteArray listFilesLite(ApiContext &ctx, const ParamMap &params);    // both list paths, lite mode
QByteArray deleteFile(ApiContext &ctx, const ParamMap &params);       // "/user/delfile"
QByteArray deleteFileLite(ApiContext &ctx, const ParamMap &params);   // "/user/delfile", lite mode

// --- shared with the speech endpoints ------------------------------------------------------

// The request's web settings (the defaults when it has none).
const WebSettings &webSettings(const ApiContext &ctx);
// The directories of this server (its file root, or the working directory).
FileStore fileStoreOf(const ApiContext &ctx);
// The URL a device or browser fetches a file from: `preurl` + the path below the web root.
QString publicUrl(const ApiContext &ctx, const QString &relative);

// One row of `userfile`, as the upload and speech endpoints store it.
struct AudioFileRow {
    int userId = 0;
    QString displayName; // stored Base64-encoded
    QString url;         // below the web root: "mp3/<id>/<hex>.mp3T"
    int len = 0;         // play length, seconds
    QString crl;         // the stored source file, removed with the row
    qint64 sizeByte = 0; // encoded size
};
// Runs one of the two insert templates for row on q; false when the driver refuses.
bool insertAudioFile(QSqlQuery &q, const QString &statement, const AudioFileRow &row);
// The insert template of the upload (also used when a speech file is played at once).
QString uploadInsertTemplate();

} // namespace api
