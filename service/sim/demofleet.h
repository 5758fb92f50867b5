#pragma once

#include "core/result.h"
#include "sim/sitemodel.h"

#include <QByteArray>
#include <QString>

#include <vector>

struct ServiceContext;

// The demo organisation, its operator account and its sites, kept live by a simulator that
// posts every reading through the same ingest path as a real device.
class DemoFleet
{
  public:
    explicit DemoFleet(const ServiceContext &context);

    static constexpr double historySeconds = 7 * 86400.0;
    static constexpr double historyStepSeconds = 300.0;

    // On an empty database: the demo account and sites with seven days of history. On a
    // database that holds the demo organisation already: picks its sites up again. A storage
    // failure comes back as a failure.
    Result<void> start(double now);

    // Picks the demo sites up again from the database, as they are now: for an instance that
    // takes the simulator over from another one sharing the database.
    void takeOver();

    // One simulator tick: a reading for every demo site that is not in a drop-out.
    void tick(double now);

    int siteCount() const { return int(m_sites.size()); }

  private:
    struct LiveSite
    {
        qint64 id;
        QByteArray token;
        SiteModel model;
        double lastTs;
    };

    Result<void> seed(double now);
    void resume();
    bool post(const LiveSite &site, const QVector<Store::Reading> &readings, double now);

    const ServiceContext &m_context;
    std::vector<LiveSite> m_sites;
};
