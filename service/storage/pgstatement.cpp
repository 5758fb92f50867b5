/*
 * Implements the Sql::Statement interface directly on libpq, using the PGconn beneath a QtSql
 * connection. A statement first rewrites its placeholders into numbered ones. A kept statement is
 * also prepared and described under a generated name, so that parameters of known integer and
 * float types go in binary, and everything else goes as text. execute runs the statement and holds
 * its whole result. executeDeferred queues it in pipeline mode inside a transaction, to be read by
 * the next statement that waits. executeStreamed reads rows one at a time, and only one statement
 * per thread may be streaming. The column readers turn text or binary values into integers,
 * doubles and strings.
 */
#include "storage/pgstatement.h"

#include "storage/errors.h"
#include "storage/pgpipeline.h"
#include "storage/pgwire.h"

#include <QLocale>
#include <QSqlDriver>
#include <QVariant>

#include <atomic>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include <libpq-fe.h>

namespace Sql {

namespace {

using namespace PgWire;
using PgLink::fail;
using PgLink::notePipelined;
using PgLink::pipelined;
using PgLink::Result;
using PgLink::settle;

// It is atomic so that statements prepared on different threads never draw the same name.
std::atomic<quint64> statementCounter{0};

class PgStatement;
// The statement of this thread's connection whose rows are being streamed, if any.
thread_local const PgStatement *streamingStatement = nullptr;

// Takes the PGconn out of the QtSql driver handle. It throws when the driver is not PostgreSQL or
// the connection is closed.
PGconn *handle(const QSqlDatabase &connection)
{
    const QVariant value = connection.driver()->handle();
    // Qt names the type by libpq's struct: "pg_conn*" (the docs' example says "PGconn*").
    if (!value.isValid() ||
        (qstrcmp(value.typeName(), "pg_conn*") != 0 && qstrcmp(value.typeName(), "PGconn*") != 0))
        throw Database::StorageError("the database connection is not PostgreSQL");
    // The QVariant holds a PGconn pointer, so constData points at that pointer.
    PGconn *conn = *static_cast<PGconn *const *>(value.constData());
    if (!conn)
        throw Database::StorageError("the database connection is closed");
    return conn;
}

class PgStatement final : public Statement
{
  public:
    // The placeholder count sizes m_params. A kept statement is prepared at once, and the server's
    // parameter count then replaces that count.
    PgStatement(PGconn *conn, const QByteArray &sql, bool kept)
        : m_conn(conn)
    {
        int count = 0;
        m_sql = PgWire::numberedPlaceholders(sql, &count);
        m_params.resize(size_t(count));
        if (kept)
            prepareNamed();
    }

