#include "domain/readings.h"

#include "domain/alerts.h"
#include "domain/readingwindows.h"
#include "domain/servicecontext.h"
#include "storage/database.h"

#include <algorithm>
#include <cmath>

namespace Readings {

std::optional<double> performanceRatio(double acKw, double dcKw, std::optional<double> poaWm2)
{
    if (!poaWm2 || *poaWm2 < 50 || dcKw <= 0)
        return std::nullopt;
    const double expectedKw = dcKw * *poaWm2 / 1000.0;
    return std::round(acKw / expectedKw * 1000.0) / 1000.0;
}

namespace {

// Oldest first; a time stamp that comes twice in one batch keeps its first reading. A batch
// already in strict time order, as devices send it, is returned as it is (shared, not copied).
QVector<Store::Reading> sortedUnique(QVector<Store::Reading> readings, int *repeats)
{
    *repeats = 0;
    if (std::adjacent_find(readings.cbegin(), readings.cend(),
                           [](const Store::Reading &a, const Store::Reading &b) { return a.ts >= b.ts; }) ==
        readings.cend())
        return readings;
    std::stable_sort(readings.begin(), readings.end(),
                     [](const Store::Reading &a, const Store::Reading &b) { return a.ts < b.ts; });
    const auto end =
        std::unique(readings.begin(), readings.end(),
                    [](const Store::Reading &a, const Store::Reading &b) { return a.ts == b.ts; });
    *repeats = int(readings.end() - end);
    readings.erase(end, readings.end());
    return readings;
}

// The batch's writes, in the write transaction: the readings not stored yet, their sums and
// window pieces, the running state and the alert rules. Returns the readings stored.
QVector<Store::Reading> storeInTransaction(const Store::Site &site, const QVector<Store::Reading> &readings,
                                           int offlineSeconds, double now)
{
    Store::SiteState state = Store::siteState(site.id);
    // A batch after the site's newest reading holds no repeat: it needs no answer per reading.
    const bool afterNewest = !readings.isEmpty() && (!state.latest || readings.constFirst().ts > state.latest->ts);
    QVector<Store::Reading> added;
    if (afterNewest) {
        added = Store::insertReadingsNewerThanStored(site.id, readings, rollupsOf(readings));
    } else {
        added = Store::insertNewReadings(site.id, readings);
        Store::addToRollups(site.id, rollupsOf(added));
    }
    const bool inOrder = added.isEmpty() || !state.latest || added.constFirst().ts > state.latest->ts;
    updateWindowPieces(site.id, state.latest, added, inOrder, offlineSeconds);
    if (inOrder) {
        for (const Store::Reading &r : added)
            fold(&state, r, offlineSeconds);
    } else {
        // A late reading lands inside the day's sequence: the day is summed again from the
        // stored readings of this one site.
        rebuildReadingState(site.id, offlineSeconds, &state);
    }
    Alerts::apply(site, Alerts::rulesForNewest(site, state, offlineSeconds, now), now, &state);
    Store::saveSiteState(site.id, state);
    return added;
}

} // namespace

Stored store(const ServiceContext &context, const Store::Site &site, const QVector<Store::Reading> &batch,
             double now)
{
    const int offlineSeconds = context.settings.offlineSeconds;
    int repeatsInBatch = 0;
    const QVector<Store::Reading> readings = sortedUnique(batch, &repeatsInBatch);

    QVector<Store::Reading> added;
    // Committed with the batches of other devices that wait meanwhile, where the database takes
    // one writer at a time; returns once this batch is committed.
    Database::writeTogether(Database::siteWrite(site.id), [&] {
        added = storeInTransaction(site, readings, offlineSeconds, now);
    });
    context.fleetReplies.siteChanged(site.orgId, site.id);
    context.figures.readingsChanged(site.orgId, site.id);
    return {int(added.size()), int(batch.size() - added.size())};
}

bool writesOneAtATime()
{
    return Database::writesOneAtATime();
}

std::optional<Store::Site> deviceSite(const ServiceContext &context, const QByteArray &token)
{
    if (token.isEmpty())
        return std::nullopt;
    const std::optional<Store::Site> site = context.deviceSites.find(context.keys.tokenLookup(token));
    if (!site)
        return std::nullopt;
    const std::optional<QByteArray> stored = context.keys.open(site->tokenSealed);
    if (!stored || !Secrets::equal(*stored, token))
        return std::nullopt;
    return site;
}

IngestResult ingest(const ServiceContext &context, const Store::Site &device, const QByteArray &body, double now)
{
    Parsed parsed = parse(body, now);
    if (!parsed.error.isEmpty())
        return {IngestOutcome::Invalid, {}, parsed.error, parsed.field, parsed.index};
    for (Store::Reading &reading : parsed.readings) {
        if (!reading.pr)
            reading.pr = performanceRatio(reading.acKw, device.dcKw, reading.poaWm2);
    }
    return {IngestOutcome::Stored, store(context, device, parsed.readings, now), {}, {}, -1};
}

} // namespace Readings
