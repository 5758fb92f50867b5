#pragma once

#include "core/result.h"
#include "storage/errors.h"
#include "storage/location.h"
#include "storage/migrations.h"
#include "storage/statement.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>

// The service's database: the embedded SQLite file (WAL mode, the default) or a PostgreSQL
// server shared by several instances. One connection per thread, opened on first use, and the
// numbered migrations under storage/sql/, applied the same way on both.
namespace Database {

// Connects, and applies pending migrations (on PostgreSQL under a lock, so instances starting
// together apply each one once). Call once, before any other thread touches the database.
Result<void> open(const Location &location);
Result<void> openFile(const QString &sqliteFile);

Backend backend();
inline bool isPostgres()
{
    return backend() == Backend::Postgres;
}
const Location &location();

// What the layers above need to know of the back end, so that they never ask which one it is.
// Several service instances may share the database (PostgreSQL): they share the sign-in
// back-off and take turns at the fleet-wide timers.
inline bool sharedByInstances()
{
    return isPostgres();
}
// The database takes one writing transaction at a time (SQLite): writers gain nothing from
// more than one thread.
inline bool writesOneAtATime()
{
    return !isPostgres();
}

// A connection of its own to another database (a copy's source), named `name`; the caller
// removes it. Throws StorageError.
QSqlDatabase openSeparate(const Location &location, const QString &name);

// Whether this instance runs the fleet-wide timers (offline alerts, clean-up, retention, the
// demo fleet). Always on SQLite; on PostgreSQL the instance that holds a session advisory lock
// on this thread's connection, which the server frees when the holder dies, so another
// instance takes over at its next try.
bool leads();

// This thread's connection, opened on first use. One that was lost (a statement failed with
// StorageUnavailable), or opened before another thread lost its own, is replaced first; no
// server reachable: throws StorageUnavailable.
QSqlDatabase connection();
void closeThreadConnection();
// Which connection this thread holds: each new one has a new id; 0 for none. What was prepared
// or begun on one is not used on another (Sql::Query, WriteTransaction).
int connectionId();
// Whether this thread's connection was found lost (it goes at its next use).
bool connectionLost();
// While a transaction is open, a lost connection is not replaced: the next statement fails.
void holdConnection(bool inTransaction);

// A statement on this thread's connection through its back end's Sql::Statement (sqlite3 on
// SQLite, libpq on PostgreSQL); the store reaches these through storage/query.h.
std::unique_ptr<Sql::Statement> prepareStatement(const QByteArray &sql);
// The statement kept in `slot` of this thread's connection, prepared from `sql` the first time.
Sql::Statement &keptStatement(int slot, const QByteArray &sql);
// The statements kept on this thread so far, and the plan the database chooses for one
// (EXPLAIN QUERY PLAN or EXPLAIN, parameters unbound), one step a line: for the checks that
// hot statements use indexes.
QStringList cachedStatements();
QString queryPlan(const QString &sql);

// A QtSql statement on this thread's connection, for what works on the connection as a whole
// (partitions, copies); throws StorageError.
QSqlQuery prepare(const QString &sql);
// Executes a prepared statement; throws StorageError.
void exec(QSqlQuery &query);
// Runs one statement without parameters; throws StorageError.
void execText(const QString &sql);

// Reads the outcome of the statements this thread sent with Sql::Statement::executeDeferred();
// with `report`, throws the first failure among them.
void settleDeferred(bool report);

// Whether this thread's connection answers a trivial statement.
bool ping();

// Which other writers a write transaction keeps out. A site's write (a batch of readings, its
// alerts, its running state) keeps out only other writes of the same site, so batches for
// different sites go on side by side; every other write keeps out all writers, as it always did.
struct WriteScope
{
    qint64 siteId = 0; // 0: the whole fleet
    // A write that no other write reads and that may be lost in a crash (a session's time of
    // last use): it keeps no other writer out on PostgreSQL, and its commit does not wait for
    // the disk (on SQLite it is still the one writer while it runs).
    bool mayBeLost = false;
};
inline WriteScope siteWrite(qint64 siteId)
{
    return WriteScope{siteId, false};
}
inline WriteScope writeThatMayBeLost()
{
    return WriteScope{0, true};
}

// Every write runs in one transaction, so a busy database never makes a half-done write; rolled
// back unless commit() was called. On SQLite one writer at a time in this process, with an
// immediate transaction. On PostgreSQL transaction-scoped advisory locks, so the
// read-modify-write of a site's running state is serialised across instances as it is across
// threads: a fleet-wide write holds the fleet key exclusively; a site's write holds it shared,
// then that one site's key (always in this order, never two site keys, so writers never wait on
// each other in a circle).
class WriteTransaction
{
  public:
    explicit WriteTransaction(WriteScope scope = {});
    ~WriteTransaction();
    WriteTransaction(const WriteTransaction &) = delete;
    WriteTransaction &operator=(const WriteTransaction &) = delete;

    void commit();

  private:
    void rollBack(); // PostgreSQL
    bool changedSomething();

    void restoreDurability(); // SQLite, after a write that may be lost

    std::unique_lock<std::mutex> m_lock; // SQLite
    bool m_open = false;
    bool m_mayBeLost = false;
    int m_connection = 0; // the connection it began on
    qint64 m_changesAtStart = 0; // SQLite
};

// Runs `write` in a write transaction of `scope` and commits it; returns once it is committed,
// or throws what `write` or the commit threw. On SQLite, the writes that other threads hand in
// while one group commits go in together as the next group: one transaction, one commit, run
// by whichever of them comes first, each under a savepoint of its own, so that one that throws
// is rolled back alone and throws to its own caller. On PostgreSQL a transaction of its own.
void writeTogether(WriteScope scope, const std::function<void()> &write);

// Writes handed to writeTogether() on SQLite that wait for the group before theirs to commit
// (how tests see a group gather).
int writesQueued();

// Writers of this process waiting for SQLite's one writer to finish: the queue that a
// single-writer database makes (and how tests see a writer blocked).
int writersWaiting();

// Rows changed on this thread's SQLite connection since it opened.
qint64 sqliteTotalChanges();

} // namespace Database
