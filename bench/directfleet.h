#pragma once

// The bench fleet's readings, and a way to store them without HTTP: data set D (10,000 sites ×
// days of five-minute readings) takes minutes through the API on SQLite and far longer on
// PostgreSQL. The direct way opens the service's database in this process, while the service
// is stopped, and hands the same batches to the service's own ingest (parsing, ratios, sums,
// window pieces, hours, running state, alerts), each batch in its own transaction as a POST
// would. What the service sees afterwards is what it would have seen after the POSTs.
#include "core/result.h"

#include <QByteArray>
#include <QList>

#include <functional>

class ServiceProcess;

namespace DirectFleet {

// The body of POST sites for the bench site `index` (every other site has a battery).
QByteArray siteJson(int index);

// The readings of the bench site `index`, one every `step` seconds for `spanSeconds` up to `end`,
// as the JSON bodies the device posts (at most 1000 readings each), oldest first.
QList<QByteArray> readingBatches(int index, double spanSeconds, int step, double end);

// Opens the stopped service's database (its SQLite file, or its PostgreSQL database) in this
// process, once per process; commits need not reach the disk (a bench's data).
Result<void> openDatabase(const ServiceProcess &service);

// Stores readingBatches(i, …) of the i-th site of `siteIds` through the service's ingest at the
// service time `now`; the number of readings stored, or the first failure.
Result<qint64> storeReadings(const ServiceProcess &service, const QList<int> &siteIds, double spanSeconds, int step,
                             double end, double now);

} // namespace DirectFleet
