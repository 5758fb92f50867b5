#include "domain/figurescache.h"

#include "domain/analytics.h"

std::shared_ptr<FiguresCache::Entry> FiguresCache::entryFor(qint64 orgId)
{
    std::shared_ptr<Entry> &entry = m_entries[orgId];
    if (!entry)
        entry = std::make_shared<Entry>();
    return entry;
}

void FiguresCache::invalidate(qint64 orgId)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    ++entryFor(orgId)->generation;
}

void FiguresCache::readingsChanged(qint64 orgId, qint64 siteId)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    const std::shared_ptr<Entry> entry = entryFor(orgId);
    ++entry->generation;
    entry->changedSites.insert(siteId);
}

FiguresCache::Figures FiguresCache::usable(const Entry &entry, double now, double maxAge) const
{
    if (entry.figures && entry.figuresGeneration == entry.generation && now - entry.computedAt <= maxAge)
        return entry.figures;
    return nullptr;
}

FiguresCache::Figures FiguresCache::get(qint64 orgId, double now, double maxAge, const Compute &compute)
{
    std::shared_ptr<Entry> entry;
    Figures previous;
    bool onlyAged = false;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        entry = entryFor(orgId);
        if (Figures figures = usable(*entry, now, maxAge))
            return figures;
        previous = entry->figures;
        onlyAged = previous && entry->figuresGeneration == entry->generation;
    }

    std::unique_lock<std::mutex> computing(entry->computing, std::defer_lock);
    if (onlyAged) {
        if (!computing.try_lock())
            return previous; // another request is already refreshing it
    } else {
        computing.lock();
    }

    quint64 generation = 0;
    QSet<qint64> changedSites;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (Figures figures = usable(*entry, now, maxAge))
            return figures; // made while this request waited
        generation = entry->generation;
        changedSites.swap(entry->changedSites);
    }
    // A change during the computation bumps the generation past this one, so the next request
    // computes again; its site stays marked for that one.
    if (!entry->kept)
        entry->kept = std::make_shared<Analytics::DayPieces>();
    Figures fresh;
    try {
        fresh = std::make_shared<const Analytics::FleetFigures>(compute(entry->kept.get(), changedSites));
    } catch (...) {
        entry->kept.reset(); // the changed sites are lost with it: the next one reads everything
        throw;
    }
    const std::lock_guard<std::mutex> lock(m_mutex);
    entry->figures = fresh;
    entry->figuresGeneration = generation;
    entry->computedAt = now;
    return fresh;
}
