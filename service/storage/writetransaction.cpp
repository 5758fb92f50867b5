#include "storage/database.h"
#include "storage/pgstatement.h"
#include "storage/query.h"

#include <atomic>

// Where the two databases truly differ: SQLite takes one writer at a time, with an immediate
// transaction under this process's mutex; PostgreSQL lets writers of different sites go on
// together under transaction-scoped advisory locks, across threads and instances alike
// (utility statements such as BEGIN are not kept prepared there). On PostgreSQL the
// transaction's start, its locks and the statements of the write that need no answer are sent
// without waiting (Statement::executeDeferred), so a batch takes a few round trips, not one a
// statement; the commit reads them all.
namespace Database {

namespace {

std::mutex sqliteWriter;
std::atomic<int> waitingForSqliteWriter{0};

// The advisory lock keys of this service's writes on a shared PostgreSQL database: the fleet's,
// and one per site above a base of their own (site ids stay far below 2^32).
constexpr qint64 fleetLockKey = 0x4b6f727665780001;
constexpr qint64 siteLockKeyBase = 0x4b6f727700000000;

const Sql::Text lockKey("SELECT pg_advisory_xact_lock(?)");
// A site's write: the fleet's key shared, then the site's alone, in one statement (its target
// list is evaluated in order), which spares the server a statement per batch.
const Sql::Text siteKeys("SELECT pg_advisory_xact_lock_shared(?), pg_advisory_xact_lock(?)");

// SQLite's, kept prepared like the rest.
const Sql::Text sqliteBegin("BEGIN IMMEDIATE");
const Sql::Text sqliteCommit("COMMIT");
const Sql::Text sqliteRollback("ROLLBACK");
// Around a write that may be lost: its commit is not synced to the disk (WAL: the next durable
// commit syncs it with its own), then every commit is again. Prepared each time, as SQLite
// applies this setting when the statement is prepared, not when it runs.
const char sqliteUnsynced[] = "PRAGMA synchronous = NORMAL";
const char sqliteSynced[] = "PRAGMA synchronous = FULL";

void takeAdvisoryLock(const Sql::Text &text, qint64 key)
{
    Sql::Query q = Sql::cached(text);
    q->bind(0, key);
    q->executeDeferred();
}

void sendDeferred(const char *sql)
{
    Sql::once(sql)->executeDeferred();
}

std::unique_lock<std::mutex> waitForSqliteWriter()
{
    std::unique_lock<std::mutex> lock(sqliteWriter, std::try_to_lock);
    if (!lock.owns_lock()) {
        ++waitingForSqliteWriter;
        lock.lock();
        --waitingForSqliteWriter;
    }
    return lock;
}

} // namespace

int writersWaiting()
{
    return waitingForSqliteWriter;
}

WriteTransaction::WriteTransaction(WriteScope scope)
{
    if (isPostgres()) {
        Sql::beginDeferred(connection());
        m_open = true;
        m_connection = connectionId();
        holdConnection(true);
        try {
            if (scope.mayBeLost) {
                sendDeferred("SET LOCAL synchronous_commit TO off");
            } else if (scope.siteId == 0) {
                takeAdvisoryLock(lockKey, fleetLockKey);
            } else {
                Sql::Query q = Sql::cached(siteKeys);
                q->bind(0, fleetLockKey);
                q->bind(1, siteLockKeyBase + scope.siteId);
                q->executeDeferred();
                // A site's statements look rows up by key: their plan does not depend on the
                // values bound, and planning them again for every batch (as the server does
                // for the unnest of a batch's arrays) costs more than running them.
                sendDeferred("SET LOCAL plan_cache_mode TO force_generic_plan");
            }
        } catch (...) {
            // No destructor runs for a constructor that throws: leave no transaction open.
            rollBack();
            throw;
        }
        return;
    }
    m_lock = waitForSqliteWriter();
    if (scope.mayBeLost) {
        Sql::once(sqliteUnsynced)->execute();
        m_mayBeLost = true;
    }
    try {
        Sql::run(sqliteBegin);
    } catch (...) {
        restoreDurability();
        throw;
    }
    m_open = true;
    m_changesAtStart = sqliteTotalChanges();
}

WriteTransaction::~WriteTransaction()
{
    if (!m_open)
        return;
    if (isPostgres()) {
        rollBack();
        return;
    }
    try {
        Sql::run(sqliteRollback);
    } catch (const StorageError &) {
        // No connection left to roll back on: SQLite drops the open transaction with it.
    }
    restoreDurability();
}

void WriteTransaction::restoreDurability()
{
    if (!m_mayBeLost)
        return;
    m_mayBeLost = false;
    try {
        Sql::once(sqliteSynced)->execute();
    } catch (const StorageError &) {
        // Lost with the connection, whose successor starts with it again (Database::setUp).
    }
}

void WriteTransaction::commit()
{
    // Only a write that changed something shows that storage takes writes again: an empty
    // transaction commits even on a full disk.
    const bool proves = !writeRefusedSinceCommit() || changedSomething();
    if (isPostgres()) {
        sendDeferred("COMMIT");
        settleDeferred(true);
        holdConnection(false);
    } else {
        Sql::run(sqliteCommit);
        restoreDurability();
    }
    m_open = false;
    if (proves)
        noteCommitted();
}

void WriteTransaction::rollBack()
{
    m_open = false;
    try {
        // A transaction on a lost connection ended with it, on the server.
        if (!connectionLost() && connectionId() == m_connection) {
            // What was sent and failed is already in the error being handled.
            settleDeferred(false);
            execText(QStringLiteral("ROLLBACK"));
        }
    } catch (const StorageError &) {
        // Lost just now: the same.
    }
    holdConnection(false);
}

bool WriteTransaction::changedSomething()
{
    if (!isPostgres())
        return sqliteTotalChanges() != m_changesAtStart;
    Sql::Query query = Sql::once("SELECT txid_current_if_assigned() IS NOT NULL");
    query->execute();
    return query->next() && query->integer(0) != 0;
}

} // namespace Database
