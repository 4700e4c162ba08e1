/*
 * Creates an account on the locally running server. readPassword gets the secret from a hidden
 * terminal prompt or from one line of standard input. addUser reads the server configuration,
 * posts a URL-encoded form to /user/adduser on the local listener and blocks until the JSON answer
 * arrives or the timeout ends. Every failure writes one line to err and returns 1; success prints
 * the account and the console address to out and returns 0.
 */
#include "tools/speakerctl/adduser.h"

#include "tools/speakerctl/serverconfig.h"

#include <QEventLoop>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTextStream>
#include <QTimer>

#include <cstdio>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

// Reads bytes up to a newline or EOF and drops the newline, so "secret\r\n" gives "secret". At EOF
// with nothing read it returns an empty string.
std::string readLine()
{
    std::string line;
    int c;
    while ((c = std::fgetc(stdin)) != EOF && c != '\n')
        line.push_back(static_cast<char>(c));
    // Only one trailing carriage return is removed, so piped CRLF input matches what was typed.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

// The prompt goes to err so stdout carries only results. Echo is switched off only while the one
// line is read.
std::string readHidden(QTextStream &err, const char *prompt)
{
    err << prompt;
    err.flush();
    termios old{};
    // tcgetattr fails when stdin is not a terminal; the line is then read with the terminal
    // settings untouched.
    const bool tty = tcgetattr(STDIN_FILENO, &old) == 0;
    if (tty) {
        termios silent = old;
        silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSAFLUSH discards input typed before echo went off, so earlier keystrokes do not become
        // part of the password.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
    }
    const std::string line = readLine();
    // Restores the saved settings so the shell is not left without echo.
    if (tty)
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    // With echo off the user's Enter is not shown either, so a newline keeps the next prompt or
    // message on its own line.
    err << "\n";
    err.flush();
    return line;
}

// The operator's reading of a refusal of /user/adduser.
QString refusal(const QJsonObject &reply, const ServerConfig &cfg)
{
    // A reply with no info, or with an unknown one, falls through to the generic sentence.
    const QString info = reply.value(QStringLiteral("info")).toString();
    if (info == QLatin1String("sskey_ER"))
        return QStringLiteral("the server's key differs from the one derived from %1; is the server running "
                              "with this configuration (same ASKEY and HashKey)?")
            .arg(cfg.path);
    if (info == QLatin1String("REID_ER"))
        return QStringLiteral("the server could not store the account (is its database reachable?)");
    return QStringLiteral("the server refused the account");
}

} // namespace

// Prompts twice only when asked to and stdin is a terminal. Otherwise one unprompted line is read,
// which serves --password-stdin and piped input. A mismatch returns a null string, which the
// caller's isEmpty check treats like no password.
QString readPassword(bool promptOnTerminal, QTextStream &err)
{
    if (promptOnTerminal && isatty(STDIN_FILENO)) {
        const std::string first = readHidden(err, "Password: ");
        const std::string again = readHidden(err, "Password again: ");
        if (first != again) {
            err << "speakerctl: the two passwords differ\n";
            return QString();
        }
        return QString::fromStdString(first);
    }
    // An empty line or immediate EOF yields an empty string; the caller reports it as no password.
    return QString::fromStdString(readLine());
}

int addUser(const QString &configPath, const QString &userName, const QString &password, int timeoutMs,
            QTextStream &out, QTextStream &err)
{
    // All local checks come before any network traffic, so a bad configuration never reaches the
    // server.
    const ServerConfig cfg = readServerConfig(configPath);
    if (!cfg.webEnabled) {
        err << "speakerctl: " << cfg.why << "\n";
        return 1;
    }
    // An empty key could only produce a refusal, so it is reported here with the file it came
    // from.
    if (cfg.serverKey.isEmpty()) {
        err << "speakerctl: no server key can be derived from ASKEY in " << cfg.path << "\n";
        return 1;
    }
    // The name is trimmed both for this check and in the form, so "  bob " is sent as "bob".
    if (userName.trimmed().isEmpty() || password.isEmpty()) {
        err << "speakerctl: a user name and a password are needed\n";
        return 1;
    }

    // Every value is percent-encoded, so a password such as "a&b=c" arrives as one field
    // ("a%26b%3Dc") rather than splitting the form.
    const QByteArray form = "sskey=" + QUrl::toPercentEncoding(cfg.serverKey) +
                            "&username=" + QUrl::toPercentEncoding(userName.trimmed()) +
                            "&passwd=" + QUrl::toPercentEncoding(password);
    // localUrl is the listener as reached from this machine, not the console address shown to
    // browsers.
    QUrl url = cfg.localUrl;
    url.setPath(QStringLiteral("/user/adduser"));
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QStringLiteral("application/x-www-form-urlencoded"));

    QNetworkAccessManager manager;
    // The manager is a local, so the reply it owns is released with it when the function returns.
    QNetworkReply *reply = manager.post(request, form);
    // The request goes to this machine's own server, whose certificate is often its own making.
    if (QHostAddress(url.host()).isLoopback())
        QObject::connect(reply, &QNetworkReply::sslErrors, reply, [reply] { reply->ignoreSslErrors(); });
    // The loop quits on whichever comes first: the reply finishing or the timer firing.
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    // If the timer fired first the reply is still running; it is aborted before returning.
    if (!reply->isFinished()) {
        reply->abort();
        err << "speakerctl: no answer from " << cfg.localUrl.toString() << " within " << timeoutMs << " ms\n";
        return 1;
    }
    if (reply->error() != QNetworkReply::NoError) {
        err << "speakerctl: cannot reach the server at " << cfg.localUrl.toString() << " ("
            << reply->errorString() << "); is speakerd running with " << cfg.path << "?\n";
        return 1;
    }
    // A body that is not a JSON object reads as an empty object, whose res is not true, so it is
    // reported as a refusal.
    const QJsonObject answer = QJsonDocument::fromJson(reply->readAll()).object();
    // res must be the boolean true; a string "true" converts to false and counts as a refusal.
    if (answer.value(QStringLiteral("res")).toBool() != true) {
        err << "speakerctl: " << refusal(answer, cfg) << "\n";
        return 1;
    }
    out << "Account " << answer.value(QStringLiteral("username")).toString() << " created (user id "
        << answer.value(QStringLiteral("userid")).toInt() << ").\n"
        << "Sign in at " << cfg.consoleUrl.toString() << "\n";
    return 0;
}
