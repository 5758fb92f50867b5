#pragma once

namespace Http {
class Router;

// One function per route file; HttpService calls each once.
void addAuthRoutes(Router &router);     // auth/login, auth/logout, me
void addSiteRoutes(Router &router);     // summary, sites, sites/<id>, sites/<id>/series
void addIngestRoutes(Router &router);   // ingest (device token)
void addAlertRoutes(Router &router);    // alerts, alerts/<id>/ack
// notifications, notifications/<id>, notifications/<id>/test, notifications/<id>/deliveries
void addNotificationRoutes(Router &router);
void addExportRoutes(Router &router);   // export
void addDownloadRoutes(Router &router); // /downloads/<name>
// analytics, ai/insights, ai/ask
void addAnalyticsRoutes(Router &router);
void addHealthRoutes(Router &router);  // /healthz (process up), /readyz (database answers)
void addMetricsRoutes(Router &router); // /metrics, on the metrics listener only

} // namespace Http
