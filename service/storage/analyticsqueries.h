#pragma once

#include <QHash>

// The queries behind the analytics, insights and answers; all values are bound, never spliced.
namespace Store {

// The state of health of the oldest reading with from <= ts <= to that carries one, for every
// battery site of the organisation that has such a reading; one statement for the fleet.
QHash<qint64, double> firstSohOfOrgBetween(qint64 orgId, double from, double to);

} // namespace Store
