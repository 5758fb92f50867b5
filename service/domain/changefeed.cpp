#include "domain/changefeed.h"

#include "domain/servicecontext.h"
#include "storage/database.h"
#include "storage/sitechanges.h"

#include <limits>

void ChangeFeed::catchUp(const Tell &tell)
{
    std::optional<qint64> since;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        since = m_horizon;
    }
    // The first look wants only the horizon: whatever is kept was made after it, from data that
    // holds every change committed before it.
    const Store::SiteChanges changes =
        Store::siteChangesSince(since.value_or(std::numeric_limits<qint64>::max()));

    const std::lock_guard<std::mutex> lock(m_mutex);
    for (const Store::SiteChange &change : changes.sites) {
        const auto told = m_told.constFind(change.siteId);
        if (told != m_told.cend() && *told == change.transaction)
            continue;
        m_told.insert(change.siteId, change.transaction);
        tell(change.orgId, change.siteId);
    }
    // Looks that ran side by side may finish in any order: the later horizon holds for both.
    if (!m_horizon || changes.horizon > *m_horizon)
        m_horizon = changes.horizon;
    // Below the horizon a site is read again only once a later transaction writes it.
    const qint64 horizon = *m_horizon;
    m_told.removeIf(
        [horizon](const QHash<qint64, qint64>::iterator &site) { return site.value() < horizon; });
}

void catchUpWithStoredChanges(const ServiceContext &context)
{
    if (!Database::sharedByInstances())
        return;
    context.changes.catchUp([&context](qint64 orgId, qint64 siteId) {
        // A change of another instance may be readings, alerts or the site itself: this notice
        // covers each (the analysis is made again, reading that site's window again).
        context.fleetReplies.siteChanged(orgId, siteId);
        context.figures.readingsChanged(orgId, siteId);
    });
}
