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
    if (header.size() <= scheme.size() || header.left(scheme.size()).toLower() != scheme)
        return {};
    return header.mid(scheme.size()).trimmed();
}

} // namespace

void addIngestRoutes(Router &router)
{
    const ServiceContext &context = router.context();
    router.publicPost(ingestPath, [&context](const Request &request) {
        const Readings::Outcome outcome =
            Readings::ingest(context, bearerToken(request), request.body, nowSeconds());
        if (outcome.status == 200 && context.settings.metrics())
            Monitoring::metrics().recordIngest(outcome.body.value(QLatin1String("accepted")).toInt());
        return json(outcome.status, outcome.body);
    });
}

} // namespace Http
