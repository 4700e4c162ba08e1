/*
 * Keeps one device's session: its control connection (fortcpclient), its media link (MediaLink),
 * its state and what it publishes through the status publisher. gonline binds a control connection
 * and resets the media state, and goffline stops the timers and clears the state. Audio enters
 * through send_mp3data_mut, passes MediaArbiter, waits in m_queue and leaves one chunk at a time:
 * a chunk is written only when none is in flight, and each chunk request from the device, on the
 * media link or the control connection, releases the next. Without a link the session asks the
 * device for one over the control connection, and m_connectAllowed keeps that to one pending
 * request. The activity timer counts chunks per period to switch the device between busy and idle.
 */
#include "device/saobj.h"
#include "device/logcategory.h"

#include "device/fortcpclient.h"
#include "device/mediaarbiter.h"
#include "device/statuspublisher.h"
#include "device/wireprotocol.h"

#include <QDateTime>
#include <QDebug>
#include <QHostAddress>
#include <QJsonDocument>
#include <QTcpSocket>

#include "device/medialink.h"

namespace {

// Activity period used when the constructor gets check <= 0; timeout() runs once per period.
constexpr int kDefaultCheckMs = 2000;
// A written chunk longer than this is audio rather than a keep-alive or a marker.
constexpr int kAudioChunkMin = 10;
// Most keep-alive chunks mp3_rdy skips for one chunk request.
constexpr int kMaxKeepAliveSkips = 2;

// Local time with a colon between the date and the hour; it stamps alarm reports.
QString alarmTime()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd:hh:mm:ss"));
}

} // namespace

// check <= 0 falls back to kDefaultCheckMs, which also becomes the activity timer's period.
SAobj::SAobj(int aryLen, int check, int checkLen, const QString &sn, const QString &info, QUdpSocket *udp,
             int kind, int vol, int status, int xuhao, const QString &name, QObject *parent)
    : QObject(parent), m_sn(sn), m_name(name), m_info(info), m_kind(kind), m_vol(vol), m_xuhao(xuhao),
      m_status(status), m_aryLen(aryLen), m_check(check > 0 ? check : kDefaultCheckMs), m_checkLen(checkLen),
      m_udp(udp), m_curTaskIdText(QStringLiteral("0")), m_activity([this] { timeout(); }, m_check),
      m_keepAlive([this] { mp3heat_(); }, kDefaultKeepAliveMs),
      m_recheck([this] { mp3recheck(); }, kDefaultMediaRecheckMs, true),
      m_streamRestart([this] { _check_start_stream(); }, kDefaultStreamRestartMs, true)
{
    setObjectName(QStringLiteral("SAobj"));
}

SAobj::~SAobj() = default;

fortcpclient *SAobj::controlConnection() const
{
    return m_control;
}

MediaLink *SAobj::mediaSocket() const
{
    return m_media;
}

void SAobj::setKeepAlivePeriod(int ms)
{
    if (ms > 0)
        m_keepAlive.setInterval(ms);
}

void SAobj::setMediaRecheckPeriod(int ms)
{
    if (ms > 0)
        m_recheck.setInterval(ms);
}

void SAobj::setStreamRestartDelay(int ms)
{
    if (ms >= 0)
        m_streamRestart.setInterval(ms);
}

void SAobj::publish(const QString &key, const QVariant &value)
{
    if (m_redis && m_publisher)
        m_publisher->Set_sn_key_value(m_sn, key, value);
}

// ------------------------------------------------------------------------------------------------
// Online life

