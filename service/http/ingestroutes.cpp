/*
 * Registers the public ingest route, where a device proves itself with a bearer token and the
 * readings in the body are stored under that device's site. The route needs no session, so the
 * token lookup in Readings::deviceSite is the only check before Readings::ingest runs, and replyOf
 * turns the ingest outcome into a JSON reply.
 */
#include "core/clock.h"
#include "domain/monitoring.h"
#include "domain/readings.h"
#include "domain/servicecontext.h"
#include "http/router.h"
#include "http/routes.h"

namespace Http {

namespace {

QByteArray bearerToken(const Request &request)
{
    const QByteArray header = QByteArray::fromStdString(request.header("Authorization")).trimmed();
    const QByteArray scheme = "bearer ";
    // The scheme is matched case-insensitively, and a header of just "Bearer " or shorter yields
    // an empty token, which deviceSite is still asked about.
    if (header.size() <= scheme.size() || header.left(scheme.size()).toLower() != scheme)
        return {};
    return header.mid(scheme.size()).trimmed();
}

Reply unknownDevice()
{
    return error(401, QStringLiteral("missing or unknown device token"));
}

Reply replyOf(const Readings::IngestResult &result)
{
    switch (result.outcome) {
    case Readings::IngestOutcome::Stored:
        break;
    case Readings::IngestOutcome::Invalid: {
        QJsonObject body{{QStringLiteral("error"), result.error}};
        if (!result.field.isEmpty())
            body.insert(QStringLiteral("field"), result.field);
        // A negative index is left out of the error body.
        if (result.index >= 0)
            body.insert(QStringLiteral("index"), result.index);
        return json(400, body);
    }
    }
    return json(200, QJsonObject{{QStringLiteral("ok"), true},
                                 {QStringLiteral("accepted"), result.stored.accepted},
                                 {QStringLiteral("duplicates"), result.stored.duplicates}});
}

} // namespace

void addIngestRoutes(Router &router)
{
    const ServiceContext &context = router.context();
    router.publicPost(ingestPath, [&context](const Request &request) {
        const std::optional<Store::Site> device = Readings::deviceSite(context, bearerToken(request));
        if (!device)
            return unknownDevice();
        const Readings::IngestResult result = Readings::ingest(context, *device, request.body, nowSeconds());
        // Only stored batches are counted, and only when metrics are enabled in settings.
        if (result.outcome == Readings::IngestOutcome::Stored && context.settings.metrics())
            Monitoring::metrics().recordIngest(result.stored.accepted);
        return replyOf(result);
    });
}

} // namespace Http
