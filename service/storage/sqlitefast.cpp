/*
 * Runs the busiest storage paths directly on the sqlite3 handle behind the thread's Qt connection:
 * reading inserts, rollups, site state, window pieces, transactions and the organisation-wide
 * reads. Each statement is prepared on first use into a slot of a thread_local ThreadStatements
 * and is reused from then on, with a reset after every run. releaseThreadStatements has to run
 * before that thread's connection closes. Writes go through run and reads through forEachRow, and
 * both throw through fail with SQLite's message and code. The SQL builders at the end make the
 * texts prepared here, and statementTexts collects them.
 */
#include "storage/sqlitefast.h"

#include "storage/database.h"

#include <QSqlDriver>

#include <sqlite3.h>

namespace SqliteFast {

namespace {

// Plain pointers without a destructor of their own: the thread's connection finalises them
// (releaseThreadStatements) before it closes, whatever order thread-local objects end in.
struct ThreadStatements
{
    // The connection these statements were prepared on, cached by handle(); release() clears it,
    // so the next use looks the connection up again.
    sqlite3 *db = nullptr;
    sqlite3_stmt *insertReading = nullptr;
    sqlite3_stmt *insertReadingRows = nullptr;
    sqlite3_stmt *readingTsByIds = nullptr;
    sqlite3_stmt *addRollup = nullptr;
    sqlite3_stmt *sitesOfOrg = nullptr;
    sqlite3_stmt *readingsOfOrg = nullptr;
    sqlite3_stmt *fiveMinuteSums = nullptr;
    sqlite3_stmt *hourlySums = nullptr;
    sqlite3_stmt *siteStateOfSite = nullptr;
    sqlite3_stmt *saveSiteState = nullptr;
    sqlite3_stmt *addWindowPiece = nullptr;
    sqlite3_stmt *sumWindowHour = nullptr;
    sqlite3_stmt *begin = nullptr;
    sqlite3_stmt *commit = nullptr;
    sqlite3_stmt *rollback = nullptr;

    void release()
    {
        // Finalising a null statement does nothing in SQLite, so slots never prepared need no
        // check. Each slot is cleared so prepared() prepares it again later.
        for (sqlite3_stmt **statement :
             {&insertReading, &insertReadingRows, &readingTsByIds, &addRollup, &sitesOfOrg, &readingsOfOrg,
              &fiveMinuteSums, &hourlySums, &siteStateOfSite, &saveSiteState, &addWindowPiece, &sumWindowHour,
              &begin, &commit, &rollback}) {
            sqlite3_finalize(*statement);
            *statement = nullptr;
        }
        db = nullptr;
    }
};

// One set per thread, because the Qt connection, and so the sqlite3 handle, belongs to the thread
// that uses it.
thread_local ThreadStatements statements;

[[noreturn]] void fail(sqlite3 *db)
{
    // The error code is passed as text next to the message; the function never returns.
    Database::throwStorageError(std::string("statement failed: ") + sqlite3_errmsg(db),
                                QString::number(sqlite3_errcode(db)));
}

// This thread's connection, looked up once: closing it releases the statements, and with them
// the handle kept here (releaseThreadStatements).
sqlite3 *handle()
{
    if (statements.db)
        return statements.db;
    const QVariant value = Database::connection().driver()->handle();
    // The Qt SQLite driver reports its handle as a QVariant of type "sqlite3*"; any other type
    // means another driver, and the connection is refused.
    if (!value.isValid() || qstrcmp(value.typeName(), "sqlite3*") != 0)
        throw Database::StorageError("the database connection is not SQLite");
    // The QVariant holds the pointer itself, so its data is read as a sqlite3 pointer.
    sqlite3 *db = *static_cast<sqlite3 *const *>(value.constData());
    if (!db)
        throw Database::StorageError("the database connection is closed");
    statements.db = db;
    return db;
}

sqlite3_stmt *prepared(sqlite3_stmt **slot, const char *sql)
{
    sqlite3 *db = handle();
    // Prepared only while the slot is empty. SQLITE_PREPARE_PERSISTENT tells SQLite the statement
    // will be kept and reused for a long time.
    if (!*slot && sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, slot, nullptr) != SQLITE_OK)
        fail(db);
    return *slot;
}

void bindOptional(sqlite3_stmt *statement, int index, const std::optional<double> &value)
{
    // An empty optional is stored as SQL NULL, not as a number.
    if (value)
        sqlite3_bind_double(statement, index, *value);
    else
        sqlite3_bind_null(statement, index);
}

// Runs a statement that returns no rows and resets it; the rows it changed.
int run(sqlite3_stmt *statement)
{
    const int result = sqlite3_step(statement);
    // The reset comes before the result is checked, so a failed statement is still ready for its
    // next use when fail throws.
    sqlite3_reset(statement);
    if (result != SQLITE_DONE)
        fail(statements.db);
    // The rows changed by the last statement on this connection; an insert skipped by ON CONFLICT
    // DO NOTHING counts 0.
    return sqlite3_changes(statements.db);
}

} // namespace

