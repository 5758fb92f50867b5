#pragma once

#include "storage/store.h"

#include <QVector>

// The SQLite-only fast paths: the ingest's readings and five-minute sums, and the one-row-per-
// site read of the fleet figures, go straight through sqlite3 statements prepared once per
// connection (taken from the QSQLITE driver's handle), since QtSql's binding and value
// conversions cost more than the statements themselves. Everything else goes through QtSql;
// another back end would run the same SQL through it instead.
namespace SqliteFast {

// As Store::insertNewReadings and Store::addToRollups, on this thread's connection, inside
// the caller's write transaction; throw Database::StorageError.
QVector<Store::Reading> insertNewReadings(qint64 siteId, const QVector<Store::Reading> &readings);
void addToRollups(qint64 siteId, const QVector<Store::Rollup> &rollups);

// As Store::sitesWithStateOfOrg: the fleet figures read it on every request, and QtSql's
// per-value conversions cost more than the query.
QVector<Store::SiteWithState> sitesWithStateOfOrg(qint64 orgId);

// Finalises this thread's statements; called before its connection closes.
void releaseThreadStatements();

} // namespace SqliteFast
