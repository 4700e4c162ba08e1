// speakerctl: sends one JSON command to the server's length-framed command port and prints the
// reply body (the JSON text, or the raw WELL/DISS of the play-list commands).
//
//   speakerctl [--host H] [--port P] [--timeout MS] '{"cmd":"LIST"}'
//
// Exit status: 0 reply printed, 1 no connection or no reply, 2 usage.

#include "command/commandcodec.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTcpSocket>
#include <QTextStream>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("speakerctl"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Send one JSON command to speakerd and print the reply."));
    parser.addHelpOption();
    const QCommandLineOption host(QStringLiteral("host"), QStringLiteral("Server address."), QStringLiteral("host"),
                                  QStringLiteral("127.0.0.1"));
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("Length-framed command port (PS2)."),
                                  QStringLiteral("port"), QStringLiteral("6006"));
    const QCommandLineOption timeout(QStringLiteral("timeout"), QStringLiteral("Milliseconds to wait for the reply."),
                                     QStringLiteral("ms"), QStringLiteral("30000"));
    parser.addOptions({host, port, timeout});
    parser.addPositionalArgument(QStringLiteral("json"), QStringLiteral("The command, e.g. {\"cmd\":\"LIST\"}"));
    parser.process(app);

    QTextStream err(stderr);
    const QStringList args = parser.positionalArguments();
    bool portOk = false;
    const uint portValue = parser.value(port).toUInt(&portOk);
    if (args.size() != 1 || !portOk || portValue == 0 || portValue > 65535) {
        err << parser.helpText();
        return 2;
    }
    const int waitMs = qMax(1, parser.value(timeout).toInt());

    QTcpSocket sock;
    sock.connectToHost(parser.value(host), static_cast<quint16>(portValue));
    if (!sock.waitForConnected(waitMs)) {
        err << "speakerctl: cannot connect: " << sock.errorString() << "\n";
        return 1;
    }
    sock.write(cmd::frame(args.first().toUtf8()));
    sock.flush();
    // The server answers once and closes; a framed reply may also be complete before that.
    QByteArray reply;
    while (sock.state() == QAbstractSocket::ConnectedState && sock.waitForReadyRead(waitMs))
        reply += sock.readAll();
    reply += sock.readAll();
    if (reply.isEmpty()) {
        err << "speakerctl: no reply\n";
        return 1;
    }
    const QByteArray body = cmd::replyBody(reply);
    std::fwrite(body.constData(), 1, static_cast<size_t>(body.size()), stdout);
    std::fputc('\n', stdout);
    return 0;
}