int SAobj::gonline(fortcpclient *onlinesockect, int portudp)
{
    // Status 1 is online and idle; timeout() moves it to 2 while chunks arrive and back to 1 when
    // they stop.
    m_status = 1;
    m_filePlay = 0;
    m_udpPort = portudp;

    // A rebind leaves the earlier connection's frames unparsed: it no longer speaks for the device.
    if (m_control && m_control != onlinesockect)
        disconnect(m_control, nullptr, this, nullptr);
    m_control = onlinesockect;
    // UniqueConnection keeps a rebind to the same client from parsing each of its frames twice.
    if (onlinesockect)
        connect(onlinesockect, &fortcpclient::backdata, this, &SAobj::sn_onlinebackdata,
                Qt::UniqueConnection);

    // Restarts the activity period from now.
    m_activity.start(m_check);

    m_info = QStringLiteral("在线");
    // A media link left over from the previous control connection is stale: the device is asked
    // for a new one, so close it rather than let it swallow chunks.
    if (m_media)
        detachMedia(true);
    m_mediaConnected = false;
    m_inFlight = 0;
    m_gpioState = 0;
    // With no link yet, the next pushed chunk may ask the device for a media link at once.
    m_connectAllowed = true;
    m_recheck.stop();
    clearQueue();

    m_online = true;
    publish(QStringLiteral("Line"), QStringLiteral("Online"));
    // get_devinfo writes its request only when the control connection is alive.
    get_devinfo();
    // The stream-restart timer calls _check_start_stream after its delay.
    m_streamRestart.start();
    return 0;
}

int SAobj::goffline()
{
    // Stops the activity, keep-alive and recheck timers; the media link and the control pointer
    // are left as they are.
    m_activity.stop();
    m_keepAlive.stop();
    m_recheck.stop();
    m_info = QStringLiteral("掉线");
    m_status = 0;
    m_filePlay = 0;
    m_online = false;
    m_mediaConnected = false;
    m_gpioState = 0;
    m_inFlight = 0;
    m_connectAllowed = true;
    clearQueue();
    publish(QStringLiteral("Line"), QStringLiteral("Offline"));
    return 0;
}

void SAobj::timeout()
{
    // Busy when the chunks counted this period reach m_checkLen: with m_checkLen 10, 12 chunks
    // since the last tick keep the device busy. The count restarts on each busy tick.
    if (m_packets >= m_checkLen) {
        // Status 2 is set only on the idle-to-busy change, not again on every busy tick.
        if (!m_busy)
            m_status = 2;
        m_busy = true;
        m_packets = 0;
        if (m_filePlay == 1)
            m_filePlay = 0;
        return;
    }
    // A quiet period after a busy one ends the ownership: status returns to 1, queued chunks are
    // dropped and m_busy false lets the next claim take the device.
    if (m_busy) {
        m_info = QStringLiteral("空闲");
        m_status = 1;
        m_busy = false;
        clearQueue();
        m_packets = 0;
    }
}

// ------------------------------------------------------------------------------------------------
// Control commands

int SAobj::wirteonlinecmd(QByteArray a)
{
    // -99 tells an offline or unused session apart from a refused write, which gives -1.
    if (!m_online || !m_inUse)
        return -99;
    // An empty frame comes from a builder that could not encode its arguments.
    if (!m_control || a.isEmpty())
        return -1;
    // The socket's byte count, or -1 when the connection refuses the write.
    return m_control->Writedata(a);
}

void SAobj::set_vol(int vol)
{
    wirteonlinecmd(wire::setVolFrame(vol));
}

int SAobj::set_vol_V(int vol)
{
    // Published before the write, so the stored volume changes even when the command is refused.
    publish(QStringLiteral("vol"), QString::number(vol));
    return wirteonlinecmd(wire::setVolVFrame(vol));
}

int SAobj::set_Mic_V(int mic_d, int mic_e)
{
    publish(QStringLiteral("mic_e"), QString::number(mic_e));
    publish(QStringLiteral("mic_d"), QString::number(mic_d));
    return wirteonlinecmd(wire::micFrame(mic_d, mic_e));
}

int SAobj::set_debug_ks(int ks)
{
    const int r = wirteonlinecmd(wire::debugFrame(ks));
    // Only a written command (positive byte count) changes m_debugMode: 1 for ks 1, 2 for any
    // other value.
    if (r > 0)
        m_debugMode = ks == 1 ? 1 : 2;
    return r;
}

