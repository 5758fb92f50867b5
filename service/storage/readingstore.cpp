/*
 * Runs the queries that read readings, their five-minute sums and retention. Each one binds values
 * by index, executes, and turns rows into Reading, Rollup or SeriesPoint values through the
 * readers in rows.cpp. Statements run often are kept per connection with cached, and the others
 * are prepared for a single run with once.
 */
#include "storage/partitions.h"
#include "storage/query.h"
#include "storage/rows.h"
#include "storage/sqltext.h"
#include "storage/store.h"

// Reading readings back, their five-minute sums, and retention (the insert and the sums'
// writes are in readinginsert.cpp).
namespace Store {

namespace {

// Shared start of the reading queries: readingColumns gives the column order that readingFrom
// expects from column 0.
const QByteArray readingSelect = QByteArray("SELECT ") + readingColumns + " FROM readings ";

// Runs the bound query and reads only its first row. A query with no rows gives nullopt.
std::optional<Reading> firstReading(Sql::Query &q)
{
    q->execute();
    if (!q->next())
        return std::nullopt;
    return readingFrom(*q, 0);
}

} // namespace

// The range is half-open, from `from` up to but not including `to`, while readings() takes both
// ends.
QVector<Rollup> rollups(qint64 siteId, double from, double to)
{
    static const Sql::Text sql(
        "SELECT bucket, n, ac_kw_sum, load_kw_n, load_kw_sum, soc_n, soc_sum FROM readings_5m "
        "WHERE site_id = ? AND bucket >= ? AND bucket < ? ORDER BY bucket");
    Sql::Query q = Sql::cached(sql);
    q->bind(0, siteId);
    q->bind(1, from);
    q->bind(2, to);
    q->execute();
    QVector<Rollup> result;
    while (q->next())
        result.append(rollupFrom(*q));
    return result;
}

// Returns how many rows this statement deleted, at most `limit`. Rows that went with dropped
// partitions are not counted.
int deleteReadingsBefore(double before, int limit)
{
    // SQLite: through readings_site_ts, site by site, so no index on the time alone is needed.
    // PostgreSQL: whole months go with their partition first, the rest row by row, by the
    // unique key.
    static const Sql::Text sql("DELETE FROM readings WHERE id IN (SELECT r.id FROM sites s "
                               "JOIN readings r ON r.site_id = s.id WHERE r.ts < ? LIMIT ?)",
                               "DELETE FROM readings WHERE (site_id, ts) IN "
                               "(SELECT site_id, ts FROM readings WHERE ts < ? LIMIT ?)");
    // Partitions go before the row delete, so the row delete is left with the fewer rows outside
    // them.
    Partitions::dropBefore(before);
    Sql::Query q = Sql::once(sql.sql());
    q->bind(0, before);
    q->bind(1, limit);
    q->execute();
    return int(q->changes());
}

std::optional<Reading> latestReading(qint64 siteId)
{
    // ORDER BY ts DESC LIMIT 1 picks the newest reading of the site, and firstReading gives
    // nullopt when the site has none.
    Sql::Query q = Sql::once(readingSelect + "WHERE site_id = ? ORDER BY ts DESC LIMIT 1");
    q->bind(0, siteId);
    return firstReading(q);
}

std::optional<Reading> latestReadingWithSoh(qint64 siteId)
{
    Sql::Query q =
        Sql::once(readingSelect + "WHERE site_id = ? AND soh IS NOT NULL ORDER BY ts DESC LIMIT 1");
    q->bind(0, siteId);
    return firstReading(q);
}

QVector<Reading> readings(qint64 siteId, double from, double to)
{
    // Both ends are inclusive, unlike the half-open range of rollups().
    static const Sql::Text sql(readingSelect + "WHERE site_id = ? AND ts >= ? AND ts <= ? ORDER BY ts");
    Sql::Query q = Sql::cached(sql);
    q->bind(0, siteId);
    q->bind(1, from);
    q->bind(2, to);
    q->execute();
    QVector<Reading> result;
    while (q->next())
        result.append(readingFrom(*q, 0));
    return result;
}

void forEachReadingOfOrg(qint64 orgId, double from, const std::function<bool(qint64, const Reading &)> &visit)
{
    static const Sql::Text sql("SELECT r.site_id, r.ts, r.ac_kw, r.load_kw, r.soc, r.batt_temp, r.soh, "
                               "r.poa_w_m2, r.pr FROM readings r JOIN sites s ON s.id = r.site_id "
                               "WHERE s.org_id = ? AND r.ts >= ? ORDER BY s.id, r.ts");
    Sql::Query q = Sql::cached(sql);
    q->bind(0, orgId);
    q->bind(1, from);
    // When visit answers false the loop stops early, and Query's destructor then finishes the
    // statement and lets go of the rows left.
    q->executeStreamed();
    while (q->next()) {
        if (!visit(q->integer(0), readingFrom(*q, 1)))
            break;
    }
}

QVector<SeriesPoint> bucketedSeries(qint64 siteId, double from, double to, int bucketSeconds)
{
    // FLOOR(ts / ?) numbers the buckets: with 300-second buckets, ts 1000 falls in bucket 3, which
    // the loop turns back into 900, the bucket's start.
    Sql::Query q = Sql::once("SELECT FLOOR(ts / ?) AS bucket, AVG(ac_kw), AVG(load_kw), AVG(soc) "
                             "FROM readings WHERE site_id = ? AND ts >= ? AND ts <= ? "
                             "GROUP BY bucket ORDER BY bucket");
    q->bind(0, double(bucketSeconds));
    q->bind(1, siteId);
    q->bind(2, from);
    q->bind(3, to);
    q->execute();
    QVector<SeriesPoint> points;
    while (q->next()) {
        SeriesPoint p;
        p.ts = q->real(0) * bucketSeconds;
        p.acKw = q->real(1);
        // AVG skips NULLs, so a bucket in which no reading has a load or state of charge gives
        // NULL here, read as an empty optional.
        p.loadKw = q->optionalReal(2);
        p.soc = q->optionalReal(3);
        points.append(p);
    }
    return points;
}

} // namespace Store
