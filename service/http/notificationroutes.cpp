/*
 * Maps the notification channel API onto Notifications calls: listing, creating and removing
 * channels, queueing a test event and reading deliveries, each scoped to the caller's
 * organisation. Every route is registered through Router's signed-in methods, so a request without
 * a valid session gets 401 before these handlers run, and statusOf turns each outcome kind into an
 * HTTP status.
 */
#include "core/clock.h"
#include "domain/notifications.h"
#include "domain/servicecontext.h"
#include "http/router.h"
#include "http/routes.h"

namespace Http {

namespace {

int statusOf(Notifications::Outcome::Kind kind)
{
    switch (kind) {
    case Notifications::Outcome::Done:
        return 200;
    case Notifications::Outcome::Created:
        return 201;
    case Notifications::Outcome::Queued:
        return 202;
    case Notifications::Outcome::Refused:
        return 400;
    case Notifications::Outcome::NoSuchChannel:
        return 404;
    }
    // Reached only when kind holds a value outside the listed enumerators; such an outcome is
    // answered as a server error.
    return 500;
}

Reply replyOf(const Notifications::Outcome &outcome)
{
    return json(statusOf(outcome.kind), outcome.body);
}

} // namespace

void addNotificationRoutes(Router &router)
{
    const ServiceContext &context = router.context();

    router.get("notifications", [](const Caller &caller, const Request &) {
        return replyOf(Notifications::listChannels(caller.orgId));
    });

    router.post("notifications", [&context](const Caller &caller, const Request &request) {
        const std::optional<QJsonObject> body = jsonObjectBody(request);
        if (!body)
            return error(400, QStringLiteral("expected a JSON object"));
        return replyOf(Notifications::createChannel(context, caller.orgId, *body, nowSeconds()));
    });

    router.remove("notifications/(\\d+)", [](const Caller &caller, const Request &request) {
        const std::optional<qint64> id = idAt(request);
        // The route regex already requires digits, so this branch catches captures that idAt
        // rejects, such as "0123" or values above 2147483647, and answers them as an unknown
        // channel rather than a bad request.
        if (!id)
            return error(404, QStringLiteral("no such notification channel"));
        return replyOf(Notifications::removeChannel(caller.orgId, *id));
    });

    // Queues a test event; the sender delivers it, so no worker waits for the receiver.
    router.post("notifications/(\\d+)/test", [](const Caller &caller, const Request &request) {
        const std::optional<qint64> id = idAt(request);
        if (!id)
            return error(404, QStringLiteral("no such notification channel"));
        return replyOf(Notifications::sendTest(caller.orgId, *id, nowSeconds()));
    });

    router.get("notifications/(\\d+)/deliveries", [](const Caller &caller, const Request &request) {
        const std::optional<qint64> id = idAt(request);
        if (!id)
            return error(404, QStringLiteral("no such notification channel"));
        return replyOf(Notifications::deliveries(caller.orgId, *id));
    });
}

} // namespace Http
