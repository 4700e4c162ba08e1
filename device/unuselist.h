#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// The out-of-use list as "unuse.conf" keeps it: a JSON array of serial numbers.
namespace unuselist {

// The serial numbers in bytes. Entries that are not texts are skipped and counted in *skipped; a
// document that is not a JSON array yields nothing and *error says why (empty when it is one).
QStringList parse(const QByteArray &bytes, QString *error, int *skipped);

// The file's bytes for serials; parse() reads them back unchanged.
QByteArray serialize(const QStringList &serials);

} // namespace unuselist
