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
    const QString &error() const { return m_error; }
    bool fatal() const { return m_fatal; }

    // Field name to value; a file part's value is its file name. A later part of the same name
    // replaces an earlier one.
    const QMap<QByteArray, QByteArray> &fields() const { return m_fields; }
    // Field name to the temporary file holding the part, positioned at its start; owned here.
    QTemporaryFile *file(const QByteArray &fieldName) const { return m_files.value(fieldName); }
    QList<QByteArray> fileFields() const { return m_files.keys(); }

private:
    enum class State { Preamble, AfterDelimiter, Headers, Data, Epilogue, Failed };

    void process();
    bool startPart(const QByteArray &headerBlock);
    bool emitData(const char *data, qint64 size);
    void endPart();
    bool fail(const QString &message, bool fatal = false);

    QByteArray m_delimiter; // "\r\n--" + boundary
    qint64 m_maxFieldBytes;
    qint64 m_fieldBytes = 0;
    State m_state = State::Preamble;
    QByteArray m_pending;

    // The part being read: a file, a field, or a part that is skipped.
    QByteArray m_partName;
    QTemporaryFile *m_partFile = nullptr;
    QByteArray m_partValue;
    bool m_partIsField = false;

    QMap<QByteArray, QByteArray> m_fields;
    QMap<QByteArray, QTemporaryFile *> m_files;
    QString m_error;
    bool m_fatal = false;
};
