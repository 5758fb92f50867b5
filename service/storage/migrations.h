#pragma once

#include "storage/location.h"

#include <QSqlDatabase>
#include <QStringList>

// The numbered scripts under storage/sql/, applied in order and recorded in schema_migrations.
namespace Database {

// Applies the scripts `db` has not seen yet, each in a transaction of its own; throws
// StorageError.
void migrate(QSqlDatabase db, Backend backend);

// The statements of one migration script for `backend`: comment lines dropped, split at ';'.
// A statement whose comments hold the line "-- sqlite only" or "-- postgresql only" is kept
// only for that back end, so SQL that differs stays side by side, statement by statement.
QStringList migrationStatements(const QString &script, Backend backend);

} // namespace Database
