/*
 * Turns passwords into self-describing PBKDF2-SHA256 texts and checks them again. hashPassword
 * draws a fresh salt, derives a key and joins the scheme, the iteration count, the Base64 salt and
 * the Base64 key with '$'. checkPassword splits such a text, bounds its parameters and derives
 * again with the stored salt and count. Texts without the scheme prefix are compared as plain
 * secrets. newToken draws from the same system generator.
 */
#include "webapi/credentials.h"

#include "device/samesecret.h"

#include <QCryptographicHash>
#include <QList>
#include <QPasswordDigestor>
#include <QRandomGenerator>

namespace api {
namespace {

constexpr char kScheme[] = "pbkdf2-sha256";
// Bounds on what a stored text may ask for, so a damaged row cannot stall a login.
constexpr int kMaxIterations = 10000000;
constexpr int kMaxKeyBytes = 64;

QByteArray randomBytes(int n)
{
    QByteArray out(n, Qt::Uninitialized);
    QRandomGenerator *rng = QRandomGenerator::system();
    for (int i = 0; i < n; ++i)
        out[i] = static_cast<char>(rng->bounded(256));
    return out;
}

QByteArray derive(const QByteArray &password, const QByteArray &salt, int iterations, int keyBytes)
{
    return QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, password, salt, iterations,
                                              static_cast<quint64>(keyBytes));
}

} // namespace

QByteArray hashPassword(const QByteArray &password, int iterations)
{
    const QByteArray salt = randomBytes(kPasswordSaltBytes);
    return QByteArray(kScheme) + '$' + QByteArray::number(iterations) + '$' + salt.toBase64() + '$' +
           derive(password, salt, iterations, kPasswordKeyBytes).toBase64();
}

bool isPasswordHash(const QByteArray &stored)
{
    return stored.startsWith(QByteArray(kScheme) + '$');
}

PasswordMatch checkPassword(const QByteArray &password, const QByteArray &stored)
{
    if (!isPasswordHash(stored)) {
        // An empty stored password never opens an account.
        if (stored.isEmpty())
            return PasswordMatch::No;
        // A stored text without the scheme prefix is a plain password, and a match answers
        // YesLegacy so the caller can store a hash in its place.
        return sameSecret(password, stored) ? PasswordMatch::YesLegacy : PasswordMatch::No;
    }
    const QList<QByteArray> parts = stored.split('$');
    if (parts.size() != 4)
        return PasswordMatch::No;
    bool ok = false;
    const int iterations = parts.at(1).toInt(&ok);
    const QByteArray salt = QByteArray::fromBase64(parts.at(2));
    const QByteArray key = QByteArray::fromBase64(parts.at(3));
    // A count outside 1..kMaxIterations, or a key longer than 64 bytes, is refused before any
    // derivation, so a damaged row costs no work.
    if (!ok || iterations < 1 || iterations > kMaxIterations || salt.isEmpty() || key.isEmpty() ||
        key.size() > kMaxKeyBytes)
        return PasswordMatch::No;
    // The key length comes from the stored key, so a text made with another length is still
    // compared at its own length.
    return sameSecret(derive(password, salt, iterations, key.size()), key) ? PasswordMatch::Yes
                                                                           : PasswordMatch::No;
}

QByteArray newToken()
{
    // 20 random bytes become 40 hex digits.
    return randomBytes(20).toHex();
}

} // namespace api
