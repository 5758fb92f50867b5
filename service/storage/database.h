#pragma once

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>

#include <mutex>
#include <stdexcept>

// The embedded SQLite database (WAL mode): one connection per thread, opened on first use,
// and the numbered migrations under storage/sql/.
namespace Database {

// A query that failed; handlers turn it into a 500 reply.
class StorageError : public std::runtime_error
{
  public:
    using std::runtime_error::runtime_error;
};

// Opens the file, switches it to WAL and applies pending migrations. Returns an error text,
// or an empty one on success. Call once, before any other thread touches the database.
QString open(const QString &file);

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

// Whether this thread's connection answers a trivial statement.
bool ping();

// Writes are serialised in-process and run in one immediate transaction each, so a busy
// database never makes a half-done write; rolled back unless commit() was called.
class WriteTransaction
{
  public:
    WriteTransaction();
    ~WriteTransaction();
    WriteTransaction(const WriteTransaction &) = delete;
    WriteTransaction &operator=(const WriteTransaction &) = delete;

    void commit();

  private:
    std::unique_lock<std::mutex> m_lock;
    bool m_open = false;
};

} // namespace Database
