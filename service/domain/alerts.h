#pragma once

#include "storage/store.h"

#include <QJsonArray>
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

// The bit of a rule in Store::SiteState::openRules; 0 for an unknown rule.
int ruleBit(const QString &rule);

// Raises and closes alerts of one site as the checks say, against the open rules of `state`,
// and keeps `state` (open rules, unacknowledged counts) in step; runs inside the caller's write
// transaction, and the caller saves the state. True when anything changed.
// Each alert raised or cleared goes into the notification outbox in the same transaction.
bool apply(const Store::Site &site, const QVector<RuleCheck> &checks, double now, Store::SiteState *state);
void countUnacked(Store::SiteState *state, const QString &severity, int delta);

// Every rule, judged on the site's newest reading as `state` holds it (after a batch).
QVector<RuleCheck> rulesForNewest(const Store::Site &site, const Store::SiteState &state, int offlineSeconds,
                                  double now);

// The timer's pass over every site: one read of all sites, a write only where an offline alert
// opens or closes.
void evaluateOffline(const ServiceContext &context, double now);
// Its two halves. The sites whose offline alert should open or close, as the one read shows;
// then, for one of them, the rule judged again on the state read under the site's write lock,
// so a batch stored in between decides.
QVector<Store::Site> offlineCandidates(const ServiceContext &context, double now);
void settleOffline(const ServiceContext &context, const Store::Site &site, double now);

enum class Acknowledgement {
    Acknowledged,        // unacknowledged until now: marked, and the channels told
    AlreadyAcknowledged, // seen before: nothing changes
    NoSuchAlert,         // the organisation has no alert of that id
};

// Marks the organisation's alert seen by the user.
Acknowledgement acknowledge(const ServiceContext &context, qint64 orgId, qint64 userId, qint64 alertId);

// The newest alerts of the organisation (GET alerts).
QJsonArray newestAlerts(qint64 orgId);

QJsonObject alertJson(const Store::Alert &alert);

} // namespace Alerts
