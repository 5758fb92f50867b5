#include "storage/database.h"
#include "storage/partitions.h"
#include "storage/query.h"
#include "storage/rows.h"
#include "storage/sqltext.h"
#include "storage/store.h"

#include <QSet>

// Storing a batch of readings and adding them to the five-minute sums, where the two databases
// are driven differently. SQLite takes readings in groups per statement, which spreads a
// statement's fixed work over many rows, and a kept statement per sum. On PostgreSQL every
// statement is a round trip: the whole batch goes in one statement, each column an array, into
// monthly partitions made ahead, and its sums in one more.
namespace Store {

namespace {

const Sql::Text insertReading(SqlText::insertReadingSql);
const Sql::Text insertReadingRows(SqlText::insertReadingRowsSql(SqlText::readingRowsPerInsert));
const Sql::Text readingTsByIds(SqlText::readingTsByIdsSql);

// The time stamps of the `count` readings stored last, up to row id `last`: the rows one
// insert stores take the ids right after the largest, one by one (SQLite's row ids).
QVector<double> timeStampsOfLastRows(qint64 last, int count)
{
    Sql::Query select = Sql::cached(readingTsByIds);
    select->bind(0, last - count);
    select->bind(1, last);
    select->execute();
    QVector<double> ts;
    ts.reserve(count);
    while (select->next())
        ts.append(select->real(0));
    if (ts.size() != count)
        throw Database::StorageError("the readings just stored are not the newest rows");
    return ts;
}

// Stores readings.mid(first, readingRowsPerInsert) in one statement; how many were stored (not
// already there), with their time stamps in `storedTs` when only some were. The statement
// answers nothing (RETURNING cost a quarter of the insert): repeats are rare, and only then are
// the stored rows read back, by their ids.
int insertRows(qint64 siteId, const QVector<Reading> &readings, qsizetype first, QVector<double> *storedTs)
{
    Sql::Query insert = Sql::cached(insertReadingRows);
    for (int row = 0; row < SqlText::readingRowsPerInsert; ++row)
        bindReading(*insert, row * boundReadingColumns, siteId, readings.at(first + row));
    insert->execute();
    const int stored = int(insert->changes());
    if (stored > 0 && stored < SqlText::readingRowsPerInsert)
        *storedTs = timeStampsOfLastRows(insert->lastInsertId(), stored);
    return stored;
}

QVector<Reading> insertInGroups(qint64 siteId, const QVector<Reading> &readings)
{
    // Built only from the first repeat on: a batch of new readings is returned as it came (shared).
    QVector<Reading> inserted;
    bool repeatSeen = false;
    const auto keep = [&](qsizetype i, bool stored) {
        if (!stored && !repeatSeen) {
            repeatSeen = true;
            inserted = readings.first(i);
        } else if (stored && repeatSeen) {
            inserted.append(readings.at(i));
        }
    };
    const int group = SqlText::readingRowsPerInsert;
    qsizetype i = 0;
    for (; readings.size() - i >= group; i += group) {
        QVector<double> storedTs;
        const int stored = insertRows(siteId, readings, i, &storedTs);
        for (qsizetype row = i; row < i + group; ++row)
            keep(row, stored == group || storedTs.contains(readings.at(row).ts));
    }
    Sql::Query insert = Sql::cached(insertReading);
    for (; i < readings.size(); ++i) {
        bindReading(*insert, 0, siteId, readings.at(i));
        insert->execute();
        keep(i, insert->changes() > 0);
    }
    return repeatSeen ? inserted : readings;
}

// The readings that the statement answered as stored (RETURNING ts), in the batch's order.
QVector<Reading> storedOf(const QVector<Reading> &readings, Sql::Statement &answered)
{
    QSet<double> stored;
    while (answered.next())
        stored.insert(answered.real(0));
    QVector<Reading> inserted;
    inserted.reserve(stored.size());
    for (const Reading &r : readings) {
        if (stored.contains(r.ts))
            inserted.append(r);
    }
    return inserted;
}

// The kept PostgreSQL insert `sql` with the site and the batch bound as column arrays, once
// the monthly partitions that its readings fall in are there.
Sql::Query boundArrayInsert(const Sql::Text &sql, qint64 siteId, const QVector<Reading> &readings)
{
    QVector<double> timeStamps;
    timeStamps.reserve(readings.size());
    for (const Reading &r : readings)
        timeStamps.append(r.ts);
    Partitions::ensureFor(timeStamps);
    Sql::Query insert = Sql::cached(sql);
    insert->bind(0, siteId);
    bindReadingArrays(*insert, 1, readings);
    return insert;
}

QVector<Reading> insertAtOnce(qint64 siteId, const QVector<Reading> &readings)
{
    if (readings.isEmpty())
        return readings;
    static const Sql::Text sql(SqlText::insertReadingArraysSql());
    Sql::Query insert = boundArrayInsert(sql, siteId, readings);
    insert->execute();
    // Repeats are rare: a batch stored whole is returned as it came (shared).
    return insert->changes() == readings.size() ? readings : storedOf(readings, *insert);
}

} // namespace

QVector<Reading> insertReadingsNewerThanStored(qint64 siteId, const QVector<Reading> &readings,
                                               const QVector<Rollup> &sums)
{
    if (!Database::isPostgres() || readings.isEmpty()) {
        const QVector<Reading> stored = insertNewReadings(siteId, readings);
        if (stored.size() != readings.size())
            throw Database::StorageError("a reading taken as newer than the stored ones was stored already");
        addToRollups(siteId, sums);
        return stored;
    }
    static const Sql::Text alone(SqlText::insertNewerReadingArraysSql());
    static const Sql::Text withSums(SqlText::insertNewerReadingsWithSumsSql());
    Sql::Query insert = boundArrayInsert(sums.isEmpty() ? alone : withSums, siteId, readings);
    if (!sums.isEmpty())
        bindRollupArrays(*insert, siteId, sums, 1 + boundReadingArrays);
    insert->executeDeferred();
    return readings;
}

QVector<Reading> insertNewReadings(qint64 siteId, const QVector<Reading> &readings)
{
    return Database::isPostgres() ? insertAtOnce(siteId, readings) : insertInGroups(siteId, readings);
}

void insertReadings(qint64 siteId, const QVector<Reading> &readings)
{
    insertNewReadings(siteId, readings);
}

void addToRollups(qint64 siteId, const QVector<Rollup> &rollups)
{
    if (rollups.isEmpty())
        return;
    if (Database::isPostgres()) {
        static const Sql::Text atOnce(SqlText::addRollupArraysSql());
        Sql::Query add = Sql::cached(atOnce);
        bindRollupArrays(*add, siteId, rollups);
        add->executeDeferred();
        return;
    }
    static const Sql::Text sql(SqlText::addRollupSql);
    Sql::Query add = Sql::cached(sql);
    for (const Rollup &r : rollups) {
        bindRollup(*add, siteId, r);
        add->execute();
    }
}

} // namespace Store
