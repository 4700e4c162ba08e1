#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>

// What the device link publishes about devices. The Redis publisher implements it; the device
// server and its sessions hold a pointer that stays null when publishing is disabled or not
// connected, and call it only from the main thread.
class StatusPublisher {
public:
    virtual ~StatusPublisher() = default;

    virtual void online_newdevices(const QString &sn, int kindsk, int vol, int mic_d, int mic_e,
                                   const QString &l_ip, const QString &r_ip) = 0;
    virtual void online_newdevices(const QString &sn, int kindsk, int vol, int mic_d, int mic_e,
                                   const QString &l_ip, const QString &r_ip, const QString &date) = 0;
    virtual void Set_sn_key_value(const QString &sn, const QString &key, const QVariant &value) = 0;
    virtual void Warmingup_push(const QString &sn, const QString &key) = 0;
    virtual void Warmingdown_push(const QString &sn, const QString &key) = 0;
    // Elements of the named list, or an empty list when it is missing, empty or unreachable.
    virtual QStringList backsnlist(const QString &zname) = 0;
};