namespace {

// SQLite parameters count from 1; `first` is site_id's index and the reading fills the eight after
// it, nine in all, in the readings table's column order.
void bindReading(sqlite3_stmt *insert, int first, qint64 siteId, const Store::Reading &r)
{
    sqlite3_bind_int64(insert, first, siteId);
    sqlite3_bind_double(insert, first + 1, r.ts);
    sqlite3_bind_double(insert, first + 2, r.acKw);
    bindOptional(insert, first + 3, r.loadKw);
    bindOptional(insert, first + 4, r.soc);
    bindOptional(insert, first + 5, r.battTemp);
    bindOptional(insert, first + 6, r.soh);
    bindOptional(insert, first + 7, r.poaWm2);
    bindOptional(insert, first + 8, r.pr);
}

// The time stamps of the `count` readings stored last, up to row id `last`: the rows one
// insert stores take the ids right after the largest, one by one.
QVector<double> timeStampsOfLastRows(sqlite3_int64 last, int count)
{
    sqlite3_stmt *select = prepared(&statements.readingTsByIds, readingTsByIdsSql);
    // The two bounds are the last id minus the count and the last id. For last = 120 and count = 3
    // these are 117 and 120, and exactly three time stamps must come back.
    sqlite3_bind_int64(select, 1, last - count);
    sqlite3_bind_int64(select, 2, last);
    QVector<double> ts;
    ts.reserve(count);
    int result = SQLITE_ROW;
    while ((result = sqlite3_step(select)) == SQLITE_ROW)
        ts.append(sqlite3_column_double(select, 0));
    sqlite3_reset(select);
    if (result != SQLITE_DONE)
        fail(statements.db);
    // A different count means other rows took ids in that range, so the stamps cannot be matched
    // to this insert.
    if (ts.size() != count)
        throw Database::StorageError("the readings just stored are not the newest rows");
    return ts;
}

// Stores readings.mid(first, readingRowsPerInsert) in one statement; how many were stored (not
// already there), with their time stamps in `storedTs` when only some were. The statement
// answers nothing (RETURNING cost a quarter of the insert): repeats are rare, and only then are
// the stored rows read back, by their ids.
int insertRows(qint64 siteId, const QVector<Store::Reading> &readings, qsizetype first,
               QVector<double> *storedTs)
{
    // Built once per process for the fixed group size; each thread still prepares its own
    // statement from it.
    static const QByteArray sql = insertReadingRowsSql(readingRowsPerInsert);
    sqlite3_stmt *insert = prepared(&statements.insertReadingRows, sql.constData());
    // Row `row` binds from 1 + row * readingColumns on. The caller guarantees a whole group
    // remains from `first`.
    for (int row = 0; row < readingRowsPerInsert; ++row)
        bindReading(insert, 1 + row * readingColumns, siteId, readings.at(first + row));
    const int stored = run(insert);
    // A full group or an empty one needs no read back: all or none of its readings are new. Only a
    // partial group pays for the select by ids.
    if (stored > 0 && stored < readingRowsPerInsert)
        *storedTs = timeStampsOfLastRows(sqlite3_last_insert_rowid(statements.db), stored);
    return stored;
}

} // namespace

