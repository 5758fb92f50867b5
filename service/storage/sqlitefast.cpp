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
    sqlite3 *db = nullptr;
    sqlite3_stmt *insertReading = nullptr;
    sqlite3_stmt *addRollup = nullptr;
    sqlite3_stmt *sitesOfOrg = nullptr;
    sqlite3_stmt *readingsOfOrg = nullptr;
    sqlite3_stmt *fiveMinuteSums = nullptr;
    sqlite3_stmt *hourlySums = nullptr;

    void release()
    {
        for (sqlite3_stmt **statement :
             {&insertReading, &addRollup, &sitesOfOrg, &readingsOfOrg, &fiveMinuteSums, &hourlySums}) {
            sqlite3_finalize(*statement);
            *statement = nullptr;
        }
        db = nullptr;
    }
};

thread_local ThreadStatements statements;

[[noreturn]] void fail(sqlite3 *db)
{
    throw Database::StorageError(std::string("statement failed: ") + sqlite3_errmsg(db));
}

sqlite3 *handle()
{
    const QVariant value = Database::connection().driver()->handle();
    if (!value.isValid() || qstrcmp(value.typeName(), "sqlite3*") != 0)
        throw Database::StorageError("the database connection is not SQLite");
    sqlite3 *db = *static_cast<sqlite3 *const *>(value.constData());
    if (!db)
        throw Database::StorageError("the database connection is closed");
    return db;
}

sqlite3_stmt *prepared(sqlite3_stmt **slot, const char *sql)
{
    sqlite3 *db = handle();
    if (statements.db != db)
        statements.release();
    statements.db = db;
    if (!*slot && sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, slot, nullptr) != SQLITE_OK)
        fail(db);
    return *slot;
}

void bindOptional(sqlite3_stmt *statement, int index, const std::optional<double> &value)
{
    if (value)
        sqlite3_bind_double(statement, index, *value);
    else
        sqlite3_bind_null(statement, index);
}

// Runs a statement that returns no rows and resets it; the rows it changed.
int run(sqlite3_stmt *statement)
{
    const int result = sqlite3_step(statement);
    sqlite3_reset(statement);
    if (result != SQLITE_DONE)
        fail(statements.db);
    return sqlite3_changes(statements.db);
}

} // namespace

QVector<Store::Reading> insertNewReadings(qint64 siteId, const QVector<Store::Reading> &readings)
{
    sqlite3_stmt *insert = prepared(&statements.insertReading, insertReadingSql);
    // Built only from the first repeat on: a batch of new readings is returned as it came (shared).
    QVector<Store::Reading> inserted;
    bool repeatSeen = false;
    for (qsizetype i = 0; i < readings.size(); ++i) {
        const Store::Reading &r = readings.at(i);
        sqlite3_bind_int64(insert, 1, siteId);
        sqlite3_bind_double(insert, 2, r.ts);
        sqlite3_bind_double(insert, 3, r.acKw);
        bindOptional(insert, 4, r.loadKw);
        bindOptional(insert, 5, r.soc);
        bindOptional(insert, 6, r.battTemp);
        bindOptional(insert, 7, r.soh);
        bindOptional(insert, 8, r.poaWm2);
        bindOptional(insert, 9, r.pr);
        const bool stored = run(insert) > 0;
        if (!stored && !repeatSeen) {
            repeatSeen = true;
            inserted = readings.first(i);
        } else if (stored && repeatSeen) {
            inserted.append(r);
        }
    }
    return repeatSeen ? inserted : readings;
}

void addToRollups(qint64 siteId, const QVector<Store::Rollup> &rollups)
{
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

namespace {

std::optional<double> optionalColumn(sqlite3_stmt *statement, int column)
{
    if (sqlite3_column_type(statement, column) == SQLITE_NULL)
        return std::nullopt;
    return sqlite3_column_double(statement, column);
}

QString textColumn(sqlite3_stmt *statement, int column)
{
    return QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(statement, column)),
                             sqlite3_column_bytes(statement, column));
}

} // namespace

