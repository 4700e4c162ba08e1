// Play lists, streams, offline tasks and the other one-frame commands of a device session.

#include "device/saobj.h"

#include "device/wireprotocol.h"

#include <QDateTime>

// Returns -99 while a stream task is busy, even when online. Clearing m_streamRemembered stops
// _check_start_stream from re-sending an older stream list after the next online.
int SAobj::addMp3list(QByteArray mp3list)
{
    if (m_busy)
        return -99;
    m_streamRemembered = false;
    return wirteonlinecmd(wire::addMp3listFrame(mp3list));
}

int SAobj::addMp3list2(QByteArray mp3list)
{
    if (m_busy)
        return -99;
    return wirteonlinecmd(wire::addMp3list2Frame(mp3list));
}

// Only lists starting with "http" are remembered. Any other list leaves an earlier remembered
// stream in place. The list is remembered before the write, so it is kept even when the write
// returns -99 because the device is offline. _check_start_stream then re-sends it later.
int SAobj::addStreamlist(QByteArray mp3list)
{
    if (m_busy)
        return -99;
    if (mp3list.startsWith("http")) {
        m_stream = mp3list;
        m_streamRemembered = true;
    }
    return wirteonlinecmd(wire::streamlistFrame(mp3list));
}

// Unlike addStreamlist, this remembers any list, whatever its prefix and whatever the write
// returned.
int SAobj::addStreamlistback(QByteArray mp3list)
{
    if (m_busy)
        return -99;
    const int r = wirteonlinecmd(wire::streamlistFrame(mp3list));
    m_stream = mp3list;
    m_streamRemembered = true;
    return r;
}

int SAobj::NewMp3list_start(QByteArray mp3list)
{
    // Publishes before writing, so the key is published even when the write is refused.
    publish(QStringLiteral("Purge"), QStringLiteral("Added_list"));
    return wirteonlinecmd(wire::newMp3listStartFrame(mp3list));
}

int SAobj::Play_Mp3_url(QByteArray mp3url)
{
    if (m_busy)
        return -99;
    return wirteonlinecmd(wire::playMp3UrlFrame(mp3url));
}

int SAobj::exec_Mp3_url(QByteArray mp3list)
{
    publish(QStringLiteral("Preload"), QStringLiteral("Added_list"));
    return wirteonlinecmd(wire::execMp3UrlFrame(mp3list));
}

// Forgets the remembered stream so that going online again does not restart it.
int SAobj::stopcurl()
{
    m_streamRemembered = false;
    return wirteonlinecmd(wire::stopcurlFrame());
}

int SAobj::stopcurl2()
{
    m_streamRemembered = false;
    return wirteonlinecmd(wire::stopcurl2Frame());
}

int SAobj::_AR()
{
    return wirteonlinecmd(wire::arFrame());
}

int SAobj::_AAT()
{
    return wirteonlinecmd(wire::aatFrame());
}

int SAobj::_AAT_ALL()
{
    return wirteonlinecmd(wire::aatAllFrame());
}

int SAobj::_AATS(QString url, QString md5, QString path)
{
    return wirteonlinecmd(wire::aatsFrame(url, md5, path));
}

int SAobj::cdn_url(QString nginx)
{
    publish(QStringLiteral("cdn_url"), nginx);
    return wirteonlinecmd(wire::cdnUrlFrame(nginx));
}

int SAobj::cdn_url2(QString nginx)
{
    publish(QStringLiteral("cdn_url"), nginx);
    return wirteonlinecmd(wire::cdnUrl2Frame(nginx));
}

int SAobj::add_unlineTasklist(QString mak_Data, int starttime, int taskid, QByteArray mp3list)
{
    return wirteonlinecmd(wire::unlineTaskFrame(taskid, starttime, mak_Data, mp3list));
}

int SAobj::add_unlineTasklistGS(QString mak_Data, int starttime, int taskid, QByteArray mp3list, int clen,
                                int kind, int enddate, int startdate)
{
    // The frame takes startdate before enddate, the reverse of this method's parameter order.
    return wirteonlinecmd(
        wire::unlineTaskFrameGS(taskid, starttime, mak_Data, mp3list, clen, kind, startdate, enddate));
}

int SAobj::remove_unlineTasklist(int taskid)
{
    return wirteonlinecmd(wire::removeUnlineTaskFrame(taskid));
}

int SAobj::stop_unlineTasklist(int taskid)
{
    return wirteonlinecmd(wire::stopUnlineTaskFrame(taskid));
}

int SAobj::Test_unlineTasklist(int taskid)
{
    return wirteonlinecmd(wire::testUnlineTaskFrame(taskid));
}

int SAobj::Get_unlinetasklist()
{
    return wirteonlinecmd(wire::getUnlineTasklistFrame());
}

// The write's result is discarded. The caller gets the sent time even when the device was offline.
QString SAobj::update_time()
{
    const QDateTime now = QDateTime::currentDateTime();
    wirteonlinecmd(wire::timeFrame(now));
    return now.toString();
}

int SAobj::PLAY_TTS(QString tts)
{
    return wirteonlinecmd(wire::ttsFrame(tts));
}

int SAobj::push_ipinfo(QString ip, int media_port)
{
    return wirteonlinecmd(wire::ipInfoFrame(ip, media_port));
}

bool SAobj::dotbackconnect(QString tbackip, int tbackport)
{
    // False for every negative result code and for any other byte count.
    return wirteonlinecmd(wire::talkbackFrame(tbackip, tbackport)) == 7;
}

int SAobj::QT_test(QByteArray data)
{
    // The published text stops at the first NUL byte, but the whole of data, NUL bytes included,
    // is written.
    const int zero = data.indexOf('\0');
    publish(QStringLiteral("test"), QString::fromUtf8(zero < 0 ? data : data.left(zero)));
    return wirteonlinecmd(data);
}

// Runs once per online. The restart timer is stopped whether or not anything was sent. If the
// session is busy, addStreamlist returns -99 and nothing is retried.
void SAobj::_check_start_stream()
{
    if (m_streamRemembered)
        addStreamlist(m_stream);
    m_streamRestart.stop();
}
