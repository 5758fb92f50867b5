#pragma once

#include "domain/exactsum.h"
#include "storage/store.h"

#include <QtGlobal>

#include <limits>
#include <map>
#include <optional>
#include <utility>

// The figures of the summary reply for one organisation, kept as running sums: a changed site's
// old part is taken out and its new part put in, so a reply does no work per site. The sums are
// exact (ExactSum), so they equal a fresh sum of the sites as they stand.
//
// Two parts change with time alone. A site is online while `now - newest reading <= offline
// period`: for any `now` those are the sites whose newest reading is at or after some time, so
// the sites are kept in order of that time with the first one counted online, and a reply moves
// that boundary past the sites whose status changed since the last reply (in either direction,
// so any `now` is exact). The day's energy counts only a state of the UTC day of `now`: it is
// summed per day of the sites' states, and a reply picks the sum of its day.
class FleetTotals
{
  public:
    struct Figures
    {
        double powerKw = 0;
        int sitesOnline = 0;
        int sitesTotal = 0;
        int activeAlerts = 0;
        std::optional<double> avgSoh;
        double energyTodayKwh = 0;
    };

    void add(const Store::SiteWithState &entry);
    void remove(const Store::SiteWithState &entry);
    void clear() { *this = FleetTotals(); }

    // The figures at `now`; moves the online boundary there.
    Figures at(double now, int offlineSeconds);

  private:
    using TimeKey = std::pair<double, qint64>; // newest reading's time, site id
    // Adds (+1) or takes out (-1) one site's parts.
    void apply(const Store::SiteWithState &entry, int sign);
    void countOnline(double acKw, int sign);

    static constexpr TimeKey noneOnline{std::numeric_limits<double>::infinity(),
                                        std::numeric_limits<qint64>::max()};

    int m_sites = 0;
    int m_unacked = 0;
    ExactSum m_soh;
    int m_sohCount = 0;
    std::map<TimeKey, double> m_newest; // AC power of each site's newest reading
    TimeKey m_onlineFrom = noneOnline;  // the sites from here on are counted online
    ExactSum m_power;
    int m_online = 0;
    struct DayEnergy
    {
        ExactSum kwh;
        int sites = 0;
    };
    std::map<double, DayEnergy> m_days; // by the start of the UTC day of the states
};
