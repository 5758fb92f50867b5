#pragma once

#include "core/metrics.h"

#include <QByteArray>

struct ServiceContext;

// The figures the metrics listener serves: counted as requests and readings pass, sampled from
// the database when scraped.
namespace Monitoring {

// One per process, shared by every listener and worker.
Metrics::ServiceMetrics &metrics();

// Samples open alerts, sessions and the database size, then renders every figure.
QByteArray scrape(const ServiceContext &context, double now);

} // namespace Monitoring
