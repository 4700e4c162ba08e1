/*
 * Runs one upstream link as two TCP connections: a command socket that start() opens to
 * Fip:Fport3333, and a data socket that opens only when a command from the upper server names an
 * address and port. Parsed commands are either answered on the command socket or passed to the
 * online local sessions of localseedlist. Data chunks become relayAudio signals, grouped into
 * randomly named audio sessions. A check timer drives the session gap, zombie logging and periodic
 * state reports, and a single-shot timer bounds the first connect. Every disconnect, error or
 * connect timeout ends in fail().
 */
#include "peer/qvdev.h"
#include "peer/logcategory.h"

#include "device/saobj.h"
#include "device/severinit.h"
#include "eventloop/tcpliveness.h"
#include "peer/upstreamprotocol.h"

#include <QDebug>
#include <QRandomGenerator>
#include <QTcpSocket>

namespace {

// Draws each of the length characters from alphabet through the global generator; bounded(n)
// yields 0..n-1, so each index is within alphabet. For example, length 6 gives a six-character
// string.
QString randomText(int length, const QString &alphabet)
{
    QString out;
    out.reserve(length);
    for (int i = 0; i < length; ++i)
        out.append(alphabet.at(static_cast<int>(QRandomGenerator::global()->bounded(alphabet.size()))));
    return out;
}

const QString kKeyAlphabet = QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");

} // namespace

// Only wires the two timers; no socket exists and nothing connects until start(). The cdn strings
// are kept as UTF-8 bytes for parseCommand.
QVdev::QVdev(const ForwardedNode &node, const QString &upstreamcdn, const QString &localcdn,
             Severinit *server, QObject *parent)
    : QObject(parent), m_node(node), m_upstreamcdn(upstreamcdn.toUtf8()), m_localcdn(localcdn.toUtf8()),
      m_server(server)
{
    m_checkTimer.setInterval(kCheckIntervalMs);
    connect(&m_checkTimer, &QTimer::timeout, this, &QVdev::timeout_tm);
    m_connectTimer.setSingleShot(true);
    m_connectTimer.setInterval(kConnectTimeoutMs);
    connect(&m_connectTimer, &QTimer::timeout, this, &QVdev::connectTimedOut);
}

QVdev::~QVdev()
{
    // shutdown() detaches both sockets from this object and sets m_stopped before the child
    // sockets are destroyed, so destruction reports no error(seed).
    shutdown();
}

void QVdev::start()
{
    // Every per-connection flag and counter is reset, so each start() begins from the same state.
    m_stopped = false;
    m_failed = false;
    m_sckConnected = false;
    m_dataConnected = false;
    // With kAudioGapTicks at 5 this starts at 6, which passes the "> 5" test in datasckrdy on the
    // first chunk.
    m_ticksSinceChunk = kAudioGapTicks + 1; // the first chunk opens an audio session
    m_ticksSinceCheck = 0;
    m_commandMessages = 0;
    m_dataMessages = 0;
    m_lastState = 0;

    if (m_sck)
        m_sck->deleteLater();
    // The command socket gets all four handlers. The data socket created below has none and stays
    // unconnected until a data-channel command replaces it.
    m_sck = new QTcpSocket(this);
    connect(m_sck, &QTcpSocket::disconnected, this, &QVdev::sckdisconnect);
    connect(m_sck, &QTcpSocket::connected, this, &QVdev::sckconnnected);
    connect(m_sck, &QTcpSocket::readyRead, this, &QVdev::sckrdy);
    connect(m_sck, &QTcpSocket::errorOccurred, this, &QVdev::sckerror);
    if (m_datasck)
        m_datasck->deleteLater();
    m_datasck = new QTcpSocket(this);
    m_checkTimer.start();
    // Both timers run before connectToHost, so a connect that never completes is given up by
    // connectTimedOut after kConnectTimeoutMs (10000 ms unless changed).
    m_connectTimer.start();
    m_sck->connectToHost(m_node.Fip, static_cast<quint16>(m_node.Fport3333));
}

void QVdev::shutdown()
{
    // m_stopped is set first so that fail() ignores anything the aborts below could raise.
    m_stopped = true;
    m_checkTimer.stop();
    m_connectTimer.stop();
    for (QTcpSocket *s : {m_sck.data(), m_datasck.data()}) {
        if (!s)
            continue;
        // Handlers are detached before abort(), so none of the socket's slots run for this
        // shutdown.
        s->disconnect(this);
        s->abort();
    }
    m_sckConnected = false;
    m_dataConnected = false;
}

// Reports at most once per start(): m_failed latches until start() clears it, and m_stopped
// silences reports after shutdown().
void QVdev::fail()
{
    if (m_failed || m_stopped)
        return;
    m_failed = true;
    emit error(m_node.Fseed);
}

// ---------------------------------------------------------------------------------------------
// Command connection

void QVdev::connectTimedOut()
{
    // Nothing to do once sckconnnected has set m_sckConnected, or after shutdown().
    if (!m_sck || m_sckConnected || m_stopped)
        return;
    qCWarning(lcPeer) << "sck 错误" << m_node.Fseed << "no answer to the connect within"
                      << m_connectTimer.interval() << "ms";
    // Detaching first keeps sckerror from running for the same abort; fail() would drop a second
    // report anyway.
    m_sck->disconnect(this);
    m_sck->abort();
    fail();
}

