/*
 * Builds and advances a site's running state. fold moves it forward one newer reading at a time,
 * rebuildReadingState replays the newest reading's UTC day from storage, rollupsOf groups sorted
 * readings into buckets, and buildMissingStates fills sites with no state, one transaction per
 * site.
 */
#include "domain/readings.h"

#include "domain/alerts.h"
#include "domain/fleet.h"
#include "domain/readingwindows.h"
#include "domain/servicecontext.h"
#include "storage/database.h"

#include <cmath>

// The running state of a site (newest reading, state of health, the day's energy) and the
// five-minute sums: folded forward on each batch, or summed again from the stored readings.
namespace Readings {

void fold(Store::SiteState *state, const Store::Reading &reading, double maxGapSeconds)
{
    const double day = Fleet::utcMidnight(reading.ts);
    // A reading on a later UTC day restarts the energy at zero, so no trapezoid spans midnight.
    if (!state->dayStart || day > *state->dayStart) {
        state->dayStart = day;
        state->dayEnergyKwh = 0;
    } else if (state->latest) {
        // Example: 4 kW then 6 kW 300 s later adds 300*(4+6)/2/3600 ≈ 0.417 kWh; a gap over
        // maxGapSeconds or a time stamp not after the latest adds nothing.
        const double dt = reading.ts - state->latest->ts;
        if (dt > 0 && dt <= maxGapSeconds)
            state->dayEnergyKwh += dt * (state->latest->acKw + reading.acKw) / 2 / 3600.0;
    }
    state->latest = reading;
    // A reading without a state of health keeps the previous one and its time stamp.
    if (reading.soh) {
        state->soh = reading.soh;
        state->sohTs = reading.ts;
    }
}

void rebuildReadingState(qint64 siteId, double maxGapSeconds, Store::SiteState *state)
{
    Store::SiteState rebuilt;
    // Only open rules and alert counts carry over; the rest starts empty, so the first folded
    // reading sets the day.
    rebuilt.openRules = state->openRules;
    rebuilt.unackedCritical = state->unackedCritical;
    rebuilt.unackedWarning = state->unackedWarning;
    rebuilt.unackedInfo = state->unackedInfo;
    if (const std::optional<Store::Reading> newest = Store::latestReading(siteId)) {
        const double day = Fleet::utcMidnight(newest->ts);
        // Replays from the UTC midnight of the newest reading up to it; a site with no readings
        // keeps an empty reading part.
        for (const Store::Reading &r : Store::readings(siteId, day, newest->ts))
            fold(&rebuilt, r, maxGapSeconds);
        // The newest state of health may be older than the day.
        if (const std::optional<Store::Reading> withSoh = Store::latestReadingWithSoh(siteId)) {
            rebuilt.soh = withSoh->soh;
            rebuilt.sohTs = withSoh->ts;
        }
    }
    *state = rebuilt;
}

QVector<Store::Rollup> rollupsOf(const QVector<Store::Reading> &readings)
{
    QVector<Store::Rollup> rollups;
    for (const Store::Reading &r : readings) {
        const double bucket = std::floor(r.ts / Store::rollupSeconds) * Store::rollupSeconds;
        if (rollups.isEmpty() || rollups.constLast().bucket != bucket) {
            // Readings arrive sorted, so a bucket seen before is the last one.
            rollups.append(Store::Rollup{bucket, 0, 0, 0, 0, 0, 0});
        }
        rollups.last().add(r);
    }
    return rollups;
}

Result<void> buildMissingStates(const ServiceContext &context)
{
    try {
        for (qint64 siteId : Store::sitesWithoutState()) {
            Database::WriteTransaction transaction(Database::siteWrite(siteId));
            Store::SiteState state;
            // Alert counts go in first because rebuildReadingState keeps the alert part of the
            // state it is given.
            Store::countAlerts(siteId, Alerts::ruleBit, &state);
            rebuildReadingState(siteId, context.settings.offlineSeconds, &state);
            rebuildAllWindowPieces(siteId, context.settings.offlineSeconds);
            Store::saveSiteState(siteId, state);
            transaction.commit();
        }
    } catch (const std::exception &error) {
        // Sites whose transaction was already committed stay built; the failing site and those
        // after it are not built by this call.
        return Result<void>::failure(QString::fromUtf8(error.what()));
    }
    return {};
}

} // namespace Readings
