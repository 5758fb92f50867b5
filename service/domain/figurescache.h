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
// only its age ran out, the request answers from it and the analysis is made again off the
// request path (by the runner, one at a time per organisation; without a runner, by that
// request while concurrent ones keep the previous one); after a change every request waits for
// the new one. What the computation read of the stored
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

    // Runs a task on one of the service's threads, later.
    using Runner = std::function<void(std::function<void()> task)>;
    // Set while a pool of threads can take the remakes caused by age alone; empty to stop.
    void setRunner(Runner runner);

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
        bool remaking = false;                      // an age-only remake is with the runner
    };
    std::shared_ptr<Entry> entryFor(qint64 orgId);
    // The entry's figures when they are current and young enough.
    Figures usable(const Entry &entry, double now, double maxAge) const;
    // Hands the age-only remake of `entry` to the runner unless one is there already; false
    // without a runner.
    bool remakeLater(const std::shared_ptr<Entry> &entry, double now, double maxAge, const Compute &compute);
    bool stillOnlyAged(const Entry &entry, quint64 generation);
    // Makes the analysis again, under the entry's `computing`, unless it became usable meanwhile.
    Figures remake(Entry &entry, double now, double maxAge, const Compute &compute);

    std::mutex m_mutex; // guards the map and every entry's members except `computing` and `kept`
    std::unordered_map<qint64, std::shared_ptr<Entry>> m_entries;
    Runner m_runner; // guarded by m_mutex
};
