// speakerctl: the operator's command-line tool.
//
//   speakerctl [--host H] [--port P] [--timeout MS] '{"cmd":"LIST"}'
//       sends one JSON command to the server's length-framed command port and prints the reply
//       body (the JSON text, or the raw WELL/DISS of the play-list commands);
//   speakerctl adduser NAME [--config FILE] [--password-stdin]
//       creates an account through the web API, with the server key derived from the
//       configuration (asks for the password on a terminal);
//   speakerctl url [--config FILE]
//       prints the address of the web console.
//
// Exit status: 0 done, 1 no connection, no reply or refused, 2 usage.

#include "command/commandcodec.h"
#include "tools/speakerctl/adduser.h"
#include "tools/speakerctl/serverconfig.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTcpSocket>
#include <QTextStream>

#include <cstdio>

namespace {

// Shared by the adduser and url forms, so both name and describe the configuration file the same
// way.
const QCommandLineOption
    kConfig(QStringLiteral("config"),
            QStringLiteral("The server's configuration (default: config.ini, else run/config.ini)."),
            QStringLiteral("file"));

// The default form. It connects to host:port, sends the single JSON argument as a frame, gathers
// bytes until the server closes or stays silent, and prints the extracted body. The JSON is not
// checked here; the server judges it.
int sendCommand(QCoreApplication &app, QTextStream &err)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Send one JSON command to speakerd and print the reply.\n"
                                                    "Other forms: speakerctl adduser NAME [--config FILE] "
                                                    "[--password-stdin]; speakerctl url [--config FILE]"));
    parser.addHelpOption();
    const QCommandLineOption host(QStringLiteral("host"), QStringLiteral("Server address."),
                                  QStringLiteral("host"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("Length-framed command port (PS2)."),
                                  QStringLiteral("port"), QStringLiteral("6006"));
    const QCommandLineOption timeout(QStringLiteral("timeout"),
                                     QStringLiteral("Milliseconds to wait for the reply."),
                                     QStringLiteral("ms"), QStringLiteral("30000"));
    parser.addOptions({host, port, timeout});
    parser.addPositionalArgument(QStringLiteral("json"),
                                 QStringLiteral("The command, e.g. {\"cmd\":\"LIST\"}"));
    parser.process(app);

    const QStringList args = parser.positionalArguments();
    bool portOk = false;
    const uint portValue = parser.value(port).toUInt(&portOk);
    // toUInt accepts "70000", so the range check is still needed. Exactly one positional argument
    // is required: unquoted JSON that the shell splits into several words gets the usage text and
    // status 2.
    if (args.size() != 1 || !portOk || portValue == 0 || portValue > 65535) {
        err << parser.helpText();
        return 2;
    }
    // A non-numeric or negative timeout converts to 0 or less and is raised to 1 ms; "abc" becomes
    // 1.
    const int waitMs = qMax(1, parser.value(timeout).toInt());

    QTcpSocket sock;
    sock.connectToHost(parser.value(host), static_cast<quint16>(portValue));
    // The same waitMs bounds the connect and each separate wait for data.
    if (!sock.waitForConnected(waitMs)) {
        err << "speakerctl: cannot connect: " << sock.errorString() << "\n";
        return 1;
    }
    // The command text is sent as UTF-8 through cmd::frame.
    sock.write(cmd::frame(args.first().toUtf8()));
    sock.flush();
    // The server answers once and closes; a framed reply may also be complete before that.
    QByteArray reply;
    // Each round waits up to waitMs for new data. Reading ends when the server closes or falls
    // silent for that long, so the whole exchange can take longer than waitMs.
    while (sock.state() == QAbstractSocket::ConnectedState && sock.waitForReadyRead(waitMs))
        reply += sock.readAll();
    // Picks up bytes that arrived together with the close, after the loop stopped.
    reply += sock.readAll();
    if (reply.isEmpty()) {
        err << "speakerctl: no reply\n";
        return 1;
    }
    const QByteArray body = cmd::replyBody(reply);
    // The body is written as raw bytes with fwrite rather than through a QTextStream, so a reply
    // that is not text is not re-encoded.
    std::fwrite(body.constData(), 1, static_cast<size_t>(body.size()), stdout);
    std::fputc('\n', stdout);
    return 0;
}

// The parser sees the whole argv, including the word "adduser", so that word is declared as the
// first positional argument.
int addUserCommand(QCoreApplication &app, QTextStream &out, QTextStream &err)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Create an account on the running speakerd, with the server key derived from its configuration."));
    parser.addHelpOption();
    const QCommandLineOption fromStdin(
        QStringLiteral("password-stdin"),
        QStringLiteral("Read the password from the first line of standard input."));
    const QCommandLineOption timeout(QStringLiteral("timeout"),
                                     QStringLiteral("Milliseconds to wait for the server."),
                                     QStringLiteral("ms"), QStringLiteral("30000"));
    parser.addOptions({kConfig, fromStdin, timeout});
    parser.addPositionalArgument(QStringLiteral("adduser"), QStringLiteral("The command."));
    parser.addPositionalArgument(QStringLiteral("name"), QStringLiteral("The new account's user name."));
    parser.process(app);
    const QStringList args = parser.positionalArguments();
    // Two positional arguments: the command word and the user name.
    if (args.size() != 2) {
        err << parser.helpText();
        return 2;
    }
    // The terminal prompt is used unless --password-stdin is set. An empty result covers a
    // mismatch, an empty line and EOF alike.
    const QString password = readPassword(!parser.isSet(fromStdin), err);
    if (password.isEmpty()) {
        err << "speakerctl: no password given\n";
        return 1;
    }
    // defaultConfigPath may return an empty string; readServerConfig turns that into the "no
    // configuration file" explanation.
    const QString config = parser.isSet(kConfig) ? parser.value(kConfig) : defaultConfigPath();
    return addUser(config, args.at(1), password, qMax(1, parser.value(timeout).toInt()), out, err);
}

int urlCommand(QCoreApplication &app, QTextStream &out, QTextStream &err)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Print the address of speakerd's web console."));
    parser.addHelpOption();
    parser.addOption(kConfig);
    parser.addPositionalArgument(QStringLiteral("url"), QStringLiteral("The command."));
    parser.process(app);
    // Only the command word itself is allowed as a positional argument.
    if (parser.positionalArguments().size() != 1) {
        err << parser.helpText();
        return 2;
    }
    const ServerConfig cfg =
        readServerConfig(parser.isSet(kConfig) ? parser.value(kConfig) : defaultConfigPath());
    // Prints nothing to out when the configuration has no web side, so a script capturing the
    // address gets empty output and status 1.
    if (!cfg.webEnabled) {
        err << "speakerctl: " << cfg.why << "\n";
        return 1;
    }
    out << cfg.consoleUrl.toString() << "\n";
    return 0;
}

} // namespace

// Chooses the form from argv[1] alone, before any parsing. Anything else goes to sendCommand; for
// example "speakerctl --host h adduser" is treated as a JSON command, because argv[1] is "--host".
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("speakerctl"));
    QTextStream out(stdout);
    QTextStream err(stderr);
    const QString command = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (command == QLatin1String("adduser"))
        return addUserCommand(app, out, err);
    if (command == QLatin1String("url"))
        return urlCommand(app, out, err);
    return sendCommand(app, err);
}
