#pragma once

#include <QSet>
#include <QtGlobal>

#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace Analytics {
struct FleetFigures;
struct DayPieces;
} // namespace Analytics

// One analysis per organisation, shared by analytics, insights and answers. A cached analysis
// is used while no reading, alert or site of the organisation changed since it was made (a
// generation counter bumped by every such write) and it is at most `maxAge` seconds old. When
// only its age ran out, one request recomputes it while concurrent ones keep the previous one;
// after a change every request waits for the new one. What the computation read of the stored
// window pieces is kept for the next one of the same organisation, with the sites whose readings
// changed since, so that it reads those sites again instead of the fleet.
class FiguresCache
{
  public:
    using Figures = std::shared_ptr<const Analytics::FleetFigures>;
    using Compute =
        std::function<Analytics::FleetFigures(Analytics::DayPieces *kept, const QSet<qint64> &changedSites)>;

    // The analysis reads the sites from the fleet replies (FleetReplies::readSites): a writer tells
    // those of its change first, then this cache, so an analysis made after this notice reads the
    // sites as they are now.
    // Something the analysis of `orgId` depends on has changed: an alert or a site.
    void invalidate(qint64 orgId);
    // Readings of the site have been stored (after their transaction committed).
    void readingsChanged(qint64 orgId, qint64 siteId);

    Figures get(qint64 orgId, double now, double maxAge, const Compute &compute);

  private:
    struct Entry
    {
        std::mutex computing; // one computation per organisation at a time
        Figures figures;
        quint64 figuresGeneration = 0;
        quint64 generation = 1; // bumped on every change
        double computedAt = 0;
        QSet<qint64> changedSites;                  // readings stored since `kept` was read
        std::shared_ptr<Analytics::DayPieces> kept; // read and written under `computing`
    };
    std::shared_ptr<Entry> entryFor(qint64 orgId);
    // The entry's figures when they are current and young enough.
    Figures usable(const Entry &entry, double now, double maxAge) const;

    std::mutex m_mutex; // guards the map and every entry's members except `computing` and `kept`
    std::unordered_map<qint64, std::shared_ptr<Entry>> m_entries;
};
