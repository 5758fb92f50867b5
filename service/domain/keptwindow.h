#pragma once

#include "domain/analytics.h"

#include <QHash>
#include <QSet>

class SideReader;

// What the shared analysis keeps of the stored window pieces between two analyses of an
// organisation (Analytics::DayPieces), and each site's last 24 hours made from it.
namespace Analytics {

// Brings `kept` up to the window that starts at `start`. What the window moved past is dropped
// and what it moved onto is read for the fleet (the readings that entered its first five
// minutes, the five-minute pieces of an hour that left the hourly sums, the hourly sums again
// when the hour moved); the sites that changed are read again on their own. Everything is read
// again when too many sites changed or the window moved more than an hour. The five-minute
// pieces are read on `side` meanwhile.
void bringUpToDate(qint64 orgId, double start, int offlineSeconds, DayPieces *kept, const QSet<qint64> &changed,
                   SideReader &side);

// The first state of health of every battery site over the week's first day, [from, from +
// day], kept in `kept` while the week moves on by no more than five minutes.
QHash<qint64, double> weekStartSoh(qint64 orgId, double from, DayPieces *kept, const QSet<qint64> &changed);

// One site's last 24 hours from `kept`, which bringUpToDate made for the window at `start`.
Window lastDay(qint64 siteId, double start, int offlineSeconds, const DayPieces &kept);

// Five-minute pieces added up as the database adds up a site's pieces (oldest first): the
// same bits as its SUM, MAX and MIN.
Store::WindowPiece addedUp(const QVector<Store::WindowPiece> &pieces);

} // namespace Analytics
