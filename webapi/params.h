#pragma once

#include "webapi/apicontext.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <initializer_list>

namespace api {

// --- reading parameters ---------------------------------------------------------------------

// All of bytes as UTF-8 text, NUL bytes included.
QString utf8Text(const QByteArray &bytes);

// True when every name is present (an empty value counts as present).
bool hasAll(const ParamMap &params, std::initializer_list<const char *> names);
// The value as text (UTF-8), optionally with surrounding white space removed.
QString text(const ParamMap &params, const char *name, bool trimmed = false);
// The value read as a decimal integer; absent or not a number reads as 0.
int integer(const ParamMap &params, const char *name);

// Serial numbers from an "snlist" text: trimmed, split at '|', only pieces of exactly 32 bytes,
// in order. Empty when none qualifies (the caller answers "snlist_error").
QStringList serialList(const QByteArray &snlist);

// Row ids from a "|"-separated text, each piece trimmed. False (and ids left empty) when any
// piece is not a decimal integer, so no other text ever reaches an id list.
bool idList(const QByteArray &text, QList<qint64> *ids);

// --- names stored Base64-encoded (device and group names) -----------------------------------

QString toBase64Text(const QString &plain);
// Decodes a stored value; the result is the UTF-8 text of the decoded bytes.
QString fromBase64Text(const QVariant &stored);

} // namespace api
