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
        reply.body = ExportData::build(context, caller.orgId, nowSeconds());
        reply.headers.emplace_back("Content-Disposition", "attachment; filename=\"korvex-export.json\"");
        return reply;
    });
}

} // namespace Http