int SAobj::set_GPIO_ks(int ks)
{
    const int r = wirteonlinecmd(wire::gpioFrame(ks));
    // ks 1 stores 0 and any other value stores 1, and only after a successful write.
    if (r > 0)
        m_gpioState = ks == 1 ? 0 : 1;
    return r;
}

void SAobj::get_devinfo()
{
    const bool alive = m_control && m_control->isAlive();
    qCInfo(lcDevice) << "S5" << m_online << alive;
    if (m_online && alive)
        wirteonlinecmd(wire::devInfoRequestFrame());
}

// ------------------------------------------------------------------------------------------------
// Device frames

void SAobj::sn_onlinebackdata(QByteArray data)
{
    // Each case gets the whole read as the control connection delivered it.
    switch (wire::classifyControlFrame(data)) {
    case wire::ControlFrame::NextChunkRequest:
        // A chunk request over the control connection releases the next queued chunk, as a request
        // on the media link does.
        writeNextRequested();
        break;
    case wire::ControlFrame::DeviceInfo: {
        const QJsonObject obj = wire::decodeDeviceInfoFrame(data);
        if (obj.isEmpty())
            qCWarning(lcDevice) << "DEIF short" << m_sn << data.size();
        else
            emit sn_get_devinfo_back(m_sn, obj);
        break;
    }
    case wire::ControlFrame::DeviceInfoS:
        qCInfo(lcDevice) << " DEIF:" << m_sn << data.toHex();
        break;
    case wire::ControlFrame::VolumeReport:
        // The first byte is taken unsigned, so the reported volume is 0 to 255.
        emit sn_set_vol_back(m_sn, static_cast<uchar>(data.at(0)));
        break;
    case wire::ControlFrame::DeviceInfoJson:
        dido(data);
        break;
    case wire::ControlFrame::StatusBytes:
        // A read comes in a buffer of the socket's block size; keep only the frame's bytes, since
        // the session keeps them for as long as the device lives.
        m_xhstatus = QByteArray(data.constData(), data.size());
        qCInfo(lcDevice) << "xhstatus" << m_sn << data;
        break;
    case wire::ControlFrame::AlarmInput:
        applyAlarm(data);
        break;
    case wire::ControlFrame::LocalPlayback:
        applyLocalPlayback(data);
        break;
    case wire::ControlFrame::Status: // filtered by the control connection; nothing to parse
    case wire::ControlFrame::Ignored:
        break;
    }
}

// On a parse failure it returns only res false and leaves the session unchanged.
QJsonObject SAobj::dido(QByteArray data)
{
    wire::DeviceInfoJson info;
    if (!wire::parseDeviceInfoJson(data, &info))
        return QJsonObject{{QStringLiteral("res"), false}};
    m_kind = info.kind;
    m_vol = info.vol;
    m_micD = info.micD;
    m_micE = info.micE;
    m_deviceAddress = info.lIp;
    m_deviceDate = info.date;
    // kDebugUnchanged means the frame carries no debug mode, so the stored one stays.
    if (info.debugMode != wire::DeviceInfoJson::kDebugUnchanged)
        m_debugMode = info.debugMode;
    if (m_redis && m_publisher)
        m_publisher->online_newdevices(m_sn, m_kind, m_vol, m_micD, m_micE, m_deviceAddress, m_peerAddress,
                                       m_deviceDate);
    // The JSON object of the frame past its first byte, with res true added; sn_onlinebackdata
    // does not use it.
    QJsonObject obj = QJsonDocument::fromJson(data.mid(1)).object();
    obj.insert(QStringLiteral("res"), true);
    return obj;
}