QVector<Store::Reading> insertNewReadings(qint64 siteId, const QVector<Store::Reading> &readings)
{
    // Built only from the first repeat on: a batch of new readings is returned as it came (shared).
    QVector<Store::Reading> inserted;
    bool repeatSeen = false;
    // Called for each index in order. Until the first repeat nothing is copied. The first repeat
    // copies the readings before it, and after that only stored readings are appended. With five
    // readings where the third is a repeat, inserted becomes readings 0, 1, 3 and 4.
    const auto keep = [&](qsizetype i, bool stored) {
        if (!stored && !repeatSeen) {
            repeatSeen = true;
            inserted = readings.first(i);
        } else if (stored && repeatSeen) {
            inserted.append(readings.at(i));
        }
    };
    qsizetype i = 0;
    // Whole groups of rows per statement: a statement's fixed work is spread over many readings.
    for (; readings.size() - i >= readingRowsPerInsert; i += readingRowsPerInsert) {
        QVector<double> storedTs;
        const int stored = insertRows(siteId, readings, i, &storedTs);
        for (qsizetype row = i; row < i + readingRowsPerInsert; ++row)
            keep(row, stored == readingRowsPerInsert || storedTs.contains(readings.at(row).ts));
    }
    sqlite3_stmt *insert = prepared(&statements.insertReading, insertReadingSql);
    for (; i < readings.size(); ++i) {
        bindReading(insert, 1, siteId, readings.at(i));
        keep(i, run(insert) > 0);
    }
    // With no repeat the input vector itself is returned, so nothing is copied.
    return repeatSeen ? inserted : readings;
}

void addToRollups(qint64 siteId, const QVector<Store::Rollup> &rollups)
{
    // One run per rollup on the same statement; its parameters are rebound for each one.
    sqlite3_stmt *add = prepared(&statements.addRollup, addRollupSql);
    for (const Store::Rollup &r : rollups) {
        sqlite3_bind_int64(add, 1, siteId);
        sqlite3_bind_double(add, 2, r.bucket);
        sqlite3_bind_int64(add, 3, r.n);
        sqlite3_bind_double(add, 4, r.acKwSum);
        sqlite3_bind_int64(add, 5, r.loadKwN);
        sqlite3_bind_double(add, 6, r.loadKwSum);
        sqlite3_bind_int64(add, 7, r.socN);
        sqlite3_bind_double(add, 8, r.socSum);
        run(add);
    }
}

void saveSiteState(qint64 siteId, const Store::SiteState &state)
{
    sqlite3_stmt *save = prepared(&statements.saveSiteState, saveSiteStateSql);
    // A state with no latest reading stores NULL in all eight reading columns, which
    // siteWithStateFrom reads back as no latest reading.
    const std::optional<Store::Reading> &r = state.latest;
    sqlite3_bind_int64(save, 1, siteId);
    bindOptional(save, 2, r ? std::optional<double>(r->ts) : std::nullopt);
    bindOptional(save, 3, r ? std::optional<double>(r->acKw) : std::nullopt);
    bindOptional(save, 4, r ? r->loadKw : std::nullopt);
    bindOptional(save, 5, r ? r->soc : std::nullopt);
    bindOptional(save, 6, r ? r->battTemp : std::nullopt);
    bindOptional(save, 7, r ? r->soh : std::nullopt);
    bindOptional(save, 8, r ? r->poaWm2 : std::nullopt);
    bindOptional(save, 9, r ? r->pr : std::nullopt);
    bindOptional(save, 10, state.soh);
    bindOptional(save, 11, state.sohTs);
    bindOptional(save, 12, state.dayStart);
    // Parameters 10 to 17 follow the reading, in saveSiteStateSql's order. The optional values
    // become NULL when empty.
    sqlite3_bind_double(save, 13, state.dayEnergyKwh);
    sqlite3_bind_int(save, 14, state.openRules);
    sqlite3_bind_int(save, 15, state.unackedCritical);
    sqlite3_bind_int(save, 16, state.unackedWarning);
    sqlite3_bind_int(save, 17, state.unackedInfo);
    run(save);
}

void addWindowPieces(qint64 siteId, const QVector<Store::WindowPiece> &pieces)
{
    static const QByteArray sql = addWindowPieceSql();
    // Each piece is merged into its five-minute row by the upsert of addWindowPieceSql, not
    // replaced.
    sqlite3_stmt *add = prepared(&statements.addWindowPiece, sql.constData());
    for (const Store::WindowPiece &p : pieces) {
        sqlite3_bind_int64(add, 1, siteId);
        sqlite3_bind_double(add, 2, p.bucket);
        sqlite3_bind_double(add, 3, p.energyKwh);
        sqlite3_bind_double(add, 4, p.prEnergyKwh);
        sqlite3_bind_double(add, 5, p.irradiationKwhM2);
        bindOptional(add, 6, p.maxTempC);
        sqlite3_bind_double(add, 7, p.hoursHot);
        sqlite3_bind_double(add, 8, p.surplusKwh);
        bindOptional(add, 9, p.maxSoc);
        bindOptional(add, 10, p.firstSocTs);
        bindOptional(add, 11, p.lastSocTs);
        sqlite3_bind_double(add, 12, p.hoursEmptyInDark);
        run(add);
    }
}

