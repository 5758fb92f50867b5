#pragma once

#include "storage/statement.h"

#include <QSqlDatabase>

#include <memory>

// The SQLite back end of Sql::Statement: sqlite3 statements on the QSQLITE connection's own
// handle, since QtSql's binding and value conversions cost more than the statements themselves.
namespace Sql {

// A statement prepared on `db` (a QSQLITE connection); `kept`: prepared for many runs.
std::unique_ptr<Statement> prepareSqlite(const QSqlDatabase &db, const QByteArray &sql, bool kept);

// Rows changed on the connection since it opened.
qint64 sqliteTotalChanges(const QSqlDatabase &db);

} // namespace Sql
