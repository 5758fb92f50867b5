#pragma once

#include "core/result.h"
#include "storage/database.h"

#include <QByteArray>
#include <QString>
#include <QVector>

// Moving a whole data set from one database to another (an SQLite file into PostgreSQL, when a
// fleet outgrows one machine).
namespace Copy {

struct TableReport
{
    QString name;
    qint64 rows = 0;
    QByteArray checksum; // SHA-256 (hex) over the rows in key order, the same on both sides
};

struct Report
{
    QVector<TableReport> tables;
};

// Brings both databases to the current schema, refuses a target that holds any data, copies
// every table in one transaction of the target, and then reads both sides again and compares
// row counts and checksums table by table. Uses this thread's connection for the target.
Result<Report> copy(const Database::Location &from, const Database::Location &to);

} // namespace Copy
