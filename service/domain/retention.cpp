/*
 * Deletes raw readings older than the retention age in steps, each committed on its own.
 */
#include "domain/readings.h"

#include "domain/servicecontext.h"
#include "storage/database.h"

namespace Readings {

int removeExpired(const ServiceContext &context, double now, int stepRows, int maxSteps)
{
    const double before = now - context.settings.retentionDays * 86400.0;
    int removed = 0;
    for (int step = 0; step < maxSteps; ++step) {
        Database::WriteTransaction transaction;
        const int rows = Store::deleteReadingsBefore(before, stepRows);
        transaction.commit();
        removed += rows;
        // A short step means no older rows are left: 12,000 old rows with 5000 per step go as
        // 5000, 5000, then 2000.
        if (rows < stepRows)
            break;
    }
    return removed;
}

} // namespace Readings
