#include "http/multipartreader.h"

#include <QDir>
#include <QTemporaryFile>

namespace {

constexpr int kMaxPartHeaderBytes = 8192;

// The quoted value of attribute attr (e.g. "name") in a Content-Disposition value; null when the
// attribute is absent. The attribute must start the value or follow a separator, so "name" is not
// found inside "filename".
QByteArray quotedAttribute(const QByteArray &value, const QByteArray &attr) {
    const QByteArray key = attr + "=\"";
    const QByteArray lower = value.toLower();
    for (int at = lower.indexOf(key); at >= 0; at = lower.indexOf(key, at + 1)) {
        if (at > 0 && value.at(at - 1) != ' ' && value.at(at - 1) != ';' && value.at(at - 1) != '\t')
            continue;
        const int start = at + key.size();
        const int end = value.indexOf('"', start);
        if (end < 0)
            return QByteArray();
        return value.mid(start, end - start);
    }
    return QByteArray();
}

} // namespace

MultipartReader::MultipartReader(const QByteArray &boundary, qint64 maxFieldBytes)
    : delimiter_("\r\n--" + boundary), maxFieldBytes_(maxFieldBytes),
      // The first boundary line needs no line break before it; one is supplied so that every
      // delimiter looks the same.
      pending_("\r\n") {}

MultipartReader::~MultipartReader() {
    delete partFile_;
    qDeleteAll(files_);
}

bool MultipartReader::feed(const char *data, qint64 size) {
    if (state_ == State::Failed)
        return false;
    if (state_ == State::Epilogue)
        return true;
    pending_.append(data, static_cast<int>(size));
    process();
    return state_ != State::Failed;
}

bool MultipartReader::finish() {
    if (state_ == State::Failed)
        return false;
    if (state_ != State::Epilogue)
        return fail(QStringLiteral("HttpRequest: format error, unexpected end of file data"));
    return true;
}

void MultipartReader::process() {
    const int keep = delimiter_.size() - 1;
    for (;;) {
        switch (state_) {
        case State::Preamble: {
            const int at = pending_.indexOf(delimiter_);
            if (at < 0) {
                if (pending_.size() > keep)
                    pending_.remove(0, pending_.size() - keep);
                return;
            }
            pending_.remove(0, at + delimiter_.size());
            state_ = State::AfterDelimiter;
            break;
        }
        case State::AfterDelimiter: {
            int skip = 0;
            while (skip < pending_.size() && (pending_.at(skip) == ' ' || pending_.at(skip) == '\t'))
                ++skip;
            if (pending_.size() - skip < 2)
                return;
            if (skip == 0 && pending_.startsWith("--")) {
                state_ = State::Epilogue;
                pending_.clear();
                return;
            }
            if (pending_.at(skip) != '\r' || pending_.at(skip + 1) != '\n') {
                fail(QStringLiteral("HttpRequest: format error, unexpected end of file data"));
                return;
            }
            pending_.remove(0, skip + 2);
            state_ = State::Headers;
            break;
        }
        case State::Headers: {
            int end = 0;
            int drop = 0;
            if (pending_.startsWith("\r\n")) { // a part without headers
                drop = 2;
            } else {
                end = pending_.indexOf("\r\n\r\n");
                if (end < 0) {
                    if (pending_.size() > kMaxPartHeaderBytes)
                        fail(QStringLiteral("HttpRequest: multipart part header too large"));
                    return;
                }
                drop = end + 4;
            }
            const QByteArray headers = pending_.left(end);
            pending_.remove(0, drop);
            if (!startPart(headers))
                return;
            state_ = State::Data;
            break;
        }
        case State::Data: {
            const int at = pending_.indexOf(delimiter_);
            if (at < 0) {
                const int ready = pending_.size() - keep;
                if (ready > 0) {
                    if (!emitData(pending_.constData(), ready))
                        return;
                    pending_.remove(0, ready);
                }
                return;
            }
            if (!emitData(pending_.constData(), at))
                return;
            pending_.remove(0, at + delimiter_.size());
            endPart();
            state_ = State::AfterDelimiter;
            break;
        }
        case State::Epilogue:
        case State::Failed:
            pending_.clear();
            return;
        }
    }
}

bool MultipartReader::startPart(const QByteArray &headerBlock) {
    partName_.clear();
    partValue_.clear();
    partIsField_ = false;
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
        qWarning("HttpRequest: ignoring unsupported content part %s", disposition.constData());
        return true;
    }
    partName_ = name;
    const QByteArray fileName = quotedAttribute(disposition, "filename");
    if (fileName.isEmpty()) {
        partIsField_ = true;
        return true;
    }
    auto *file = new QTemporaryFile(QDir::temp().filePath(QStringLiteral("speakerd-upload-XXXXXX")));
    if (!file->open()) {
        const QString why = file->errorString();
        delete file;
        return fail(QStringLiteral("HttpRequest: error writing temp file, %1").arg(why), true);
    }
    partFile_ = file;
    fields_.insert(partName_, fileName);
    return true;
}

bool MultipartReader::emitData(const char *data, qint64 size) {
    if (size <= 0)
        return true;
    if (partFile_) {
        if (partFile_->write(data, size) != size)
            return fail(QStringLiteral("HttpRequest: error writing temp file, %1").arg(partFile_->errorString()),
                        true);
    } else if (partIsField_) {
        fieldBytes_ += size;
        if (fieldBytes_ > maxFieldBytes_)
            return fail(QStringLiteral("HttpRequest: multipart form fields too large"), true);
        partValue_.append(data, static_cast<int>(size));
    }
    return true;
}

void MultipartReader::endPart() {
    if (partFile_) {
        partFile_->flush();
        partFile_->seek(0);
        delete files_.value(partName_);
        files_.insert(partName_, partFile_);
        partFile_ = nullptr;
    } else if (partIsField_) {
        fields_.insert(partName_, partValue_);
    }
    partIsField_ = false;
    partValue_.clear();
}

bool MultipartReader::fail(const QString &message, bool fatal) {
    state_ = State::Failed;
    fatal_ = fatal;
    error_ = message;
    pending_.clear();
    delete partFile_;
    partFile_ = nullptr;
    return false;
}
