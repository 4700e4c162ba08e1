/*
 * Turns a request's text into an MP3 speech file for the caller, then either records it or records
 * it and plays it on the listed devices. makeSpeech does the shared work in a fixed order: it
 * identifies the caller by token, writes the text into a uniquely named work file, runs the speech
 * script with node, moves the script's MP3 into the caller's audio directory, encodes it and fills
 * an AudioFileRow. The first step that fails sets the refusal and ends the run. The two endpoints
 * then add the database row unless in lite mode, and speechPlayFile also sends the file's public
 * URL to the devices.
 */
#include "webapi/speech.h"
#include "webapi/logcategory.h"

#include "command/corecorss.h"
#include "webapi/childprocess.h"
#include "webapi/files.h"
#include "webapi/filestore.h"
#include "webapi/identify.h"
#include "webapi/reply.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSqlQuery>
#include <QVariant>

namespace api {
namespace {

const char kNode[] = "node";
const char kLitePlayed[] = "Lite mode suc";

// The @ names stand for the row's fields; `ziuse` is written as 1 for every speech file saved
// through this template, while speechPlayFile uses uploadInsertTemplate instead.
QString speechInsertTemplate()
{
    return QStringLiteral(
        "INSERT INTO  `userfile` (`userid`, `filename`, `url`, `len`, `crl`,   `ziuse`, "
        "`sizeByte`)                                 VALUES ( '@userid', '@filename', '@url', "
        "'@len' , '@crl' , 1 , '@filesize' )");
}

// The work files of one request in the speech directory (<name>.txt, <name>.mp3 and whatever the
// script names after them). They go when the request ends, however it ends.
class WorkFiles {
public:
    WorkFiles(const QString &dir, const QString &name) : m_dir(dir), m_name(name) {}
    // Removes every file, hidden ones included, whose name is the request's name followed by a dot
    // and any suffix, so files the script names after the .mp3 also go; it runs on every return of
    // makeSpeech once the object exists.
    ~WorkFiles()
    {
        QDir d(m_dir);
        const QStringList left = d.entryList({m_name + QStringLiteral(".*")}, QDir::Files | QDir::Hidden);
        for (const QString &f : left)
            d.remove(f);
    }
    // Not copyable, so exactly one object removes a request's files.
    WorkFiles(const WorkFiles &) = delete;
    WorkFiles &operator=(const WorkFiles &) = delete;

