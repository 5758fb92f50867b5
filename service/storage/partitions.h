#pragma once

#include <QString>
#include <QVector>

// On PostgreSQL the readings are partitioned by time, one partition per UTC month
// (readings_pYYYY_MM), so that retention drops whole months instead of deleting rows.
namespace Partitions {

// The start of the UTC month holding `ts`, and of the next one (seconds since 1970).
double monthStart(double ts);
double nextMonthStart(double ts);
QString partitionName(double monthStart);

// Creates the partitions these time stamps fall into, and the current and next month's, where
// missing. Inside the caller's write transaction, so instances never race to create one.
void ensureFor(const QVector<double> &timeStamps);

// Drops the partitions that hold only readings older than `before`; how many.
int dropBefore(double before);

} // namespace Partitions
