#include "core/clock.h"
#include "domain/exportdata.h"
#include "domain/servicecontext.h"
#include "http/router.h"
#include "http/routes.h"

#include <QHash>

#include <memory>
#include <mutex>

namespace Http {

namespace {

// Exports under way per organisation: each holds a stream thread while its client reads, so one
// organisation's unread exports must not take them all.
class ExportPlaces : public std::enable_shared_from_this<ExportPlaces>
{
  public:
    explicit ExportPlaces(int perOrganisation)
        : m_perOrganisation(perOrganisation)
    {}

    // A place, given back when the last copy of it goes; none when the organisation has all of
    // its places in use.
    std::shared_ptr<const void> take(qint64 orgId)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        int &running = m_running[orgId];
        if (running >= m_perOrganisation)
            return nullptr;
        ++running;
        return std::make_shared<const Place>(shared_from_this(), orgId);
    }

  private:
    struct Place
    {
        Place(std::shared_ptr<ExportPlaces> places, qint64 orgId)
            : places(std::move(places))
            , orgId(orgId)
        {}
        ~Place()
        {
            const std::lock_guard<std::mutex> lock(places->m_mutex);
            if (--places->m_running[orgId] <= 0)
                places->m_running.remove(orgId);
        }
        const std::shared_ptr<ExportPlaces> places;
        const qint64 orgId;
    };

    const int m_perOrganisation;
    std::mutex m_mutex;
    QHash<qint64, int> m_running;
};

} // namespace

void addExportRoutes(Router &router)
{
    const ServiceContext &context = router.context();
    auto places = std::make_shared<ExportPlaces>(context.settings.exportsPerOrganisation);
    router.get("export", [&context, places](const Caller &caller, const Request &) {
        const qint64 orgId = caller.orgId;
        std::shared_ptr<const void> place = places->take(orgId);
        if (!place) {
            Reply busy = error(429, QStringLiteral("an export of this organisation is already running"));
            busy.headers.emplace_back("Retry-After", "5");
            return busy;
        }
        Reply reply;
        const double now = nowSeconds();
        // Written while it is read from the store, so memory stays small for any size.
        reply.stream = [&context, orgId, now, place](const std::function<bool(const QByteArray &)> &write) {
            return ExportData::write(context, orgId, now, write);
        };
        reply.headers.emplace_back("Content-Disposition", "attachment; filename=\"korvex-export.json\"");
        return reply;
    });
}

} // namespace Http
