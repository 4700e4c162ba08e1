#include "schedule/tasxkobj.h"
#include "schedule/logcategory.h"

#include "command/commandcodec.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonObject>
#include <QRandomGenerator>

#include <climits>

Tasxkobj::Tasxkobj(QObject *parent) : QObject(parent) {}

QByteArray Tasxkobj::playCommand(const QString &url, int len, const QStringList &sns)
{
    return cmd::compactJson(QJsonObject{
        {QStringLiteral("cmd"), QStringLiteral("PLAYOFF")},
        {QStringLiteral("filelist"), QJsonArray{url + QLatin1Char('?') + QString::number(len)}},
        {QStringLiteral("snlist"), QJsonArray::fromStringList(sns)},
    });
}

QByteArray Tasxkobj::stopCommand(const QStringList &sns)
{
    return cmd::compactJson(QJsonObject{
        {QStringLiteral("cmd"), QStringLiteral("FORCESTOP")},
        {QStringLiteral("snlist"), QJsonArray::fromStringList(sns)},
    });
}

// QTimer takes an int: very long runs are capped at about 24 days instead of wrapping negative.
int Tasxkobj::timerMs(qint64 seconds) const
{
    const qint64 ms = qMax<qint64>(0, seconds) * m_secondMs;
    return ms > INT_MAX ? INT_MAX : int(ms);
}

void Tasxkobj::dropTimer(QPointer<QTimer> &t)
{
    if (!t)
        return;
    t->stop();
    t->disconnect(this);
    t->deleteLater();
    t = nullptr;
}

void Tasxkobj::start()
{
    if (playmode == 0) {
        startRandom();
        return;
    }
    if (playmode < 0)
        return;
    playmode = qMin(playmode, kMaxPlayMode);
    for (int i = 0; i < playmode; ++i)
        playqueue += filelist;
    m_endTimer = new QTimer(this);
    m_endTimer->setSingleShot(true);
    m_endTimer->setTimerType(Qt::PreciseTimer);
    connect(m_endTimer, &QTimer::timeout, this, &Tasxkobj::TimerOut);
    m_ended = false;
    m_endTimer->start(timerMs(runlen));
    playNext();
}

void Tasxkobj::startRandom()
{
    if (jiange == 0 && runlen == 0) {
        m_finished = true;
        emit Over(taskid);
        return;
    }
    // Without a length the run only ends by a stop request.
    if (runlen < 1)
        return;
    m_endTimer = new QTimer(this);
    m_endTimer->setSingleShot(true);
    m_endTimer->setTimerType(Qt::PreciseTimer);
    connect(m_endTimer, &QTimer::timeout, this, &Tasxkobj::TimerOut);
    m_ended = true;
    m_endTimer->start(timerMs(runlen));
    playRandom();
}

void Tasxkobj::playRandom()
{
    if (filelist.isEmpty())
        return;
    play(filelist.at(int(QRandomGenerator::global()->bounded(quint32(filelist.size())))));
}

void Tasxkobj::playNext()
{
    if (!playqueue.isEmpty()) {
        if (!m_ended)
            play(playqueue.takeFirst());
        else
            playqueue.clear();
        return;
    }
    if (m_ended)
        return;
    m_ended = true;
    dropTimer(m_endTimer);
    finish();
}

void Tasxkobj::play(const QString &url)
{
    const auto it = lenmap.constFind(url);
    if (it == lenmap.constEnd())
        return;
    const int len = it.value();
    emit Ocmd(playCommand(url, len, devlist));
    qint64 wait = qint64(len) + jiange;
    // In random mode a file of no length with no pause would replay without end in a tight loop.
    if (playmode == 0 && wait < 1)
        wait = 1;
    dropTimer(m_nextTimer);
    m_nextTimer = new QTimer(this);
    m_nextTimer->setSingleShot(true);
    m_nextTimer->setTimerType(Qt::PreciseTimer);
    connect(m_nextTimer, &QTimer::timeout, this, &Tasxkobj::TimerNext);
    m_nextTimer->start(timerMs(wait));
}

void Tasxkobj::TimerNext()
{
    if (m_nextTimer)
        m_nextTimer->disconnect(this);
    if (m_finished)
        return;
    if (playmode == 0)
        playRandom();
    else
        playNext();
}

void Tasxkobj::TimerOut()
{
    // A run ends once: a stop request racing the end timer or the end of the queue is a no-op.
    if (m_finished)
        return;
    finish();
    dropTimer(m_endTimer);
    dropTimer(m_nextTimer);
    m_ended = true;
    qCInfo(lcSchedule).noquote() << name << QString::number(taskid)
                                 << QStringLiteral("云平台定时任务 到点结束");
}

void Tasxkobj::finish()
{
    m_finished = true;
    dropTimer(m_nextTimer);
    emit Ocmd(stopCommand(devlist));
    emit Over(taskid);
}
