/*
 * Serves sites from the memory map, asks the store only on a miss, and keeps each site it finds.
 */
#include "domain/devicesites.h"

std::optional<Store::Site> DeviceSites::find(const QByteArray &tokenHash)
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_sites.constFind(tokenHash);
        if (found != m_sites.cend())
            return *found;
    }
    // This runs outside the lock, so concurrent misses may both query the store, and the later
    // insert overwrites the earlier one.
    std::optional<Store::Site> site = Store::siteByTokenHash(tokenHash);
    if (site) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_sites.size() >= capacity)
            m_sites.clear(); // more devices than that: start again rather than grow without bound
        m_sites.insert(tokenHash, *site);
    }
    return site;
}
