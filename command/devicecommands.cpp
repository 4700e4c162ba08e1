// Rows addressed to devices: listing, volume, microphone, debug, GPIO, speech, test and play lists.

#include "command/commandrows.h"
#include "command/logcategory.h"
#include "device/statuspublisher.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>

using namespace cmdrow;

namespace {

// Listing object of one session, its keys written in ascending order.
void writeListing(cmd::CompactJsonWriter &w, const SAobj *s)
{
    int status = -2;
    if (s->filePlayStatus() == 1)
        status = 2;
    else if (s->isInUse())
        status = s->deviceStatus();
    // The control listeners accept IPv4 on dual-stack sockets, so an address may carry the
    // IPv4-mapped prefix; the listing shows the plain dotted form.
    const QString peer = s->peerAddress();
    QStringView lip(peer);
    if (lip.startsWith(QLatin1String("::ffff:")))
        lip = lip.mid(7);
    const QByteArray xh = s->xhstatus();
    const int zero = xh.indexOf('\0');

    w.beginObject();
    w.field(QLatin1String("Mic_d"), s->micD());
    w.field(QLatin1String("Mic_e"), s->micE());
    w.field(QLatin1String("dsv"), s->dsv());
    w.field(QLatin1String("kind"), s->kind());
    w.field(QLatin1String("l_ip"), lip);
    w.field(QLatin1String("r_ip"), s->deviceAddress());
    w.field(QLatin1String("sn"), s->sn());
    w.field(QLatin1String("status"), status);
    w.field(QLatin1String("status_playfile"), s->filePlayStatus());
    w.field(QLatin1String("vol"), s->volumeIndex());
    w.key(QLatin1String("xhstatus"));
    w.latin1Value(xh.constData(), zero >= 0 ? zero : xh.size());
    w.endObject();
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Listing, volume, microphone, debug, GPIO

CommandTable::Reply CommandTable::list(const Request &)
{
    // Written straight as compacted text: with thousands of devices, building one JSON object per
    // device and serialising them afterwards cost several times the listing itself.
    constexpr int kBytesPerDevice = 192; // a typical listing object is about 170 bytes
    const auto &registry = m_server->registry();
    cmd::CompactJsonWriter w(registry.size() * kBytesPerDevice + 32);
    w.beginObject();
    w.key(QLatin1String("list"));
    w.beginArray();
    for (auto it = registry.cbegin(); it != registry.cend(); ++it)
        writeListing(w, it.value());
    w.endArray();
    w.field(QLatin1String("res"), true);
    w.endObject();
    return {{}, cmd::frame(w.take())};
}

CommandTable::Reply CommandTable::vol(const Request &req)
{
    Reply reply;
    const int level = cmd::intField(req.obj, QStringLiteral("vol"));
    SAobj *s = m_server->session(cmd::stringField(req.obj, kSn));
    if (s && cmd::levelInRange(level, cmd::kVolLimit)) {
        s->set_vol(cmd::volumeTableValue(level));
        s->setVolumeIndex(level);
        setResult(reply.obj, true, QStringLiteral("success"));
    } else {
        setResult(reply.obj, false, QStringLiteral("sn or vol error1"));
    }
    return reply;
}

CommandTable::Reply CommandTable::volV(const Request &req)
{
    Reply reply;
    const int level = cmd::intField(req.obj, QStringLiteral("vol"));
    SAobj *s = m_server->session(cmd::stringField(req.obj, kSn));
    if (!s || !cmd::levelInRange(level, cmd::kVolVLimit)) {
        setOutOfRange(reply.obj);
    } else if (s->set_vol_V(level) < 1) {
        setResult(reply.obj, false, QStringLiteral("unline"));
    } else {
        s->setVolumeIndex(level);
        setResult(reply.obj, true, QStringLiteral("success"));
    }
    return reply;
}

CommandTable::Reply CommandTable::volS(const Request &req)
{
    const QJsonValue snlist = req.obj.value(kSnlist);
    if (!snlist.isArray())
        return {};
    // The level comes from "vol"; "vols" only selects the row.
    const int level = cmd::intField(req.obj, QStringLiteral("vol"));
    const QJsonArray targets = snlist.toArray();
    // One entry per target, written straight as compacted text like the listing.
    cmd::CompactJsonWriter w(targets.size() * 48 + 32);
    w.beginObject();
    w.key(QLatin1String("info"));
    w.beginArray();
    for (const QJsonValue &target : targets) {
        const QString sn = target.toString();
        int r = 0;
        SAobj *s = m_server->session(sn);
        if (s && cmd::levelInRange(level, cmd::kVolVLimit)) {
            if (s->set_vol_V(level) < 1) {
                r = -1;
            } else {
                s->setVolumeIndex(level);
                r = 1;
            }
        }
        w.beginObject();
        w.field(QLatin1String("res"), r);
        w.field(QLatin1String("snke"), sn);
        w.endObject();
    }
    w.endArray();
    w.field(QLatin1String("res"), true);
    w.endObject();
    return {{}, cmd::frame(w.take())};
}

CommandTable::Reply CommandTable::newIp(const Request &req)
{
    if (!req.obj.value(kSnlist).isArray())
        return {};
    const QString ip = cmd::stringField(req.obj, QStringLiteral("ip"));
    const int port = cmd::intField(req.obj, QStringLiteral("port"));
    return snlistRow(req, [&](SAobj *s, QJsonObject &reply) {
        if (s->push_ipinfo(ip, port) > 0)
            setResult(reply, true, QStringLiteral("success"));
        else
            setResult(reply, false, QStringLiteral("unline"));
    });
}

CommandTable::Reply CommandTable::micDe(const Request &req)
{
    Reply reply;
    const int micD = cmd::intField(req.obj, QStringLiteral("mic_d"));
    const int micE = cmd::intField(req.obj, QStringLiteral("mic_e"));
    SAobj *s = m_server->session(cmd::stringField(req.obj, kSn));
    if (!s || !cmd::levelInRange(micD, cmd::kMicLimit) || !cmd::levelInRange(micE, cmd::kMicLimit)) {
        setOutOfRange(reply.obj);
    } else if (s->set_Mic_V(micD, micE) < 1) {
        setResult(reply.obj, false, QStringLiteral("unline"));
    } else {
        s->setMic(micD, micE);
        setResult(reply.obj, true, QStringLiteral("success"));
    }
    return reply;
}

CommandTable::Reply CommandTable::debug(const Request &req)
{
    Reply reply;
    const int ks = cmd::intField(req.obj, QStringLiteral("dev_ks"));
    SAobj *s = m_server->session(cmd::stringField(req.obj, kSn));
    if (!s || ks < 1)
        setResult(reply.obj, false, QStringLiteral("out_of_range2"));
    else if (s->set_debug_ks(ks) < 1)
        setResult(reply.obj, false, QStringLiteral("unline"));
    else
        setResult(reply.obj, true, QStringLiteral("success"));
    return reply;
}

template <typename Op>
CommandTable::Reply CommandTable::broadcastSwitch(const Request &req, Op op, const QString &success,
                                                  const QString &unline)
{
    const int ks = cmd::intField(req.obj, QStringLiteral("dev_ks"));
    if (ks < 1)
        return {QJsonObject{{kInfo, QStringLiteral("out_of_range90008")}, {kRes, false}}, {}};
    return broadcast([&](SAobj *s, QJsonObject &reply) {
        if (op(s, ks) > 0)
            setResult(reply, true, success);
        else
            setResult(reply, false, unline);
    });
}

CommandTable::Reply CommandTable::debugAll(const Request &req)
{
    return broadcastSwitch(
        req, [](SAobj *s, int ks) { return s->set_debug_ks(ks); }, QStringLiteral("success90008"),
        QStringLiteral("unline90008"));
}

CommandTable::Reply CommandTable::fuckAll(const Request &req)
{
    const QByteArray list = cmd::mp3list({cmd::stringField(req.obj, QStringLiteral("cmdline"))});
    return broadcast([&](SAobj *s, QJsonObject &reply) {
        s->addMp3list(list);
        setResult(reply, true, QStringLiteral("success90008"));
    });
}

CommandTable::Reply CommandTable::gpioAll(const Request &req)
{
    return broadcastSwitch(
        req, [](SAobj *s, int ks) { return s->set_GPIO_ks(ks); }, QStringLiteral("success90718"),
        QStringLiteral("unline90718"));
}

CommandTable::Reply CommandTable::gpio(const Request &req)
{
    Reply reply;
    const int ks = cmd::intField(req.obj, QStringLiteral("dev_ks"));
    if (ks < 1) {
        setResult(reply.obj, false, QStringLiteral("out_of_range90008"));
        return reply;
    }
    SAobj *s = m_server->session(cmd::stringField(req.obj, kSn));
    if (!s) {
        setOutOfRange(reply.obj);
        return reply;
    }
    if (!s->isOnline())
        return reply;
    if (s->set_GPIO_ks(ks) > 0)
        setResult(reply.obj, true, QStringLiteral("success90708"));
    else
        setResult(reply.obj, false, QStringLiteral("unline90708"));
    return reply;
}

// ---------------------------------------------------------------------------------------------
// Speech, test, play lists

CommandTable::Reply CommandTable::playTts(const Request &req)
{
    const QString tts = cmd::stringField(req.obj, QStringLiteral("ttstring"));
    return snlistRow(req, [&](SAobj *s, QJsonObject &reply) {
        s->PLAY_TTS(tts);
        reply.insert(kRes, true);
    });
}

CommandTable::Reply CommandTable::test(const Request &req)
{
    const QByteArray data = cmd::stringField(req.obj, QStringLiteral("Data")).toLocal8Bit();
    Reply reply = snlistRow(req, [&](SAobj *s, QJsonObject &r) {
        s->QT_test(data);
        r.insert(kRes, true);
    });
    if (reply.obj.value(kInfo).toString() == QLatin1String("out_of_range")) {
        reply.obj.insert(QStringLiteral("path"), QDir::currentPath());
        reply.obj.insert(QStringLiteral("pat2h"), QCoreApplication::applicationDirPath());
    }
    return reply;
}

CommandTable::Reply CommandTable::rawPlayList(const Request &req, const QStringList &entries)
{
    const QByteArray list = cmd::mp3list(entries);
    Reply reply = snlistRow(req, [&](SAobj *s, QJsonObject &) { s->addMp3list(list); });
    if (!req.obj.value(kSnlist).isArray())
        return reply;
    return {{}, QByteArrayLiteral("WELL")};
}

CommandTable::Reply CommandTable::playOff(const Request &req)
{
    const QStringList entries = filelist(req.obj);
    for (const QString &e : entries)
        qCDebug(lcCommand).noquote() << "strline:" << e + QStringLiteral(" --no-buffer");
    return rawPlayList(req, entries);
}

CommandTable::Reply CommandTable::gpioPlayList(const Request &req, int which)
{
    QStringList entries = filelist(req.obj);
    for (QString &e : entries)
        e = cmd::gpioEntry(static_cast<cmd::GpioSwitch>(which), e);
    return rawPlayList(req, entries);
}

CommandTable::Reply CommandTable::gpio132(const Request &req)
{
    return gpioPlayList(req, static_cast<int>(cmd::GpioSwitch::On132));
}

CommandTable::Reply CommandTable::gpio133(const Request &req)
{
    return gpioPlayList(req, static_cast<int>(cmd::GpioSwitch::On133));
}

CommandTable::Reply CommandTable::gpios132(const Request &req)
{
    return gpioPlayList(req, static_cast<int>(cmd::GpioSwitch::Off132));
}

CommandTable::Reply CommandTable::gpios133(const Request &req)
{
    return gpioPlayList(req, static_cast<int>(cmd::GpioSwitch::Off133));
}

CommandTable::Reply CommandTable::forceStop7(const Request &req)
{
    Reply reply = groupRow(req, [](SAobj *s) { s->stopcurl2(); });
    if (reply.obj.value(kInfo).toString() == QLatin1String("Data_error_7"))
        return reply;
    return {{}, QByteArrayLiteral("WELL")};
}

CommandTable::Reply CommandTable::playA7(const Request &req)
{
    const QByteArray list = fileMp3list(req.obj);
    Reply reply = groupRow(req, [&](SAobj *s) { s->addMp3list2(list); });
    if (reply.obj.value(kInfo).toString() == QLatin1String("Data_error_7"))
        return reply;
    return {{}, QByteArrayLiteral("WELL")};
}

CommandTable::Reply CommandTable::playAs(const Request &req)
{
    const QStringList files = filelist(req.obj);
    if (files.size() != 1)
        return {QJsonObject{{kInfo, QStringLiteral("ufile_error")}, {kRes, false}}, {}};
    QStringList entries;
    if (files.first().endsWith(QLatin1String("mp3")) || files.first().endsWith(QLatin1String("mp3T")))
        entries = files;
    const QByteArray list = cmd::mp3list(entries);

    bool ok = false;
    const QStringList targets = groupTargets(req.obj, &ok);
    if (!ok)
        return {dataError7(), {}};
    for (const QString &sn : targets) {
        SAobj *s = m_server->session(sn);
        if (s && s->addStreamlistback(list) < 0)
            return {{}, QByteArrayLiteral("DISS")};
    }
    return {{}, QByteArrayLiteral("WELL")};
}

CommandTable::Reply CommandTable::playOffStart(const Request &req)
{
    const QByteArray list = fileMp3list(req.obj);
    return snlistRow(req, [&](SAobj *s, QJsonObject &) { s->Play_Mp3_url(list); });
}

CommandTable::Reply CommandTable::purgeFile(const Request &req)
{
    const QByteArray list = fileMp3list(req.obj);
    return snlistRow(req, [&](SAobj *s, QJsonObject &) { s->NewMp3list_start(list); });
}

CommandTable::Reply CommandTable::precache(const Request &req)
{
    const QByteArray list = fileMp3list(req.obj);
    return snlistRow(req, [&](SAobj *s, QJsonObject &) { s->exec_Mp3_url(list); });
}

CommandTable::Reply CommandTable::forceStop(const Request &req)
{
    return snlistRow(req, [](SAobj *s, QJsonObject &) { s->stopcurl(); });
}

CommandTable::Reply CommandTable::modifyCenter(const Request &req)
{
    const QString url = cmd::stringField(req.obj, QStringLiteral("originurl"));
    return snlistRow(req, [&](SAobj *s, QJsonObject &) { s->cdn_url(url); });
}

CommandTable::Reply CommandTable::modifyCenters(const Request &req)
{
    const QString url = cmd::stringField(req.obj, QStringLiteral("originurl"));
    return snlistRow(req, [&](SAobj *s, QJsonObject &) { s->cdn_url2(url); });
}

CommandTable::Reply CommandTable::listGroup(const Request &req)
{
    StatusPublisher *publisher = m_server->statusPublisher();
    const QString group = cmd::stringField(req.obj, kGroup);
    qCDebug(lcCommand) << "ListGroup" << group << (publisher ? publisher->backsnlist(group) : QStringList());
    return {};
}
