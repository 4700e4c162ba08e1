/*
 * Parses a multipart/form-data body that arrives in pieces of any size, as a state machine over a
 * pending buffer. It passes through the preamble up to the first delimiter, the line after each
 * delimiter, a part's header block, and then the part's data up to the next delimiter, until the
 * closing delimiter leads to the epilogue. Fields without a file name collect into m_fields under
 * one shared size limit, while file parts stream into temporary files kept in m_files. Any error
 * moves to Failed, drops pending input and the open part file, and makes every later feed return
 * false.
 */
#include "http/multipartreader.h"
#include "http/logcategory.h"

#include <QDir>
#include <QTemporaryFile>

namespace {

// A part whose header block grows past this size without its blank line ends the parse.
constexpr int kMaxPartHeaderBytes = 8192;

// The quoted value of attribute attr (e.g. "name") in a Content-Disposition value; null when the
// attribute is absent. The attribute must start the value or follow a separator, so "name" is not
// found inside "filename".
QByteArray quotedAttribute(const QByteArray &value, const QByteArray &attr)
{
    const QByteArray key = attr + "=\"";
    // Lowercased only to find the key. The value is cut from the original at the same offsets,
    // since lowercasing keeps every byte in its place.
    const QByteArray lower = value.toLower();
    for (int at = lower.indexOf(key); at >= 0; at = lower.indexOf(key, at + 1)) {
        if (at > 0 && value.at(at - 1) != ' ' && value.at(at - 1) != ';' && value.at(at - 1) != '\t')
            continue;
        const int start = at + key.size();
        const int end = value.indexOf('"', start);
        // An unterminated quote counts as an absent attribute.
        if (end < 0)
            return QByteArray();
        return value.mid(start, end - start);
    }
    return QByteArray();
}

} // namespace

MultipartReader::MultipartReader(const QByteArray &boundary, qint64 maxFieldBytes)
    : m_delimiter("\r\n--" + boundary), m_maxFieldBytes(maxFieldBytes),
      // The first boundary line needs no line break before it; one is supplied so that every
      // delimiter looks the same.
      m_pending("\r\n")
{
}

MultipartReader::~MultipartReader()
{
    delete m_partFile;
    qDeleteAll(m_files);
}

bool MultipartReader::feed(const char *data, qint64 size)
{
    if (m_state == State::Failed)
        return false;
    // Once the closing delimiter has been seen, the rest of the input is ignored and still
    // accepted.
    if (m_state == State::Epilogue)
        return true;
    m_pending.append(data, static_cast<int>(size));
    process();
    return m_state != State::Failed;
}

bool MultipartReader::finish()
{
    if (m_state == State::Failed)
        return false;
    // Input that ends before the closing delimiter is an error.
    if (m_state != State::Epilogue)
        return fail(QStringLiteral("HttpRequest: format error, unexpected end of file data"));
    return true;
}

void MultipartReader::process()
{
    // These bytes are held back at the end of the buffer when no delimiter is found, so a
    // delimiter split across two feeds is still matched. For boundary "abc", the delimiter
    // "\r\n--abc" has 7 bytes, so the last 6 are kept.
    const int keep = m_delimiter.size() - 1;
    for (;;) {
        switch (m_state) {
        case State::Preamble: {
            const int at = m_pending.indexOf(m_delimiter);
            if (at < 0) {
                if (m_pending.size() > keep)
                    m_pending.remove(0, m_pending.size() - keep);
                return;
            }
            m_pending.remove(0, at + m_delimiter.size());
            m_state = State::AfterDelimiter;
            break;
        }
        case State::AfterDelimiter: {
            int skip = 0;
            while (skip < m_pending.size() && (m_pending.at(skip) == ' ' || m_pending.at(skip) == '\t'))
                ++skip;
            // Two bytes are needed to tell the closing "--" from the CRLF that ends the delimiter
            // line; with fewer, it waits for more input.
            if (m_pending.size() - skip < 2)
                return;
            if (skip == 0 && m_pending.startsWith("--")) {
                m_state = State::Epilogue;
                m_pending.clear();
                return;
            }
            // Spaces and tabs may follow a delimiter, but the line must then end in CRLF.
            if (m_pending.at(skip) != '\r' || m_pending.at(skip + 1) != '\n') {
                fail(QStringLiteral("HttpRequest: format error, unexpected end of file data"));
                return;
            }
            m_pending.remove(0, skip + 2);
            m_state = State::Headers;
            break;
        }
        case State::Headers: {
            int end = 0;
            int drop = 0;
            // The headers are empty here, so end stays 0 and only the blank line is dropped.
            if (m_pending.startsWith("\r\n")) { // a part without headers
                drop = 2;
            } else {
                end = m_pending.indexOf("\r\n\r\n");
                if (end < 0) {
                    if (m_pending.size() > kMaxPartHeaderBytes)
                        fail(QStringLiteral("HttpRequest: multipart part header too large"));
                    return;
                }
                drop = end + 4;
            }
            const QByteArray headers = m_pending.left(end);
            m_pending.remove(0, drop);
            if (!startPart(headers))
                return;
            m_state = State::Data;
            break;
        }
        case State::Data: {
            const int at = m_pending.indexOf(m_delimiter);
            if (at < 0) {
                // Data before the held-back tail can be passed on, since no delimiter can start
                // there.
                const int ready = m_pending.size() - keep;
                if (ready > 0) {
                    if (!emitData(m_pending.constData(), ready))
                        return;
                    m_pending.remove(0, ready);
                }
                return;
            }
            if (!emitData(m_pending.constData(), at))
                return;
            m_pending.remove(0, at + m_delimiter.size());
            endPart();
            m_state = State::AfterDelimiter;
            break;
        }
        case State::Epilogue:
        case State::Failed:
            m_pending.clear();
            return;
        }
    }
}

