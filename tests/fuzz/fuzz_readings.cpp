// A device's batch of readings as POST ingest hands it to the parser: whatever the bytes, the
// parser answers with readings or a reason, and never crashes.
#include "domain/readings.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // A copy, as the front hands the body over: the fast reader relies on QByteArray's
    // terminating NUL, which raw data would not have.
    const QByteArray body(reinterpret_cast<const char *>(data), qsizetype(size));
    const Readings::Parsed parsed = Readings::parse(body, 1.8e9);
    if (!parsed.error.isEmpty())
        return 0;
    // A valid batch names no culprit, and the fast reader counts as many readings as the JSON
    // document holds.
    if (parsed.index >= 0 || parsed.readings.isEmpty())
        __builtin_trap();
    const QJsonDocument document = QJsonDocument::fromJson(body);
    const qsizetype expected = document.isArray() ? document.array().size() : document.isObject() ? 1 : -1;
    if (expected >= 0 && expected != parsed.readings.size())
        __builtin_trap();
    return 0;
}
