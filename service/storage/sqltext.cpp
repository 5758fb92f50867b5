/*
 * Builds statement texts for both databases from the constants in sqltext.h. The plain forms use
 * one ? per value and an ON CONFLICT upsert on the table's key. The Arrays forms pass a plain
 * INSERT … VALUES (…) through fromArrays, which turns it into an INSERT … SELECT over unnest with
 * one array parameter per column, so that PostgreSQL writes a whole batch in one statement.
 * Five-minute window pieces are either added to or replaced. The window_1h statements here rebuild
 * hours from window_5m by replacing the stored row.
 */
#include "storage/sqltext.h"

namespace SqlText {

QByteArray insertReadingRowsSql(int rows)
{
    // rows must be at least 1. For example, rows = 2 gives two nine-placeholder tuples, 18
    // parameters bound row after row, and site_id is repeated in each tuple.
    QByteArray sql =
        "INSERT INTO readings (site_id, ts, ac_kw, load_kw, soc, batt_temp, soh, poa_w_m2, pr) VALUES ";
    for (int row = 0; row < rows; ++row)
        sql += row == 0 ? "(?, ?, ?, ?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?, ?, ?, ?)";
    return sql + " ON CONFLICT (site_id, ts) DO NOTHING";
}

QByteArray sitesOfOrgSql()
{
    // siteStateSelectSql ends with a space, so the WHERE can be appended directly. The LEFT JOIN
    // still returns a site without a site_state row, with NULL state columns.
    return QByteArray(siteStateSelectSql) + "WHERE s.org_id = ? ORDER BY s.id";
}

QByteArray siteStateOfSiteSql()
{
    return QByteArray(siteStateSelectSql) + "WHERE s.id = ?";
}

namespace {

// Twelve columns with site_id first. The trailing space lets an ON CONFLICT tail be appended
// directly, and fromArrays finds its "VALUES (" to rewrite.
const char windowPieceInsertSql[] =
    "INSERT INTO window_5m (site_id, bucket, energy_kwh, pr_energy_kwh, irradiation_kwh_m2, max_batt_temp, "
    "hours_hot, surplus_kwh, max_soc, first_soc_ts, last_soc_ts, hours_empty_dark) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ";

// The upsert tail that makes an insert replace the window row it meets.
const char replaceWindowColumnsSql[] =
    "ON CONFLICT (site_id, bucket) DO UPDATE SET energy_kwh = excluded.energy_kwh, "
    "pr_energy_kwh = excluded.pr_energy_kwh, irradiation_kwh_m2 = excluded.irradiation_kwh_m2, "
    "max_batt_temp = excluded.max_batt_temp, hours_hot = excluded.hours_hot, "
    "surplus_kwh = excluded.surplus_kwh, max_soc = excluded.max_soc, first_soc_ts = excluded.first_soc_ts, "
    "last_soc_ts = excluded.last_soc_ts, hours_empty_dark = excluded.hours_empty_dark";

// The window columns added up over the rows of `w`.
const char windowSumColumnsSql[] =
    "SUM(w.energy_kwh), SUM(w.pr_energy_kwh), SUM(w.irradiation_kwh_m2), MAX(w.max_batt_temp), "
    "SUM(w.hours_hot), SUM(w.surplus_kwh), MAX(w.max_soc), MIN(w.first_soc_ts), MAX(w.last_soc_ts), "
    "SUM(w.hours_empty_dark) ";

} // namespace

QByteArray addWindowPieceSql()
{
    // Sums are added. A maximum keeps the stored value unless the new one is larger: stored 80 and
    // new 75 give 80, while stored NULL and new 75 give 75, because the comparison is NULL and the
    // CASE falls to ELSE. first_soc_ts keeps the stored value unless it is NULL, and last_soc_ts
    // takes the new value unless that is NULL.
    return QByteArray(windowPieceInsertSql) +
           "ON CONFLICT (site_id, bucket) DO UPDATE SET "
           "energy_kwh = window_5m.energy_kwh + excluded.energy_kwh, "
           "pr_energy_kwh = window_5m.pr_energy_kwh + excluded.pr_energy_kwh, "
           "irradiation_kwh_m2 = window_5m.irradiation_kwh_m2 + excluded.irradiation_kwh_m2, "
           "max_batt_temp = CASE WHEN excluded.max_batt_temp IS NULL OR window_5m.max_batt_temp >= "
           "excluded.max_batt_temp THEN window_5m.max_batt_temp ELSE excluded.max_batt_temp END, "
           "hours_hot = window_5m.hours_hot + excluded.hours_hot, "
           "surplus_kwh = window_5m.surplus_kwh + excluded.surplus_kwh, "
           "max_soc = CASE WHEN excluded.max_soc IS NULL OR window_5m.max_soc >= excluded.max_soc "
           "THEN window_5m.max_soc ELSE excluded.max_soc END, "
           "first_soc_ts = COALESCE(window_5m.first_soc_ts, excluded.first_soc_ts), "
           "last_soc_ts = COALESCE(excluded.last_soc_ts, window_5m.last_soc_ts), "
           "hours_empty_dark = window_5m.hours_empty_dark + excluded.hours_empty_dark";
}

QByteArray replaceWindowPieceSql()
{
    // Every column takes the new value outright; nothing is added to the stored row.
    return QByteArray(windowPieceInsertSql) + replaceWindowColumnsSql;
}

QByteArray sumWindowHourSql()
{
    // Parameters: site_id and the hour start for the row, then site_id, start and end for the
    // WHERE. The casts fix the types of the select-list parameters. An aggregate without GROUP BY
    // always yields one row, so an hour with no pieces is still written, with NULL sums.
    return QByteArray(
               "INSERT INTO window_1h (site_id, bucket, energy_kwh, pr_energy_kwh, "
               "irradiation_kwh_m2, max_batt_temp, hours_hot, surplus_kwh, max_soc, first_soc_ts, "
               "last_soc_ts, hours_empty_dark) SELECT CAST(? AS BIGINT), CAST(? AS DOUBLE PRECISION), ") +
           windowSumColumnsSql + "FROM window_5m w WHERE w.site_id = ? AND w.bucket >= ? AND w.bucket < ? " +
           replaceWindowColumnsSql;
}

namespace {

// PostgreSQL array type names used in the casts that fromArrays writes.
const char real[] = "DOUBLE PRECISION[]";
const char whole[] = "BIGINT[]";

// `sql`, an INSERT … VALUES (?, …), taking its rows from one array per column after the first
// (site_id, one value for all rows), of these types.
QByteArray fromArrays(const QByteArray &sql, const QList<const char *> &arrayTypes)
{
    // The first ')' after "VALUES (" must close the tuple, which holds for plain lists of ?.
    // arrayTypes needs one type for each column after site_id.
    const qsizetype values = sql.indexOf("VALUES (");
    const qsizetype end = sql.indexOf(')', values);
    QByteArray arrays;
    for (const char *type : arrayTypes)
        arrays += QByteArray(arrays.isEmpty() ? "" : ", ") + "CAST(? AS " + type + ")";
    // For insertReadingSql with reals(8), "VALUES (…)" becomes "SELECT CAST(? AS BIGINT), a.* FROM
    // unnest(eight float8[] casts) AS a", and the ON CONFLICT tail is kept. A multi-argument
    // unnest zips the arrays into rows and pads shorter arrays with NULL.
    return sql.left(values) + "SELECT CAST(? AS BIGINT), a.* FROM unnest(" + arrays + ") AS a" + sql.mid(end + 1);
}

QList<const char *> reals(int count)
{
    return QList<const char *>(count, real);
}

} // namespace

QByteArray insertReadingArraysSql()
{
    // With DO NOTHING, RETURNING gives back only the rows actually inserted, so the time stamps of
    // readings already stored are left out.
    return fromArrays(insertReadingSql, reals(8)) + " RETURNING ts";
}

QByteArray insertNewerReadingArraysSql()
{
    QByteArray sql = fromArrays(insertReadingSql, reals(8));
    // Cutting at the ON CONFLICT tail makes a repeated (site_id, ts) fail on the key instead of
    // being skipped.
    return sql.left(sql.indexOf(" ON CONFLICT"));
}

QByteArray insertNewerReadingsWithSumsSql()
{
    // A data-modifying WITH runs once whether or not the outer statement reads it.
    return "WITH stored AS (" + insertNewerReadingArraysSql() + ") " + addRollupArraysSql();
}

QByteArray addRollupArraysSql()
{
    // Types in addRollupSql's order: the bucket and the three sums are float8[], and the counts n,
    // load_kw_n and soc_n are int8[].
    return fromArrays(addRollupSql, {real, whole, real, whole, real, whole, real});
}

QByteArray addWindowPieceArraysSql()
{
    // The eleven window columns after site_id, all float8[].
    return fromArrays(addWindowPieceSql(), reals(11));
}

QByteArray replaceWindowPieceArraysSql()
{
    return fromArrays(replaceWindowPieceSql(), reals(11));
}

QByteArray sumWindowHoursSql()
{
    // Parameters: site_id, an array of hour starts, then site_id again. Each hour covers [hour,
    // hour + 3600). With an inner join and GROUP BY, an hour that has no pieces yields no row, so
    // its stored window_1h row is left as it was.
    return QByteArray("INSERT INTO window_1h (site_id, bucket, energy_kwh, pr_energy_kwh, "
                      "irradiation_kwh_m2, max_batt_temp, hours_hot, surplus_kwh, max_soc, first_soc_ts, "
                      "last_soc_ts, hours_empty_dark) SELECT CAST(? AS BIGINT), h.hour, ") +
           windowSumColumnsSql +
           "FROM unnest(CAST(? AS DOUBLE PRECISION[])) AS h(hour) JOIN window_5m w ON w.site_id = ? "
           "AND w.bucket >= h.hour AND w.bucket < h.hour + 3600 GROUP BY h.hour " +
           replaceWindowColumnsSql;
}

QByteArray readingsOfOrgBetweenSql(const QByteArray &siteClause)
{
    // Ordered by site and then time, so one pass can group each site's readings. siteClause goes
    // between the conditions and ORDER BY, so it must end with a space.
    return "SELECT r.site_id, r.ts, r.ac_kw, r.load_kw, r.soc, r.batt_temp, r.soh, r.poa_w_m2, r.pr "
           "FROM sites s JOIN readings r ON r.site_id = s.id "
           "WHERE s.org_id = ? AND r.ts >= ? AND r.ts < ? " +
           siteClause + "ORDER BY s.id, r.ts";
}

QByteArray windowSumsSql(bool hourly, const QByteArray &siteClause)
{
    // One row per site that has at least one window row in the range; sites with none are absent.
    return "SELECT s.id, " + QByteArray(windowSumColumnsSql) + "FROM sites s JOIN " +
           (hourly ? "window_1h" : "window_5m") +
           " w ON w.site_id = s.id WHERE s.org_id = ? AND w.bucket >= ? AND w.bucket < ? " + siteClause +
           "GROUP BY s.id";
}

QByteArray fiveMinutePiecesSql(const QByteArray &siteClause)
{
    // The per-piece columns match the order of windowSumsSql, so the same reader fits both, with
    // the bucket added at column 11.
    return "SELECT s.id, w.energy_kwh, w.pr_energy_kwh, w.irradiation_kwh_m2, w.max_batt_temp, w.hours_hot, "
           "w.surplus_kwh, w.max_soc, w.first_soc_ts, w.last_soc_ts, w.hours_empty_dark, w.bucket "
           "FROM sites s JOIN window_5m w ON w.site_id = s.id "
           "WHERE s.org_id = ? AND w.bucket >= ? AND w.bucket < ? " +
           siteClause + "ORDER BY s.id, w.bucket";
}

QStringList hotStatementTexts()
{
    QStringList texts;
    // Built with their defaults: readingRowsPerInsert (32) rows for the multi-row insert, and no
    // siteClause.
    for (const QByteArray &sql :
         {insertReadingRowsSql(readingRowsPerInsert), siteStateOfSiteSql(), sitesOfOrgSql(),
          addWindowPieceSql(), replaceWindowPieceSql(), sumWindowHourSql(), readingsOfOrgBetweenSql(),
          windowSumsSql(false), windowSumsSql(true), fiveMinutePiecesSql()})
        texts.append(QString::fromLatin1(sql));
    for (const char *sql : {insertReadingSql, readingTsByIdsSql, addRollupSql, saveSiteStateSql})
        texts.append(QString::fromLatin1(sql));
    return texts;
}

} // namespace SqlText
