#include "domain/alerts.h"

#include "domain/servicecontext.h"
#include "storage/database.h"

#include <QJsonValue>

namespace Alerts {

namespace {

QString celsius(double value)
{
    return QString::number(value, 'f', 1) + QStringLiteral(" °C");
}

QString duration(int seconds)
{
    if (seconds % 60 == 0)
        return QStringLiteral("%1 min").arg(seconds / 60);
    return QStringLiteral("%1 s").arg(seconds);
}

} // namespace

QVector<RuleCheck> readingRules(const Store::Reading &latest, bool hasBattery)
{
    RuleCheck warm{QStringLiteral("batt_temp_high"), QStringLiteral("warning"), Verdict::Unknown, {}};
    RuleCheck hot{QStringLiteral("batt_temp_critical"), QStringLiteral("critical"), Verdict::Unknown, {}};
    RuleCheck low{QStringLiteral("soc_low"), QStringLiteral("info"), Verdict::Unknown, {}};

    if (latest.battTemp) {
        const double t = *latest.battTemp;
        warm.verdict = t >= tempWarningC && t < tempCriticalC ? Verdict::Holds : Verdict::Clear;
        hot.verdict = t >= tempCriticalC ? Verdict::Holds : Verdict::Clear;
        warm.message =
            QStringLiteral("Battery temperature %1 (warning from %2)").arg(celsius(t), celsius(tempWarningC));
        hot.message = QStringLiteral("Battery temperature %1 (critical from %2)")
                          .arg(celsius(t), celsius(tempCriticalC));
    }
    if (latest.soc && hasBattery) {
        low.verdict = *latest.soc < socLowPercent ? Verdict::Holds : Verdict::Clear;
        low.message = QStringLiteral("State of charge %1 % (below %2 %)")
                          .arg(QString::number(*latest.soc, 'f', 0), QString::number(socLowPercent, 'f', 0));
    }
    return {warm, hot, low};
}

RuleCheck offlineRule(std::optional<double> lastReadingTs, double siteCreatedAt, double now,
                      int offlineSeconds)
{
    const double since = lastReadingTs ? *lastReadingTs : siteCreatedAt;
    const bool silent = now - since > offlineSeconds;
    return {QStringLiteral("offline"), QStringLiteral("critical"), silent ? Verdict::Holds : Verdict::Clear,
            QStringLiteral("No readings for more than %1").arg(duration(offlineSeconds))};
}

void apply(qint64 siteId, const QVector<RuleCheck> &checks, double now)
{
    for (const RuleCheck &check : checks) {
        if (check.verdict == Verdict::Unknown)
            continue;
        const std::optional<Store::Alert> open = Store::openAlert(siteId, check.rule);
        if (check.verdict == Verdict::Holds && !open)
            Store::raiseAlert(siteId, check.rule, check.severity, check.message, now);
        else if (check.verdict == Verdict::Clear && open)
            Store::clearAlert(open->id, now);
    }
}

void evaluateAfterIngest(const Store::Site &site, int offlineSeconds, double now)
{
    const std::optional<Store::Reading> latest = Store::latestReading(site.id);
    if (!latest)
        return;
    QVector<RuleCheck> checks = readingRules(*latest, site.hasBattery());
    checks.append(offlineRule(latest->ts, site.createdAt, now, offlineSeconds));
    apply(site.id, checks, now);
}

void evaluateOffline(const ServiceContext &context, double now)
{
    for (const Store::Site &site : Store::allSites()) {
        Database::WriteTransaction transaction;
        const std::optional<Store::Reading> latest = Store::latestReading(site.id);
        const RuleCheck check = offlineRule(latest ? std::optional<double>(latest->ts) : std::nullopt,
                                            site.createdAt, now, context.settings.offlineSeconds);
        apply(site.id, {check}, now);
        transaction.commit();
    }
}

QJsonObject alertJson(const Store::Alert &alert)
{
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
    };
}

} // namespace Alerts
