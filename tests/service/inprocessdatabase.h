#pragma once

#include "serviceprocess.h"

#include "core/result.h"
#include "storage/database.h"

#include <QFile>

// Opens the test's PostgreSQL database as this process's own (Database::open), from its URL and
// the cluster's password file, as the service opens its database.
inline Result<void> openInProcess(const TestDatabase &database, const QString &dataDir)
{
    const Result<Database::Location> parsed = Database::parseLocation(database.url(), dataDir);
    if (!parsed)
        return Result<void>::failure(parsed.error());
    Database::Location location = *parsed;
    QFile password(database.passwordFile());
    if (!password.open(QIODevice::ReadOnly))
        return Result<void>::failure(QStringLiteral("cannot read ") + password.fileName());
    location.password = QString::fromUtf8(password.readLine().trimmed());
    return Database::open(location);
}
