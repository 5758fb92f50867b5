#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// The open connections of the front, so that the cap on them keeps the service reachable: one
// address holds at most its share, and when every place is taken, the oldest connection that
// has not sent a byte yet gives its place to the newcomer. Used from the I/O and batch threads.
class ConnectionTable
{
  public:
    using Id = std::uint64_t;

    // `unlimited`: addresses without a share of their own (trusted proxies carry many clients).
    ConnectionTable(int maxConnections, int maxPerAddress, std::vector<std::string> unlimited);

    // A place for a connection from `address`; `drop` closes it if it has to give way (called
    // on the admitting thread, so it must only post the close). 0: no room, answer busy.
    Id admit(const std::string &address, std::function<void()> drop);
    // Its first bytes arrived: it no longer gives way.
    void markActive(Id id);
    void release(Id id);
    int size() const;

  private:
    struct Entry
    {
        std::string address;
        bool active = false;
        std::function<void()> drop;
    };
    void forget(std::map<Id, Entry>::iterator entry);

    const int m_maxConnections;
    const int m_maxPerAddress;
    const std::vector<std::string> m_unlimited;
    mutable std::mutex m_mutex;
    std::map<Id, Entry> m_entries; // oldest first
    std::unordered_map<std::string, int> m_perAddress;
    Id m_nextId = 1;
};
