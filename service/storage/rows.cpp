/*
 * Moves values between the store's row types and statements. The readers take values out by column
 * index from `first`, and the binders put them in at fixed parameter positions. The array binders
 * turn a batch into one array per column for PostgreSQL's array inserts, with element i of each
 * array taken from the same row. These index layouts must match the column and parameter order of
 * the SQL texts that use them.
 */
#include "storage/rows.h"

namespace Store {

namespace {

// One column of `rows` as an array: `column` picks the value from a row.
template<typename Row, typename Column>
auto columnOf(const QVector<Row> &rows, Column column)
{
    // The element type is whatever `column` returns, for example qint64 for Rollup::n.
    // constFirst() sits only inside decltype, which is not evaluated, so an empty rows vector is
    // fine.
    std::vector<decltype(column(rows.constFirst()))> values;
    values.reserve(size_t(rows.size()));
    for (const Row &row : rows)
        values.push_back(column(row));
    return values;
}

// Each value becomes an optional double, and nullopt stands for NULL. A plain double picked from a
// row converts to a filled optional, so required and optional columns go through the same
// bindArray call.
template<typename Row, typename Column>
std::vector<std::optional<double>> realsOf(const QVector<Row> &rows, Column column)
{
    std::vector<std::optional<double>> values;
    values.reserve(size_t(rows.size()));
    for (const Row &row : rows)
        values.push_back(column(row));
    return values;
}

} // namespace

// Reads eight columns from `first`: ts and acKw as plain numbers, and the six after them as
// optional values. In forEachReadingOfOrg, first is 1 because column 0 holds the site id.
Reading readingFrom(const Sql::Statement &row, int first)
{
    Reading r;
    r.ts = row.real(first);
    r.acKw = row.real(first + 1);
    r.loadKw = row.optionalReal(first + 2);
    r.soc = row.optionalReal(first + 3);
    r.battTemp = row.optionalReal(first + 4);
    r.soh = row.optionalReal(first + 5);
    r.poaWm2 = row.optionalReal(first + 6);
    r.pr = row.optionalReal(first + 7);
    return r;
}

// Binds nine parameters from `first`: the site id, then the eight reading values. insertRows
// passes row * boundReadingColumns, so each row of a group gets its own block of parameters.
void bindReading(Sql::Statement &statement, int first, qint64 siteId, const Reading &r)
{
    statement.bind(first, siteId);
    statement.bind(first + 1, r.ts);
    statement.bind(first + 2, r.acKw);
    statement.bind(first + 3, r.loadKw);
    statement.bind(first + 4, r.soc);
    statement.bind(first + 5, r.battTemp);
    statement.bind(first + 6, r.soh);
    statement.bind(first + 7, r.poaWm2);
    statement.bind(first + 8, r.pr);
}

Site siteFrom(const Sql::Statement &row, int first)
{
    Site site;
    site.id = row.integer(first);
    site.orgId = row.integer(first + 1);
    site.name = row.text(first + 2);
    site.location = row.text(first + 3);
    site.kind = row.text(first + 4);
    site.dcKw = row.real(first + 5);
    site.bessKwh = row.real(first + 6);
    // The sealed token comes back as text and is turned into bytes through UTF-8.
    site.tokenSealed = row.text(first + 7).toUtf8();
    site.createdAt = row.real(first + 8);
    return site;
}

SiteState stateFrom(const Sql::Statement &row, int first)
{
    SiteState state;
    // A NULL time stamp in the first column means there is no latest reading, and the seven
    // reading columns after it are then left unread.
    if (!row.isNull(first))
        state.latest = readingFrom(row, first);
    // The state's own columns start right after the eight reading columns: with first 0, soh is
    // column 8 and unackedInfo is column 15.
    state.soh = row.optionalReal(first + 8);
    state.sohTs = row.optionalReal(first + 9);
    state.dayStart = row.optionalReal(first + 10);
    state.dayEnergyKwh = row.real(first + 11);
    state.openRules = int(row.integer(first + 12));
    state.unackedCritical = int(row.integer(first + 13));
    state.unackedWarning = int(row.integer(first + 14));
    state.unackedInfo = int(row.integer(first + 15));
    return state;
}

void bindSiteState(Sql::Statement &statement, qint64 siteId, const SiteState &state)
{
    const std::optional<Reading> &r = state.latest;
    statement.bind(0, siteId);
    // Without a latest reading, all eight reading parameters are bound as NULL. ts and acKw are
    // wrapped in an optional so that both arms of ?: have the same type.
    statement.bind(1, r ? std::optional<double>(r->ts) : std::nullopt);
    statement.bind(2, r ? std::optional<double>(r->acKw) : std::nullopt);
    statement.bind(3, r ? r->loadKw : std::nullopt);
    statement.bind(4, r ? r->soc : std::nullopt);
    statement.bind(5, r ? r->battTemp : std::nullopt);
    statement.bind(6, r ? r->soh : std::nullopt);
    statement.bind(7, r ? r->poaWm2 : std::nullopt);
    statement.bind(8, r ? r->pr : std::nullopt);
    // Parameter 0 holds the site id, so these shift one place past the columns stateFrom reads:
    // state.soh is parameter 9 here but column first + 8 there.
    statement.bind(9, state.soh);
    statement.bind(10, state.sohTs);
    statement.bind(11, state.dayStart);
    statement.bind(12, state.dayEnergyKwh);
    statement.bind(13, state.openRules);
    statement.bind(14, state.unackedCritical);
    statement.bind(15, state.unackedWarning);
    statement.bind(16, state.unackedInfo);
}

Rollup rollupFrom(const Sql::Statement &row)
{
    // Columns 0 to 6 in the order of rollups(): bucket, n, ac_kw_sum, load_kw_n, load_kw_sum,
    // soc_n, soc_sum. The braces fill Rollup in that order.
    return {row.real(0), row.integer(1), row.real(2), row.integer(3),
            row.real(4), row.integer(5), row.real(6)};
}

void bindRollup(Sql::Statement &statement, qint64 siteId, const Rollup &r)
{
    statement.bind(0, siteId);
    statement.bind(1, r.bucket);
    // The counts are bound as integers and the sums as reals, in the same order that rollupFrom
    // reads them.
    statement.bind(2, r.n);
    statement.bind(3, r.acKwSum);
    statement.bind(4, r.loadKwN);
    statement.bind(5, r.loadKwSum);
    statement.bind(6, r.socN);
    statement.bind(7, r.socSum);
}

void bindPiece(Sql::Statement &statement, qint64 siteId, const WindowPiece &p)
{
    statement.bind(0, siteId);
    statement.bind(1, p.bucket);
    statement.bind(2, p.energyKwh);
    statement.bind(3, p.prEnergyKwh);
    statement.bind(4, p.irradiationKwhM2);
    statement.bind(5, p.maxTempC);
    statement.bind(6, p.hoursHot);
    statement.bind(7, p.surplusKwh);
    statement.bind(8, p.maxSoc);
    statement.bind(9, p.firstSocTs);
    statement.bind(10, p.lastSocTs);
    statement.bind(11, p.hoursEmptyInDark);
}

// Column 0 is not read: the bucket comes from the caller, and the values start at column 1.
WindowPiece pieceFrom(const Sql::Statement &row, double bucket)
{
    WindowPiece p;
    p.bucket = bucket;
    p.energyKwh = row.real(1);
    p.prEnergyKwh = row.real(2);
    p.irradiationKwhM2 = row.real(3);
    p.maxTempC = row.optionalReal(4);
    p.hoursHot = row.real(5);
    p.surplusKwh = row.real(6);
    p.maxSoc = row.optionalReal(7);
    p.firstSocTs = row.optionalReal(8);
    p.lastSocTs = row.optionalReal(9);
    p.hoursEmptyInDark = row.real(10);
    return p;
}

// Binds eight arrays from `first`, one per reading column, each as long as `readings` and in its
// order. The site id is not among them, and the caller binds it on its own.
void bindReadingArrays(Sql::Statement &statement, int first, const QVector<Reading> &readings)
{
    statement.bindArray(first, realsOf(readings, [](const Reading &r) { return r.ts; }));
    statement.bindArray(first + 1, realsOf(readings, [](const Reading &r) { return r.acKw; }));
    statement.bindArray(first + 2, realsOf(readings, [](const Reading &r) { return r.loadKw; }));
    statement.bindArray(first + 3, realsOf(readings, [](const Reading &r) { return r.soc; }));
    statement.bindArray(first + 4, realsOf(readings, [](const Reading &r) { return r.battTemp; }));
    statement.bindArray(first + 5, realsOf(readings, [](const Reading &r) { return r.soh; }));
    statement.bindArray(first + 6, realsOf(readings, [](const Reading &r) { return r.poaWm2; }));
    statement.bindArray(first + 7, realsOf(readings, [](const Reading &r) { return r.pr; }));
}

// Binds the site id at `first`, then seven arrays. The counts go through columnOf and stay integer
// arrays, while the bucket and the sums go through realsOf.
void bindRollupArrays(Sql::Statement &statement, qint64 siteId, const QVector<Rollup> &rollups, int first)
{
    statement.bind(first, siteId);
    statement.bindArray(first + 1, realsOf(rollups, [](const Rollup &r) { return r.bucket; }));
    statement.bindArray(first + 2, columnOf(rollups, [](const Rollup &r) { return r.n; }));
    statement.bindArray(first + 3, realsOf(rollups, [](const Rollup &r) { return r.acKwSum; }));
    statement.bindArray(first + 4, columnOf(rollups, [](const Rollup &r) { return r.loadKwN; }));
    statement.bindArray(first + 5, realsOf(rollups, [](const Rollup &r) { return r.loadKwSum; }));
    statement.bindArray(first + 6, columnOf(rollups, [](const Rollup &r) { return r.socN; }));
    statement.bindArray(first + 7, realsOf(rollups, [](const Rollup &r) { return r.socSum; }));
}

// Binds twelve parameters from 0: the site id, then one array per WindowPiece value in the same
// order bindPiece uses.
void bindPieceArrays(Sql::Statement &statement, qint64 siteId, const QVector<WindowPiece> &pieces)
{
    statement.bind(0, siteId);
    statement.bindArray(1, realsOf(pieces, [](const WindowPiece &p) { return p.bucket; }));
    statement.bindArray(2, realsOf(pieces, [](const WindowPiece &p) { return p.energyKwh; }));
    statement.bindArray(3, realsOf(pieces, [](const WindowPiece &p) { return p.prEnergyKwh; }));
    statement.bindArray(4, realsOf(pieces, [](const WindowPiece &p) { return p.irradiationKwhM2; }));
    statement.bindArray(5, realsOf(pieces, [](const WindowPiece &p) { return p.maxTempC; }));
    statement.bindArray(6, realsOf(pieces, [](const WindowPiece &p) { return p.hoursHot; }));
    statement.bindArray(7, realsOf(pieces, [](const WindowPiece &p) { return p.surplusKwh; }));
    statement.bindArray(8, realsOf(pieces, [](const WindowPiece &p) { return p.maxSoc; }));
    statement.bindArray(9, realsOf(pieces, [](const WindowPiece &p) { return p.firstSocTs; }));
    statement.bindArray(10, realsOf(pieces, [](const WindowPiece &p) { return p.lastSocTs; }));
    statement.bindArray(11, realsOf(pieces, [](const WindowPiece &p) { return p.hoursEmptyInDark; }));
}

} // namespace Store
