#include "http/routes.h"

namespace Http {

// A new route file is added here, and nowhere else, to be served.
void addApiRoutes(Router &router)
{
    addAuthRoutes(router);
    addSiteRoutes(router);
    addIngestRoutes(router);
    addAlertRoutes(router);
    addNotificationRoutes(router);
    addExportRoutes(router);
    addDownloadRoutes(router);
    addAnalyticsRoutes(router);
    addHealthRoutes(router);
}

} // namespace Http
