/*
 * Registers the alert routes, scoped to the caller's organisation: listing its newest alerts and
 * acknowledging one alert by numeric id on behalf of the calling user.
 */
#include "domain/alerts.h"
#include "domain/servicecontext.h"
#include "http/router.h"
#include "http/routes.h"

namespace Http {

void addAlertRoutes(Router &router)
{
    const ServiceContext &context = router.context();

    router.get("alerts", [](const Caller &caller, const Request &) {
        return json(200, QJsonObject{{QStringLiteral("alerts"), Alerts::newestAlerts(caller.orgId)}});
    });

    router.post("alerts/(\\d+)/ack", [&context](const Caller &caller, const Request &request) {
        // When idAt yields no id, the reply is the same 404 as for an unknown alert.
        const std::optional<qint64> id = idAt(request);
        // Another organisation's alert is answered like a missing one.
        if (!id || Alerts::acknowledge(context, caller.orgId, caller.userId, *id) == Alerts::Acknowledgement::NoSuchAlert)
            return error(404, QStringLiteral("no such alert"));
        return json(200, QJsonObject{{QStringLiteral("ok"), true}});
    });
}

} // namespace Http
