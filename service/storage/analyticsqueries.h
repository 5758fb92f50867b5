#pragma once

#include <QHash>
#include <QString>

#include <optional>

// The queries behind the analytics, insights and answers; all values are bound, never spliced.
namespace Store {

// Alerts nobody has acknowledged yet, counted by severity ("critical", "warning", "info").
QHash<QString, int> unackedAlertCountsBySeverity(qint64 orgId);

// The state of health of the site's newest reading that carries one.
std::optional<double> latestSoh(qint64 siteId);

// The state of health of the oldest and of the newest reading with from <= ts <= to that
// carries one.
std::optional<double> firstSohBetween(qint64 siteId, double from, double to);
std::optional<double> lastSohBetween(qint64 siteId, double from, double to);

} // namespace Store
