#pragma once

// The WebSocket gateway's first request: its length line and body assembled over one or more
// text messages, and the account check of the finished request. No sockets here: usable from any
// thread and tested on its own.

#include <QByteArray>
#include <QString>

class TokenTable;

namespace wsgate {

// Largest request accepted. A longer announced length, or more bytes than announced, is refused.
constexpr int kMaxRequestBytes = 64 * 1024;

// Reads the request over successive text messages:
//  - first message: the text up to the first "\n" (all of it when there is none) is the decimal
//    length L; the text after the "\n" is the start of the body when it holds more than two
//    characters (a shorter rest is dropped);
//  - further messages are appended while the body holds fewer than L bytes.
// The body is counted in UTF-8 bytes. Once the reader has left Collecting it takes no more input.
class RequestReader {
public:
    enum Status {
        Collecting, // fewer than L bytes so far
        Complete,   // request() holds exactly L bytes
        NoLength,   // L below 1 (or not a number)
        Overlong,   // more than L bytes, or L above maxBytes
    };

    explicit RequestReader(int maxBytes = kMaxRequestBytes) : m_max(maxBytes) {}

    Status feed(const QString &message);

    Status status() const { return m_status; }
    int length() const { return m_length; }
    int messages() const { return m_messages; }
    const QByteArray &request() const { return m_body; }
    // The request as it goes to the media side: L in decimal, "\n", the body.
    QByteArray frame() const;

private:
    Status settle();

    int m_max;
    Status m_status = Collecting;
    int m_length = 0;
    int m_messages = 0;
    QByteArray m_body;
};

// Why a request was accepted or refused; the "info" text of the check's answer.
enum class TokenCheck { Accepted, ParseError, NoUserIdOrToken, NoUserId, TokenOverTime };

// The account check of a request, a JSON object with "userid" (an integer) and "token" (text):
// not JSON (or not an object) gives ParseError, a missing field NoUserIdOrToken, a user id the
// table does not hold NoUserId, a token other than the user's current one TokenOverTime. A null
// table holds no user. Tokens are compared in constant time by the table.
TokenCheck checkToken(const QByteArray &request, const TokenTable *tokens);

// The check's "info" text: "prase_error", "no_userid_or_no_token", "no_userid",
// "token_overrtime"; "ok" when accepted.
const char *tokenCheckInfo(TokenCheck check);

} // namespace wsgate
