#pragma once

#include "storage/store.h"

#include <QVector>

// The SQLite-only fast path of the ingest: the readings and their five-minute sums are bound
// straight into sqlite3 statements prepared once per connection (taken from the QSQLITE
// driver's handle), since QtSql's binding costs more than the inserts themselves. Everything
// else goes through QtSql; another back end would implement these two with plain Store SQL.
namespace SqliteFast {

// As Store::insertNewReadings and Store::addToRollups, on this thread's connection, inside
// the caller's write transaction; throw Database::StorageError.
QVector<Store::Reading> insertNewReadings(qint64 siteId, const QVector<Store::Reading> &readings);
void addToRollups(qint64 siteId, const QVector<Store::Rollup> &rollups);

// Finalises this thread's statements; called before its connection closes.
void releaseThreadStatements();

} // namespace SqliteFast
