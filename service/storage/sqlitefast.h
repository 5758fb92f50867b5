#pragma once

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

// Finalises this thread's statements; called before its connection closes.
void releaseThreadStatements();

} // namespace SqliteFast
