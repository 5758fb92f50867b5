#pragma once

#include "storage/store.h"

#include <QVector>

#include <optional>

// The window pieces of a site (the five-minute parts of the availability windows) kept in step
// with its readings.
namespace Readings {

// Keeps the window pieces up to date with readings just added. Newer readings add to them;
// a late one changes the intervals around it, so the buckets it may touch are summed again.
void updateWindowPieces(qint64 siteId, const std::optional<Store::Reading> &newestBefore,
                        const QVector<Store::Reading> &added, bool inOrder, int offlineSeconds);

// Every window piece of the site summed again from all its stored readings.
void rebuildAllWindowPieces(qint64 siteId, int offlineSeconds);

} // namespace Readings
