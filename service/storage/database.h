#pragma once

#include "core/result.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>

#include <mutex>
#include <stdexcept>

// The service's database: the embedded SQLite file (WAL mode, the default) or a PostgreSQL
// server shared by several instances. One connection per thread, opened on first use, and the
// numbered migrations under storage/sql/, applied the same way on both.
namespace Database {

// A query that failed; handlers turn it into a 500 reply.
class StorageError : public std::runtime_error
{
  public:
    using std::runtime_error::runtime_error;
};

// Storage that takes no writes now: a full disk, a read-only file or server. Reads still work;
// the front answers a write 503 with Retry-After until storage takes writes again.
class StorageUnwritable : public StorageError
{
  public:
    using StorageError::StorageError;
};

// The error for a failed statement: StorageUnwritable when `nativeCode` (SQLite's result code,
// or PostgreSQL's SQLSTATE) says that storage takes no writes, which is remembered for
// writesFailing(); StorageError otherwise.
[[noreturn]] void throwStorageError(const std::string &what, const QString &nativeCode);

// Whether writes have been failing for want of space or permission: the last such failure
// came after the last committed write, less than `writeFailureMemorySeconds` ago. A committed
// write ends it at once, so recovery needs no restart.
inline constexpr double writeFailureMemorySeconds = 30;
bool writesFailing();

enum class Backend { Sqlite, Postgres };

// Where the data lives. The password never comes from the URL: it is given apart (a file or
// the environment), or left to libpq's own ~/.pgpass.
struct Location
{
    Backend backend = Backend::Sqlite;
    QString file; // SQLite
    QString host; // PostgreSQL
    int port = 5432;
    QString user;
    QString name;
    QString password;
    QString options; // libpq keywords from the URL's query (sslmode, sslrootcert, connect_timeout)

    // The URL without the password, for logs and messages.
    QString display() const;
};

// "sqlite:PATH" (relative paths are taken from `dataDir`) or
// "postgresql://USER@HOST[:PORT]/DATABASE[?sslmode=…]"; empty: dataDir/korvex.db.
Result<Location> parseLocation(const QString &url, const QString &dataDir);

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

// This thread's connection.
QSqlDatabase connection();
void closeThreadConnection();

// A prepared statement on this thread's connection; throws StorageError.
QSqlQuery prepare(const QString &sql);
// A statement prepared once per thread and kept for reuse (the hot statements of ingest and
// the fleet figures). Bind with bindValue(index, ...); finish() it once its rows are read,
// and never run it again while its rows are still being read.
QSqlQuery &cached(const QString &sql);
// The statements cached() has prepared on this thread so far, and the plan SQLite chooses for
// one (EXPLAIN QUERY PLAN, parameters unbound), one step a line: for the checks that hot
// statements use indexes.
QStringList cachedStatements();
QString queryPlan(const QString &sql);
// Executes a prepared statement; throws StorageError.
void exec(QSqlQuery &query);
// Runs one statement without parameters; throws StorageError.
void execText(const QString &sql);

// Whether this thread's connection answers a trivial statement.
bool ping();

// Writes are serialised and run in one transaction each, so a busy database never makes a
// half-done write; rolled back unless commit() was called. On SQLite an immediate
// transaction; on PostgreSQL a transaction-scoped advisory lock, so the read-modify-write of
// the running state is serialised across instances as it is across threads.
class WriteTransaction
{
  public:
    WriteTransaction();
    ~WriteTransaction();
    WriteTransaction(const WriteTransaction &) = delete;
    WriteTransaction &operator=(const WriteTransaction &) = delete;

    void commit();

  private:
    bool changedSomething();

    std::unique_lock<std::mutex> m_lock;
    bool m_open = false;
    qint64 m_changesAtStart = 0; // SQLite
};

// The statements of one migration script for `backend`: comment lines dropped, split at ';'.
// A statement whose comments hold the line "-- sqlite only" or "-- postgresql only" is kept
// only for that back end, so SQL that differs stays side by side, statement by statement.
QStringList migrationStatements(const QString &script, Backend backend);

} // namespace Database