void sumHoursAgain(qint64 siteId, const QSet<double> &hours)
{
    static const QByteArray sql = sumWindowHourSql();
    sqlite3_stmt *sum = prepared(&statements.sumWindowHour, sql.constData());
    for (double hour : hours) {
        // The first two parameters are the window_1h row's key; the last three choose the
        // five-minute rows of that site in [hour, hour + windowHourSeconds).
        sqlite3_bind_int64(sum, 1, siteId);
        sqlite3_bind_double(sum, 2, hour);
        sqlite3_bind_int64(sum, 3, siteId);
        sqlite3_bind_double(sum, 4, hour);
        sqlite3_bind_double(sum, 5, hour + Store::windowHourSeconds);
        run(sum);
    }
}

void begin()
{
    // IMMEDIATE takes SQLite's write lock at the start, so a write later in the transaction does
    // not fail on a lock upgrade.
    run(prepared(&statements.begin, "BEGIN IMMEDIATE"));
}

void commit()
{
    run(prepared(&statements.commit, "COMMIT"));
}

qint64 totalChanges()
{
    // Counts rows changed on this connection since it opened, so a caller can compare two readings
    // taken before and after some work.
    return sqlite3_total_changes(handle());
}

void rollback()
{
    sqlite3_stmt *statement = prepared(&statements.rollback, "ROLLBACK");
    // The step's result is not checked and nothing is thrown here; the statement is reset for its
    // next use.
    sqlite3_step(statement);
    sqlite3_reset(statement);
}

namespace {

std::optional<double> optionalColumn(sqlite3_stmt *statement, int column)
{
    // A NULL column becomes an empty optional; any other value is read as a double.
    if (sqlite3_column_type(statement, column) == SQLITE_NULL)
        return std::nullopt;
    return sqlite3_column_double(statement, column);
}

QString textColumn(sqlite3_stmt *statement, int column)
{
    // The text is fetched before its byte count, so the count measures the UTF-8 text just
    // returned.
    return QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(statement, column)),
                             sqlite3_column_bytes(statement, column));
}

} // namespace

namespace {

// A row of the columns of siteStateSelectSql.
Store::SiteWithState siteWithStateFrom(sqlite3_stmt *row)
{
    Store::SiteWithState entry;
    Store::Site &site = entry.site;
    site.id = sqlite3_column_int64(row, 0);
    site.orgId = sqlite3_column_int64(row, 1);
    site.name = textColumn(row, 2);
    site.location = textColumn(row, 3);
    site.kind = textColumn(row, 4);
    site.dcKw = sqlite3_column_double(row, 5);
    site.bessKwh = sqlite3_column_double(row, 6);
    // The sealed token is copied as raw bytes and is not decoded as UTF-8.
    site.tokenSealed =
        QByteArray(reinterpret_cast<const char *>(sqlite3_column_text(row, 7)), sqlite3_column_bytes(row, 7));
    site.createdAt = sqlite3_column_double(row, 8);
    Store::SiteState &state = entry.state;
    // A NULL time stamp means the site has no latest reading, and columns 10 to 16 are not read.
    if (sqlite3_column_type(row, 9) != SQLITE_NULL) {
        Store::Reading r;
        r.ts = sqlite3_column_double(row, 9);
        r.acKw = sqlite3_column_double(row, 10);
        r.loadKw = optionalColumn(row, 11);
        r.soc = optionalColumn(row, 12);
        r.battTemp = optionalColumn(row, 13);
        r.soh = optionalColumn(row, 14);
        r.poaWm2 = optionalColumn(row, 15);
        r.pr = optionalColumn(row, 16);
        state.latest = r;
    }
    state.soh = optionalColumn(row, 17);
    state.sohTs = optionalColumn(row, 18);
    state.dayStart = optionalColumn(row, 19);
    state.dayEnergyKwh = sqlite3_column_double(row, 20);
    state.openRules = sqlite3_column_int(row, 21);
    state.unackedCritical = sqlite3_column_int(row, 22);
    state.unackedWarning = sqlite3_column_int(row, 23);
    state.unackedInfo = sqlite3_column_int(row, 24);
    return entry;
}

// Steps through the rows of a bound statement, then resets it.
template <typename Visit> void forEachRow(sqlite3_stmt *statement, const Visit &visit)
{
    int result = SQLITE_ROW;
    while ((result = sqlite3_step(statement)) == SQLITE_ROW)
        visit(statement);
    sqlite3_reset(statement);
    if (result != SQLITE_DONE)
        fail(statements.db);
}

} // namespace