void SAobj::applyAlarm(const QByteArray &data)
{
    // Needs at least three bytes: byte 1 is the channel and byte 2 the state; '1' goes to
    // Warmingup_push and any other value to Warmingdown_push.
    const char channel = data.at(1);
    const char state = data.at(2);
    if (m_redis && m_publisher) {
        const QString time = alarmTime();
        publish(QStringLiteral("Warming"), time);
        if (state == '1')
            m_publisher->Warmingup_push(m_sn, time);
        else
            m_publisher->Warmingdown_push(m_sn, time);
    }
    // Emitted whether or not a publisher is set.
    emit sn_get_kg_back(m_sn, channel, state);
}

void SAobj::applyLocalPlayback(const QByteArray &data)
{
    using R = wire::LocalPlaybackReport;
    const R report = wire::parseLocalPlaybackReport(data);
    // m_filePlay becomes 1 only on a path report; stop, wait and pause reset it, and the other
    // reports leave it alone.
    switch (report.kind) {
    case R::PlayStopped:
        m_filePlay = 0;
        publish(QStringLiteral("Playing_local_path"), QStringLiteral("Nothing"));
        break;
    case R::PlayingPath:
        m_filePlay = 1;
        publish(QStringLiteral("Playing_local_path"), report.text());
        break;
    case R::LocalPlaying:
        publish(QStringLiteral("Playing_local_status"), QStringLiteral("Local_PLAYING"));
        break;
    case R::LocalWaiting:
        m_filePlay = 0;
        publish(QStringLiteral("Playing_local_status"), QStringLiteral("Local_WAITING"));
        break;
    case R::LocalPause:
        m_filePlay = 0;
        publish(QStringLiteral("Playing_local_status"), QStringLiteral("Local_PLUSE"));
        break;
    case R::PreloadDone:
        publish(QStringLiteral("Preload"), QStringLiteral("DONE"));
        break;
    case R::PurgeDone:
        publish(QStringLiteral("Purge"), QStringLiteral("DONE"));
        break;
    case R::TimeRequest:
        update_time();
        break;
    case R::TaskList:
        publish(QStringLiteral("Task_list"), report.text());
        break;
    case R::UpdateTime:
        publish(QStringLiteral("Update_Time"),
                wire::updateTimeText(report.text(), QDateTime::currentDateTime()));
        break;
    case R::Version:
        m_version = report.version();
        publish(QStringLiteral("Version"), QString::number(m_version));
        break;
    case R::Unknown:
        break;
    }
}

// ------------------------------------------------------------------------------------------------
// Stream input and arbitration

void SAobj::takeDevice(const QString &taskname, int taskid, const QString &username, int level)
{
    m_curUser = username;
    m_curLevel = level;
    m_info = taskname;
    m_curTaskIdText = QString::number(taskid);
    m_curTaskId = taskid;
    // 100 counted chunks make the next timeout() tick see the device as busy, unless m_checkLen is
    // above 100 plus the chunks counted since.
    m_packets = 100;
    m_busy = true;
    if (m_filePlay == 1)
        m_filePlay = 0;
}

int SAobj::send_mp3data_mut(const QString &taskname, int taskid, const QString &username, int level,
                            int kind_level, bool istcp, const QByteArray &data)
{
    // The owner is this session's current source. With the owner busy at level 2, kind 2, task 5:
    // claim 2/2/5 is admitted, 2/2/6 and 2/1/5 give -6, 1/x gives -3, and 3/0 takes over and
    // clears the queue.
    const MediaVerdict verdict =
        MediaArbiter::decide({m_busy, m_curLevel, m_curKind, m_curTaskId}, {level, kind_level, taskid});
    if (!verdict.admitted())
        return verdict.code();
    // A free device goes to any claim, and takeDevice marks it busy, so the same source's next
    // chunk is an Admit.
    if (verdict.kind == MediaVerdict::TakeOver) {
        takeDevice(taskname, taskid, username, level);
        // The kind level is stored here, not in takeDevice.
        m_curKind = kind_level;
        if (verdict.clearQueue)
            clearQueue();
    }

    // A take-over above stays in force even when this chunk is not queued and -1 is returned.
    if (!istcp || !m_online)
        return -1;
    push_mp3(data);
    // Only admitted stream chunks count towards busy; keep-alives pushed by mp3heat_ do not.
    ++m_packets;
    return 0;
}

