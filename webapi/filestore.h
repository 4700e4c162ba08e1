#pragma once

#include <QString>

class QIODevice;

// Where the web API keeps the files users upload or make, how their names are formed, and the
// MP3 encoder run that turns an upload into the devices' format. Shared by the file and speech
// endpoints.
namespace api {

// The directories, all below one root (the server's working directory). Paths are absolute.
class FileStore {
public:
    explicit FileStore(const QString &root);

    QString root() const { return m_root; }
    QString docroot() const;             // etc/docroot: carousel images
    QString audioBase() const;           // etc/docroot/mp3
    QString audioDir(int userId) const;  // etc/docroot/mp3/<id>: a user's audio files
    QString staticDir() const;           // etc/docroot/static: client page images
    QString sharedDir(int userId) const; // etc/docroot/ksfile/<id>: a user's shared files
    QString workDir() const;             // tty: the speech script's work files

    // Creates dir (and its parents) when missing; false when it cannot.
    static bool ensure(const QString &dir);
    // Path of an audio file relative to the web root: "mp3/<id>/<fileName>".
    static QString audioUrl(int userId, const QString &fileName);
    // True when path names an entry directly inside dir, however it is spelt.
    static bool isDirectlyIn(const QString &path, const QString &dir);
    // A name no other request of this process or any other uses: 32 hexadecimal digits.
    static QString uniqueName();

private:
    QString m_root;
};

// --- names ----------------------------------------------------------------------------------

// The display name of an uploaded audio file: trimmed, each of & | _ / * @ ! ^ % $ # replaced by
// 'O', every blank removed ("my song#1.mp3" -> "mysongO1.mp3").
QString uploadDisplayName(const QString &raw);
// The stored form of a display name: its local 8-bit bytes as lowercase hexadecimal.
QString hexName(const QString &displayName);
// Carousel and shared files: the hex of the part before the last '.', then '.' and the suffix
// (no '.' at all: the hex alone). Empty when refused: nothing before the '.', or a suffix that is
// not letters and digits only.
QString storedUploadName(const QString &name);

// --- sizes ----------------------------------------------------------------------------------

// Seconds of play of an encoded file (128 kbit/s): bytes / 16000 + 2.
int playLength(qint64 encodedBytes);
// "1023.99Kb" below 1024 kilobytes, else megabytes: "1.00MB".
QString sizeText(qint64 bytes);

// --- writing --------------------------------------------------------------------------------

enum class StoreResult { Stored, TooLarge, Failed };
// Copies the upload into path, replacing an older file only once the new one is complete.
// Refused (nothing written) when the upload holds more than maxBytes.
StoreResult storeUpload(QIODevice &upload, const QString &path, qint64 maxBytes);

// Moves a finished file over target (atomic within one file system); false when it cannot.
bool replaceFile(const QString &from, const QString &target);

// --- the MP3 encoder ------------------------------------------------------------------------

struct Encoding {
    bool ok = false; // the encoder exited with 0 and left a non-empty file
    qint64 size = 0; // bytes of the encoded file
};
// Runs encoder on source with the devices' options (44.1 kHz, 128 kbit/s). The output is made
// under a temporary name beside target and renamed over it when complete; on any failure
// (exit status, crash, time-out, empty output) target is removed and nothing else is left.
Encoding encodeMp3(const QString &encoder, const QString &source, const QString &target, int timeoutMs);

} // namespace api
