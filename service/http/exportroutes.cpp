#include "core/clock.h"
#include "domain/exportdata.h"
#include "http/router.h"
#include "http/routes.h"

namespace Http {

void addExportRoutes(Router &router)
{
    const ServiceContext &context = router.context();
    router.get("export", [&context](const Caller &caller, const Request &) {
        Reply reply;
        const qint64 orgId = caller.orgId;
        const double now = nowSeconds();
        // Written while it is read from the store, so memory stays small for any size.
        reply.stream = [&context, orgId, now](const std::function<bool(const QByteArray &)> &write) {
            return ExportData::write(context, orgId, now, write);
        };
        reply.headers.emplace_back("Content-Disposition", "attachment; filename=\"korvex-export.json\"");
        return reply;
    });
}

} // namespace Http
