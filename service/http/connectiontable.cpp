/*
 * Counts open connections overall and per address under one mutex. admit checks the address's
 * share, then the overall cap, and evicts the oldest entry not yet active through its drop
 * callback. markActive clears that callback so the entry is no longer evicted. release and forget
 * keep both counts in step.
 */
#include "http/connectiontable.h"

#include <algorithm>

ConnectionTable::ConnectionTable(int maxConnections, int maxPerAddress, std::vector<std::string> unlimited)
    : m_maxConnections(maxConnections)
    , m_maxPerAddress(maxPerAddress)
    , m_unlimited(std::move(unlimited))
{}

ConnectionTable::Id ConnectionTable::admit(const std::string &address, std::function<void()> drop)
{
    std::function<void()> givingWay;
    Id id = 0;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        const bool limited = std::find(m_unlimited.begin(), m_unlimited.end(), address) == m_unlimited.end();
        if (limited && m_perAddress[address] >= m_maxPerAddress)
            return 0;
        if (int(m_entries.size()) >= m_maxConnections) {
            // Ids only grow and the map is ordered by id, so the first inactive entry found is the
            // oldest.
            const auto idle = std::find_if(m_entries.begin(), m_entries.end(),
                                           [](const auto &entry) { return !entry.second.active; });
            if (idle == m_entries.end())
                return 0;
            givingWay = std::move(idle->second.drop);
            forget(idle);
        }
        id = m_nextId++;
        m_entries.emplace(id, Entry{address, false, std::move(drop)});
        ++m_perAddress[address];
    }
    // The evicted connection's callback runs only after the lock is released, so a callback that
    // calls back into the table does not block on m_mutex.
    if (givingWay)
        givingWay();
    return id;
}

void ConnectionTable::markActive(Id id)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto entry = m_entries.find(id);
    if (entry != m_entries.end()) {
        entry->second.active = true;
        entry->second.drop = nullptr;
    }
}

void ConnectionTable::release(Id id)
{
    std::function<void()> drop; // destroyed outside the lock: it may hold the last reference
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto entry = m_entries.find(id);
    if (entry == m_entries.end())
        return;
    drop = std::move(entry->second.drop);
    forget(entry);
}

int ConnectionTable::size() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return int(m_entries.size());
}

void ConnectionTable::forget(std::map<Id, Entry>::iterator entry)
{
    const auto count = m_perAddress.find(entry->second.address);
    // A count that falls to zero removes its address, so the map holds only addresses with open
    // connections.
    if (count != m_perAddress.end() && --count->second <= 0)
        m_perAddress.erase(count);
    m_entries.erase(entry);
}