bool MultipartReader::startPart(const QByteArray &headerBlock)
{
    // A part that is not form-data with a name leaves these cleared and no file open, so emitData
    // discards its bytes.
    m_partName.clear();
    m_partValue.clear();
    m_partIsField = false;
    QByteArray disposition;
    const QList<QByteArray> lines = headerBlock.split('\n');
    for (const QByteArray &raw : lines) {
        const QByteArray line = raw.trimmed();
        if (line.toLower().startsWith("content-disposition:")) {
            disposition = line.mid(20).trimmed();
            break;
        }
    }
    const QByteArray name = quotedAttribute(disposition, "name");
    if (!disposition.toLower().startsWith("form-data") || name.isEmpty()) {
        qCWarning(lcHttp, "HttpRequest: ignoring unsupported content part %s", disposition.constData());
        return true;
    }
    m_partName = name;
    const QByteArray fileName = quotedAttribute(disposition, "filename");
    if (fileName.isEmpty()) {
        m_partIsField = true;
        return true;
    }
    auto *file = new QTemporaryFile(QDir::temp().filePath(QStringLiteral("speakerd-upload-XXXXXX")));
    if (!file->open()) {
        const QString why = file->errorString();
        delete file;
        return fail(QStringLiteral("HttpRequest: error writing temp file, %1").arg(why), true);
    }
    m_partFile = file;
    // For a file part, the field map holds the browser's file name under the part's name, while
    // the content goes to the file.
    m_fields.insert(m_partName, fileName);
    return true;
}

bool MultipartReader::emitData(const char *data, qint64 size)
{
    if (size <= 0)
        return true;
    if (m_partFile) {
        if (m_partFile->write(data, size) != size)
            return fail(
                QStringLiteral("HttpRequest: error writing temp file, %1").arg(m_partFile->errorString()),
                true);
    } else if (m_partIsField) {
        // The limit applies to the total of all field values, not to each part.
        m_fieldBytes += size;
        if (m_fieldBytes > m_maxFieldBytes)
            return fail(QStringLiteral("HttpRequest: multipart form fields too large"), true);
        m_partValue.append(data, static_cast<int>(size));
    }
    return true;
}

void MultipartReader::endPart()
{
    if (m_partFile) {
        m_partFile->flush();
        // The file is rewound so the consumer reads the upload from its start.
        m_partFile->seek(0);
        // A second file part with the same name replaces the first, and the first one's file is
        // deleted.
        delete m_files.value(m_partName);
        m_files.insert(m_partName, m_partFile);
        m_partFile = nullptr;
    } else if (m_partIsField) {
        m_fields.insert(m_partName, m_partValue);
    }
    m_partIsField = false;
    m_partValue.clear();
}

bool MultipartReader::fail(const QString &message, bool fatal)
{
    m_state = State::Failed;
    m_fatal = fatal;
    m_error = message;
    m_pending.clear();
    // A file part still open is deleted; files already finished stay in m_files.
    delete m_partFile;
    m_partFile = nullptr;
    return false;
}