    void bindNull(int index) override { param(index) = Param{}; }
    void bind(int index, qint64 value) override
    {
        Param &p = param(index);
        p = Param{};
        p.null = false;
        // Unnamed statements have no parameter types, so their values always fall through to the
        // text form at the end.
        switch (m_paramTypes.empty() ? 0 : m_paramTypes[size_t(index)]) {
        case int8Type:
            binary(&p, [&](QByteArray *out) { appendBigEndian<qint64>(out, value); });
            return;
        case int4Type:
            // int4 is used only when the value fits. For example, 3000000000 differs from its
            // qint32 cast, so it goes as text.
            if (value == qint32(value))
                return binary(&p, [&](QByteArray *out) { appendBigEndian<qint32>(out, qint32(value)); });
            break;
        case float8Type:
            return binary(&p, [&](QByteArray *out) { appendBigEndian<quint64>(out, bitsOf(double(value))); });
        default:
            break;
        }
        p.bytes = QByteArray::number(value);
    }
    void bind(int index, double value) override
    {
        Param &p = param(index);
        p = Param{};
        p.null = false;
        switch (m_paramTypes.empty() ? 0 : m_paramTypes[size_t(index)]) {
        case float8Type:
            return binary(&p, [&](QByteArray *out) { appendBigEndian<quint64>(out, bitsOf(value)); });
        case int8Type:
            // Only whole values within about ±9.2e18 are cast, so the qint64 conversion stays in
            // range. For example, 2.5 is sent as text.
            if (value == std::floor(value) && std::abs(value) < 9.2e18)
                return binary(&p, [&](QByteArray *out) { appendBigEndian<qint64>(out, qint64(value)); });
            break;
        default:
            break;
        }
        p.bytes = numberText(value);
    }
    void bind(int index, const QString &value) override
    {
        Param &p = param(index);
        p = Param{};
        p.null = false;
        p.bytes = value.toUtf8(); // text format: the server parses it as the type it inferred
    }
    // Builds a binary float8 array. A missing element is written with length -1 and no bytes, and
    // arrayOf is told whether any are missing.
    void bindArray(int index, const std::vector<std::optional<double>> &values) override
    {
        bool hasNulls = false;
        for (const std::optional<double> &v : values)
            hasNulls = hasNulls || !v;
        Param &p = param(index);
        p = Param{};
        p.null = false;
        p.binary = true;
        p.bytes = arrayOf(values, float8Type, hasNulls, [](QByteArray *out, const std::optional<double> &v) {
            appendBigEndian<qint32>(out, v ? 8 : -1);
            if (v)
                appendBigEndian<quint64>(out, bitsOf(*v));
        });
    }
    // A binary int8 array whose elements are all present, each written as length 8 and then the
    // value.
    void bindArray(int index, const std::vector<qint64> &values) override
    {
        Param &p = param(index);
        p = Param{};
        p.null = false;
        p.binary = true;
        p.bytes = arrayOf(values, int8Type, false, [](QByteArray *out, qint64 v) {
            appendBigEndian<qint32>(out, 8);
            appendBigEndian<qint64>(out, v);
        });
    }

    // Drains any rows still streaming, so the connection is not left in the middle of a result.
    ~PgStatement() override { endStream(); }

    void execute() override
    {
        startOver();
        if (pipelined(m_conn)) {
            // Sent after the ones waiting, and read with them: one round trip for all.
            send();
            // report = true throws the first failure among the queued statements. This statement's
            // own result, as the last one, lands in m_result.
            settle(m_conn, true, &m_result);
            if (!m_result.ok())
                fail(m_conn, m_result.result, "statement failed");
            m_rows = PQntuples(m_result.result);
            return;
        }
        // The pointers in v point into m_params, which stays unchanged until the call returns.
        const Values v = values();
        const int n = int(m_params.size());
        // Unnamed statements ask for text results. Named ones ask for binary results only when the
        // description found that every column reads in binary.
        m_result.reset(m_name.isEmpty()
                           ? PQexecParams(m_conn, m_sql.constData(), n, nullptr, v.values.data(),
                                          v.lengths.data(), v.formats.data(), 0)
                           : PQexecPrepared(m_conn, m_name.constData(), n, v.values.data(), v.lengths.data(),
                                            v.formats.data(), m_binaryResults ? 1 : 0));
        if (!m_result.ok())
            fail(m_conn, m_result.result, "statement failed");
        m_rows = PQntuples(m_result.result);
    }

    // Sent in pipeline mode: its outcome is read with that of the next statement that waits.
    // Outside a transaction block it runs at once: nothing would read its outcome or commit it.
    void executeDeferred() override
    {
        if (!pipelined(m_conn) && PQtransactionStatus(m_conn) != PQTRANS_INTRANS)
            return execute();
        // Unlike execute, nothing is read now; m_result stays empty until a later statement
        // settles the pipeline.
        startOver();
        sendInPipeline();
    }

    // Enters pipeline mode when not in it yet, and sends this statement there.
    void sendInPipeline()
    {
        // Enters pipeline mode only for the first statement queued; later ones join it.
        if (!pipelined(m_conn) && !PQenterPipelineMode(m_conn))
            fail(m_conn, nullptr, "cannot send statements together");
        send();
    }