void QVdev::sckconnnected()
{
    m_connectTimer.stop();
    // An empty frame means identificationFrame rejected the seed. The frame carries the command
    // mark and the current volume, which is '?' until a Volume command arrives.
    const QByteArray frame = upstream::identificationFrame(m_node.Fseed, upstream::kCommandMark, m_volume);
    if (frame.isEmpty()) {
        // A seed that is not 16 bytes of hex can never register on the upper server.
        qCWarning(lcPeer) << "sck 错误" << m_node.Fseed << "bad seed";
        m_sck->abort();
        fail();
        return;
    }
    // An upper server that vanishes without a FIN is noticed within seconds, so the link is
    // retried instead of waiting on a dead connection.
    tcpliveness::watchPeer(m_sck->socketDescriptor());
    m_sck->write(frame);
    // From here reportState may write state reports on this socket and the zombie check watches
    // it.
    m_sckConnected = true;
    qCInfo(lcPeer) << "sck 连接成功" << m_node.Fseed;
}

void QVdev::sckdisconnect()
{
    if (!m_sck)
        return;
    // Runs for a close from either end while the handlers are connected; any close of the command
    // connection fails the link.
    m_sck->abort();
    m_sck->close();
    m_sckConnected = false;
    qCInfo(lcPeer) << "sck 连接断开" << m_node.Fseed;
    // A link whose command connection is gone is dead: hand it back for a retry.
    fail();
}

void QVdev::sckerror(QAbstractSocket::SocketError err)
{
    if (!m_sck)
        return;
    // Captured before the socket is detached and aborted.
    const QString text = m_sck->errorString();
    m_sck->disconnect(this);
    m_sck->abort();
    m_sckConnected = false;
    qCWarning(lcPeer) << "sck 错误" << m_node.Fseed << err << text;
    fail();
}

void QVdev::sckrdy()
{
    if (!m_sck)
        return;
    // Each readyRead is taken as one command: everything buffered goes to parseCommand at once.
    // m_commandMessages counts reads, not commands, for the zombie check in timeout_tm.
    const QByteArray read = m_sck->readAll();
    ++m_commandMessages;
    const upstream::Command cmd = upstream::parseCommand(read, m_upstreamcdn, m_localcdn);
    switch (cmd.kind) {
    case upstream::Command::StatusQuery:
        m_sck->write(upstream::statusReply(m_volume));
        break;
    case upstream::Command::DataChannel:
        // "k" acknowledges the data-channel command before the data socket starts connecting to
        // the address and port it carried.
        m_sck->write("k");
        qCInfo(lcPeer) << "Fdatamp3 at" << cmd.dataAddress << cmd.dataPort << m_node.Fseed;
        connectDataSocket(cmd.dataAddress, cmd.dataPort);
        break;
    case upstream::Command::Volume:
        // The new volume is kept for later identification frames and status replies and pushed to
        // each online local session. Unknown or offline seeds are skipped, and nothing is pushed
        // when m_server is null.
        m_volume = cmd.volume;
        if (m_server) {
            for (const QString &sn : qAsConst(m_node.localseedlist)) {
                SAobj *s = m_server->session(sn);
                if (s && s->isOnline())
                    s->set_vol_V(static_cast<uchar>(cmd.volume));
            }
        }
        break;
    case upstream::Command::Relay:
        // The play lists are only logged; the relay itself sends cmd.message.
        if (!cmd.playListBefore.isEmpty() || !cmd.playListAfter.isEmpty()) {
            qCInfo(lcPeer).noquote() << "A1qvdev:" << QString::fromUtf8(cmd.playListBefore);
            qCInfo(lcPeer).noquote() << "A1-qvdev" << QString::fromUtf8(cmd.playListAfter);
        }
        if (m_server) {
            for (const QString &sn : qAsConst(m_node.localseedlist)) {
                SAobj *s = m_server->session(sn);
                if (s && s->isOnline())
                    s->wirteonlinecmd(cmd.message);
            }
        }
        // "OKOK" acknowledges the relayed command after it has been offered to every online local
        // session.
        if (m_sck)
            m_sck->write("OKOK");
        break;
    case upstream::Command::Ignore:
        break;
    }
}

// ---------------------------------------------------------------------------------------------
// Data connection

void QVdev::connectDataSocket(const QString &address, quint16 port)
{
    // A repeated "K" means the upper server lost our data link: start it again without treating
    // the old one's end as a failure.
    if (m_datasck) {
        m_datasck->disconnect(this);
        m_datasck->abort();
        m_datasck->deleteLater();
    }
    // Stays false until the new socket connects, so the zombie check ignores the data side in the
    // meantime.
    m_dataConnected = false;
    m_dataAddress = address;
    // Kept for the zombie warning, which names the data port.
    m_dataPort = port;
    m_datasck = new QTcpSocket(this);
    connect(m_datasck, &QTcpSocket::disconnected, this, &QVdev::datasckdisconnect);
    connect(m_datasck, &QTcpSocket::connected, this, &QVdev::datasckconnnected);
    connect(m_datasck, &QTcpSocket::readyRead, this, &QVdev::datasckrdy);
    connect(m_datasck, &QTcpSocket::errorOccurred, this, &QVdev::datasckerror);
    m_datasck->connectToHost(address, port);
}

