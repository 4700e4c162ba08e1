#pragma once

#include <QByteArray>

// Equal texts, compared in time independent of where they differ. Every comparison of a secret
// (server key, account token) goes through here.
inline bool sameSecret(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (int i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a.at(i) ^ b.at(i));
    return diff == 0;
}
