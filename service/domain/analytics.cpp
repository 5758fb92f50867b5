#include "domain/analytics.h"

#include "domain/alerts.h"
#include "domain/fleet.h"
#include "domain/jsonwriter.h"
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

// Adds the interval from `p` to `r` (within the offline gap) to `sums`: a Window or a
// WindowPiece, which keep these figures under the same names. Trapezoids for energy,
// irradiation and surplus; the earlier reading decides hot and empty-in-the-dark time.
template <typename Sums> void addInterval(Sums *sums, const Store::Reading &p, const Store::Reading &r)
{
    const double hours = (r.ts - p.ts) / 3600.0;
    const double acKwh = hours * (p.acKw + r.acKw) / 2;
    sums->energyKwh += acKwh;
    if (p.poaWm2 && r.poaWm2) {
        sums->prEnergyKwh += acKwh;
        sums->irradiationKwhM2 += hours * (*p.poaWm2 + *r.poaWm2) / 2 / 1000.0;
    }
    if (p.loadKw && r.loadKw)
        sums->surplusKwh += hours * (qMax(0.0, p.acKw - *p.loadKw) + qMax(0.0, r.acKw - *r.loadKw)) / 2;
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
        if (dt > 0 && dt <= maxGapSeconds)
            addInterval(&window, p, r);
    }
    return window;
}

namespace {

Store::WindowPiece &pieceAt(QVector<Store::WindowPiece> *pieces, double ts)
{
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
            piece.lastSocTs = r.ts;
        }
    }
    return pieces;
}

