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

void throwStorageError(const std::string &what, const QString &nativeCode, Backend backend)
{
    if (!isUnwritableCode(backend, nativeCode))
        throw StorageError(what);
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
