#include "storage/database.h"
#include "storage/query.h"

// Where the two databases truly differ: SQLite serialises writers with an immediate
// transaction, PostgreSQL with a transaction-scoped advisory lock (utility statements such as
// BEGIN cannot be prepared there, so they run as plain text).
namespace Database {

namespace {

std::mutex writeMutex;

// The advisory lock key of this service's writes on a shared PostgreSQL database.
constexpr qint64 writeLockKey = 0x4b6f727665780001;

// SQLite's, kept prepared like the rest.
const Sql::Text sqliteBegin("BEGIN IMMEDIATE");
const Sql::Text sqliteCommit("COMMIT");
const Sql::Text sqliteRollback("ROLLBACK");

} // namespace

WriteTransaction::WriteTransaction()
    : m_lock(writeMutex)
{
    if (isPostgres()) {
        execText(QStringLiteral("BEGIN"));
        m_open = true;
        execText(QStringLiteral("SELECT pg_advisory_xact_lock(%1)").arg(writeLockKey));
        m_connection = connectionId();
        holdConnection(true);
        return;
    }
    Sql::run(sqliteBegin);
    m_open = true;
    m_changesAtStart = sqliteTotalChanges();
}

WriteTransaction::~WriteTransaction()
{
    if (!m_open)
        return;
    if (isPostgres()) {
        try {
            // A transaction on a lost connection ended with it, on the server.
            if (!connectionLost() && connectionId() == m_connection)
                execText(QStringLiteral("ROLLBACK"));
        } catch (const StorageError &) {
            // Lost just now: the same.
        }
        holdConnection(false);
        return;
    }
    try {
        Sql::run(sqliteRollback);
    } catch (const StorageError &) {
        // No connection left to roll back on: SQLite drops the open transaction with it.
    }
}

void WriteTransaction::commit()
{
    // Only a write that changed something shows that storage takes writes again: an empty
    // transaction commits even on a full disk.
    const bool proves = !writeRefusedSinceCommit() || changedSomething();
    if (isPostgres()) {
        execText(QStringLiteral("COMMIT"));
        holdConnection(false);
    } else {
        Sql::run(sqliteCommit);
    }
    m_open = false;
    if (proves)
        noteCommitted();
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
