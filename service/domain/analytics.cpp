/*
 * Turns one organisation's stored readings into the fleet figures behind the analytics, insights
 * and answers replies. Each site's readings are summed interval by interval, either in one pass
 * (summariseWindow) or as five-minute pieces that windowOf later adds up to the same window.
 * combine turns per-site figures into fleet averages. collect fills them from the kept day pieces,
 * the week-start health and the running site state. shared hands collect to the figures cache and
 * renders the reply bytes once per analysis. analyticsReply writes those bytes by hand and must
 * stay byte-for-byte equal to compact JSON of analyticsJson.
 */
#include "domain/analytics.h"

#include "domain/alerts.h"
#include "domain/fleet.h"
#include "domain/jsonwriter.h"
#include "domain/keptwindow.h"
#include "domain/servicecontext.h"
#include "storage/analyticsqueries.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

#include <cmath>

namespace Analytics {

namespace {

// Newest alerts looked at when answering questions about them.
constexpr int openAlertsKept = 100;

QJsonValue numberOrNull(const std::optional<double> &value)
{
    return value ? QJsonValue(*value) : QJsonValue();
}

// Without an irradiance sensor, a site that produces nothing is taken to be in the dark.
bool sunIsDown(const Store::Reading &reading)
{
    // With irradiance the sensor decides: 3 W/m² is dark, 600 W/m² is not. Without it, an output
    // of 0 kW counts as dark, whatever the time of day.
    return reading.poaWm2 ? *reading.poaWm2 < darkBelowWm2 : reading.acKw <= 0;
}

// Adds the interval from `p` to `r` (within the offline gap) to `sums`: a Window or a
// WindowPiece, which keep these figures under the same names. Trapezoids for energy,
// irradiation and surplus; the earlier reading decides hot and empty-in-the-dark time.
template <typename Sums> void addInterval(Sums *sums, const Store::Reading &p, const Store::Reading &r)
{
    // Example: readings 300 s apart at 2 kW and 4 kW give 0.0833 h × 3 kW = 0.25 kWh; irradiance
    // of 600 and 800 W/m² adds 0.0833 × 700 / 1000 = 0.058 kWh/m².
    const double hours = (r.ts - p.ts) / 3600.0;
    const double acKwh = hours * (p.acKw + r.acKw) / 2;
    sums->energyKwh += acKwh;
    if (p.poaWm2 && r.poaWm2) {
        // PR energy and irradiation grow over exactly the same intervals, so a ratio built from
        // them never mixes in energy from intervals without a sensor value.
        sums->prEnergyKwh += acKwh;
        sums->irradiationKwhM2 += hours * (*p.poaWm2 + *r.poaWm2) / 2 / 1000.0;
    }
    if (p.loadKw && r.loadKw)
        sums->surplusKwh += hours * (qMax(0.0, p.acKw - *p.loadKw) + qMax(0.0, r.acKw - *r.loadKw)) / 2;
    // Hot and empty-in-the-dark time are judged on the interval's first reading alone; a reading
    // that turns hot only counts from the next interval on.
    if (p.battTemp && *p.battTemp >= Alerts::tempWarningC)
        sums->hoursHot += hours;
    if (p.soc && *p.soc < Alerts::socLowPercent && sunIsDown(p))
        sums->hoursEmptyInDark += hours;
}

} // namespace

Window summariseWindow(const QVector<Store::Reading> &readings, double maxGapSeconds)
{
    Window window;
    std::optional<double> firstSocTs;
    for (qsizetype i = 0; i < readings.size(); ++i) {
        const Store::Reading &r = readings.at(i);
        // Maxima take every reading, the first one included, even when no interval around it
        // counts.
        raiseTo(&window.maxTempC, r.battTemp);
        raiseTo(&window.maxSoc, r.soc);
        if (r.soc) {
            if (!firstSocTs)
                firstSocTs = r.ts;
            // Overwritten at each reading with a state of charge, so it ends as the span from the
            // first to the last such reading, gaps included.
            window.socHours = (r.ts - *firstSocTs) / 3600.0;
        }
        if (i == 0)
            continue;

        const Store::Reading &p = readings.at(i - 1);
        const double dt = r.ts - p.ts;
        // A zero or negative step (duplicate or out-of-order timestamps) and a gap longer than the
        // offline limit both add nothing.
        if (dt > 0 && dt <= maxGapSeconds)
            addInterval(&window, p, r);
    }
    return window;
}

namespace {

Store::WindowPiece &pieceAt(QVector<Store::WindowPiece> *pieces, double ts)
{
    // Floors to the start of the bucket, e.g. with five-minute buckets ts 1000 lands in the bucket
    // starting at 900. A new piece is opened only when the last piece's bucket differs, so
    // readings must come oldest first for each bucket to stay a single piece.
    const double bucket = std::floor(ts / Store::rollupSeconds) * Store::rollupSeconds;
    if (pieces->isEmpty() || pieces->constLast().bucket != bucket) {
        pieces->append(Store::WindowPiece());
        pieces->last().bucket = bucket;
    }
    return pieces->last();
}

} // namespace

QVector<Store::WindowPiece> windowPieces(const QVector<Store::Reading> &readings, double maxGapSeconds,
                                         int skipped)
{
    QVector<Store::WindowPiece> pieces;
    for (qsizetype i = 0; i < readings.size(); ++i) {
        const Store::Reading &r = readings.at(i);
        // Intervals are added for every consecutive pair, skipped readings included; only the
        // per-reading facts below are held back for the first `skipped`.
        if (i > 0) {
            // The interval belongs to the bucket it begins in.
            const Store::Reading &p = readings.at(i - 1);
            const double dt = r.ts - p.ts;
            if (dt > 0 && dt <= maxGapSeconds)
                addInterval(&pieceAt(&pieces, p.ts), p, r);
        }
        if (i < skipped)
            continue;
        Store::WindowPiece &piece = pieceAt(&pieces, r.ts);
        raiseTo(&piece.maxTempC, r.battTemp);
        raiseTo(&piece.maxSoc, r.soc);
        if (r.soc) {
            if (!piece.firstSocTs)
                piece.firstSocTs = r.ts;
            // Per-piece first and last state-of-charge stamps let windowOf rebuild socHours across
            // pieces.
            piece.lastSocTs = r.ts;
        }
    }
    return pieces;
}

Window windowOf(const QVector<Store::WindowPiece> &pieces)
{
    Window window;
    std::optional<double> firstSocTs;
    // Pieces must be oldest first: the first piece with a state of charge fixes the start, and
    // each later one moves the end, giving the same socHours as summariseWindow.
    for (const Store::WindowPiece &p : pieces) {
        window.energyKwh += p.energyKwh;
        window.prEnergyKwh += p.prEnergyKwh;
        window.irradiationKwhM2 += p.irradiationKwhM2;
        raiseTo(&window.maxTempC, p.maxTempC);
        window.hoursHot += p.hoursHot;
        window.surplusKwh += p.surplusKwh;
        raiseTo(&window.maxSoc, p.maxSoc);
        if (p.firstSocTs) {
            if (!firstSocTs)
                firstSocTs = p.firstSocTs;
            window.socHours = (*p.lastSocTs - *firstSocTs) / 3600.0;
        }
        window.hoursEmptyInDark += p.hoursEmptyInDark;
    }
    return window;
}

std::optional<double> performanceRatio(double acKwh, double dcKw, double irradiationKwhM2)
{
    // Example: 40 kWh from a 10 kW nameplate under 5 kWh/m² gives 40 / 50 = 0.8; a zero or
    // negative nameplate or irradiation gives none.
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
            // Dereferences `latest`, so an online site is taken to have a newest reading.
            fleet.powerKw += s.latest->acKw;
        }
        if (s.pr) {
            prEnergyKwh += s.day.prEnergyKwh;
            // The fleet PR is weighted by energy, not a mean of site ratios: sites at 40/50 and
            // 9/10 give 49/60 ≈ 0.82, not 0.85.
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
    // No site with a week's loss gives 0, not none, unlike the two averages above.
    fleet.avgDegradation7d = lossCount > 0 ? lossSum / lossCount : 0;
    return fleet;
}

FleetFigures collect(const ServiceContext &context, qint64 orgId, double now)
{
    DayPieces none;
    // An empty DayPieces lacks everything, so every piece is read from the store and nothing is
    // kept afterwards.
    return collect(context, orgId, now, &none, {});
}

FleetFigures collect(const ServiceContext &context, qint64 orgId, double now, DayPieces *kept,
                     const QSet<qint64> &changedSites)
{
    const int offlineSeconds = context.settings.offlineSeconds;
    // Health at both ends of the week: the first reading of its first day (read on the side
    // thread meanwhile) against the last reading of its last day (the newest one, when it is from
    // the last day).
    QHash<qint64, double> weekStart;
    SideReader::Read week = context.sideReader.start(
        [&] { weekStart = weekStartSoh(orgId, now - weekSeconds, kept, changedSites); });
    bringUpToDate(orgId, now - daySeconds, offlineSeconds, kept, changedSites, context.sideReader);
    // The lambda captures locals by reference, so the side read must finish here before weekStart
    // is read or the frame is left.
    week.wait();

    // The sites and their running state as the fleet replies keep them (told of every change
    // before this analysis is: see FiguresCache).
    QVector<Store::SiteWithState> entries;
    context.fleetReplies.readSites(orgId,
                                   [&entries](const QVector<Store::SiteWithState> &kept) { entries = kept; });
    QVector<SiteFigures> sites;
    sites.reserve(entries.size());
    AlertCounts alerts;
    for (const Store::SiteWithState &entry : entries) {
        const Store::Site &site = entry.site;
        SiteFigures s;
        s.site = site;
        s.latest = entry.state.latest;
        s.online = Fleet::isOnline(s.latest, now, offlineSeconds);
        // The same gap rule as the energy of the summary: a silent device adds nothing.
        s.day = lastDay(site.id, now - daySeconds, offlineSeconds, *kept);
        s.pr = performanceRatio(s.day.prEnergyKwh, site.dcKw, s.day.irradiationKwhM2);
        if (site.hasBattery()) {
            s.soh = entry.state.soh;
            // A loss needs both a week-start health value and a newest one from the last day: 92.5
            // at the week's start and 92.1 now give 0.4 points.
            const bool sohInLastDay = entry.state.sohTs && *entry.state.sohTs >= now - daySeconds;
            if (weekStart.contains(site.id) && sohInLastDay)
                s.sohLoss7d = weekStart.value(site.id) - *entry.state.soh;
        }
        // The counts come from the running state's unacknowledged counters, not from the alert
        // rows below.
        alerts.critical += entry.state.unackedCritical;
        alerts.warning += entry.state.unackedWarning;
        alerts.info += entry.state.unackedInfo;
        sites.append(std::move(s));
    }

    FleetFigures fleet = combine(sites, now);
    const Fleet::EnergyToday today = Fleet::energyToday(context, entries, now);
    fleet.energyTodayMwh = today.mwh;
    fleet.co2TodayT = today.co2Tonnes;
    fleet.alerts = alerts;
    // Only the newest 100 alerts are scanned, so openAlerts can hold fewer alerts than the counts
    // say.
    for (const Store::Alert &alert : Store::alertsOfOrg(orgId, openAlertsKept)) {
        if (!alert.acked)
            fleet.openAlerts.append(alert);
    }
    return fleet;
}

FiguresCache::Figures shared(const ServiceContext &context, qint64 orgId, double now)
{
    // Stored changes are caught up before asking the cache, so the changed-site set handed to
    // compute covers them.
    catchUpWithStoredChanges(context);
    const auto compute = [&context, orgId, now](DayPieces *kept, const QSet<qint64> &changedSites) {
        FleetFigures fleet = collect(context, orgId, now, kept, changedSites);
        // Every reader of the analysis gets these same bytes.
        fleet.analyticsReply = analyticsReply(fleet);
        if (context.gzipReply)
            fleet.analyticsGzip = context.gzipReply(fleet.analyticsReply);
        // A fresh Derived per computed analysis keeps the insights and site names memoised for
        // this analysis only.
        fleet.derived = std::make_shared<const FleetFigures::Derived>();
        return fleet;
    };
    return context.figures.get(orgId, now, context.settings.analysisMaxAgeSeconds, compute);
}

QByteArray analyticsReply(const FleetFigures &fleet)
{
    // Members in the order QJsonObject keeps them (sorted), as analyticsJson() prints.
    JsonWriter json;
    json.beginObject();
    json.key("alerts");
    json.beginObject();
    json.key("critical");
    // Counts and ids are written as doubles, as QJsonValue holds every number.
    json.value(double(fleet.alerts.critical));
    json.key("info");
    json.value(double(fleet.alerts.info));
    json.key("warning");
    json.value(double(fleet.alerts.warning));
    json.endObject();
    json.key("avg_degradation_7d");
    json.value(fleet.avgDegradation7d);
    json.key("avg_pr");
    json.value(fleet.avgPr);
    json.key("avg_soh");
    json.value(fleet.avgSoh);
    json.key("co2_today_t");
    json.value(fleet.co2TodayT);
    json.key("energy_today_mwh");
    json.value(fleet.energyTodayMwh);
    json.key("generated_at");
    json.value(fleet.now);
    json.key("sites");
    json.beginArray();
    for (const SiteFigures &s : fleet.sites) {
        json.beginObject();
        json.key("id");
        json.value(double(s.site.id));
        json.key("kind");
        json.value(s.site.kind);
        json.key("location");
        json.value(s.site.location);
        json.key("max_temp_24h");
        json.value(s.day.maxTempC);
        json.key("name");
        json.value(s.site.name);
        json.key("pr_24h");
        json.value(s.pr);
        json.key("soh");
        json.value(s.soh);
        json.endObject();
    }
    json.endArray();
    json.endObject();
    return json.take();
}

QJsonObject analyticsJson(const FleetFigures &fleet)
{
    // Optional figures become JSON null; QJsonObject sorts the keys itself, so the order written
    // here does not matter.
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
