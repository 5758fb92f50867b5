#pragma once

#include <QByteArray>

struct ServiceContext;

namespace ExportData {

inline constexpr int readingDays = 7;

// The organisation's sites (without tokens), its alerts and the last seven days of readings,
// as one pretty-printed JSON document.
QByteArray build(const ServiceContext &context, qint64 orgId, double now);

} // namespace ExportData