QVector<Store::SiteWithState> sitesWithStateOfOrg(qint64 orgId)
{
    sqlite3_stmt *select = prepared(&statements.sitesOfOrg, sitesOfOrgSql);
    sqlite3_bind_int64(select, 1, orgId);
    QVector<Store::SiteWithState> sites;
    int result = SQLITE_ROW;
    while ((result = sqlite3_step(select)) == SQLITE_ROW) {
        Store::SiteWithState entry;
        Store::Site &site = entry.site;
        site.id = sqlite3_column_int64(select, 0);
        site.orgId = sqlite3_column_int64(select, 1);
        site.name = textColumn(select, 2);
        site.location = textColumn(select, 3);
        site.kind = textColumn(select, 4);
        site.dcKw = sqlite3_column_double(select, 5);
        site.bessKwh = sqlite3_column_double(select, 6);
        site.tokenSealed = QByteArray(reinterpret_cast<const char *>(sqlite3_column_text(select, 7)),
                                      sqlite3_column_bytes(select, 7));
        site.createdAt = sqlite3_column_double(select, 8);
        Store::SiteState &state = entry.state;
        if (sqlite3_column_type(select, 9) != SQLITE_NULL) {
            Store::Reading r;
            r.ts = sqlite3_column_double(select, 9);
            r.acKw = sqlite3_column_double(select, 10);
            r.loadKw = optionalColumn(select, 11);
            r.soc = optionalColumn(select, 12);
            r.battTemp = optionalColumn(select, 13);
            r.soh = optionalColumn(select, 14);
            r.poaWm2 = optionalColumn(select, 15);
            r.pr = optionalColumn(select, 16);
            state.latest = r;
        }
        state.soh = optionalColumn(select, 17);
        state.sohTs = optionalColumn(select, 18);
        state.dayStart = optionalColumn(select, 19);
        state.dayEnergyKwh = sqlite3_column_double(select, 20);
        state.openRules = sqlite3_column_int(select, 21);
        state.unackedCritical = sqlite3_column_int(select, 22);
        state.unackedWarning = sqlite3_column_int(select, 23);
        state.unackedInfo = sqlite3_column_int(select, 24);
        sites.append(std::move(entry));
    }
    sqlite3_reset(select);
    if (result != SQLITE_DONE)
        fail(statements.db);
    return sites;
}

namespace {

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

void forEachReadingOfOrgBetween(qint64 orgId, double from, double to,
                                const std::function<void(qint64, const Store::Reading &)> &visit)
{
    sqlite3_stmt *select = prepared(&statements.readingsOfOrg, readingsOfOrgBetweenSql);
    sqlite3_bind_int64(select, 1, orgId);
    sqlite3_bind_double(select, 2, from);
    sqlite3_bind_double(select, 3, to);
    forEachRow(select, [&visit](sqlite3_stmt *row) {
        Store::Reading r;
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
    sqlite3_stmt *select = hourly ? prepared(&statements.hourlySums, hourlySumsSql)
                                  : prepared(&statements.fiveMinuteSums, fiveMinuteSumsSql);
    sqlite3_bind_int64(select, 1, orgId);
    sqlite3_bind_double(select, 2, from);
    sqlite3_bind_double(select, 3, to);
    QHash<qint64, Store::WindowPiece> pieces;
    forEachRow(select, [&pieces, from](sqlite3_stmt *row) {
        Store::WindowPiece p;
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
        pieces.insert(sqlite3_column_int64(row, 0), p);
    });
    return pieces;
}

bool available()
{
    const QVariant value = Database::connection().driver()->handle();
    return value.isValid() && qstrcmp(value.typeName(), "sqlite3*") == 0;
}

void releaseThreadStatements()
{
    statements.release();
}

} // namespace SqliteFast
