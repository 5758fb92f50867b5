#pragma once

#include <QByteArray>

#include <functional>

struct ServiceContext;

namespace ExportData {

inline constexpr int readingDays = 7;

// Takes one piece of the document; false once the reader is gone.
using Writer = std::function<bool(const QByteArray &chunk)>;

// The organisation's sites (without tokens), its alerts and the last seven days of readings,
// as one pretty-printed JSON document, written piece by piece (pieces of about 64 KiB) as it
// is read from the store. False when `write` refused a piece; nothing more is read then.
bool write(const ServiceContext &context, qint64 orgId, double now, const Writer &write);

} // namespace ExportData
