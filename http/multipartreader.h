#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

class QTemporaryFile;

// Splits a multipart/form-data body into form fields and uploaded files while it arrives. A part
// with a file name goes straight into a temporary file of its own, so an upload of any size costs
// a bounded amount of memory; other parts become fields, bounded by maxFieldBytes together.
class MultipartReader {
    Q_DISABLE_COPY(MultipartReader)
public:
    MultipartReader(const QByteArray &boundary, qint64 maxFieldBytes);
    ~MultipartReader();

    // The next bytes of the body. False once the body is malformed or a file cannot be written;
    // error() holds the log text. Further feeds are ignored then. A malformed body keeps what was
    // read before the fault; a write failure or oversized fields (fatal()) keep nothing usable.
    bool feed(const char *data, qint64 size);
    // The body is over: false unless it ended with its closing boundary.
    bool finish();
    const QString &error() const { return error_; }
    bool fatal() const { return fatal_; }

    // Field name to value; a file part's value is its file name. A later part of the same name
    // replaces an earlier one.
    const QMap<QByteArray, QByteArray> &fields() const { return fields_; }
    // Field name to the temporary file holding the part, positioned at its start; owned here.
    QTemporaryFile *file(const QByteArray &fieldName) const { return files_.value(fieldName); }
    QList<QByteArray> fileFields() const { return files_.keys(); }

private:
    enum class State { Preamble, AfterDelimiter, Headers, Data, Epilogue, Failed };

    void process();
    bool startPart(const QByteArray &headerBlock);
    bool emitData(const char *data, qint64 size);
    void endPart();
    bool fail(const QString &message, bool fatal = false);

    QByteArray delimiter_; // "\r\n--" + boundary
    qint64 maxFieldBytes_;
    qint64 fieldBytes_ = 0;
    State state_ = State::Preamble;
    QByteArray pending_;

    // The part being read: a file, a field, or a part that is skipped.
    QByteArray partName_;
    QTemporaryFile *partFile_ = nullptr;
    QByteArray partValue_;
    bool partIsField_ = false;

    QMap<QByteArray, QByteArray> fields_;
    QMap<QByteArray, QTemporaryFile *> files_;
    QString error_;
    bool fatal_ = false;
};