    // libpq's single-row mode: one result a row, so the rows are never all in memory.
    void executeStreamed() override
    {
        startOver();
        // Queued statements are read, and pipeline mode left, before a normal query is sent; their
        // first failure is thrown here.
        settle(m_conn, true);
        if (!sendQuery(values()))
            fail(m_conn, nullptr, "statement failed");
        // libpq needs single-row mode set right after the send, before any result is read.
        PQsetSingleRowMode(m_conn);
        streamingStatement = this;
    }

    bool next() override
    {
        if (streamingStatement == this)
            return nextStreamed();
        // m_row starts at -1, so the first call moves to row 0. With 3 rows, next returns true
        // three times and then false.
        if (!m_result.result || m_row + 1 >= m_rows)
            return false;
        ++m_row;
        return true;
    }

    // Also clears streaming state, so a statement can be run again.
    void finish() override
    {
        endStream();
        m_result.reset();
        m_row = -1;
        m_rows = 0;
    }

    bool isNull(int column) const override { return PQgetisnull(m_result.result, m_row, column); }
    qint64 integer(int column) const override;
    double real(int column) const override;
    QString text(int column) const override;

    qint64 changes() const override
    {
        // PQcmdTuples gives an empty string for commands without a row count, which yields 0. A
        // result of "DELETE 3" gives 3.
        const char *count = m_result.result ? PQcmdTuples(m_result.result) : "";
        return *count ? std::strtoll(count, nullptr, 10) : 0;
    }
    // The sequence value the last insert drew, as QPSQL answers it (its sessions' lastval()).
    qint64 lastInsertId() const override
    {
        // lastval() runs as an ordinary command, which cannot be sent while pipelined results are
        // still unread.
        settle(m_conn, true);
        Result last(PQexecParams(m_conn, "SELECT lastval()", 0, nullptr, nullptr, nullptr, nullptr, 0));
        if (!last.ok() || PQntuples(last.result) != 1)
            fail(m_conn, last.result, "cannot read the id just stored");
        return std::strtoll(PQgetvalue(last.result, 0, 0), nullptr, 10);
    }

  private:
    struct Values
    {
        std::vector<const char *> values;
        std::vector<int> lengths;
        std::vector<int> formats;
    };

    // The bound values as libpq takes them; they point into m_params.
    Values values() const
    {
        // Null parameters get a null pointer, which libpq sends as SQL NULL; their length and
        // format are then not used.
        Values v;
        for (const Param &p : m_params) {
            v.values.push_back(p.null ? nullptr : p.bytes.constData());
            v.lengths.push_back(int(p.bytes.size()));
            v.formats.push_back(p.binary ? 1 : 0);
        }
        return v;
    }

    // Sends this statement without waiting for its outcome: by its name when kept, else unnamed.
    bool sendQuery(const Values &v)
    {
        const int n = int(m_params.size());
        return m_name.isEmpty()
                   ? PQsendQueryParams(m_conn, m_sql.constData(), n, nullptr, v.values.data(), v.lengths.data(),
                                       v.formats.data(), 0)
                   : PQsendQueryPrepared(m_conn, m_name.constData(), n, v.values.data(), v.lengths.data(),
                                         v.formats.data(), m_binaryResults ? 1 : 0);
    }

    // Queues this statement on the connection in pipeline mode.
    void send()
    {
        // On a failed send the pipeline is settled without reporting, so the error thrown is the
        // one about the send.
        if (!sendQuery(values())) {
            settle(m_conn, false);
            fail(m_conn, nullptr, "statement failed");
        }
        notePipelined(m_conn);
    }

    // Every execute path calls this first, so a new run never mixes with rows or results left from
    // an earlier one.
    void startOver()
    {
        // Another statement's rows still coming would be lost to this one: a fault of the caller.
        if (streamingStatement && streamingStatement != this)
            throw Database::StorageError("a statement ran while another one's rows were being read");
        finish();
        discardPending();
    }