QVector<Store::SiteWithState> sitesWithStateOfOrg(qint64 orgId)
{
    static const QByteArray sql = sitesOfOrgSql();
    sqlite3_stmt *select = prepared(&statements.sitesOfOrg, sql.constData());
    sqlite3_bind_int64(select, 1, orgId);
    QVector<Store::SiteWithState> sites;
    // Rows arrive ordered by site id, the order sitesOfOrgSql sets.
    forEachRow(select, [&sites](sqlite3_stmt *row) { sites.append(siteWithStateFrom(row)); });
    return sites;
}

Store::SiteState siteState(qint64 siteId)
{
    static const QByteArray sql = siteStateOfSiteSql();
    sqlite3_stmt *select = prepared(&statements.siteStateOfSite, sql.constData());
    sqlite3_bind_int64(select, 1, siteId);
    Store::SiteState state;
    // Filtering on s.id gives at most one row; with none, the default state is returned.
    forEachRow(select, [&state](sqlite3_stmt *row) { state = siteWithStateFrom(row).state; });
    return state;
}

void forEachReadingOfOrgBetween(qint64 orgId, double from, double to,
                                const std::function<void(qint64, const Store::Reading &)> &visit)
{
    static const QByteArray sql = readingsOfOrgBetweenSql();
    sqlite3_stmt *select = prepared(&statements.readingsOfOrg, sql.constData());
    sqlite3_bind_int64(select, 1, orgId);
    sqlite3_bind_double(select, 2, from);
    sqlite3_bind_double(select, 3, to);
    forEachRow(select, [&visit](sqlite3_stmt *row) {
        Store::Reading r;
        // Column 0 is the site id, which is passed to visit beside the reading; readings arrive
        // ordered by site and then time.
        r.ts = sqlite3_column_double(row, 1);
        r.acKw = sqlite3_column_double(row, 2);
        r.loadKw = optionalColumn(row, 3);
        r.soc = optionalColumn(row, 4);
        r.battTemp = optionalColumn(row, 5);
        r.soh = optionalColumn(row, 6);
        r.poaWm2 = optionalColumn(row, 7);
        r.pr = optionalColumn(row, 8);
        visit(sqlite3_column_int64(row, 0), r);
    });
}

QHash<qint64, Store::WindowPiece> windowPiecesOfOrg(qint64 orgId, double from, double to, bool hourly)
{
    static const QByteArray hourlySql = windowSumsSql(true);
    static const QByteArray fiveMinuteSql = windowSumsSql(false);
    // Hourly and five-minute sums read different tables, so each has its own statement slot.
    sqlite3_stmt *select = hourly ? prepared(&statements.hourlySums, hourlySql.constData())
                                  : prepared(&statements.fiveMinuteSums, fiveMinuteSql.constData());
    sqlite3_bind_int64(select, 1, orgId);
    sqlite3_bind_double(select, 2, from);
    sqlite3_bind_double(select, 3, to);
    QHash<qint64, Store::WindowPiece> pieces;
    forEachRow(select, [&pieces, from](sqlite3_stmt *row) {
        Store::WindowPiece p;
        // Every piece is labelled with the window's start, since one row sums all the buckets of a
        // site in [from, to).
        p.bucket = from;
        p.energyKwh = sqlite3_column_double(row, 1);
        p.prEnergyKwh = sqlite3_column_double(row, 2);
        p.irradiationKwhM2 = sqlite3_column_double(row, 3);
        p.maxTempC = optionalColumn(row, 4);
        p.hoursHot = sqlite3_column_double(row, 5);
        p.surplusKwh = sqlite3_column_double(row, 6);
        p.maxSoc = optionalColumn(row, 7);
        p.firstSocTs = optionalColumn(row, 8);
        p.lastSocTs = optionalColumn(row, 9);
        p.hoursEmptyInDark = sqlite3_column_double(row, 10);
        // GROUP BY s.id gives one row per site, so each key is inserted once; sites without window
        // rows are absent.
        pieces.insert(sqlite3_column_int64(row, 0), p);
    });
    return pieces;
}

