#include "storage/analyticsqueries.h"

#include "storage/database.h"

#include <QVariant>

namespace Store {

QHash<qint64, double> firstSohOfOrgBetween(qint64 orgId, double from, double to)
{
    // One index probe per site through readings_site_ts, in a single statement.
    QSqlQuery &q = Database::cached(QStringLiteral(
        "SELECT s.id, (SELECT r.soh FROM readings r WHERE r.site_id = s.id AND r.ts >= ? AND r.ts <= ? "
        "AND r.soh IS NOT NULL ORDER BY r.ts LIMIT 1) FROM sites s WHERE s.org_id = ? AND s.bess_kwh > 0"));
    q.bindValue(0, from);
    q.bindValue(1, to);
    q.bindValue(2, orgId);
    Database::exec(q);
    QHash<qint64, double> soh;
    while (q.next()) {
        if (!q.value(1).isNull())
            soh.insert(q.value(0).toLongLong(), q.value(1).toDouble());
    }
    q.finish();
    return soh;
}

} // namespace Store
