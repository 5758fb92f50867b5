/*
 * Runs SQL statements alone on a connection of its own, with one implementation over SQLite and
 * one over PostgreSQL behind the same interface. prepare() stores each statement and hands back
 * its index in order, and rows() binds the given values and reads every column of every row. The
 * values read are summed and returned, so the caller can keep the result and the reads stay part
 * of the measured work.
 */
#include "sqlalonerows.h"

#include "storage/pgwire.h"

#include <QFile>

#include <libpq-fe.h>
#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <vector>

namespace {

// Integral values below 1e15 go out as integers, for example 3.0 binds as 3 while 2.5 stays a
// double; the bound keeps them well within what a double holds exactly.
bool isIntegral(double value)
{
    return value == std::floor(value) && std::fabs(value) < 1e15;
}

class SqliteRows final : public SqlAloneRows
{
  public:
    explicit SqliteRows(sqlite3 *db)
        : m_db(db)
    {}
    ~SqliteRows() override
    {
        // Statements are finalized before the close, since SQLite will not close a connection that
        // still has unfinalized statements.
        for (sqlite3_stmt *statement : m_statements)
            sqlite3_finalize(statement);
        sqlite3_close(m_db);
    }

    int prepare(const QByteArray &sql) override
    {
        sqlite3_stmt *statement = nullptr;
        // Marked persistent, as each statement is kept and reused for the life of the object.
        if (sqlite3_prepare_v3(m_db, sql.constData(), -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) !=
            SQLITE_OK)
            std::fprintf(stderr, "baseline statement failed: %s\n", sqlite3_errmsg(m_db));
        // Stored even when preparing failed, so the returned indices still follow the order of
        // prepare calls.
        m_statements.push_back(statement);
        return int(m_statements.size()) - 1;
    }

    double rows(int index, std::initializer_list<double> values) override
    {
        sqlite3_stmt *statement = m_statements.at(size_t(index));
        int position = 1;
        for (double value : values) {
            if (isIntegral(value))
                sqlite3_bind_int64(statement, position++, sqlite3_int64(value));
            else
                sqlite3_bind_double(statement, position++, value);
        }
        double sink = 0;
        // Text columns add their byte length; others add their value as a double, NULL counting as
        // 0.
        while (sqlite3_step(statement) == SQLITE_ROW) {
            for (int c = 0; c < sqlite3_column_count(statement); ++c) {
                if (sqlite3_column_type(statement, c) == SQLITE_TEXT)
                    sink += sqlite3_column_bytes(statement, c);
                else
                    sink += sqlite3_column_double(statement, c);
            }
        }
        // Resets the statement so it can run again; every call binds each value anew.
        sqlite3_reset(statement);
        return sink;
    }

  private:
    sqlite3 *m_db = nullptr;
    std::vector<sqlite3_stmt *> m_statements;
};

// As the service's libpq statements run: prepared on the server once, rows read in binary.
class PostgresRows final : public SqlAloneRows
{
  public:
    explicit PostgresRows(PGconn *connection)
        : m_connection(connection)
    {}
    ~PostgresRows() override { PQfinish(m_connection); }

    int prepare(const QByteArray &sql) override
    {
        const int index = m_prepared++;
        int count = 0;
        // Server-side statements are named by their index, the same name rows() uses to run them.
        const QByteArray name = "baseline_" + QByteArray::number(index);
        PGresult *result =
            PQprepare(m_connection, name.constData(), PgWire::numberedPlaceholders(sql, &count).constData(), 0, nullptr);
        if (PQresultStatus(result) != PGRES_COMMAND_OK)
            std::fprintf(stderr, "baseline statement failed: %s\n", PQerrorMessage(m_connection));
        PQclear(result);
        return index;
    }

    double rows(int index, std::initializer_list<double> values) override
    {
        std::vector<QByteArray> texts;
        // The values go out as text parameters; the strings are kept in `texts` while `pointers`
        // refers to their data.
        for (double value : values)
            texts.push_back(isIntegral(value) ? QByteArray::number(qint64(value)) : PgWire::numberText(value));
        std::vector<const char *> pointers;
        for (const QByteArray &text : texts)
            pointers.push_back(text.constData());
        const QByteArray name = "baseline_" + QByteArray::number(index);
        // The final 1 asks for binary results, decoded below as big-endian float8 and int8; other
        // types add their byte length, and NULL columns are skipped.
        PGresult *result = PQexecPrepared(m_connection, name.constData(), int(pointers.size()), pointers.data(),
                                          nullptr, nullptr, 1);
        if (PQresultStatus(result) != PGRES_TUPLES_OK)
            std::fprintf(stderr, "baseline statement failed: %s\n", PQerrorMessage(m_connection));
        double sink = 0;
        for (int row = 0; row < PQntuples(result); ++row) {
            for (int c = 0; c < PQnfields(result); ++c) {
                if (PQgetisnull(result, row, c))
                    continue;
                const char *bytes = PQgetvalue(result, row, c);
                if (PQftype(result, c) == PgWire::float8Type)
                    sink += PgWire::doubleOf(PgWire::fromBigEndian<quint64>(bytes));
                else if (PQftype(result, c) == PgWire::int8Type)
                    sink += double(PgWire::fromBigEndian<qint64>(bytes));
                else
                    sink += PQgetlength(result, row, c);
            }
        }
        PQclear(result);
        return sink;
    }

  private:
    PGconn *m_connection = nullptr;
    int m_prepared = 0;
};

} // namespace

std::unique_ptr<SqlAloneRows> SqlAloneRows::sqlite(const QString &file)
{
    sqlite3 *db = nullptr;
    // Opened read-only; the handle is closed even on failure, since SQLite may allocate one when
    // the open fails.
    if (sqlite3_open_v2(QFile::encodeName(file).constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return nullptr;
    }
    return std::make_unique<SqliteRows>(db);
}

std::unique_ptr<SqlAloneRows> SqlAloneRows::postgres(const QByteArray &connection)
{
    PGconn *conn = PQconnectdb(connection.constData());
    if (PQstatus(conn) != CONNECTION_OK) {
        std::fprintf(stderr, "baseline connection failed: %s\n", PQerrorMessage(conn));
        // A failed connection still has its object freed before the null result is returned.
        PQfinish(conn);
        return nullptr;
    }
    return std::make_unique<PostgresRows>(conn);
}
