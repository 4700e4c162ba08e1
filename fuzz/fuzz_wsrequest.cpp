// The WebSocket gateway's first request, assembled over text messages (one message per read),
// then the account check with no accounts.

#include "fuzz/fuzzsplit.h"

#include "peer/wsrequest.h"

#include <QString>

FUZZ_QUIET_INIT

namespace {

wsgate::RequestReader readAll(const QList<QString> &messages)
{
    wsgate::RequestReader reader(1024);
    for (const QString &m : messages) {
        if (reader.feed(m) != wsgate::RequestReader::Collecting)
            break;
    }
    return reader;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const fuzz::Input in = fuzz::split(data, size);
    QList<QString> messages;
    bool wholeCharacters = true; // no read cuts a UTF-8 sequence
    for (const QByteArray &read : in.reads) {
        messages.append(QString::fromUtf8(read));
        wholeCharacters = wholeCharacters && messages.last().toUtf8() == read;
    }
    const wsgate::RequestReader split = readAll(messages);
    const wsgate::RequestReader whole = readAll({QString::fromUtf8(in.rest)});

    if (split.status() == wsgate::RequestReader::Complete) {
        FUZZ_CHECK(split.request().size() == split.length());
        FUZZ_CHECK(split.frame() == QByteArray::number(split.length()) + '\n' + split.request());
        const wsgate::TokenCheck check = wsgate::checkToken(split.request(), nullptr);
        FUZZ_CHECK(check != wsgate::TokenCheck::Accepted);
        FUZZ_CHECK(wsgate::tokenCheckInfo(check) != nullptr);
    }

    // Only the first message carries the length line, and a first message with at most two
    // characters after it drops them: the reads agree with one message when the first read holds
    // the length line and more than two characters after it, no read cuts a character, and the
    // reads end with the request.
    const int eol = messages.isEmpty() ? -1 : messages.first().indexOf(QLatin1Char('\n'));
    if (wholeCharacters && eol >= 0 && messages.first().size() - eol - 1 > 2 &&
        split.messages() == messages.size()) {
        FUZZ_CHECK(split.status() == whole.status());
        FUZZ_CHECK(split.request() == whole.request());
    }
    return 0;
}
