#pragma once

#include <QByteArray>

namespace api {

// Account passwords are kept as "pbkdf2-sha256$<iterations>$<salt>$<key>" (salt and key in
// Base64): PBKDF2 with HMAC-SHA256, a random salt per password. The text names its own
// parameters, so stronger settings can come later without touching stored accounts.
constexpr int kPasswordIterations = 100000;
constexpr int kPasswordSaltBytes = 16;
constexpr int kPasswordKeyBytes = 32;

QByteArray hashPassword(const QByteArray &password, int iterations = kPasswordIterations);

enum class PasswordMatch {
    No,
    Yes,
    YesLegacy, // stored as plain text by an earlier version: store the hash now
};
// Compares in time independent of where the texts differ. A stored text that looks like a hash
// but cannot be read never matches.
PasswordMatch checkPassword(const QByteArray &password, const QByteArray &stored);
bool isPasswordHash(const QByteArray &stored);

// A fresh access token: 40 lowercase hexadecimal digits from the system's secure generator.
QByteArray newToken();

} // namespace api
