/*
 * Adds public plain-text routes: /healthz for liveness, /readyz for database reachability and
 * writability, and /metrics for the monitoring scrape. The metrics routes include the health
 * routes.
 */
#include "core/clock.h"
#include "core/metrics.h"
#include "domain/monitoring.h"
#include "http/router.h"
#include "http/routes.h"
#include "storage/database.h"

namespace Http {

namespace {

// Builds a plain-text reply with the given status and body.
Reply plain(int status, const char *text)
{
    Reply reply;
    reply.status = status;
    reply.body = text;
    reply.contentType = "text/plain; charset=utf-8";
    return reply;
}

} // namespace

void addHealthRoutes(Router &router)
{
    // The process is up and its front answers.
    router.publicGet("/healthz", [](const Request &) { return plain(200, "ok\n"); });
    // The database answers too, and takes writes.
    router.publicGet("/readyz", [](const Request &) {
        // An unreachable database gets 503 with a Retry-After of 2 seconds.
        if (!Database::ping()) {
            Reply away = plain(503, "database unavailable\n");
            away.headers.emplace_back("Retry-After", "2");
            return away;
        }
        // A database that answers but fails writes gets 503 without Retry-After.
        if (Database::writesFailing())
            return plain(503, "storage takes no writes\n");
        return plain(200, "ready\n");
    });
}

void addMetricsRoutes(Router &router)
{
    const ServiceContext &context = router.context();
    router.publicGet("/metrics", [&context](const Request &) {
        Reply reply;
        reply.body = Monitoring::scrape(context, nowSeconds());
        reply.contentType = Metrics::contentType;
        return reply;
    });
    // The metrics listener serves the health routes as well.
    addHealthRoutes(router);
}

} // namespace Http