void QVdev::datasckconnnected()
{
    // The data connection is watched for liveness like the command one and then identifies itself
    // with the data mark.
    tcpliveness::watchPeer(m_datasck->socketDescriptor());
    m_datasck->write(upstream::identificationFrame(m_node.Fseed, upstream::kDataMark, m_volume));
    m_dataConnected = true;
    qCInfo(lcPeer) << "[Fdatamp3]:连接成功" << m_node.Fseed;
}

void QVdev::datasckdisconnect()
{
    if (!m_datasck)
        return;
    m_datasck->disconnect(this);
    m_datasck->abort();
    m_dataConnected = false;
    qCWarning(lcPeer) << "[Fdatamp3]:断开连接" << m_node.Fseed;
    // Losing the data channel fails the whole link, not just the data side.
    fail();
}

void QVdev::datasckerror(QAbstractSocket::SocketError err)
{
    if (!m_datasck)
        return;
    m_datasck->disconnect(this);
    m_datasck->abort();
    m_dataConnected = false;
    qCWarning(lcPeer) << "[Fdatamp3]:连接报错" << m_node.Fseed << err;
    fail();
}

void QVdev::newAudioSession()
{
    // A new session gets a 6-character name and a 20-character key from 62 letters and digits, and
    // a number in 0..9999.
    m_sessionName = randomText(6, kKeyAlphabet);
    m_sessionKey = randomText(20, kKeyAlphabet);
    m_sessionNumber = static_cast<int>(QRandomGenerator::global()->generate() % 10000);
}

void QVdev::datasckrdy()
{
    if (!m_datasck)
        return;
    const QByteArray chunk = m_datasck->readAll();
    ++m_dataMessages;
    qCDebug(lcPeer) << "[Fdatamp3RECV]:" << chunk.size();
    // Reads of five bytes or fewer are answered but not relayed and do not reset the gap counter.
    // A chunk after six or more silent ticks (about 3 s at 500 ms) opens a new session, while
    // chunks closer together share one name and key.
    if (chunk.size() > 5) {
        if (m_ticksSinceChunk > kAudioGapTicks)
            newAudioSession();
        // The node's level is the user level, kPlayLevel (5) is the play level, and the whole
        // localseedlist is the target.
        emit relayAudio(m_sessionName, chunk, m_sessionNumber, m_node.level, kPlayLevel, m_sessionKey,
                        m_node.localseedlist);
        m_ticksSinceChunk = 0;
    }
    // The upper server sends the next chunk only after our answer.
    if (m_datasck)
        m_datasck->write("HELL");
}

// ---------------------------------------------------------------------------------------------
// Check timer

void QVdev::timeout_tm()
{
    // The gap counter only grows here and is reset by each relayed chunk.
    ++m_ticksSinceChunk;
    ++m_ticksSinceCheck;
    // Every 51 ticks (about 25.5 s at 500 ms) the message counts of that window are checked.
    if (m_ticksSinceCheck >= kZombieCheckTicks) {
        // Only logged: a silent upper server still counts as connected.
        if (m_sckConnected && m_commandMessages <= 1)
            qCWarning(lcPeer) << "true" << m_commandMessages << m_node.Fseed << "上级服务器僵尸sck"
                              << m_node.Fip << m_node.Fport3333;
        // Both counters are cleared for the next window whether or not a warning was logged.
        m_commandMessages = 0;
        if (m_dataConnected && m_dataMessages <= 1)
            qCWarning(lcPeer) << "true" << m_dataMessages << m_node.Fseed << "上级服务器僵尸datasck"
                              << m_node.Fip << m_dataPort;
        m_dataMessages = 0;
        m_ticksSinceCheck = 0;
    }
    // After the increment the counter runs 1..50, and it is 0 where a window closes, so a report
    // is tried on every third tick: 3, 6, …, 48, then 0.
    if (m_ticksSinceCheck % kReportEveryTicks == 0)
        reportState();
}

void QVdev::reportState()
{
    // The first seed of localseedlist stands for the state of the whole link; without a server, a
    // first seed, or an online session, nothing is sent.
    if (!m_server || m_node.localseedlist.isEmpty())
        return;
    SAobj *s = m_server->session(m_node.localseedlist.first());
    if (!s || !s->isOnline())
        return;
    const int state = upstream::localState(s->isBusy(), s->deviceStatus());
    // Remembered only once sent, so a change during a reconnect still reaches the upper server.
    if (state == m_lastState || !m_sckConnected || !m_sck)
        return;
    // m_lastState is 0 after each start(), so a local state of 0 is first sent only after it has
    // changed to something else and back.
    m_lastState = state;
    m_sck->write(upstream::stateReport(state));
}
