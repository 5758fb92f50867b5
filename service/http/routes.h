#pragma once

namespace Http {
class Router;

// Every route of the API listener, in one list: what HttpService serves on its listen address.
void addApiRoutes(Router &router);

// One function per route file; addApiRoutes calls each once (the metrics route stays apart).
void addAuthRoutes(Router &router);   // auth/login, auth/logout, me
void addSiteRoutes(Router &router);   // summary, sites, sites/<id>, sites/<id>/series
void addIngestRoutes(Router &router); // ingest (device token)
void addAlertRoutes(Router &router);  // alerts, alerts/<id>/ack
// notifications, notifications/<id>, notifications/<id>/test, notifications/<id>/deliveries
void addNotificationRoutes(Router &router);
void addExportRoutes(Router &router);   // export
void addDownloadRoutes(Router &router); // /downloads/<name>
// analytics, ai/insights, ai/ask
void addAnalyticsRoutes(Router &router);
void addHealthRoutes(Router &router);  // /healthz (process up), /readyz (database answers)
void addMetricsRoutes(Router &router); // /metrics, on the metrics listener only

} // namespace Http
