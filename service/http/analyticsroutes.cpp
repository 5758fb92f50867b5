/*
 * Serves the analytics, insights and question routes, each answered from the organisation's shared
 * analysis fetched at the current time. The analytics and insights bodies are bytes made once per
 * analysis and reused by every request that shares it, so a request does no serialising of its
 * own.
 */
#include "core/clock.h"
#include "domain/analytics.h"
#include "domain/answers.h"
#include "domain/insights.h"
#include "http/requestparsing.h"
#include "http/router.h"
#include "http/routes.h"

#include <QJsonDocument>

namespace Http {

void addAnalyticsRoutes(Router &router)
{
    const ServiceContext &context = router.context();

    // The reply is the shared analysis's bytes (1.5 MB at 10,000 sites): so is its gzip, made
    // with the analysis instead of once per request.
    router.get("analytics", [&context](const Caller &caller, const Request &request) {
        const FiguresCache::Figures fleet = Analytics::shared(context, caller.orgId, nowSeconds());
        Reply reply;
        reply.body = fleet->analyticsReply;
        // The precompressed bytes are attached only when the Accept-Encoding values accept gzip;
        // otherwise only the plain body is set.
        if (acceptsGzip(request.headerValues("Accept-Encoding")))
            reply.gzipped = fleet->analyticsGzip;
        return reply;
    });

    router.get("ai/insights", [&context](const Caller &caller, const Request &) {
        const FiguresCache::Figures fleet = Analytics::shared(context, caller.orgId, nowSeconds());
        // Made once per shared analysis, as json() would write it.
        Reply reply;
        // The first request on this analysis builds the compact JSON; later ones get the bytes
        // already made.
        reply.body = fleet->derived->insightsReply.get([&fleet] {
            return QJsonDocument(Insights::insightsJson(*fleet)).toJson(QJsonDocument::Compact);
        });
        return reply;
    });

    router.post("ai/ask", [&context](const Caller &caller, const Request &request) {
        const std::optional<QJsonObject> body = jsonObjectBody(request);
        const QJsonValue question = body ? body->value(QLatin1String("question")) : QJsonValue();
        if (!question.isString())
            return error(400, QStringLiteral("send the question as {\"question\": text}"));
        const QString text = question.toString();
        // The length counts Unicode code points, so a character outside the Basic Multilingual
        // Plane counts once, not as two UTF-16 units.
        if (text.toUcs4().size() > Answers::maxQuestionLength) {
            return error(400, QStringLiteral("the question is too long (at most %1 characters)")
                                  .arg(Answers::maxQuestionLength));
        }
        // Checked after the length, so an overlong question of only whitespace is reported as too
        // long.
        if (text.trimmed().isEmpty())
            return error(400, QStringLiteral("the question is empty"));
        const FiguresCache::Figures fleet = Analytics::shared(context, caller.orgId, nowSeconds());
        return json(200, QJsonObject{{QStringLiteral("answer"), Answers::answer(*fleet, text)}});
    });
}

} // namespace Http
