// Query strings and urlencoded bodies, cookie headers, multipart content types and the web API's
// list parameters. These arrive whole, so each read is taken as one separate text.

#include "fuzz/fuzzsplit.h"

#include "http/httpparser.h"
#include "webapi/params.h"

#include <QMap>

FUZZ_QUIET_INIT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const fuzz::Input in = fuzz::split(data, size);
    for (const QByteArray &text : in.reads) {
        QMap<QByteArray, QByteArray> params;
        httpparser::decodeParameters(text, params);
        for (auto it = params.cbegin(); it != params.cend(); ++it) {
            FUZZ_CHECK(!it.key().isEmpty());
            // A pair written back with full escaping reads as the same pair.
            QMap<QByteArray, QByteArray> again;
            httpparser::decodeParameters(it.key().toPercentEncoding() + '=' + it.value().toPercentEncoding(),
                                         again);
            FUZZ_CHECK(again.size() == 1 && again.firstKey() == it.key() && again.first() == it.value());
        }
        // Decoding never makes text longer, and text without escapes is left alone.
        const QByteArray decoded = httpparser::urlDecode(text, true);
        FUZZ_CHECK(decoded.size() <= text.size());
        if (!text.contains('%') && !text.contains('+'))
            FUZZ_CHECK(decoded == text);
        FUZZ_CHECK(httpparser::urlDecode(text.toPercentEncoding(), false) == text);

        QMap<QByteArray, QByteArray> cookies;
        httpparser::parseCookieHeader(text, cookies);
        (void)httpparser::multipartBoundary(text);

        // 32 bytes each; bytes that are not UTF-8 read as replacement characters.
        for (const QString &sn : api::serialList(text))
            FUZZ_CHECK(sn.size() <= 32 && sn.size() >= 8);
        QList<qint64> ids;
        if (!api::idList(text, &ids))
            FUZZ_CHECK(ids.isEmpty());
        FUZZ_CHECK(api::utf8Text(text).toUtf8().size() >= 0);
        (void)api::fromBase64Text(QVariant(text));
    }
    return 0;
}
