#include "core/clock.h"
#include "domain/readings.h"
#include "domain/servicecontext.h"
#include "http/router.h"
#include "http/routes.h"

namespace Http {

namespace {

QByteArray bearerToken(const httplib::Request &request)
{
    const QByteArray header = QByteArray::fromStdString(request.get_header_value("Authorization")).trimmed();
    const QByteArray scheme = "bearer ";
    if (header.size() <= scheme.size() || header.left(scheme.size()).toLower() != scheme)
        return {};
    return header.mid(scheme.size()).trimmed();
}

} // namespace

void addIngestRoutes(Router &router)
{
    const ServiceContext &context = router.context();
    router.publicPost(std::string(apiBase) + "/ingest", [&context](const httplib::Request &request) {
        const Readings::Outcome outcome = Readings::ingest(
            context, bearerToken(request), QByteArray::fromStdString(request.body), nowSeconds());
        return json(outcome.status, outcome.body);
    });
}

} // namespace Http
