#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Redis serialization protocol: command encoding and reply decoding as pure functions over
// buffers, so the socket side only moves bytes and the framing rules are testable on their own.
namespace resp {

// Bounds that keep a hostile or broken peer from making the client allocate without limit or
// recurse without end. A reply that exceeds one of them is a protocol error.
struct Limits {
    qint64 maxBulkLength = 64 * 1024 * 1024;  // bytes of one bulk string
    qint64 maxElements = 1024 * 1024;         // elements of one array
    int maxDepth = 8;                         // arrays nested in arrays
    int maxLineLength = 64 * 1024;            // a status, error, integer or length line
    qint64 maxReplyBytes = 128 * 1024 * 1024; // bytes buffered while a reply is incomplete
};

enum class ParseStatus { Incomplete, Complete, ProtocolError };

// A decoded reply is a string list: the type ("string", "error", "integer", "bulk", "list")
// followed by its values. A null bulk string or null array element is the text "NULL"; a null
// array at top level is an empty "list"; elements of nested arrays are flattened in order.
struct ParseResult {
    ParseStatus status = ParseStatus::Incomplete;
    QStringList reply; // set when Complete
    int consumed = 0;  // bytes of the buffer that the reply used, when Complete
    QString error;     // a short reason, when ProtocolError
};

// Decodes the first reply that starts at `offset` in `buffer`. Never reads outside the buffer;
// Incomplete means more bytes are needed and nothing was consumed.
ParseResult parseReply(const QByteArray &buffer, int offset = 0, const Limits &limits = Limits());

// Splits command text into arguments at white space. A double quote starts a quoted part that
// runs to the next double quote and may hold white space; inside it backslash + double quote
// stands for a double quote. A quoted part joins the characters around it to one argument.
// Empty arguments are dropped.
QStringList splitCommandText(const QString &text);

// "*<n>\r\n" then "$<utf-8 byte length>\r\n<utf-8 bytes>\r\n" per argument. Empty for no arguments.
QByteArray encodeCommand(const QStringList &args);

} // namespace resp
