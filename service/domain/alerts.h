#pragma once

#include "storage/store.h"

#include <QJsonObject>
#include <QString>
#include <QVector>

#include <optional>

struct ServiceContext;

// Alert rules. Reading rules run on every accepted batch against the site's newest reading;
// the offline rule also runs on a timer. An alert stays open while its condition holds, so a
// site has at most one open alert per rule; acknowledging marks it seen.
namespace Alerts {

inline constexpr double tempWarningC = 45;
inline constexpr double tempCriticalC = 55;
inline constexpr double socLowPercent = 10;
// Newest alerts handed out by GET alerts.
inline constexpr int listLimit = 100;

enum class Verdict {
    Holds,   // the condition is true: raise an alert unless one is open
    Clear,   // the condition is false: close the open alert
    Unknown, // the reading does not say: leave things as they are
};

struct RuleCheck
{
    QString rule;
    QString severity; // "critical", "warning" or "info"
    Verdict verdict = Verdict::Unknown;
    QString message;
};

QVector<RuleCheck> readingRules(const Store::Reading &latest, bool hasBattery);
RuleCheck offlineRule(std::optional<double> lastReadingTs, double siteCreatedAt, double now,
                      int offlineSeconds);

// Raises and closes alerts of one site; runs inside the caller's write transaction.
void apply(qint64 siteId, const QVector<RuleCheck> &checks, double now);

// All rules for a site that has just received readings (inside the ingest transaction).
void evaluateAfterIngest(const Store::Site &site, int offlineSeconds, double now);

// The timer's pass over every site.
void evaluateOffline(const ServiceContext &context, double now);

QJsonObject alertJson(const Store::Alert &alert);

} // namespace Alerts
