#pragma once

#include <QByteArray>
#include <QStringList>

// The text of the statements that several of the store's files, the checks of query plans and
// the benchmarks share: the ingest's writes and the fleet's and the analysis' reads. Each is
// written once for both databases.
namespace SqlText {

inline constexpr char insertReadingSql[] =
    "INSERT INTO readings (site_id, ts, ac_kw, load_kw, soc, batt_temp, soh, poa_w_m2, pr) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (site_id, ts) DO NOTHING";
// The same for `rows` readings at once.
QByteArray insertReadingRowsSql(int rows);
// The time stamps of the readings with ids in (?, ?].
inline constexpr char readingTsByIdsSql[] = "SELECT ts FROM readings WHERE id > ? AND id <= ?";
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
// The site and running-state columns of a site row, as siteFrom() and stateFrom() read them;
// the statements below add their WHERE clause.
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

// PostgreSQL: the same writes for a whole batch in one statement, each column bound as one
// array and read back with unnest (site_id stays one value, parameter 0). The insert of
// readings answers the time stamps it stored; the hours' sums take an array of hour starts.
QByteArray insertReadingArraysSql();
// The same without a check for repeats and without an answer: for readings newer than any stored.
QByteArray insertNewerReadingArraysSql();
// The same insert, and the readings' five-minute sums added as addRollupArraysSql adds them, in
// one statement (its parameters: the insert's, then the sums').
QByteArray insertNewerReadingsWithSumsSql();
QByteArray addRollupArraysSql();
QByteArray addWindowPieceArraysSql();
QByteArray replaceWindowPieceArraysSql();
QByteArray sumWindowHoursSql();

// The readings of the organisation's sites with from <= ts < to, by site and time; and the
// five-minute or hourly window rows with from <= bucket < to added up per site. Both bind the
// organisation, from and to; `siteClause` ("AND s.id IN ...") narrows either to some sites.
QByteArray readingsOfOrgBetweenSql(const QByteArray &siteClause = {});
QByteArray windowSumsSql(bool hourly, const QByteArray &siteClause = {});
// The organisation's five-minute pieces one by one, site by site, oldest first: the columns of
// windowSumsSql, then the bucket.
QByteArray fiveMinutePiecesSql(const QByteArray &siteClause = {});

// The texts above, for the checks of their query plans.
QStringList hotStatementTexts();

} // namespace SqlText
