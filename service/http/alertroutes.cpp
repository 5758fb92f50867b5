#include "domain/alerts.h"
#include "http/router.h"
#include "http/routes.h"
#include "storage/database.h"

#include <QJsonArray>

namespace Http {

void addAlertRoutes(Router &router)
{
    router.get("alerts", [](const Caller &caller, const Request &) {
        QJsonArray alerts;
        for (const Store::Alert &alert : Store::alertsOfOrg(caller.orgId, Alerts::listLimit))
            alerts.append(Alerts::alertJson(alert));
        return json(200, QJsonObject{{QStringLiteral("alerts"), alerts}});
    });

    router.post("alerts/(\\d+)/ack", [](const Caller &caller, const Request &request) {
        const std::optional<qint64> id = idAt(request);
        bool acked = false;
        if (id) {
            Database::WriteTransaction transaction;
            acked = Store::ackAlert(caller.orgId, *id);
            transaction.commit();
        }
        // Another organisation's alert is answered like a missing one.
        if (!acked)
            return error(404, QStringLiteral("no such alert"));
        return json(200, QJsonObject{{QStringLiteral("ok"), true}});
    });
}

} // namespace Http
