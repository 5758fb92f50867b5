#pragma once

#include "storage/statement.h"

#include <QSqlDatabase>

#include <memory>

// The libpq back end of Sql::Statement, for PostgreSQL. It runs on the very connection that
// QtSql opened for this thread (QPSQL's driver handle), so that a transaction begun through
// QtSql covers its statements too. Values go both ways in PostgreSQL's binary format where the
// types allow, so no number is written out as text and read back.
namespace Sql {

// A statement on `db` (a QPSQL connection). Kept ones are prepared on the server once, under a
// name of their own, and their parameter and column types learnt then; the others run unnamed
// in a single round trip, with their values as text.
// Sends BEGIN on `db` without waiting: the statements of the transaction sent with
// executeDeferred() go with it.
void beginDeferred(const QSqlDatabase &db);

// Reads the outcome of the statements `db` has sent with executeDeferred() and not read yet;
// with `report`, the first failure among them is thrown.
void settlePostgres(const QSqlDatabase &db, bool report);

std::unique_ptr<Statement> preparePostgres(const QSqlDatabase &db, const QByteArray &sql, bool kept);

} // namespace Sql