    bool nextStreamed()
    {
        // In single-row mode each result holds one row. A final TUPLES_OK with no rows marks the
        // end, and anything else is a failure.
        m_result.reset(PQgetResult(m_conn));
        m_row = 0;
        m_rows = 0;
        const ExecStatusType status = PQresultStatus(m_result.result);
        if (m_result.result && status == PGRES_SINGLE_TUPLE) {
            m_rows = 1;
            return true;
        }
        if (m_result.result && status == PGRES_TUPLES_OK) {
            endStream();
            return false;
        }
        // The failed result moves out of m_result into `failed`, so it is freed exactly once while
        // fail's exception unwinds.
        Result failed(m_result.result);
        m_result.result = nullptr;
        endStream();
        fail(m_conn, failed.result, "statement failed");
    }

    // Reads what is left of a streamed statement's rows, so that the connection takes the next.
    void endStream()
    {
        if (streamingStatement != this)
            return;
        streamingStatement = nullptr;
        // Reads results until libpq returns null, the end of this command, so the connection can
        // take the next one.
        while (PGresult *left = PQgetResult(m_conn))
            PQclear(left);
    }

    // The default Param is a SQL NULL in text form; bindNull resets a parameter to it.
    struct Param
    {
        QByteArray bytes;
        bool null = true;
        bool binary = false;
    };

    // Throws for an index outside the statement's parameters instead of writing past m_params.
    Param &param(int index)
    {
        if (index < 0 || size_t(index) >= m_params.size())
            throw Database::StorageError("no such parameter in the statement");
        return m_params[size_t(index)];
    }

    template<typename Write>
    static void binary(Param *p, Write write)
    {
        p->binary = true;
        write(&p->bytes);
    }

    // Prepared under a name of this process's own, then described: the types the server gave
    // the parameters say how each value is sent; those of the columns whether rows come binary.
    void prepareNamed()
    {
        // Outstanding results are read before PQprepare, which waits for its own answer on the
        // same connection.
        m_name = "korvex_s" + QByteArray::number(++statementCounter);
        settle(m_conn, true);
        discardPending();
        Result prepared(PQprepare(m_conn, m_name.constData(), m_sql.constData(), 0, nullptr));
        if (!prepared.ok())
            fail(m_conn, prepared.result, "cannot prepare a statement");
        Result described(PQdescribePrepared(m_conn, m_name.constData()));
        if (!described.ok())
            fail(m_conn, described.result, "cannot describe a statement");
        // The parameter types are kept in order, and each bind call looks up its index in
        // m_paramTypes.
        m_params.resize(size_t(PQnparams(described.result)));
        for (int i = 0; i < PQnparams(described.result); ++i)
            m_paramTypes.push_back(PQparamtype(described.result, i));
        // Results come in binary only if every column's type reads in binary; a statement with no
        // columns stays true.
        m_binaryResults = true;
        for (int i = 0; i < PQnfields(described.result); ++i)
            m_binaryResults = m_binaryResults && readsInBinary(PQftype(described.result, i));
    }

    // What a QtSql query left unread on the connection (libpq runs one command at a time).
    void discardPending()
    {
        // Acts only outside pipeline mode, and only while a command is still active on the
        // connection.
        if (PQpipelineStatus(m_conn) != PQ_PIPELINE_OFF || PQtransactionStatus(m_conn) != PQTRANS_ACTIVE)
            return;
        while (PGresult *left = PQgetResult(m_conn))
            PQclear(left);
    }

    const char *value(int column) const { return PQgetvalue(m_result.result, m_row, column); }
    bool binaryColumn(int column) const { return PQfformat(m_result.result, column) == 1; }
    Oid type(int column) const { return PQftype(m_result.result, column); }
    double binaryNumber(int column) const;

