// Registration and device frames. Every read on a device connection is one frame, so each piece
// is parsed on its own as the session would see it.

#include "fuzz/fuzzsplit.h"

#include "device/wireprotocol.h"

#include <QDateTime>
#include <QJsonObject>

FUZZ_QUIET_INIT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const fuzz::Input in = fuzz::split(data, size);
    // Each read is one frame, checked against every decoder regardless of its length.
    for (const QByteArray &read : in.reads) {
        const QJsonObject reg = wire::didiv3(read);
        const bool registered = reg.value(QStringLiteral("res_____")).toBool();
        // The registration result depends only on the length, whatever the bytes are.
        FUZZ_CHECK(registered == (read.size() == wire::kRegistrationFrameSize));
        // The serial reported must be the leading serial bytes rendered by the same text
        // conversion.
        if (registered)
            FUZZ_CHECK(reg.value(QStringLiteral("sn")).toString() ==
                       wire::serialText(read.left(wire::kSerialSize)));

        const wire::ControlFrame kind = wire::classifyControlFrame(read);
        // Status classification depends on length alone, and any other length yields a status
        // value of 0.
        FUZZ_CHECK((kind == wire::ControlFrame::Status) == (read.size() == wire::kStatusFrameSize));
        if (read.size() != wire::kStatusFrameSize)
            FUZZ_CHECK(wire::statusValue(read) == 0);

        const QJsonObject info = wire::decodeDeviceInfoFrame(read);
        // A non-empty decode needs at least a full info frame that ends in the "DEIF" marker.
        if (!info.isEmpty())
            FUZZ_CHECK(read.size() >= wire::kDeviceInfoFrameSize && read.endsWith("DEIF"));

        wire::DeviceInfoJson json;
        // The result is not checked: the parse only has to run on any input.
        wire::parseDeviceInfoJson(read, &json);

        const wire::LocalPlaybackReport report = wire::parseLocalPlaybackReport(read);
        // A report of unknown kind carries no argument.
        if (report.kind == wire::LocalPlaybackReport::Unknown)
            FUZZ_CHECK(report.argument.isEmpty());
        (void)report.version();
        // A fixed clock value keeps each run repeatable.
        if (report.kind == wire::LocalPlaybackReport::UpdateTime)
            (void)wire::updateTimeText(report.text(), QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5)));

        // Chunk-request detection depends on the size alone.
        FUZZ_CHECK(wire::isMediaChunkRequest(read) == (read.size() == wire::kMediaChunkRequestSize));

        std::array<quint8, 4> octets{};
        // An address the parser accepts must produce a non-empty IP info frame.
        if (wire::parseIPv4(QString::fromLatin1(read), &octets)) {
            // An address the parser accepts must also be one the frame builders can encode.
            FUZZ_CHECK(!wire::ipInfoFrame(QString::fromLatin1(read), 80).isEmpty());
        }
        if (!read.isEmpty()) {
            // The first byte becomes an unsigned value from 0 to 255 and goes through both volume
            // conversions. Their results are ignored.
            const ulong b = static_cast<quint8>(read.at(0));
            (void)wire::back_vol(b);
            (void)wire::to_vol(b);
        }
    }
    return 0;
}
