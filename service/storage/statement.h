#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <stdexcept>
#include <vector>

// One prepared statement on one connection, as each database back end implements it (as Qt's
// QSqlResult is for its drivers): values are bound by position, counted from 0, and rows are
// read as typed columns. sqlitestatement.cpp runs it straight on sqlite3, pgstatement.cpp straight
// on libpq (PostgreSQL). Every method throws Database::StorageError on failure.
namespace Sql {

class Statement
{
  public:
    virtual ~Statement() = default;

    virtual void bindNull(int index) = 0;
    virtual void bind(int index, qint64 value) = 0;
    virtual void bind(int index, double value) = 0;
    virtual void bind(int index, const QString &value) = 0;
    void bind(int index, int value) { bind(index, qint64(value)); }
    void bind(int index, const std::optional<double> &value)
    {
        if (value)
            bind(index, *value);
        else
            bindNull(index);
    }
    // A whole column of a batch as one array parameter (PostgreSQL's float8[] and int8[], read
    // with unnest), absent values as NULL: one statement for a batch of any size. Only back
    // ends with arrays take them.
    virtual void bindArray(int, const std::vector<std::optional<double>> &)
    {
        throw std::logic_error("this database takes no arrays");
    }
    virtual void bindArray(int, const std::vector<qint64> &)
    {
        throw std::logic_error("this database takes no arrays");
    }

    // Runs it with the values bound; its rows, if any, are then read with next(). A statement
    // whose rows are left unread is finished before it runs again.
    virtual void execute() = 0;
    // Runs it as execute() does, where the caller needs neither its rows nor its count of
    // changes: PostgreSQL sends it without waiting (libpq's pipeline mode), and the next
    // statement that waits, or Database::settleDeferred(), reads its outcome and throws its
    // failure. A transaction's statements thus go in one round trip; the server skips the ones
    // after a failure, and the transaction is rolled back as after any other.
    virtual void executeDeferred() { execute(); }
    // Runs it as execute() does, for rows that may be too many to hold at once (a whole
    // organisation's readings): they come from the database as next() reads them, and no other
    // statement may run on the connection until the last was read or finish() was called.
    virtual void executeStreamed() { execute(); }
    virtual bool next() = 0;
    // Lets go of the rows not read, so that the statement can run again.
    virtual void finish() = 0;

    virtual bool isNull(int column) const = 0;
    virtual qint64 integer(int column) const = 0;
    virtual double real(int column) const = 0;
    virtual QString text(int column) const = 0;
    std::optional<double> optionalReal(int column) const
    {
        if (isNull(column))
            return std::nullopt;
        return real(column);
    }

    // Rows the last execute() changed, and the id of the row it inserted.
    virtual qint64 changes() const = 0;
    virtual qint64 lastInsertId() const = 0;
};

} // namespace Sql
