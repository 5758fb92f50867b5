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

// The error for a failed statement: StorageUnwritable when `nativeCode` (SQLite's result code,
// or PostgreSQL's SQLSTATE) says that storage takes no writes, which is remembered for
// writesFailing(); StorageError otherwise.
[[noreturn]] void throwStorageError(const std::string &what, const QString &nativeCode, Backend backend);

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