    // A full path inside the work directory, used by this process itself to write the text and
    // look for the MP3.
    QString path(const char *suffix) const
    {
        return m_dir + QLatin1Char('/') + m_name + QLatin1String(suffix);
    }
    // The bare file name, handed to the script, which runs in a different working directory.
    QString name(const char *suffix) const { return m_name + QLatin1String(suffix); }

private:
    QString m_dir;
    QString m_name;
};

// QSaveFile writes to a temporary file and renames it only on commit, so a short write or a failed
// commit returns false and leaves no half-written text file at path.
bool writeText(const QString &path, const QString &text)
{
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    const QByteArray bytes = text.toUtf8();
    return f.write(bytes) == bytes.size() && f.commit();
}

QString scriptOf(const WebSettings &settings)
{
    // An empty ttsScript setting falls back to tts.js in the executable's directory.
    return settings.ttsScript.isEmpty() ? QCoreApplication::applicationDirPath() + QStringLiteral("/tts.js")
                                        : settings.ttsScript;
}

// The script's command line: volume, speed, voice, output file name, text file. The service
// credentials travel in its environment, where no other user can read them.
QStringList speechArguments(const QString &script, int volume, int speed, const QString &voice,
                            const QString &outputName, const QString &textPath)
{
    // node takes the script path as its first argument; the two numbers go out as decimal text.
    return {script, QString::number(volume), QString::number(speed), voice, outputName, textPath};
}

ChildOptions speechOptions(const WebSettings &settings, const QString &workingDirectory)
{
    ChildOptions opt;
    opt.timeoutMs = settings.childTimeoutMs;
    // The script's output is used only in the warning logged on failure, so 4096 bytes of it are
    // kept.
    opt.maxOutput = 4096;
    opt.workingDirectory = workingDirectory;
    opt.environment = {
        {QStringLiteral("SPEAKERD_MP3_ENCODER"), settings.mp3Encoder},
        {QStringLiteral("SPEAKERD_TTS_APPID"), settings.ttsAppId},
        {QStringLiteral("SPEAKERD_TTS_API_SECRET"), settings.ttsApiSecret},
        {QStringLiteral("SPEAKERD_TTS_API_KEY"), settings.ttsApiKey},
    };
    return opt;
}

struct Speech {
    // Non-empty when some step failed; row is then left default and must not be used.
    QByteArray refusal;
    AudioFileRow row;
};

// Checks, speaks the text, stores the MP3 in the user's directory and encodes it.
Speech makeSpeech(ApiContext &ctx, const ParamMap &params, std::initializer_list<const char *> required)
{
    Speech s;
    const Caller caller =
        byToken(ctx, params, required, ApiError::ParuserMissing, ApiError::UnknownUserSpeech);
    if (!caller.ok()) {
        s.refusal = caller.refusal;
        return s;
    }
    const WebSettings &settings = webSettings(ctx);
    const FileStore files = fileStoreOf(ctx);
    if (!FileStore::ensure(files.workDir())) {
        s.refusal = Reply::error(ApiError::FileNotWritten);
        return s;
    }
    // A name of its own per request, so two requests never share or remove each other's files.
    const WorkFiles work(files.workDir(), FileStore::uniqueName());
    if (!writeText(work.path(".txt"), text(params, "text"))) {
        s.refusal = Reply::error(ApiError::FileNotWritten);
        return s;
    }
    // The script runs in files.root(); the text file reaches it as "./tty/" plus its bare name,
    // and its MP3 is looked for afterwards at work.path(".mp3").
    const ChildRun run =
        runChild(QLatin1String(kNode),
                 speechArguments(scriptOf(settings), integer(params, "vol"), integer(params, "speed"),
                                 text(params, "shengyin"), work.name(".mp3"),
                                 QStringLiteral("./tty/") + work.name(".txt")),
                 speechOptions(settings, files.root()));
    const QString spoken = work.path(".mp3");
    // A missing and an empty MP3 both give size 0, so a script that exits well but writes nothing
    // is still refused.
    if (!run.succeeded() || QFileInfo(spoken).size() <= 0) {
        qCWarning(lcWebapi).noquote() << "tts:" << run.describe(settings.childTimeoutMs) << run.errorText();
        s.refusal = Reply::error(ApiError::SpeechNotMade);
        return s;
    }

    const QString display = text(params, "filename");
    const QString dir = files.audioDir(caller.userId);
    // The stored name comes from hexName of the display name, so two speeches of one user with the
    // same "filename" map to the same stored path.
    const QString stored = dir + QLatin1Char('/') + hexName(display) + QStringLiteral(".mp3");
    if (!FileStore::ensure(dir) || !replaceFile(spoken, stored)) {
        s.refusal = Reply::error(ApiError::FileNotWritten);
        return s;
    }
    const Encoding enc =
        encodeMp3(settings.mp3Encoder, stored, stored + QLatin1Char('T'), settings.childTimeoutMs);
    if (!enc.ok) {
        // Only the unencoded MP3 is removed here; the refusal names the display name the caller
        // sent.
        QFile::remove(stored);
        s.refusal = Reply::error(ApiError::DecodeError).set(QStringLiteral("filename"), display);
        return s;
    }
    s.row.userId = caller.userId;
    s.row.displayName = display;
    s.row.url = FileStore::audioUrl(caller.userId, hexName(display) + QStringLiteral(".mp3T"));
    // Both the play length and sizeByte come from the encoded copy's size, not from the MP3.
    s.row.len = playLength(enc.size);
    s.row.crl = stored;
    s.row.sizeByte = enc.size;
    return s;
}

Reply describe(const ApiContext &ctx, const AudioFileRow &row)
{
    // userid goes out as a string, and url is the row's relative URL passed through publicUrl.
    return Reply()
        .set(QStringLiteral("filename"), row.displayName)
        .set(QStringLiteral("open_mpg"), row.len)
        .set(QStringLiteral("url"), publicUrl(ctx, row.url))
        .set(QStringLiteral("userid"), QString::number(row.userId));
}

} // namespace

QByteArray saveSpeechFile(ApiContext &ctx, const ParamMap &params)
{
    const Speech s = makeSpeech(ctx, params, {"id", "token", "speed", "text", "vol", "shengyin", "filename"});
    if (!s.refusal.isEmpty())
        return s.refusal;
    Reply r = describe(ctx, s.row);
    // In lite mode no row is written and the reply carries no "lastid".
    if (!ctx.lite) {
        QSqlQuery q(ctx.database());
        if (!insertAudioFile(q, speechInsertTemplate(), s.row))
            return Reply::error(ApiError::FileRowFailed);
        r.set(QStringLiteral("lastid"), q.lastInsertId().toString());
    }
    return r.set(QStringLiteral("res"), true).set(QStringLiteral("info"), QLatin1String(kSuc));
}

QByteArray speechPlayFile(ApiContext &ctx, const ParamMap &params)
{
    const Speech s =
        makeSpeech(ctx, params, {"id", "token", "speed", "text", "vol", "shengyin", "filename", "snlist"});
    if (!s.refusal.isEmpty())
        return s.refusal;
    Reply r = describe(ctx, s.row);
    // This endpoint records the file with uploadInsertTemplate, not with the speech template.
    if (!ctx.lite) {
        QSqlQuery q(ctx.database());
        if (!insertAudioFile(q, uploadInsertTemplate(), s.row))
            return Reply::error(ApiError::FileRowFailed);
        r.set(QStringLiteral("info"), QLatin1String(kSuc));
    } else {
        r.set(QStringLiteral("info"), QLatin1String(kLitePlayed));
    }
    // The serial list is checked only after the file was made and, outside lite mode, recorded, so
    // an empty list still leaves both the stored file and its row behind.
    const QStringList serials = serialList(params.value("snlist"));
    if (serials.isEmpty())
        return Reply::error(ApiError::BadSnList);
    // One URL, the encoded copy's public URL, is sent to every listed serial.
    Core_corss(ctx.ps2).playOff(serials, {publicUrl(ctx, s.row.url)});
    return r.set(QStringLiteral("res"), true);
}

} // namespace api
