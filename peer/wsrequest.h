#pragma once

// The WebSocket gateway's first request: its length line and body assembled over one or more
// text messages, and the account check of the finished request. No sockets here: usable from any
// thread and tested on its own.

#include <QByteArray>
#include <QString>

struct AccountRights;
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

// A body framed for the media side: its length in decimal, "\n", the body.
QByteArray frame(const QByteArray &body);

// Why a request was accepted or refused; the "info" text of the check's answer.
enum class TokenCheck { Accepted, ParseError, NoUserIdOrToken, NoUserId, TokenOverTime, NoDevice };

// The account check of a request, a JSON object with "userid" (an integer) and "token" (text):
// not JSON (or not an object) gives ParseError, a missing field NoUserIdOrToken, a user id the
// table does not hold NoUserId, a token other than the user's current one TokenOverTime. A null
// table holds no user. Tokens are compared in constant time by the table. userId (when given)
// receives the request's user id once it has been read.
TokenCheck checkToken(const QByteArray &request, const TokenTable *tokens, int *userId = nullptr);

// An accepted request limited to what its account may do (the request as it will be forwarded):
//  - `ulevel` and `plevel`, when whole numbers inside their ranges (1..999, 1..9), are lowered to
//    the account's user level and play level; values outside the ranges are left for the
//    live-source port to refuse;
//  - `snlist` keeps only the serial numbers of devices the account may command, in order; a list
//    that named devices but keeps none refuses the request (refused true);
//  - an administrator's request, and anything that is not a JSON object, passes unchanged.
// Unchanged requests keep their bytes; a changed one is written anew as compact JSON.
struct Limited {
    QByteArray request;
    bool refused = false;
    int ulevelFrom = 0, ulevelTo = 0; // equal when not lowered
    int plevelFrom = 0, plevelTo = 0;
    int listed = 0, kept = 0; // serial numbers named and forwarded
    bool changed() const { return ulevelFrom != ulevelTo || plevelFrom != plevelTo || listed != kept; }
};
Limited limitToRights(const QByteArray &request, const AccountRights &rights);

// The whole check of a finished request: checkToken(), then limitToRights() with the account's
// rights from the table (none known: no devices, level 0). NoDevice when the limit refused it.
struct Admission {
    TokenCheck check = TokenCheck::ParseError;
    Limited limited; // set when the token was accepted
};
Admission admit(const QByteArray &request, TokenTable *tokens);

// The check's "info" text: "prase_error", "no_userid_or_no_token", "no_userid",
// "token_overrtime", "snlist_error" (NoDevice); "ok" when accepted.
const char *tokenCheckInfo(TokenCheck check);

} // namespace wsgate
