#pragma once

#include "storage/analyticsqueries.h"
#include "storage/statement.h"
#include "storage/store.h"

// Each row type of the store bound and read in one place, against the statement interface, for
// both databases; for the store's own files only. A new column is added here (and to the
// column list beside its reader), and nowhere else.
namespace Store {

// An absent text is stored as the empty text, never as NULL.
inline QString text(const QString &value)
{
    return value.isNull() ? QStringLiteral("") : value;
}

// The columns readingFrom() reads, in its order, without a table prefix.
inline constexpr char readingColumns[] = "ts, ac_kw, load_kw, soc, batt_temp, soh, poa_w_m2, pr";
// A reading from its columns, starting at column `first`.
Reading readingFrom(const Sql::Statement &row, int first);
// Binds the site and the reading's columns (site_id first), from parameter `first` on.
void bindReading(Sql::Statement &statement, int first, qint64 siteId, const Reading &r);
inline constexpr int boundReadingColumns = 9;
// The readings' columns after site_id (ts … pr), each as one array, from parameter `first` on.
void bindReadingArrays(Sql::Statement &statement, int first, const QVector<Reading> &readings);
inline constexpr int boundReadingArrays = 8;

// "id, org_id, name, location, kind, dc_kw, bess_kwh, token_sealed, created_at", from `first`.
Site siteFrom(const Sql::Statement &row, int first = 0);
// The running-state columns of SqlText::siteStateSelect, from `first` (16 columns).
SiteState stateFrom(const Sql::Statement &row, int first);
// Binds site_id and the state's columns, in SqlText::saveSiteState's order.
void bindSiteState(Sql::Statement &statement, qint64 siteId, const SiteState &state);

// "bucket, n, ac_kw_sum, load_kw_n, load_kw_sum, soc_n, soc_sum"
Rollup rollupFrom(const Sql::Statement &row);
// Binds site_id and the sums, in SqlText::addRollup's order.
void bindRollup(Sql::Statement &statement, qint64 siteId, const Rollup &r);
// The same for many, each column as one array (site_id stays one value), from parameter `first`.
void bindRollupArrays(Sql::Statement &statement, qint64 siteId, const QVector<Rollup> &rollups, int first = 0);

// Binds site_id and the piece's columns, in the order of the window tables.
void bindPiece(Sql::Statement &statement, qint64 siteId, const WindowPiece &p);
// The same for many, each column as one array (site_id stays one value).
void bindPieceArrays(Sql::Statement &statement, qint64 siteId, const QVector<WindowPiece> &pieces);
// A piece summed from its columns (SqlText::windowSumColumns), from column 1 on (0 is the site).
WindowPiece pieceFrom(const Sql::Statement &row, double bucket);

} // namespace Store
