/*
 * Keeps one shared Entry per organisation in a map guarded by m_mutex, with a generation counter
 * that every change bumps. get serves the kept figures while their generation matches and their
 * age is within maxAge. Otherwise it either returns the aged figures and queues a remake on the
 * runner, or takes the entry's computing lock and calls remake. remake swaps out the changed
 * sites, computes, and stores the result with the generation it started from.
 */
#include "domain/figurescache.h"

#include "core/log.h"
#include "domain/analytics.h"

#include <QString>

#include <exception>

// The caller holds m_mutex. Entries are created on first use and never erased here, so a returned
// shared_ptr stays valid.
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
    // Marks no site, so the next computation reuses the kept window pieces as they are.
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
    // Example: figures computed at 100 with maxAge 30 are served until now is 130, provided the
    // generation was not bumped meanwhile.
    if (entry.figures && entry.figuresGeneration == entry.generation && now - entry.computedAt <= maxAge)
        return entry.figures;
    return nullptr;
}

void FiguresCache::setRunner(Runner runner)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_runner = std::move(runner);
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
        // Figures that exist and match the current generation are stale by age alone.
        onlyAged = previous && entry->figuresGeneration == entry->generation;
    }
    // Nothing changed since the kept analysis: time alone may be up to `maxAge` behind, so this
    // request does not wait for the remake.
    if (onlyAged && remakeLater(entry, now, maxAge, compute))
        return previous;

    // Age-only callers that find a computation running return the old figures. After a change,
    // every caller queues on this lock, and remake's usable check lets the later ones reuse the
    // first result.
    std::unique_lock<std::mutex> computing(entry->computing, std::defer_lock);
    if (onlyAged) {
        if (!computing.try_lock())
            return previous; // another request is already refreshing it
    } else {
        computing.lock();
    }
    return remake(*entry, now, maxAge, compute);
}

bool FiguresCache::remakeLater(const std::shared_ptr<Entry> &entry, double now, double maxAge,
                               const Compute &compute)
{
    Runner runner;
    quint64 generation = 0;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_runner)
            return false;
        if (entry->remaking)
            return true;
        entry->remaking = true;
        runner = m_runner;
        generation = entry->generation;
    }
    // The entry is captured by shared_ptr so it outlives the request; the cache itself must
    // outlive the task.
    const auto task = [this, entry, generation, now, maxAge, compute] {
        try {
            const std::lock_guard<std::mutex> computing(entry->computing);
            // After a change the requests make it again themselves, with their own time.
            if (stillOnlyAged(*entry, generation))
                remake(*entry, now, maxAge, compute);
        } catch (const std::exception &error) {
            Log::line(QStringLiteral("the analysis was not made again: %1").arg(QString::fromUtf8(error.what())));
        } catch (...) {
            Log::line(QStringLiteral("the analysis was not made again"));
        }
        // The flag is cleared whatever the outcome, so a later age-only request can queue another
        // remake.
        const std::lock_guard<std::mutex> lock(m_mutex);
        entry->remaking = false;
    };
    try {
        runner(task);
    } catch (...) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        entry->remaking = false;
        throw;
    }
    return true;
}

bool FiguresCache::stillOnlyAged(const Entry &entry, quint64 generation)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    // Returns false once any change arrived after the task was queued; the remake is then left to
    // the requests.
    return entry.generation == generation;
}

FiguresCache::Figures FiguresCache::remake(Entry &entry, double now, double maxAge, const Compute &compute)
{
    quint64 generation = 0;
    QSet<qint64> changedSites;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (Figures figures = usable(entry, now, maxAge))
            return figures; // made while this one waited
        generation = entry.generation;
        // Swapping empties the entry's set, so sites written during the computation collect there
        // for the next remake.
        changedSites.swap(entry.changedSites);
    }
    // A change during the computation bumps the generation past this one, so the next request
    // computes again; its site stays marked for that one.
    if (!entry.kept)
        entry.kept = std::make_shared<Analytics::DayPieces>();
    Figures fresh;
    try {
        // This runs without m_mutex, so writers can still bump the generation and mark sites while
        // it computes.
        fresh = std::make_shared<const Analytics::FleetFigures>(compute(entry.kept.get(), changedSites));
    } catch (...) {
        // The next computation then starts from an empty DayPieces and reads every site.
        entry.kept.reset(); // the changed sites are lost with it: the next one reads everything
        throw;
    }
    const std::lock_guard<std::mutex> lock(m_mutex);
    entry.figures = fresh;
    // Stores the generation read at the start, so a change made during compute leaves these
    // figures unusable.
    entry.figuresGeneration = generation;
    entry.computedAt = now;
    return fresh;
}
