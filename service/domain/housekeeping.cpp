/*
 * Runs the periodic fleet-wide work on two timers. The rule timer checks offline alerts, purges
 * expired sessions and removes expired readings. The demo timer drives the simulator when demo
 * mode is set. Each pass first checks database leadership and does nothing else while another
 * instance leads, and every job is guarded so one failure does not stop the others.
 */
#include "domain/housekeeping.h"

#include "core/clock.h"
#include "core/log.h"
#include "domain/accounts.h"
#include "domain/alerts.h"
#include "domain/readings.h"
#include "domain/servicecontext.h"
#include "storage/database.h"

#include <exception>

namespace {

// Runs `work`, logging a failure (a storage error, usually) instead of letting it end the
// process: the next pass tries again.
template <typename Work> void guarded(const char *what, Work work)
{
    try {
        work();
    } catch (const Database::StorageUnavailable &) {
        // Storage logs the outage once; the next pass tries again.
    } catch (const std::exception &error) {
        Log::line(QStringLiteral("%1 failed: %2").arg(QLatin1String(what), QString::fromUtf8(error.what())));
    }
}

} // namespace

Housekeeping::Housekeeping(const ServiceContext &context)
    : m_context(context)
{
    // Settings are in seconds; QTimer takes milliseconds.
    m_ruleTimer.setInterval(context.settings.alertIntervalSeconds * 1000);
    // The timer itself is the context object, so the connection ends when the timer is destroyed.
    QObject::connect(&m_ruleTimer, &QTimer::timeout, &m_ruleTimer, [this] { runRules(); });
    m_demoTimer.setInterval(context.settings.demoIntervalSeconds * 1000);
    QObject::connect(&m_demoTimer, &QTimer::timeout, &m_demoTimer, [this] { runDemo(); });
}

bool Housekeeping::checkLeadership()
{
    const bool leading = Database::leads();
    // Logged only on a change to leading, and only when several instances share the database.
    if (leading && !m_wasLeading && Database::sharedByInstances())
        Log::line(QStringLiteral("this instance now runs the fleet-wide timers"));
    m_wasLeading = leading;
    if (onLeadership)
        onLeadership(leading);
    return leading;
}

void Housekeeping::runRules()
{
    if (!checkLeadership())
        return;
    const ServiceContext &context = m_context;
    guarded("alert check", [&context] { Alerts::evaluateOffline(context, nowSeconds()); });
    guarded("session clean-up", [&context] { purgeExpiredSessions(context, nowSeconds()); });
    guarded("retention", [&context] { Readings::removeExpired(context, nowSeconds()); });
}

void Housekeeping::runDemo()
{
    const bool leading = checkLeadership();
    // The takeover runs once each time leadership is gained, before the first tick here.
    if (leading && !m_demoRunsHere && takeOverDemo)
        guarded("simulator", [this] { takeOverDemo(); });
    m_demoRunsHere = leading;
    if (leading && tickDemo)
        guarded("simulator", [this] { tickDemo(); });
}

void Housekeeping::start(bool demoRunsHere)
{
    m_demoRunsHere = demoRunsHere;
    // One pass runs at once, so the first rule check does not wait a full interval.
    runRules();
    m_ruleTimer.start();
    if (m_context.settings.demo)
        m_demoTimer.start();
}
