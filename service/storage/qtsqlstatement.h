#pragma once

#include "storage/location.h"
#include "storage/statement.h"

#include <QSqlDatabase>

#include <memory>

// The QtSql back end of Sql::Statement, for PostgreSQL (QPSQL).
namespace Sql {

// A statement prepared on `db`; its errors are read as `backend`'s.
std::unique_ptr<Statement> prepareQtSql(const QSqlDatabase &db, const QByteArray &sql,
                                        Database::Backend backend);

} // namespace Sql
