#pragma once

#include "core/result.h"

#include <QString>

#include <memory>

// Copies of the database taken while the service runs, and their way back.
namespace Backup {

// The data directory's lock (an exclusive flock on its korvex.lock), held by a serving process
// and by a restore, so that neither runs on a database the other is using.
class DirectoryLock
{
  public:
    // Fails when another process holds the lock or the file cannot be made.
    static Result<std::unique_ptr<DirectoryLock>> acquire(const QString &dataDir);
    ~DirectoryLock();
    DirectoryLock(const DirectoryLock &) = delete;
    DirectoryLock &operator=(const DirectoryLock &) = delete;

  private:
    explicit DirectoryLock(int fd)
        : m_fd(fd)
    {}
    int m_fd;
};

// Writes a consistent copy of `databaseFile` (SQLite's online backup, one read snapshot, so
// writers carry on meanwhile) to `target` as one self-contained file, replacing it only once
// the copy is complete and checked.
Result<void> backup(const QString &databaseFile, const QString &target);

// Checks that `backupFile` is an intact database of this service's schema and copies it to
// `databaseFile`. The caller holds the data directory's lock. An existing database is replaced
// only when `replace` is set.
Result<void> restore(const QString &backupFile, const QString &databaseFile, bool replace);

} // namespace Backup
