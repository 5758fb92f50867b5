/*
 * Evaluates alert rules on a site's newest reading and on its silence, and turns changes of
 * verdict into stored alerts and queued notifications. readingRules and offlineRule produce
 * RuleChecks. apply() compares them with the open-rule bitmask in Store::SiteState, raising or
 * clearing alerts and adjusting the unacknowledged counts, and the caller saves the state. The
 * periodic offline pass first scans all sites without a lock, then judges each candidate again
 * inside its site write transaction. acknowledge follows the same lock-then-read-again pattern,
 * and both refresh fleetReplies and figures only after commit.
 */
#include "domain/alerts.h"

#include "core/clock.h"
#include "domain/notifications.h"
#include "domain/numbertext.h"
#include "domain/servicecontext.h"
#include "storage/database.h"

#include <QJsonValue>

namespace Alerts {

namespace {

using NumberText::celsius;
using NumberText::fixed;

std::optional<double> newestReadingTs(const Store::SiteState &state)
{
    // No reading yet gives none, and offlineRule then counts from the site's creation.
    return state.latest ? std::optional<double>(state.latest->ts) : std::nullopt;
}

QString duration(int seconds)
{
    // 900 gives "15 min", 90 gives "90 s".
    if (seconds % 60 == 0)
        return QStringLiteral("%1 min").arg(seconds / 60);
    return QStringLiteral("%1 s").arg(seconds);
}

} // namespace

QVector<RuleCheck> readingRules(const Store::Reading &latest, bool hasBattery)
{
    // A check stays Unknown when the reading lacks its value, and apply() then neither raises nor
    // clears its alert.
    RuleCheck warm{QStringLiteral("batt_temp_high"), QStringLiteral("warning"), Verdict::Unknown, {}};
    RuleCheck hot{QStringLiteral("batt_temp_critical"), QStringLiteral("critical"), Verdict::Unknown, {}};
    RuleCheck low{QStringLiteral("soc_low"), QStringLiteral("info"), Verdict::Unknown, {}};

    if (latest.battTemp) {
        const double t = *latest.battTemp;
        // The warning and critical checks exclude each other. When a reading rises past
        // tempCriticalC, the warning check turns Clear, so its open alert is cleared while the
        // critical one is raised.
        warm.verdict = t >= tempWarningC && t < tempCriticalC ? Verdict::Holds : Verdict::Clear;
        hot.verdict = t >= tempCriticalC ? Verdict::Holds : Verdict::Clear;
        // A check that clears says so: its message goes out with the "cleared" notification.
        warm.message = warm.verdict == Verdict::Holds
                           ? QStringLiteral("Battery temperature %1 (warning from %2)").arg(celsius(t), celsius(tempWarningC))
                           : QStringLiteral("Battery temperature %1").arg(celsius(t));
        hot.message = hot.verdict == Verdict::Holds
                          ? QStringLiteral("Battery temperature %1 (critical from %2)").arg(celsius(t), celsius(tempCriticalC))
                          : QStringLiteral("Battery temperature %1 (below %2)").arg(celsius(t), celsius(tempCriticalC));
    }
    // Without a battery, soc_low stays Unknown, so an open soc_low alert is left as it is rather
    // than cleared.
    if (latest.soc && hasBattery) {
        low.verdict = *latest.soc < socLowPercent ? Verdict::Holds : Verdict::Clear;
        low.message = (low.verdict == Verdict::Holds ? QStringLiteral("State of charge %1 % (below %2 %)")
                                                     : QStringLiteral("State of charge %1 % (at or above %2 %)"))
                          .arg(fixed(*latest.soc, 0), fixed(socLowPercent, 0));
    }
    return {warm, hot, low};
}

RuleCheck offlineRule(std::optional<double> lastReadingTs, double siteCreatedAt, double now,
                      int offlineSeconds)
{
    const double since = lastReadingTs ? *lastReadingTs : siteCreatedAt;
    // Silence must exceed offlineSeconds strictly. With 900 s, a newest reading 1000 s old holds
    // ("No readings for more than 15 min"), while one exactly 900 s old clears.
    const bool silent = now - since > offlineSeconds;
    return {QStringLiteral("offline"), QStringLiteral("critical"), silent ? Verdict::Holds : Verdict::Clear,
            silent ? QStringLiteral("No readings for more than %1").arg(duration(offlineSeconds))
                   : QStringLiteral("Readings arrive again")};
}

int ruleBit(const QString &rule)
{
    // The array index gives the bit: offline 1, batt_temp_high 2, batt_temp_critical 4, soc_low 8.
    // An unknown name maps to 0. The order fixes the meaning of the openRules masks that callers
    // save.
    static const QString rules[] = {QStringLiteral("offline"), QStringLiteral("batt_temp_high"),
                                    QStringLiteral("batt_temp_critical"), QStringLiteral("soc_low")};
    for (int i = 0; i < int(std::size(rules)); ++i) {
        if (rules[i] == rule)
            return 1 << i;
    }
    return 0;
}

bool apply(const Store::Site &site, const QVector<RuleCheck> &checks, double now, Store::SiteState *state)
{
    // Only transitions act: Holds while open, or Clear while closed, does nothing, so repeated
    // readings add no duplicate alerts. The caller must hold the site's write transaction and save
    // `state` when this returns true. Clearing does not change the unacknowledged counts; only
    // acknowledge() lowers them.
    bool changed = false;
    for (const RuleCheck &check : checks) {
        const int bit = ruleBit(check.rule);
        const bool open = (state->openRules & bit) != 0;
        if (check.verdict == Verdict::Holds && !open) {
            const qint64 id = Store::raiseAlert(site.id, check.rule, check.severity, check.message, now);
            Notifications::queue(site, {QStringLiteral("raised"), id, check.rule, check.severity, check.message, {}},
                                 now);
            state->openRules |= bit;
            countUnacked(state, check.severity, 1);
            changed = true;
        } else if (check.verdict == Verdict::Clear && open) {
            // There may be no open alert row to clear; the notification then carries id 0.
            const std::optional<qint64> id = Store::clearOpenAlert(site.id, check.rule, now);
            // The message says what holds now (the reading that cleared it), not what raised it.
            Notifications::queue(site,
                                 {QStringLiteral("cleared"), id.value_or(0), check.rule, check.severity,
                                  check.message, {}},
                                 now);
            state->openRules &= ~bit;
            changed = true;
        }
    }
    return changed;
}

void countUnacked(Store::SiteState *state, const QString &severity, int delta)
{
    // Other severities change no count.
    if (severity == QLatin1String("critical"))
        state->unackedCritical += delta;
    else if (severity == QLatin1String("warning"))
        state->unackedWarning += delta;
    else if (severity == QLatin1String("info"))
        state->unackedInfo += delta;
}

QVector<RuleCheck> rulesForNewest(const Store::Site &site, const Store::SiteState &state, int offlineSeconds,
                                  double now)
{
    // Without a reading there is nothing to judge. With one, the offline rule is judged on that
    // reading's timestamp, so a fresh reading also clears an open offline alert.
    if (!state.latest)
        return {};
    QVector<RuleCheck> checks = readingRules(*state.latest, site.hasBattery());
    checks.append(offlineRule(state.latest->ts, site.createdAt, now, offlineSeconds));
    return checks;
}

QVector<Store::Site> offlineCandidates(const ServiceContext &context, double now)
{
    const int offlineBit = ruleBit(QStringLiteral("offline"));
    QVector<Store::Site> candidates;
    // Reads every site without a lock and keeps only those whose offline verdict differs from the
    // open bit, so sites already settled cost no write transaction.
    for (const Store::SiteWithState &entry : Store::allSitesWithState()) {
        const RuleCheck check =
            offlineRule(newestReadingTs(entry.state), entry.site.createdAt, now, context.settings.offlineSeconds);
        const bool open = (entry.state.openRules & offlineBit) != 0;
        if ((check.verdict == Verdict::Holds) != open)
            candidates.append(entry.site);
    }
    return candidates;
}

void settleOffline(const ServiceContext &context, const Store::Site &site, double now)
{
    // The order is lock, read again, apply, save, commit. The caches are refreshed only after
    // commit, so they never rebuild from uncommitted state.
    Database::WriteTransaction transaction(Database::siteWrite(site.id));
    // Judged again on the state as it is now: a batch may have come since the pass read it.
    Store::SiteState state = Store::siteState(site.id);
    const RuleCheck check =
        offlineRule(newestReadingTs(state), site.createdAt, now, context.settings.offlineSeconds);
    const bool changed = apply(site, {check}, now, &state);
    if (changed)
        Store::saveSiteState(site.id, state);
    transaction.commit();
    if (changed) {
        context.fleetReplies.siteChanged(site.orgId, site.id);
        context.figures.invalidate(site.orgId);
    }
}

void evaluateOffline(const ServiceContext &context, double now)
{
    for (const Store::Site &site : offlineCandidates(context, now))
        settleOffline(context, site, now);
}

Acknowledgement acknowledge(const ServiceContext &context, qint64 orgId, qint64 userId, qint64 alertId)
{
    const double now = nowSeconds();
    // The first read, outside the lock, only finds which site's write lock to take. If the alert
    // vanishes before the second read, the answer is NoSuchAlert.
    const std::optional<Store::Alert> found = Store::alertOfOrg(orgId, alertId);
    if (!found)
        return Acknowledgement::NoSuchAlert;
    // The unacknowledged counts are the site's running state: its write lock, then read again.
    Database::WriteTransaction transaction(Database::siteWrite(found->siteId));
    const std::optional<Store::Alert> alert = Store::alertOfOrg(orgId, alertId);
    if (!alert)
        return Acknowledgement::NoSuchAlert;
    // An alert already acknowledged writes and notifies nothing, but the caches below are still
    // refreshed.
    if (!alert->acked) {
        Store::ackAlert(alertId, userId, now);
        Store::addUnacked(alert->siteId, alert->severity, -1);
        // Gives the acknowledging user's name for the notification; it is left empty when the
        // account has gone.
        const std::optional<Store::User> user = Store::userById(userId);
        // Only id, org and name are filled from the alert row for the notification.
        Store::Site site;
        site.id = alert->siteId;
        site.orgId = orgId;
        site.name = alert->siteName;
        Notifications::queue(site,
                             {QStringLiteral("acknowledged"), alertId, alert->rule, alert->severity, alert->message,
                              user ? user->name : QString()},
                             now);
    }
    transaction.commit();
    context.fleetReplies.siteChanged(orgId, alert->siteId);
    context.figures.invalidate(orgId);
    // `acked` is the value read before this call's write, so the first acknowledger gets
    // Acknowledged and later ones get AlreadyAcknowledged.
    return alert->acked ? Acknowledgement::AlreadyAcknowledged : Acknowledgement::Acknowledged;
}

QJsonArray newestAlerts(qint64 orgId)
{
    QJsonArray alerts;
    // Returns at most listLimit alerts, in the order Store::alertsOfOrg gives them.
    for (const Store::Alert &alert : Store::alertsOfOrg(orgId, listLimit))
        alerts.append(alertJson(alert));
    return alerts;
}

QJsonObject alertJson(const Store::Alert &alert)
{
    // acked and open are sent as 0/1 integers, and absent optional fields become JSON null.
    // acked_by_name is null whenever acked_by is.
    return QJsonObject{
        {QStringLiteral("id"), alert.id},
        {QStringLiteral("site_id"), alert.siteId},
        {QStringLiteral("site_name"), alert.siteName},
        {QStringLiteral("rule"), alert.rule},
        {QStringLiteral("severity"), alert.severity},
        {QStringLiteral("message"), alert.message},
        {QStringLiteral("ts"), alert.ts},
        {QStringLiteral("acked"), alert.acked ? 1 : 0},
        {QStringLiteral("open"), alert.clearedTs ? 0 : 1},
        {QStringLiteral("cleared_ts"), alert.clearedTs ? QJsonValue(*alert.clearedTs) : QJsonValue()},
        {QStringLiteral("acked_by"), alert.ackedBy ? QJsonValue(*alert.ackedBy) : QJsonValue()},
        {QStringLiteral("acked_by_name"), alert.ackedBy ? QJsonValue(alert.ackedByName) : QJsonValue()},
        {QStringLiteral("acked_at"), alert.ackedAt ? QJsonValue(*alert.ackedAt) : QJsonValue()},
    };
}

} // namespace Alerts