QByteArray insertReadingRowsSql(int rows)
{
    QByteArray sql =
        "INSERT INTO readings (site_id, ts, ac_kw, load_kw, soc, batt_temp, soh, poa_w_m2, pr) VALUES ";
    for (int row = 0; row < rows; ++row)
        sql += row == 0 ? "(?, ?, ?, ?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?, ?, ?, ?)";
    // A reading whose (site_id, ts) already exists is skipped. Because of this, the changed-row
    // count can be lower than `rows`; with rows = 2 there are two groups of nine placeholders.
    return sql + " ON CONFLICT (site_id, ts) DO NOTHING";
}

QByteArray sitesOfOrgSql()
{
    // The shared state select, filtered by organisation and ordered by site id.
    return QByteArray(siteStateSelectSql) + "WHERE s.org_id = ? ORDER BY s.id";
}

QByteArray siteStateOfSiteSql()
{
    return QByteArray(siteStateSelectSql) + "WHERE s.id = ?";
}

namespace {

// The insert shared by merging and replacing; the trailing space lets either ON CONFLICT tail
// follow directly.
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
    // On conflict, sums are added. The maxima keep the larger value, and an incoming NULL keeps
    // the stored one. With a stored max_soc of 80 and an incoming 75, 80 stays; with a stored NULL
    // the comparison is NULL, so 75 is taken. first_soc_ts keeps the stored value when there is
    // one, and last_soc_ts takes the incoming one unless it is NULL.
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
    // The same insert, whose conflict tail overwrites every window column with the incoming
    // values.
    return QByteArray(windowPieceInsertSql) + replaceWindowColumnsSql;
}

QByteArray sumWindowHourSql()
{
    // The CASTs give the two selected parameters a type in the SELECT list. The hour's sums
    // replace its window_1h row, so summing an hour again is repeatable.
    return QByteArray(
               "INSERT INTO window_1h (site_id, bucket, energy_kwh, pr_energy_kwh, "
               "irradiation_kwh_m2, max_batt_temp, hours_hot, surplus_kwh, max_soc, first_soc_ts, "
               "last_soc_ts, hours_empty_dark) SELECT CAST(? AS BIGINT), CAST(? AS DOUBLE PRECISION), ") +
           windowSumColumnsSql + "FROM window_5m w WHERE w.site_id = ? AND w.bucket >= ? AND w.bucket < ? " +
           replaceWindowColumnsSql;
}

QByteArray readingsOfOrgBetweenSql(const QByteArray &siteClause)
{
    // siteClause is pasted as is after the time conditions and before ORDER BY, so it has to carry
    // its own leading operator and trailing space.
    return "SELECT r.site_id, r.ts, r.ac_kw, r.load_kw, r.soc, r.batt_temp, r.soh, r.poa_w_m2, r.pr "
           "FROM sites s JOIN readings r ON r.site_id = s.id "
           "WHERE s.org_id = ? AND r.ts >= ? AND r.ts < ? " +
           siteClause + "ORDER BY s.id, r.ts";
}

QByteArray windowSumsSql(bool hourly, const QByteArray &siteClause)
{
    // The table is chosen by `hourly`, and siteClause goes in just before GROUP BY, under the same
    // rule as in readingsOfOrgBetweenSql.
    return "SELECT s.id, " + QByteArray(windowSumColumnsSql) + "FROM sites s JOIN " +
           (hourly ? "window_1h" : "window_5m") +
           " w ON w.site_id = s.id WHERE s.org_id = ? AND w.bucket >= ? AND w.bucket < ? " + siteClause +
           "GROUP BY s.id";
}

QStringList statementTexts()
{
    QStringList texts;
    // The built texts use their default arguments and the fixed group size, so they match the
    // statements prepared above.
    for (const QByteArray &sql :
         {insertReadingRowsSql(readingRowsPerInsert), siteStateOfSiteSql(), sitesOfOrgSql(),
          addWindowPieceSql(), replaceWindowPieceSql(), sumWindowHourSql(), readingsOfOrgBetweenSql(),
          windowSumsSql(false), windowSumsSql(true)})
        texts.append(QString::fromLatin1(sql));
    for (const char *sql : {insertReadingSql, readingTsByIdsSql, addRollupSql, saveSiteStateSql})
        texts.append(QString::fromLatin1(sql));
    return texts;
}

void releaseThreadStatements()
{
    // Finalises only the calling thread's statements and forgets its handle; other threads keep
    // theirs.
    statements.release();
}

} // namespace SqliteFast