Window windowOf(const QVector<Store::WindowPiece> &pieces)
{
    Window window;
    std::optional<double> firstSocTs;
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

namespace {

double roundedUp(double ts, int step)
{
    return std::ceil(ts / step) * step;
}

// Up to this many changed sites are read again on their own (one statement per part for all
// of them); beyond it, the whole fleet is read again in one statement per part.
constexpr int changedSitesReadApart = 250;

// Puts what was read again for the changed sites in place of what was kept of them.
template <class Value>
void replaceChanged(QHash<qint64, Value> *kept, const QSet<qint64> &changed, const QHash<qint64, Value> &read)
{
    for (qint64 siteId : changed)
        kept->remove(siteId);
    kept->insert(read);
}

// Brings `kept` up to the window that starts at `start`: what the window has moved past, or
// everything when too many sites changed, for the whole fleet; otherwise the changed sites.
void bringUpToDate(qint64 orgId, double start, int offlineSeconds, DayPieces *kept,
                   const QSet<qint64> &changed)
{
    const double wholeBuckets = roundedUp(start, Store::rollupSeconds);
    const double wholeHours = roundedUp(start, Store::windowHourSeconds);
    const bool fewChanged = changed.size() <= changedSitesReadApart;
    const bool sameBuckets = fewChanged && kept->bucketsFrom == wholeBuckets;
    const bool sameHours = fewChanged && kept->hoursFrom == wholeHours;
    // The readings of the first five minutes, and up to the offline gap after them, where the
    // last interval that begins there ends.
    const double headFrom = wholeBuckets - Store::rollupSeconds;
    const double headTo = wholeBuckets + offlineSeconds;
    const auto addHead = [kept](qint64 siteId, const Store::Reading &r) { kept->head[siteId].append(r); };

    if (sameBuckets) {
        for (qint64 siteId : changed)
            kept->head.remove(siteId);
        if (!changed.isEmpty())
            Store::forEachReadingOfSitesBetween(orgId, changed, headFrom, headTo, addHead);
    } else {
        kept->head.clear();
        Store::forEachReadingOfOrgBetween(orgId, headFrom, headTo, addHead);
    }
    if (sameBuckets && sameHours) {
        if (!changed.isEmpty())
            replaceChanged(&kept->buckets, changed,
                           Store::windowPiecesOfSites(orgId, changed, wholeBuckets, wholeHours, false));
    } else {
        kept->buckets = Store::windowPiecesOfOrg(orgId, wholeBuckets, wholeHours, false);
    }
    if (sameHours) {
        if (!changed.isEmpty())
            replaceChanged(&kept->hours, changed,
                           Store::windowPiecesOfSites(orgId, changed, wholeHours, 1e300, true));
    } else {
        kept->hours = Store::windowPiecesOfOrg(orgId, wholeHours, 1e300, true);
    }
    kept->bucketsFrom = wholeBuckets;
    kept->hoursFrom = wholeHours;
}

// The first state of health of every battery site over the week's first day, [from, from +
// day]: kept from the last analysis while the week has not moved more than five minutes past
// it, read again for the sites that changed or whose kept reading the week has left behind.
QHash<qint64, double> weekStartSoh(qint64 orgId, double from, DayPieces *kept, const QSet<qint64> &changed)
{
    const double margin = Store::rollupSeconds;
    if (changed.size() > changedSitesReadApart || kept->sohFrom < 0 || from < kept->sohFrom ||
        from > kept->sohFrom + margin) {
        kept->sohFrom = from;
        kept->firstSoh = Store::firstSohOfOrgBetween(orgId, from, from + daySeconds + margin);
    } else {
        QSet<qint64> stale = changed;
        for (auto it = kept->firstSoh.cbegin(); it != kept->firstSoh.cend(); ++it) {
            if (it.value().ts < from)
                stale.insert(it.key());
        }
        // A site without a kept reading had none in the whole kept range, which holds this week's
        // first day.
        if (!stale.isEmpty())
            replaceChanged(
                &kept->firstSoh, stale,
                Store::firstSohOfSitesBetween(orgId, stale, from, kept->sohFrom + daySeconds + margin));
    }
    QHash<qint64, double> soh;
    for (auto it = kept->firstSoh.cbegin(); it != kept->firstSoh.cend(); ++it) {
        if (it.value().ts <= from + daySeconds)
            soh.insert(it.key(), it.value().soh);
    }
    return soh;
}

// One site's last 24 hours, from its pieces oldest first: its readings up to the first whole
// five minutes, then its stored five-minute pieces up to the first whole hour, then its hours.
Window lastDay(qint64 siteId, double start, int offlineSeconds, const DayPieces &kept)
{
    QVector<Store::WindowPiece> pieces;
    const auto head = kept.head.constFind(siteId);
    if (head != kept.head.cend()) {
        QVector<Store::Reading> readings;
        for (const Store::Reading &r : *head) {
            if (r.ts >= start)
                readings.append(r);
        }
        for (const Store::WindowPiece &p : windowPieces(readings, offlineSeconds)) {
            if (p.bucket < kept.bucketsFrom)
                pieces.append(p);
        }
    }
    for (const QHash<qint64, Store::WindowPiece> *stored : {&kept.buckets, &kept.hours}) {
        const auto piece = stored->constFind(siteId);
        if (piece != stored->cend())
            pieces.append(*piece);
    }
    return windowOf(pieces);
}

} // namespace

FleetFigures collect(const ServiceContext &context, qint64 orgId, double now)
{
    DayPieces none;
    return collect(context, orgId, now, &none, {});
}

FleetFigures collect(const ServiceContext &context, qint64 orgId, double now, DayPieces *kept,
                     const QSet<qint64> &changedSites)
{
    const int offlineSeconds = context.settings.offlineSeconds;
    bringUpToDate(orgId, now - daySeconds, offlineSeconds, kept, changedSites);
    // Health at both ends of the week: the first reading of its first day against the last
    // reading of its last day (the newest one, when it is from the last day).
    const QHash<qint64, double> weekStart = weekStartSoh(orgId, now - weekSeconds, kept, changedSites);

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
            const bool sohInLastDay = entry.state.sohTs && *entry.state.sohTs >= now - daySeconds;
            if (weekStart.contains(site.id) && sohInLastDay)
                s.sohLoss7d = weekStart.value(site.id) - *entry.state.soh;
        }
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
    for (const Store::Alert &alert : Store::alertsOfOrg(orgId, openAlertsKept)) {
        if (!alert.acked)
            fleet.openAlerts.append(alert);
    }
    return fleet;
}

FiguresCache::Figures shared(const ServiceContext &context, qint64 orgId, double now)
{
    catchUpWithStoredChanges(context);
    const auto compute = [&context, orgId, now](DayPieces *kept, const QSet<qint64> &changedSites) {
        FleetFigures fleet = collect(context, orgId, now, kept, changedSites);
        // Every reader of the analysis gets these same bytes.
        fleet.analyticsReply = analyticsReply(fleet);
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
