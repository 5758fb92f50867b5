/*
 * Keeps one metrics object for the whole process and, at each scrape, refreshes the gauges sampled
 * from the database before rendering every figure.
 */
#include "domain/monitoring.h"

#include "domain/servicecontext.h"
#include "servicedefaults.h"
#include "storage/store.h"

namespace Monitoring {

Metrics::ServiceMetrics &metrics()
{
    // A function-local static is built once, on the first call, even when callers arrive
    // concurrently.
    static Metrics::ServiceMetrics instance(QString::fromLatin1(ServiceDefaults::version));
    return instance;
}

QByteArray scrape(const ServiceContext &context, double now)
{
    Metrics::ServiceMetrics &figures = metrics();
    const Store::AlertCounts alerts = Store::unackedAlertCounts();
    figures.setOpenAlerts(QStringLiteral("critical"), alerts.critical);
    figures.setOpenAlerts(QStringLiteral("warning"), alerts.warning);
    figures.setOpenAlerts(QStringLiteral("info"), alerts.info);
    // Both session limits become cutoff times measured back from now.
    figures.setSessions(Store::liveSessionCount(now - context.settings.sessionIdleSeconds,
                                                now - context.settings.sessionMaxSeconds));
    figures.setDatabaseBytes(Store::databaseBytes());
    const std::optional<double> oldest = Store::oldestWaitingDelivery();
    // A waiting delivery stamped ahead of the clock reads as 0, and so does having none waiting.
    figures.setOldestUndelivered(oldest ? std::max(0.0, now - *oldest) : 0.0);
    return figures.render();
}

} // namespace Monitoring
