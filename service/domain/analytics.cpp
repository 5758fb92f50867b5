#include "domain/analytics.h"

#include "domain/alerts.h"
#include "domain/fleet.h"
#include "domain/servicecontext.h"
#include "storage/analyticsqueries.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

namespace Analytics {

namespace {

// Newest alerts looked at when answering questions about them.
constexpr int openAlertsKept = 100;

QJsonValue numberOrNull(const std::optional<double> &value)
{
    return value ? QJsonValue(*value) : QJsonValue();
}

void raiseTo(std::optional<double> *maximum, const std::optional<double> &value)
{
    if (value && (!*maximum || *value > **maximum))
        *maximum = value;
}

// Without an irradiance sensor, a site that produces nothing is taken to be in the dark.
bool sunIsDown(const Store::Reading &reading)
{
    return reading.poaWm2 ? *reading.poaWm2 < darkBelowWm2 : reading.acKw <= 0;
}

} // namespace

Window summariseWindow(const QVector<Store::Reading> &readings, double maxGapSeconds)
{
    Window window;
    std::optional<double> firstSocTs;
    for (qsizetype i = 0; i < readings.size(); ++i) {
        const Store::Reading &r = readings.at(i);
        raiseTo(&window.maxTempC, r.battTemp);
        raiseTo(&window.maxSoc, r.soc);
        if (r.soc) {
            if (!firstSocTs)
                firstSocTs = r.ts;
            window.socHours = (r.ts - *firstSocTs) / 3600.0;
        }
        if (i == 0)
            continue;

        const Store::Reading &p = readings.at(i - 1);
        const double dt = r.ts - p.ts;
        if (dt <= 0 || dt > maxGapSeconds)
            continue;
        const double hours = dt / 3600.0;
        const double acKwh = hours * (p.acKw + r.acKw) / 2;
        window.energyKwh += acKwh;
        if (p.poaWm2 && r.poaWm2) {
            window.prEnergyKwh += acKwh;
            window.irradiationKwhM2 += hours * (*p.poaWm2 + *r.poaWm2) / 2 / 1000.0;
        }
        if (p.loadKw && r.loadKw)
            window.surplusKwh += hours * (qMax(0.0, p.acKw - *p.loadKw) + qMax(0.0, r.acKw - *r.loadKw)) / 2;
        if (p.battTemp && *p.battTemp >= Alerts::tempWarningC)
            window.hoursHot += hours;
        if (p.soc && *p.soc < Alerts::socLowPercent && sunIsDown(p))
            window.hoursEmptyInDark += hours;
    }
    return window;
}

std::optional<double> performanceRatio(double acKwh, double dcKw, double irradiationKwhM2)
{
    if (dcKw <= 0 || irradiationKwhM2 <= 0)
        return std::nullopt;
    return acKwh / (dcKw * irradiationKwhM2);
}

FleetFigures combine(const QVector<SiteFigures> &sites, double now)
{
    FleetFigures fleet;
    fleet.now = now;
    fleet.sites = sites;

    double prEnergyKwh = 0;
    double referenceKwh = 0;
    double sohSum = 0;
    int sohCount = 0;
    double lossSum = 0;
    int lossCount = 0;
    for (const SiteFigures &s : sites) {
        if (s.online) {
            ++fleet.online;
            fleet.powerKw += s.latest->acKw;
        }
        if (s.pr) {
            prEnergyKwh += s.day.prEnergyKwh;
            referenceKwh += s.site.dcKw * s.day.irradiationKwhM2;
        }
        if (s.soh) {
            sohSum += *s.soh;
            ++sohCount;
        }
        if (s.sohLoss7d) {
            lossSum += *s.sohLoss7d;
            ++lossCount;
        }
    }
    if (referenceKwh > 0)
        fleet.avgPr = prEnergyKwh / referenceKwh;
    if (sohCount > 0)
        fleet.avgSoh = sohSum / sohCount;
    fleet.avgDegradation7d = lossCount > 0 ? lossSum / lossCount : 0;
    return fleet;
}

FleetFigures collect(const ServiceContext &context, qint64 orgId, double now)
{
    const int offlineSeconds = context.settings.offlineSeconds;
    QHash<qint64, QVector<Store::Reading>> lastDay;
    Store::forEachReadingOfOrg(orgId, now - daySeconds, [&lastDay](qint64 siteId, const Store::Reading &r) {
        lastDay[siteId].append(r);
        return true;
    });
    // Health at both ends of the week: the first reading of its first day against the last
    // reading of its last day (the newest one, when it is from the last day).
    const QHash<qint64, double> weekStartSoh =
        Store::firstSohOfOrgBetween(orgId, now - weekSeconds, now - weekSeconds + daySeconds);

    const QVector<Store::SiteWithState> entries = Store::sitesWithStateOfOrg(orgId);
    QVector<SiteFigures> sites;
    AlertCounts alerts;
    for (const Store::SiteWithState &entry : entries) {
        const Store::Site &site = entry.site;
        SiteFigures s;
        s.site = site;
        s.latest = entry.state.latest;
        s.online = Fleet::isOnline(s.latest, now, offlineSeconds);
        // The same gap rule as the energy of the summary: a silent device adds nothing.
        s.day = summariseWindow(lastDay.value(site.id), offlineSeconds);
        s.pr = performanceRatio(s.day.prEnergyKwh, site.dcKw, s.day.irradiationKwhM2);
        if (site.hasBattery()) {
            s.soh = entry.state.soh;
            const bool sohInLastDay = entry.state.sohTs && *entry.state.sohTs >= now - daySeconds;
            if (weekStartSoh.contains(site.id) && sohInLastDay)
                s.sohLoss7d = weekStartSoh.value(site.id) - *entry.state.soh;
        }
        alerts.critical += entry.state.unackedCritical;
        alerts.warning += entry.state.unackedWarning;
        alerts.info += entry.state.unackedInfo;
        sites.append(s);
    }

    FleetFigures fleet = combine(sites, now);
    const Fleet::EnergyToday today = Fleet::energyToday(context, entries, now);
    fleet.energyTodayMwh = today.mwh;
    fleet.co2TodayT = today.co2Tonnes;
    fleet.alerts = alerts;
    for (const Store::Alert &alert : Store::alertsOfOrg(orgId, openAlertsKept)) {
        if (!alert.acked)
            fleet.openAlerts.append(alert);
    }
    return fleet;
}

FiguresCache::Figures shared(const ServiceContext &context, qint64 orgId, double now)
{
    return context.figures.get(orgId, now, context.settings.analysisMaxAgeSeconds, [&context, orgId, now] {
        FleetFigures fleet = collect(context, orgId, now);
        // Every reader of the analysis gets these same bytes.
        fleet.analyticsReply = QJsonDocument(analyticsJson(fleet)).toJson(QJsonDocument::Compact);
        return fleet;
    });
}

QJsonObject analyticsJson(const FleetFigures &fleet)
{
    QJsonArray sites;
    for (const SiteFigures &s : fleet.sites) {
        sites.append(QJsonObject{
            {QStringLiteral("id"), s.site.id},
            {QStringLiteral("name"), s.site.name},
            {QStringLiteral("kind"), s.site.kind},
            {QStringLiteral("location"), s.site.location},
            {QStringLiteral("pr_24h"), numberOrNull(s.pr)},
            {QStringLiteral("soh"), numberOrNull(s.soh)},
            {QStringLiteral("max_temp_24h"), numberOrNull(s.day.maxTempC)},
        });
    }
    return QJsonObject{
        {QStringLiteral("alerts"), QJsonObject{{QStringLiteral("critical"), fleet.alerts.critical},
                                               {QStringLiteral("warning"), fleet.alerts.warning},
                                               {QStringLiteral("info"), fleet.alerts.info}}},
        {QStringLiteral("avg_pr"), numberOrNull(fleet.avgPr)},
        {QStringLiteral("avg_soh"), numberOrNull(fleet.avgSoh)},
        {QStringLiteral("avg_degradation_7d"), fleet.avgDegradation7d},
        {QStringLiteral("energy_today_mwh"), fleet.energyTodayMwh},
        {QStringLiteral("co2_today_t"), fleet.co2TodayT},
        {QStringLiteral("sites"), sites},
        {QStringLiteral("generated_at"), fleet.now},
    };
}

} // namespace Analytics
