#include "storage/errors.h"

#include "core/log.h"

#include <atomic>
#include <chrono>

#include <sqlite3.h>

namespace Database {

namespace {

// Seconds on the steady clock: the write state must not jump with the wall clock.
double steadySeconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::atomic<double> lastUnwritable{0};
std::atomic<double> lastCommitted{0};

// Class 08: connection exceptions; 57P01-57P03: the server shuts down, crashed, or is not
// taking connections yet.
bool isConnectionLossCode(const QString &code)
{
    return code.startsWith(QLatin1String("08")) || code == QLatin1String("57P01") ||
           code == QLatin1String("57P02") || code == QLatin1String("57P03");
}

bool isUnwritableCode(Backend backend, const QString &code)
{
    if (backend == Backend::Postgres) {
        // Class 53: disk full, out of memory; 25006: a read-only transaction (a standby, or
        // default_transaction_read_only); 58030: an I/O error of the server.
        return code.startsWith(QLatin1String("53")) || code == QLatin1String("25006") ||
               code == QLatin1String("58030");
    }
    bool ok = false;
    const int primary = code.toInt(&ok) & 0xff;
    return ok && (primary == SQLITE_FULL || primary == SQLITE_READONLY || primary == SQLITE_IOERR ||
                  primary == SQLITE_CANTOPEN);
}

} // namespace

StorageFault classifyFailure(Backend backend, const QString &nativeCode, bool connectionOpen)
{
    if (backend == Backend::Postgres) {
        // The server gives every error it reports a SQLSTATE; one without it came from the
        // client library, which closes the connection when the server is gone.
        if (isConnectionLossCode(nativeCode) || (nativeCode.isEmpty() && !connectionOpen))
            return StorageFault::Unavailable;
    }
    return isUnwritableCode(backend, nativeCode) ? StorageFault::Unwritable : StorageFault::Failed;
}

void throwStorageError(const std::string &what, const QString &nativeCode, Backend backend,
                       bool connectionOpen)
{
    switch (classifyFailure(backend, nativeCode, connectionOpen)) {
    case StorageFault::Failed:
        throw StorageError(what);
    case StorageFault::Unavailable:
        noteConnectionLost(what);
        throw StorageUnavailable(what);
    case StorageFault::Unwritable:
        break;
    }
    // Logged once when writes start failing; every refused write in between stays quiet.
    if (lastUnwritable.exchange(steadySeconds()) == 0)
        Log::line(QStringLiteral("storage takes no writes: %1").arg(QString::fromStdString(what)));
    throw StorageUnwritable(what);
}

bool writesFailing()
{
    const double failed = lastUnwritable.load();
    return failed > 0 && failed > lastCommitted.load() &&
           steadySeconds() - failed < writeFailureMemorySeconds;
}

bool writeRefusedSinceCommit()
{
    return lastUnwritable.load() != 0;
}

void noteCommitted()
{
    lastCommitted = steadySeconds();
    if (lastUnwritable.load() > 0 && lastUnwritable.load() < lastCommitted.load() &&
        lastUnwritable.exchange(0) > 0) {
        Log::line(QStringLiteral("storage takes writes again"));
    }
}

} // namespace Database
