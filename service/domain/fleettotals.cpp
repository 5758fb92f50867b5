/*
 * Maintains the summary figures incrementally. apply() adds or removes one site's part of the
 * counts, exact sums and per-day energy. at() moves the online boundary to `now` before reading
 * the figures out.
 */
#include "domain/fleettotals.h"

#include "domain/fleet.h"

#include <iterator>

void FleetTotals::add(const Store::SiteWithState &entry)
{
    apply(entry, 1);
}

void FleetTotals::remove(const Store::SiteWithState &entry)
{
    apply(entry, -1);
}

void FleetTotals::countOnline(double acKw, int sign)
{
    m_power.add(sign * acKw);
    m_online += sign;
}

void FleetTotals::apply(const Store::SiteWithState &entry, int sign)
{
    const Store::SiteState &state = entry.state;
    m_sites += sign;
    m_unacked += sign * (state.unackedCritical + state.unackedWarning + state.unackedInfo);
    const std::optional<Store::Reading> &latest = state.latest;
    // SoH is averaged only over sites that have a battery and report a SoH.
    if (entry.site.hasBattery() && latest && latest->soh) {
        m_soh.add(sign * *latest->soh);
        m_sohCount += sign;
    }
    if (state.dayStart) {
        DayEnergy &day = m_days[*state.dayStart];
        day.kwh.add(sign * state.dayEnergyKwh);
        day.sites += sign;
        // A day with no site left is dropped, so the map holds only days that some state belongs
        // to.
        if (day.sites == 0)
            m_days.erase(*state.dayStart);
    }
    if (latest) {
        const TimeKey key{latest->ts, entry.site.id};
        if (sign > 0)
            m_newest.emplace(key, latest->acKw);
        else
            m_newest.erase(key);
        // Sites at or after the boundary are counted online. The same test on add and remove keeps
        // the counts consistent until at() moves the boundary.
        if (!(key < m_onlineFrom))
            countOnline(latest->acKw, sign);
    }
}

FleetTotals::Figures FleetTotals::at(double now, int offlineSeconds)
{
    const auto isOnline = [&](const TimeKey &key) { return now - key.first <= offlineSeconds; };
    // Online sites are those from some time on, so only the sites next to the boundary can have
    // changed their status since the last reply.
    auto first = m_newest.lower_bound(m_onlineFrom);
    // Steps forward, oldest first, dropping sites now too old. With offline 600 and readings at
    // 100, 500 and 900, moving now from 700 to 1050 drops 100 and stops at 500.
    for (; first != m_newest.end() && !isOnline(first->first); ++first)
        countOnline(first->second, -1);
    // Steps backward: if now went back in time, earlier sites come online again.
    while (first != m_newest.begin() && isOnline(std::prev(first)->first)) {
        --first;
        countOnline(first->second, 1);
    }
    // With nobody online the boundary is infinity, so sites added meanwhile count as offline until
    // the next at() steps back over them.
    m_onlineFrom = first == m_newest.end() ? noneOnline : first->first;

    Figures figures;
    figures.powerKw = m_power.value();
    figures.sitesOnline = m_online;
    figures.sitesTotal = m_sites;
    figures.activeAlerts = m_unacked;
    if (m_sohCount > 0)
        figures.avgSoh = m_soh.value() / m_sohCount;
    const auto today = m_days.find(Fleet::utcMidnight(now));
    figures.energyTodayKwh = today == m_days.end() ? 0 : today->second.kwh.value();
    return figures;
}
