#pragma once

#include <QtGlobal>

#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace Analytics {
struct FleetFigures;
}

// One analysis per organisation, shared by analytics, insights and answers. A cached analysis
// is used while no reading, alert or site of the organisation changed since it was made (a
// generation counter bumped by every such write) and it is at most `maxAge` seconds old. When
// only its age ran out, one request recomputes it while concurrent ones keep the previous one;
// after a change every request waits for the new one.
class FiguresCache
{
  public:
    using Figures = std::shared_ptr<const Analytics::FleetFigures>;
    using Compute = std::function<Analytics::FleetFigures()>;

    // Something the analysis of `orgId` depends on has changed.
    void invalidate(qint64 orgId);

    Figures get(qint64 orgId, double now, double maxAge, const Compute &compute);

  private:
    struct Entry
    {
        std::mutex computing; // one computation per organisation at a time
        Figures figures;
        quint64 figuresGeneration = 0;
        quint64 generation = 1; // bumped on every change
        double computedAt = 0;
    };
    std::shared_ptr<Entry> entryFor(qint64 orgId);
    // The entry's figures when they are current and young enough.
    Figures usable(const Entry &entry, double now, double maxAge) const;

    std::mutex m_mutex; // guards the map and every entry's members except `computing`
    std::unordered_map<qint64, std::shared_ptr<Entry>> m_entries;
};