    PGconn *m_conn = nullptr;
    QByteArray m_sql;
    QByteArray m_name; // empty: run unnamed, once
    std::vector<Oid> m_paramTypes;
    std::vector<Param> m_params;
    bool m_binaryResults = false;
    Result m_result;
    int m_rows = 0;
    int m_row = -1;
};

// A binary numeric column as a double.
double PgStatement::binaryNumber(int column) const
{
    // Decodes big-endian wire values by column type. For float4, the 32 bits are copied into a
    // float.
    const char *v = value(column);
    switch (type(column)) {
    case boolType:
        return *v ? 1 : 0;
    case int2Type:
        return fromBigEndian<qint16>(v);
    case int4Type:
        return fromBigEndian<qint32>(v);
    case oidType:
        return fromBigEndian<quint32>(v);
    case int8Type:
        return double(fromBigEndian<qint64>(v));
    case float4Type: {
        const quint32 bits = fromBigEndian<quint32>(v);
        float f = 0;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
    case float8Type:
        return doubleOf(fromBigEndian<quint64>(v));
    default:
        return QByteArray(v, PQgetlength(m_result.result, m_row, column)).toDouble();
    }
}

qint64 PgStatement::integer(int column) const
{
    // A NULL column reads as 0.
    if (isNull(column))
        return 0;
    const char *v = value(column);
    if (binaryColumn(column)) {
        // int8 is read directly, because going through a double would lose precision above 2^53.
        if (type(column) == int8Type)
            return fromBigEndian<qint64>(v);
        return qRound64(binaryNumber(column));
    }
    // Text booleans are 't' or 'f'.
    if (type(column) == boolType)
        return *v == 't' ? 1 : 0;
    char *end = nullptr;
    // For "42" strtoll uses every character. For "2.5" it stops at '.', so strtod gives 2.5, which
    // qRound64 makes 3.
    const qint64 whole = std::strtoll(v, &end, 10);
    // A fraction or an exponent (float, numeric): rounded, as QVariant rounds a double.
    return end && *end ? qRound64(std::strtod(v, nullptr)) : whole;
}

double PgStatement::real(int column) const
{
    // A NULL column reads as 0.
    if (isNull(column))
        return 0;
    if (binaryColumn(column))
        return binaryNumber(column);
    const char *v = value(column);
    if (type(column) == boolType)
        return *v == 't' ? 1 : 0;
    // PostgreSQL writes special floats as NaN, Infinity and -Infinity; they map to Qt's quiet NaN
    // and infinities.
    if (qstricmp(v, "NaN") == 0)
        return qQNaN();
    if (qstricmp(v, "Infinity") == 0)
        return qInf();
    if (qstricmp(v, "-Infinity") == 0)
        return -qInf();
    return std::strtod(v, nullptr);
}

QString PgStatement::text(int column) const
{
    // NULL gives a null QString. Text results and text-typed columns are decoded as UTF-8. Binary
    // booleans give "true" or "false", binary floats their shortest form, and other binary types
    // go through integer.
    if (isNull(column))
        return QString();
    const char *v = value(column);
    const int length = PQgetlength(m_result.result, m_row, column);
    if (!binaryColumn(column) || isTextType(type(column)))
        return QString::fromUtf8(v, length);
    if (type(column) == boolType)
        return *v ? QStringLiteral("true") : QStringLiteral("false");
    if (type(column) == float4Type || type(column) == float8Type)
        return QString::number(binaryNumber(column), 'g', QLocale::FloatingPointShortest);
    return QString::number(integer(column));
}

} // namespace

// BEGIN is queued in the pipeline, so it reaches the server together with the deferred statements
// after it. It is sent before this local statement is destroyed.
void beginDeferred(const QSqlDatabase &db)
{
    PgStatement begin(handle(db), "BEGIN", false);
    begin.sendInPipeline();
}

// Does nothing when this thread has no pipelined statements or the connection has no driver
// handle. Otherwise it reads them all, and throws the first failure when `report` is set.
void settlePostgres(const QSqlDatabase &db, bool report)
{
    const QVariant value = db.driver() ? db.driver()->handle() : QVariant();
    if (!PgLink::anyPipelined() || !value.isValid())
        return;
    settle(*static_cast<PGconn *const *>(value.constData()), report);
}

std::unique_ptr<Statement> preparePostgres(const QSqlDatabase &db, const QByteArray &sql, bool kept)
{
    // Throws when the connection is not an open PostgreSQL one, through handle.
    return std::make_unique<PgStatement>(handle(db), sql, kept);
}

} // namespace Sql
