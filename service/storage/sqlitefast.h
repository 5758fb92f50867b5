#pragma once

#include "storage/analyticsqueries.h"
#include "storage/store.h"

#include <QVector>

// The SQLite-only fast paths: the ingest's readings and five-minute sums, and the one-row-per-
// site read of the fleet figures, go straight through sqlite3 statements prepared once per
// connection (taken from the QSQLITE driver's handle), since QtSql's binding and value
// conversions cost more than the statements themselves. Everything else goes through QtSql;
// PostgreSQL runs the same SQL through QtSql instead.
namespace SqliteFast {

// As Store::insertNewReadings and Store::addToRollups, on this thread's connection, inside
// the caller's write transaction; throw Database::StorageError.
QVector<Store::Reading> insertNewReadings(qint64 siteId, const QVector<Store::Reading> &readings);
void addToRollups(qint64 siteId, const QVector<Store::Rollup> &rollups);

// As Store::sitesWithStateOfOrg: the fleet figures read it on every request, and QtSql's
// per-value conversions cost more than the query.
QVector<Store::SiteWithState> sitesWithStateOfOrg(qint64 orgId);

// As Store::forEachReadingOfOrgBetween and Store::windowPiecesOfOrg: the analysis reads a
// row per site and bucket through them each time it is made again.
void forEachReadingOfOrgBetween(qint64 orgId, double from, double to,
                                const std::function<void(qint64, const Store::Reading &)> &visit);
QHash<qint64, Store::WindowPiece> windowPiecesOfOrg(qint64 orgId, double from, double to, bool hourly);

// Whether this thread's connection is SQLite, so that the functions above can serve it.
bool available();

// The statements, for the checks of their query plans.
inline constexpr char insertReadingSql[] =
    "INSERT INTO readings (site_id, ts, ac_kw, load_kw, soc, batt_temp, soh, poa_w_m2, pr) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (site_id, ts) DO NOTHING";
inline constexpr char addRollupSql[] =
    "INSERT INTO readings_5m (site_id, bucket, n, ac_kw_sum, load_kw_n, load_kw_sum, soc_n, soc_sum) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (site_id, bucket) DO UPDATE SET "
    "n = readings_5m.n + excluded.n, ac_kw_sum = readings_5m.ac_kw_sum + excluded.ac_kw_sum, "
    "load_kw_n = readings_5m.load_kw_n + excluded.load_kw_n, "
    "load_kw_sum = readings_5m.load_kw_sum + excluded.load_kw_sum, "
    "soc_n = readings_5m.soc_n + excluded.soc_n, soc_sum = readings_5m.soc_sum + excluded.soc_sum";
inline constexpr char sitesOfOrgSql[] =
    "SELECT s.id, s.org_id, s.name, s.location, s.kind, s.dc_kw, s.bess_kwh, s.token_sealed, "
    "s.created_at, "
    "st.latest_ts, st.latest_ac_kw, st.latest_load_kw, st.latest_soc, st.latest_batt_temp, "
    "st.latest_soh, "
    "st.latest_poa_w_m2, st.latest_pr, st.soh, st.soh_ts, st.day_start, st.day_energy_kwh, "
    "st.open_rules, "
    "st.unacked_critical, st.unacked_warning, st.unacked_info "
    "FROM sites s LEFT JOIN site_state st ON st.site_id = s.id WHERE s.org_id = ? ORDER BY s.id";

inline constexpr char readingsOfOrgBetweenSql[] =
    "SELECT r.site_id, r.ts, r.ac_kw, r.load_kw, r.soc, r.batt_temp, r.soh, r.poa_w_m2, r.pr "
    "FROM sites s JOIN readings r ON r.site_id = s.id "
    "WHERE s.org_id = ? AND r.ts >= ? AND r.ts < ? ORDER BY s.id, r.ts";
// A piece added up per site over the five-minute or the hourly rows with from <= bucket < to.
inline constexpr char fiveMinuteSumsSql[] =
    "SELECT s.id, SUM(w.energy_kwh), SUM(w.pr_energy_kwh), SUM(w.irradiation_kwh_m2), MAX(w.max_batt_temp), "
    "SUM(w.hours_hot), SUM(w.surplus_kwh), MAX(w.max_soc), MIN(w.first_soc_ts), MAX(w.last_soc_ts), "
    "SUM(w.hours_empty_dark) FROM sites s JOIN window_5m w ON w.site_id = s.id "
    "WHERE s.org_id = ? AND w.bucket >= ? AND w.bucket < ? GROUP BY s.id";
inline constexpr char hourlySumsSql[] =
    "SELECT s.id, SUM(w.energy_kwh), SUM(w.pr_energy_kwh), SUM(w.irradiation_kwh_m2), MAX(w.max_batt_temp), "
    "SUM(w.hours_hot), SUM(w.surplus_kwh), MAX(w.max_soc), MIN(w.first_soc_ts), MAX(w.last_soc_ts), "
    "SUM(w.hours_empty_dark) FROM sites s JOIN window_1h w ON w.site_id = s.id "
    "WHERE s.org_id = ? AND w.bucket >= ? AND w.bucket < ? GROUP BY s.id";

// Finalises this thread's statements; called before its connection closes.
void releaseThreadStatements();

} // namespace SqliteFast
