#pragma once

#include "core/result.h"
#include "storage/store.h"

#include <QByteArray>
#include <QString>
#include <QVector>

#include <optional>

struct ServiceContext;

// Device ingest: the one road by which readings enter the store, used by POST ingest and by
// the demo simulator alike.
namespace Readings {

// Earliest time stamp accepted (2000-01-01), and how far ahead of the service's clock a
// device's clock may run.
inline constexpr double earliestTs = 946684800;
inline constexpr double clockSkewSeconds = 300;

struct Parsed
{
    QVector<Store::Reading> readings;
    QString error;  // empty when every reading is valid
    QString field;  // the first bad member, when one is to blame
    int index = -1; // position of the bad reading in the batch
};

// One reading object or an array of them. The batch is valid only as a whole.
Parsed parse(const QByteArray &body, double now);

// AC output against what the array would give at standard efficiency for the irradiance;
// none when the sun is too low for the ratio to mean anything.
std::optional<double> performanceRatio(double acKw, double dcKw, std::optional<double> poaWm2);

// Folds a reading newer than the state's newest into the running state: the newest reading,
// the newest state of health, and the AC energy of the UTC day of the newest reading
// (trapezoids between consecutive readings, gaps over `maxGapSeconds` count for nothing).
void fold(Store::SiteState *state, const Store::Reading &reading, double maxGapSeconds);

// Sets the reading part of the state again from the site's stored readings (after a late
// reading, or for a state never built); the alert part is kept.
void rebuildReadingState(qint64 siteId, double maxGapSeconds, Store::SiteState *state);

// Five-minute sums of readings sorted oldest first.
QVector<Store::Rollup> rollupsOf(const QVector<Store::Reading> &readings);

// Fills the running state of sites that have none yet (the first start after an upgrade). A
// storage failure comes back as a failure.
Result<void> buildMissingStates(const ServiceContext &context);

// Removes raw readings older than the retention age, in transactions of at most `stepRows`
// rows so that ingest never waits long, and at most `maxSteps` of them per call; five-minute
// sums and the running state stay. How many readings it removed.
int removeExpired(const ServiceContext &context, double now, int stepRows = 5000, int maxSteps = 200);

struct Stored
{
    int accepted = 0;   // new readings stored
    int duplicates = 0; // repeats of a stored reading (same site and time stamp), not stored again
};

// Stores a validated batch of the site with everything that follows from it, in one
// transaction: new readings only, their five-minute sums, the running state and the alerts
// judged on the site's newest reading.
Stored store(const ServiceContext &context, const Store::Site &site, const QVector<Store::Reading> &batch,
             double now);

// Whether the store takes one writing transaction at a time (SQLite), so that batches gain
// nothing from more than one thread and lose the connection's page cache to each switch.
bool writesOneAtATime();

// The site whose device holds this token, or none: no such device, or not its token.
std::optional<Store::Site> deviceSite(const ServiceContext &context, const QByteArray &token);

enum class IngestOutcome {
    Stored,  // the batch is stored (its repeats excepted)
    Invalid, // a reading is malformed or out of range: nothing is stored
};

struct IngestResult
{
    IngestOutcome outcome = IngestOutcome::Stored;
    Stored stored;     // when stored: how many were new and how many repeats
    QString error;     // when invalid: what is wrong (as Parsed says), the member to blame
    QString field;     // and the position of the bad reading, when known
    int index = -1;
};

// The one road by which a batch enters the store, for every way a device sends one: the body
// of a device already authenticated as `device` (the site it reports for), validated and stored
// durably with the alert rules applied, all or nothing.
IngestResult ingest(const ServiceContext &context, const Store::Site &device, const QByteArray &body, double now);

} // namespace Readings
