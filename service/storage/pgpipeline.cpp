#include "storage/pgpipeline.h"

#include "storage/errors.h"

#include <QByteArray>
#include <QString>

#include <string>

namespace PgLink {

namespace {

// The statements sent on this thread's connection in libpq's pipeline mode whose outcome was
// not read yet: they go to the server together, and the first one that waits reads them all.
struct Pipeline
{
    PGconn *conn = nullptr;
    int pending = 0;
};
thread_local Pipeline pipeline;

} // namespace

void fail(PGconn *conn, const PGresult *result, const char *what)
{
    QString state;
    if (PQstatus(conn) == CONNECTION_BAD)
        state = QStringLiteral("08006");
    else if (const char *field = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr)
        state = QString::fromLatin1(field);
    QByteArray message = result ? QByteArray(PQresultErrorMessage(result)) : QByteArray();
    if (message.isEmpty())
        message = PQerrorMessage(conn);
    Database::throwStorageError(std::string(what) + ": " + message.trimmed().toStdString() +
                                    (state.isEmpty() ? "" : " (" + state.toStdString() + ")"),
                                state, Database::Backend::Postgres);
}

bool anyPipelined()
{
    return pipeline.pending > 0;
}

void notePipelined(PGconn *conn)
{
    pipeline.conn = conn;
    ++pipeline.pending;
}

bool pipelined(PGconn *conn)
{
    return pipeline.conn == conn && pipeline.pending > 0;
}

// Ends the pipeline of `conn`: marks its end, reads the outcome of every statement in it and
// leaves pipeline mode. The last statement's result goes to `last`, when asked for; the first
// failure is thrown when `report` is set (the server skipped the statements after it).
void settle(PGconn *conn, bool report, Result *last)
{
    if (!pipelined(conn)) {
        pipeline = {};
        return;
    }
    int left = pipeline.pending;
    pipeline = {};
    Result firstError;
    if (PQpipelineSync(conn)) {
        while (left > 0 && PQstatus(conn) != CONNECTION_BAD) {
            PGresult *r = PQgetResult(conn);
            if (!r) { // the end of one statement's results
                --left;
                continue;
            }
            const ExecStatusType status = PQresultStatus(r);
            if (status == PGRES_FATAL_ERROR && !firstError.result)
                firstError.reset(r);
            else if (left == 1 && last)
                last->reset(r);
            else
                PQclear(r);
        }
        while (PGresult *r = PQstatus(conn) == CONNECTION_BAD ? nullptr : PQgetResult(conn)) {
            const bool synced = PQresultStatus(r) == PGRES_PIPELINE_SYNC;
            PQclear(r);
            if (synced)
                break;
        }
    }
    PQexitPipelineMode(conn);
    if (PQstatus(conn) == CONNECTION_BAD)
        fail(conn, firstError.result, "statement failed");
    if (report && firstError.result)
        fail(conn, firstError.result, "statement failed");
}


} // namespace PgLink
