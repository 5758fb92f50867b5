#pragma once

#include <QVector>
#include <QtGlobal>

// Which sites changed, as a database shared by several instances records it (migration 007):
// each site's state row names the transaction that last wrote it.
namespace Store {

struct SiteChange
{
    qint64 siteId = 0;
    qint64 orgId = 0;
    qint64 transaction = 0; // the one that last wrote the site's state
};

struct SiteChanges
{
    // The oldest transaction still running when these were read: every change not among them
    // is by a transaction at or above it.
    qint64 horizon = 0;
    QVector<SiteChange> sites; // the sites last written by a transaction at or above `since`
};

// PostgreSQL only (a single SQLite instance learns of its own writes in process).
SiteChanges siteChangesSince(qint64 since);

} // namespace Store
