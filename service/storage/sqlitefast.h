#pragma once

#include "storage/analyticsqueries.h"
#include "storage/store.h"

#include <QSet>
#include <QStringList>
#include <QVector>

// The SQLite-only fast paths: the ingest's readings and five-minute sums, and the one-row-per-
// site read of the fleet figures, go straight through sqlite3 statements prepared once per
// connection (taken from the QSQLITE driver's handle), since QtSql's binding and value
// conversions cost more than the statements themselves. Everything else goes through QtSql;
// PostgreSQL runs the same SQL through QtSql instead.
namespace SqliteFast {

// As Store::insertNewReadings, Store::addToRollups, Store::siteState, Store::saveSiteState and
// Store::addWindowPieces (its five-minute rows; the caller sums the hours again), on this
// thread's connection, inside the caller's write transaction; throw Database::StorageError.
QVector<Store::Reading> insertNewReadings(qint64 siteId, const QVector<Store::Reading> &readings);
void addToRollups(qint64 siteId, const QVector<Store::Rollup> &rollups);
Store::SiteState siteState(qint64 siteId);
void saveSiteState(qint64 siteId, const Store::SiteState &state);
void addWindowPieces(qint64 siteId, const QVector<Store::WindowPiece> &pieces);
// Sums each of these hours (start times) of window_1h again from its five-minute pieces.
void sumHoursAgain(qint64 siteId, const QSet<double> &hours);

// BEGIN IMMEDIATE, COMMIT and ROLLBACK on this thread's connection, through statements kept
// prepared like the rest; begin and commit throw Database::StorageError.
void begin();
void commit();
void rollback();
// Rows changed on this thread's connection since it opened.
qint64 totalChanges();

// As Store::sitesWithStateOfOrg: the fleet figures read it on every request, and QtSql's
// per-value conversions cost more than the query.
QVector<Store::SiteWithState> sitesWithStateOfOrg(qint64 orgId);

// As Store::forEachReadingOfOrgBetween and Store::windowPiecesOfOrg: the analysis reads a
// row per site and bucket through them each time it is made again.
void forEachReadingOfOrgBetween(qint64 orgId, double from, double to,
                                const std::function<void(qint64, const Store::Reading &)> &visit);
QHash<qint64, Store::WindowPiece> windowPiecesOfOrg(qint64 orgId, double from, double to, bool hourly);

// The statements, for the checks of their query plans.
inline constexpr char insertReadingSql[] =
    "INSERT INTO readings (site_id, ts, ac_kw, load_kw, soc, batt_temp, soh, poa_w_m2, pr) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (site_id, ts) DO NOTHING";
// The same for `rows` readings at once.
QByteArray insertReadingRowsSql(int rows);
// The time stamps of the readings with ids in (?, ?].
inline constexpr char readingTsByIdsSql[] = "SELECT ts FROM readings WHERE id > ? AND id <= ?";
inline constexpr int readingColumns = 9;
inline constexpr int readingRowsPerInsert = 32;
inline constexpr char addRollupSql[] =
    "INSERT INTO readings_5m (site_id, bucket, n, ac_kw_sum, load_kw_n, load_kw_sum, soc_n, soc_sum) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (site_id, bucket) DO UPDATE SET "
    "n = readings_5m.n + excluded.n, ac_kw_sum = readings_5m.ac_kw_sum + excluded.ac_kw_sum, "
    "load_kw_n = readings_5m.load_kw_n + excluded.load_kw_n, "
    "load_kw_sum = readings_5m.load_kw_sum + excluded.load_kw_sum, "
    "soc_n = readings_5m.soc_n + excluded.soc_n, soc_sum = readings_5m.soc_sum + excluded.soc_sum";
inline constexpr char saveSiteStateSql[] =
    "INSERT INTO site_state (site_id, built, latest_ts, latest_ac_kw, latest_load_kw, latest_soc, "
    "latest_batt_temp, latest_soh, latest_poa_w_m2, latest_pr, soh, soh_ts, day_start, day_energy_kwh, "
    "open_rules, unacked_critical, unacked_warning, unacked_info) "
    "VALUES (?, 1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (site_id) DO UPDATE SET built = 1, latest_ts = excluded.latest_ts, "
    "latest_ac_kw = excluded.latest_ac_kw, latest_load_kw = excluded.latest_load_kw, "
    "latest_soc = excluded.latest_soc, latest_batt_temp = excluded.latest_batt_temp, "
    "latest_soh = excluded.latest_soh, latest_poa_w_m2 = excluded.latest_poa_w_m2, "
    "latest_pr = excluded.latest_pr, soh = excluded.soh, soh_ts = excluded.soh_ts, "
    "day_start = excluded.day_start, day_energy_kwh = excluded.day_energy_kwh, "
    "open_rules = excluded.open_rules, unacked_critical = excluded.unacked_critical, "
    "unacked_warning = excluded.unacked_warning, unacked_info = excluded.unacked_info";
// Newer facts added to a five-minute piece: sums added, maxima raised, the last state of
// charge moved on.
QByteArray addWindowPieceSql();
// A five-minute piece summed again from the readings, in place of the stored one.
QByteArray replaceWindowPieceSql();
// One hour of window_1h (site, start) summed again from its pieces (site, start, end).
QByteArray sumWindowHourSql();
// The site and running-state columns of a site row, as siteWithStateFrom() reads them; the
// statements below add their WHERE clause.
inline constexpr char siteStateSelectSql[] =
    "SELECT s.id, s.org_id, s.name, s.location, s.kind, s.dc_kw, s.bess_kwh, s.token_sealed, "
    "s.created_at, "
    "st.latest_ts, st.latest_ac_kw, st.latest_load_kw, st.latest_soc, st.latest_batt_temp, "
    "st.latest_soh, "
    "st.latest_poa_w_m2, st.latest_pr, st.soh, st.soh_ts, st.day_start, st.day_energy_kwh, "
    "st.open_rules, "
    "st.unacked_critical, st.unacked_warning, st.unacked_info "
    "FROM sites s LEFT JOIN site_state st ON st.site_id = s.id ";
QByteArray sitesOfOrgSql();      // the organisation's sites, by id
QByteArray siteStateOfSiteSql(); // one site

// The readings of the organisation's sites with from <= ts < to, by site and time; and the
// five-minute or hourly window rows with from <= bucket < to added up per site. Both bind the
// organisation, from and to; `siteClause` ("AND s.id IN ...") narrows either to some sites.
QByteArray readingsOfOrgBetweenSql(const QByteArray &siteClause = {});
QByteArray windowSumsSql(bool hourly, const QByteArray &siteClause = {});

// Every statement above, for the checks of their query plans.
QStringList statementTexts();

// Finalises this thread's statements; called before its connection closes.
void releaseThreadStatements();

} // namespace SqliteFast