void SAobj::clear_que(int taskid)
{
    // A request for any task but the current one is ignored.
    if (taskid == m_curTaskId)
        clearQueue();
}

void SAobj::clearQueue()
{
    m_queue.clear();
}

// ------------------------------------------------------------------------------------------------
// Media queue and connection

void SAobj::push_mp3(const QByteArray &data)
{
    m_queue.append(data);
    // Overflow drops the whole queue, the new chunk included: with m_aryLen 50, the 51st queued
    // chunk empties it.
    if (m_queue.size() > m_aryLen) {
        m_queue.clear();
        return;
    }

    if (m_mediaConnected) {
        // m_connectAllowed is false once a link is attached; a chunk goes out at once only when
        // none is in flight, otherwise it waits for the device's next request.
        if (m_inFlight == 0 && !m_connectAllowed) {
            const QByteArray chunk = pop_mp3();
            if (!chunk.isEmpty()) {
                wirteMp3(chunk);
                // Status 2 only when an audio-sized chunk was actually written.
                if (m_inFlight && chunk.size() > kAudioChunkMin)
                    m_status = 2;
            }
        }
        return;
    }

    // Without a link, the first chunk while allowed sends the media-connect command, which closes
    // the gate until the link arrives or the gate is reopened.
    if (m_connectAllowed) {
        qCInfo(lcDevice) << "Could do c 1" << m_sn;
        domp3connect();
    }
    // With a request already pending, domp3connect writes nothing and only logs; a queue that has
    // filled to m_aryLen is then dropped.
    if (m_queue.size() >= m_aryLen && !m_connectAllowed) {
        qCInfo(lcDevice) << "Could do c 2" << m_sn;
        domp3connect();
        m_queue.clear();
    }
}

QByteArray SAobj::pop_mp3()
{
    if (m_queue.isEmpty()) {
        // An empty queue also clears in-flight, so the next pushed chunk is written at once.
        m_inFlight = 0;
        return QByteArray();
    }
    return m_queue.takeFirst();
}

int SAobj::wirteMp3(const QByteArray &a)
{
    // In flight only when really written: a refused chunk must not hold back the next one.
    if (m_online && m_mediaConnected && m_inUse && m_media) {
        if (m_media->write(a))
            m_inFlight = 1;
    }
    // Always 0; callers read m_inFlight to learn whether the chunk went out.
    return 0;
}

void SAobj::writeNextRequested()
{
    m_inFlight = 0; // the device asked, so the previous chunk has arrived
    const QByteArray chunk = pop_mp3();
    if (!chunk.isEmpty())
        wirteMp3(chunk);
}

void SAobj::mp3_rdy()
{
    // A link is cut off from this session (receiver and signals) when it is detached, so only
    // the current one gets here.
    if (!m_media)
        return;
    // lastRead points into the link's read buffer and is valid only during this call.
    const QByteArray read = m_media->lastRead();
    // Any other read also clears in-flight but writes nothing.
    if (!wire::isMediaChunkRequest(read)) {
        m_inFlight = 0;
        return;
    }
    m_inFlight = 0;
    QByteArray chunk = pop_mp3();
    // Up to kMaxKeepAliveSkips keep-alives are dropped per request: from keep-alive, keep-alive,
    // keep-alive, audio, the third keep-alive is sent and the audio waits for the next request.
    for (int skip = 0; skip < kMaxKeepAliveSkips && chunk.size() == wire::kKeepAliveChunkSize; ++skip)
        chunk = pop_mp3();
    if (chunk.isEmpty())
        return;
    wirteMp3(chunk);
    if (m_inFlight)
        m_status = 2;
}

