#pragma once

#include "core/result.h"
#include "storage/errors.h"
#include "storage/location.h"
#include "storage/migrations.h"
#include "storage/statement.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>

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

// This thread's connection.
QSqlDatabase connection();
void closeThreadConnection();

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

// Rows changed on this thread's SQLite connection since it opened.
qint64 sqliteTotalChanges();

} // namespace Database
