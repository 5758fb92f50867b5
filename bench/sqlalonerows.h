#pragma once

#include <QByteArray>
#include <QString>

#include <initializer_list>
#include <memory>

// How the fleet benchmark's SQL baseline runs the endpoints' statements alone: prepared once
// on a connection of its own to the service's database (read-only beside the running service),
// then run with their values and every column of every row read.
class SqlAloneRows
{
  public:
    virtual ~SqlAloneRows() = default;

    // `sql` with ? placeholders; its handle for rows().
    virtual int prepare(const QByteArray &sql) = 0;
    // Binds the values (integral ones as integers) and reads every row; the sum of what it read.
    virtual double rows(int statement, std::initializer_list<double> values) = 0;

    // Through sqlite3 on the service's database file; none when it cannot be opened.
    static std::unique_ptr<SqlAloneRows> sqlite(const QString &file);
    // Through libpq on the same PostgreSQL cluster and database as the service; none when the
    // connection fails. `connection` is a libpq connection string.
    static std::unique_ptr<SqlAloneRows> postgres(const QByteArray &connection);
};
