#pragma once

#include "storage/location.h"

#include <QString>

#include <stdexcept>
#include <string>

// The errors of storage, and the memory of writes refused for want of space or permission.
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

// The database cannot be reached: the connection died (a server restart, a network cut) or no
// new one can be opened. The front answers 503 with Retry-After; the thread's connection is
// replaced at its next use, so the service recovers without a restart.
class StorageUnavailable : public StorageError
{
  public:
    using StorageError::StorageError;
};

// What a failed statement means for the request that ran it.
enum class StorageFault {
    Failed,      // the statement itself failed (500)
    Unwritable,  // storage takes no writes now (503)
    Unavailable, // the connection is gone (503)
};

// The fault for a failure with `nativeCode` (SQLite's result code, or PostgreSQL's SQLSTATE) on
// a connection that is still open or not. A driver may report a connection that died without
// any code: then its state decides.
StorageFault classifyFailure(Backend backend, const QString &nativeCode, bool connectionOpen);

// The error for a failed statement, as classifyFailure() decides: StorageUnavailable (and this
// thread's connection is marked lost, to be replaced at its next use), StorageUnwritable (which
// is remembered for writesFailing()), or StorageError.
[[noreturn]] void throwStorageError(const std::string &what, const QString &nativeCode, Backend backend,
                                    bool connectionOpen = true);

// Marks this thread's connection lost (database.cpp): it is replaced at its next use, and so is
// every other thread's connection opened before the loss, without waiting for its own failure.
void noteConnectionLost(const std::string &what);

// Whether writes have been failing for want of space or permission: the last such failure
// came after the last committed write, less than `writeFailureMemorySeconds` ago. A committed
// write ends it at once, so recovery needs no restart.
inline constexpr double writeFailureMemorySeconds = 30;
bool writesFailing();
// Whether a write has been refused since the last committed one.
bool writeRefusedSinceCommit();
// A committed write that changed something: storage takes writes (again).
void noteCommitted();

} // namespace Database