bool SAobj::domp3connect()
{
    const QByteArray frame = wire::mediaConnectFrame(m_serverAddress, m_mediaPort);
    qCInfo(lcDevice) << "MPORT:" << frame.toHex() << m_sn << m_connectAllowed << m_online << m_serverAddress
                     << m_mediaPort;
    // The command goes out at most once until something reopens the gate (recheck, a lost link, a
    // failed adopt, gonline, goffline); the recheck timer starts before the write.
    if (m_connectAllowed && m_online) {
        m_connectAllowed = false;
        m_recheck.start();
        const int written = wirteonlinecmd(frame);
        qCInfo(lcDevice) << "WM3:" << written;
    }
    // Returns m_online whether or not the command was written.
    return m_online;
}

bool SAobj::mp3recheck()
{
    // An attached link keeps the gate closed; otherwise the next chunk may ask again.
    if (!m_mediaConnected)
        m_connectAllowed = true;
    m_recheck.stop();
    return true;
}

void SAobj::mp3heat_()
{
    // The keep-alive goes through push_mp3 like audio: it queues behind audio, can trigger a
    // connect request and counts towards the overflow bound.
    push_mp3(wire::keepAliveChunk());
}

void SAobj::detachMedia(bool deleteSocket)
{
    m_keepAlive.stop();
    m_mediaConnected = false;
    m_inFlight = 0; // nothing can be in flight on a link that is gone
    MediaLink *old = m_media;
    m_media = nullptr;
    if (!old)
        return;
    // The receiver and signals are cut before close, so nothing from the old link reaches this
    // session; close() itself emits nothing.
    old->setReceiver(nullptr);
    old->disconnect(this);
    old->close();
    // With deleteSocket false the closed link stays with its parent, this session.
    if (deleteSocket)
        old->deleteLater();
}

void SAobj::setmp3tcpsocket(QTcpSocket *mp3sock)
{
    if (!mp3sock)
        return;
    if (m_media) {
        qCInfo(lcDevice) << "=========================================>" << m_sn << "this sn is ready in";
        // The device opened a new media link; the old one would otherwise linger and its late
        // disconnect would tear down the new one.
        detachMedia(true);
    }
    qCInfo(lcDevice) << "setmp3tcpsocket" << m_sn;
    // Bytes read before the first chunk is written cannot ask for anything yet.
    if (mp3sock->state() == QAbstractSocket::ConnectedState)
        mp3sock->readAll();
    // For a non-null socket, adopt deletes mp3sock in every case; the new link is a child of this
    // session.
    MediaLink *link = MediaLink::adopt(mp3sock, this);
    if (!link) {
        // Gone before it could be attached: no disconnected signal will follow.
        m_connectAllowed = true;
        return;
    }
    m_media = link;
    connect(link, &MediaLink::disconnected, this, &SAobj::mp3_disconnect);
    link->setReceiver(this); // every chunk request: a direct call, not a signal
    m_keepAlive.start();
    m_mediaConnected = true;
    // A link is up, so no media-connect command is pending; chunks may be pushed as they come.
    m_connectAllowed = false;
    m_recheck.stop();
    qCInfo(lcDevice) << "Set Remote:" << m_sn << link->peerAddress();
    // Starts the stream with the oldest queued chunk, if there is one; later chunks follow the
    // device's requests.
    const QByteArray chunk = pop_mp3();
    if (!chunk.isEmpty())
        wirteMp3(chunk);
}

void SAobj::mp3_disconnect()
{
    // Direct calls have no sender; a signal from any link other than the current one is ignored.
    if (!m_media || (sender() && sender() != m_media))
        return;
    qCInfo(lcDevice) << "SAobj::mp3_disconnect " << m_sn;
    detachMedia(true);
    // After a lost link, the next pushed chunk asks the device for a new one.
    m_connectAllowed = true;
}
