#pragma once

#include "storage/store.h"

#include <QByteArray>
#include <QHash>

#include <mutex>
#include <optional>

// The sites that device tokens name, kept after the first ingest of each: every batch of a
// device asks for its site, and a site never changes once created (no route edits or removes
// one), so an entry stays true for the life of the process. A token that names no site is
// asked of the store each time, and the cache holds at most `capacity` sites.
class DeviceSites
{
  public:
    static constexpr int capacity = 100000;

    // The site whose token has this lookup hash, or none.
    std::optional<Store::Site> find(const QByteArray &tokenHash);

  private:
    std::mutex m_mutex;
    QHash<QByteArray, Store::Site> m_sites;
};
