/*
 * Registers the signed-in site endpoints on the router: the fleet summary, the site list, one
 * site's detail, its reading series and site creation. Each handler takes the organisation from
 * the Caller the router hands it once the session is valid, and passes it with the current time to
 * Fleet, which does the lookup and builds the JSON. The handlers here only check the path id, the
 * query and the body, and choose the status. The site list route captures one shared KeptGzip, so
 * every call to that route reuses the same store of compressed bodies.
 */
#include "core/clock.h"
#include "domain/fleet.h"
#include "domain/servicecontext.h"
#include "http/compression.h"
#include "http/keptgzip.h"
#include "http/requestparsing.h"
#include "http/router.h"
#include "http/routes.h"

#include <QRegularExpression>

#include <memory>

namespace Http {

namespace {

Reply siteNotFound()
{
    // Another organisation's site is answered exactly like one that does not exist.
    return error(404, QStringLiteral("no such site"));
}

// Needs exactly one hours parameter: none, or a repeated one such as "hours=2&hours=3", gives no
// value and so a 400.
std::optional<int> seriesHours(const Request &request)
{
    static const QRegularExpression digits(QStringLiteral("^[1-9][0-9]{0,2}$"));
    const std::vector<std::string> values = request.queryValues("hours");
    if (values.size() != 1)
        return std::nullopt;
    const QString text = QString::fromStdString(values.front());
    // The pattern allows 1 to 999 with no sign or leading zero, so toInt cannot overflow. The cap
    // below then narrows it: "48" gives 48, while "0", "07", "+5" and "200" give none.
    if (!digits.match(text).hasMatch())
        return std::nullopt;
    const int hours = text.toInt();
    if (hours > 168)
        return std::nullopt;
    return hours;
}

} // namespace

void addSiteRoutes(Router &router)
{
    const ServiceContext &context = router.context();

    router.get("summary", [&context](const Caller &caller, const Request &) {
        return json(200, Fleet::summary(context, caller.orgId, nowSeconds()));
    });

    // The kept sites reply is sent again as it is while nothing changed: so is its gzip.
    router.get("sites", [&context, kept = std::make_shared<KeptGzip>(gzip)](const Caller &caller,
                                                                        const Request &request) {
        Reply reply;
        reply.body = Fleet::sitesReply(context, caller.orgId, nowSeconds());
        // A client that does not take gzip gets an empty gzipped field, so the front decides on
        // compression itself.
        if (acceptsGzip(request.headerValues("Accept-Encoding")))
            reply.gzipped = kept->of(caller.orgId, reply.body);
        return reply;
    });

    router.get("sites/(\\d+)", [&context](const Caller &caller, const Request &request) {
        const std::optional<qint64> id = idAt(request);
        const std::optional<QJsonObject> reply =
            id ? Fleet::siteDetailJson(context, caller.orgId, *id, nowSeconds()) : std::nullopt;
        if (!reply)
            return siteNotFound();
        return json(200, *reply);
    });

    router.get("sites/(\\d+)/series", [](const Caller &caller, const Request &request) {
        const std::optional<qint64> id = idAt(request);
        // Ownership is checked before hours, so another organisation's site gets 404 even when
        // hours is bad, never the 400.
        if (!id || !Fleet::hasSite(caller.orgId, *id))
            return siteNotFound();
        const std::optional<int> hours = seriesHours(request);
        if (!hours)
            return error(400, QStringLiteral("hours must be a whole number from 1 to 168"));
        return json(200, Fleet::seriesJson(*id, *hours, nowSeconds()));
    });

    router.post("sites", [&context](const Caller &caller, const Request &request) {
        const std::optional<QJsonObject> body = jsonObjectBody(request);
        if (!body)
            return error(400, QStringLiteral("send the site as a JSON object"));
        // Whatever text parseNewSite leaves in problem becomes the 400 message.
        QString problem;
        const std::optional<Fleet::NewSite> site = Fleet::parseNewSite(*body, &problem);
        if (!site)
            return error(400, problem);
        // A created site is answered with 201 and the JSON that createSite returns.
        return json(201, Fleet::createSite(context, caller.orgId, *site, nowSeconds()));
    });
}

} // namespace Http
