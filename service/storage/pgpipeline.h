#pragma once

#include <libpq-fe.h>

#include <utility>

// What the libpq statements share: failures as the layers above classify them, and the
// statements sent in pipeline mode on this thread's connection, not read yet.
namespace PgLink {

// Throws the failure of a statement on `conn` as a StorageError with its SQLSTATE; a lost
// connection gets 08006 whatever libpq says, so that the layers above drop it.
[[noreturn]] void fail(PGconn *conn, const PGresult *result, const char *what);

// Owns a PGresult.
struct Result
{
    PGresult *result = nullptr;

    Result() = default;
    explicit Result(PGresult *r)
        : result(r)
    {}
    ~Result() { PQclear(result); }
    Result(const Result &) = delete;
    Result &operator=(const Result &) = delete;
    void reset(PGresult *r = nullptr)
    {
        PQclear(result);
        result = r;
    }
    PGresult *release() { return std::exchange(result, nullptr); }
    bool ok() const
    {
        const ExecStatusType status = PQresultStatus(result);
        return result && (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK);
    }
};

// Whether `conn` has statements in its pipeline not read yet; whether this thread has any.
bool pipelined(PGconn *conn);
bool anyPipelined();
// Counts a statement just sent on `conn` in pipeline mode.
void notePipelined(PGconn *conn);
// Ends the pipeline of `conn`: marks its end, reads the outcome of every statement in it and
// leaves pipeline mode. The last statement's result goes to `last`, when asked for; the first
// failure is thrown when `report` is set (the server skipped the statements after it).
void settle(PGconn *conn, bool report, Result *last = nullptr);

} // namespace PgLink
