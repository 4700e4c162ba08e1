#pragma once

// The link file: a JSON array with one object per upstream link ("Fip", "Fport3333", "Fseed",
// "level", "skyport2", "localseedlist", and "Lip" in the saved form). Pure conversions; the file
// itself is read and written by QVinit.

#include "command/forwardednodes.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace linkfile {

// Links of a file's text. Not a JSON array: no links and *error says why. An element that is
// not an object or has no "Fseed" text is skipped and noted in *skipped (one line per element).
QList<ForwardedNode> parse(const QByteArray &json, QString *error, QStringList *skipped = nullptr);

// The file text for the given links, in order. Every link carries "Lip".
QByteArray serialize(const QList<ForwardedNode> &links);

} // namespace linkfile
