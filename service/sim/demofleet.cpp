/*
 * Builds the demo organisation and keeps its sites producing readings. start either seeds a demo
 * user, its sites and a week of five-minute history, or rebuilds the live site list from the
 * stored organisation id and each site's unsealed device token. Each LiveSite pairs a stored site
 * with its own SiteModel and the timestamp of its last step. tick advances every model to now, and
 * post sends readings as a compact JSON batch through Readings::ingest, the same path a device
 * upload takes. seed writes the meta key that resume relies on only after every site has its
 * history.
 */
#include "sim/demofleet.h"

#include "core/log.h"
#include "domain/fleet.h"
#include "domain/readings.h"
#include "domain/servicecontext.h"
#include "storage/database.h"
#include "storage/store.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <random>

namespace {

// Meta key under which seed records the demo organisation's id; resume reads it back, and without
// it resume picks up no sites at all.
const QString demoOrgKey = QStringLiteral("demo_org_id");
const QString demoOrgName = QStringLiteral("Korvex Demo Energy");

// Each model gets a nondeterministic seed, so clouds, faults, drop-outs and overcast days differ
// between runs, and between a seed and a later resume.
quint32 freshSeed()
{
    return std::random_device{}();
}

} // namespace

DemoFleet::DemoFleet(const ServiceContext &context)
    : m_context(context)
{}

Result<void> DemoFleet::start(double now)
{
    // Exceptions from the storage layer become a failed Result here. hasAnyUser picks the path, so
    // a database with any user at all, demo or not, is resumed rather than seeded.
    try {
        if (!Store::hasAnyUser())
            return seed(now);
        resume();
    } catch (const std::exception &error) {
        return Result<void>::failure(QString::fromUtf8(error.what()));
    }
    return {};
}

Result<void> DemoFleet::seed(double now)
{
    const Settings &settings = m_context.settings;
    const Result<void> added = addUser(demoOrgName, settings.demoEmail, QStringLiteral("Demo Operator"),
                                       settings.demoPassword.toUtf8(), settings.passwordCost, now);
    if (!added)
        return added;
    // The organisation id is looked up by name afterwards, since addUser's Result carries no id.
    const qint64 orgId = Store::organisationByName(demoOrgName).value_or(0);

    for (const SiteProfile &profile : demoProfiles()) {
        Fleet::NewSite site;
        site.name = profile.name;
        site.location = profile.location;
        site.kind = profile.bessKwh > 0 ? QStringLiteral("Solar + BESS") : QStringLiteral("Solar");
        site.dcKw = profile.dcKw;
        site.bessKwh = profile.bessKwh;
        // Backdated, so that the site's history does not predate the site.
        const QJsonObject created = Fleet::createSite(m_context, orgId, site, now - historySeconds - 3600);
        // The model's clock starts at the start of the history window. With historySeconds of 7
        // days, a site seeded at now starts at now − 604800, one hour after its backdated creation
        // time.
        LiveSite live{created.value(QLatin1String("id")).toInteger(),
                      created.value(QLatin1String("token")).toString().toLatin1(),
                      SiteModel(profile, freshSeed()), now - historySeconds};

        // One batch, so that the alert rules look only at where the history ends.
        QVector<Store::Reading> history;
        // Steps of historyStepSeconds from the window start up to but not including now: 604800 /
        // 300 = 2016 steps, with fewer readings where the model is in a drop-out. lastTs ends at
        // the last step, so the first tick's dt covers only the remaining gap.
        for (double ts = live.lastTs; ts < now; ts += historyStepSeconds) {
            if (const std::optional<Store::Reading> reading = live.model.step(ts, historyStepSeconds))
                history.append(*reading);
            live.lastTs = ts;
        }
        // An empty history, where every step fell in a drop-out, is not posted. A refused batch
        // stops seeding before this site joins m_sites.
        if (!history.isEmpty() && !post(live, history, now))
            return Result<void>::failure(QStringLiteral("the demo history was refused"));
        m_sites.push_back(std::move(live));
    }
    // The meta write gets its own write transaction and runs only after every site and its
    // history.
    Database::WriteTransaction transaction;
    Store::setMeta(demoOrgKey, QString::number(orgId));
    transaction.commit();
    Log::line(QStringLiteral("demo fleet created: %1 sites with 7 days of history").arg(m_sites.size()));
    return {};
}

void DemoFleet::resume()
{
    const std::optional<QString> org = Store::meta(demoOrgKey);
    if (!org)
        return;
    // Stored sites are matched to profiles by name. A site with no profile of that name, or whose
    // sealed token cannot be opened, is skipped and gets no simulator.
    for (const Store::Site &site : Store::sitesOfOrg(org->toLongLong())) {
        for (const SiteProfile &profile : demoProfiles()) {
            if (profile.name != site.name)
                continue;
            const std::optional<QByteArray> token = m_context.keys.open(site.tokenSealed);
            if (!token)
                continue;
            // lastTs 0 marks a site with no stored reading; tick then uses the configured demo
            // interval as its first dt. Otherwise the model carries on from the last reading's
            // charge, health and battery temperature.
            LiveSite live{site.id, *token, SiteModel(profile, freshSeed()), 0};
            if (const std::optional<Store::Reading> last = Store::latestReading(site.id)) {
                live.model.resumeFrom(*last);
                live.lastTs = last->ts;
            }
            m_sites.push_back(std::move(live));
        }
    }
    Log::line(QStringLiteral("demo fleet resumed: %1 sites").arg(m_sites.size()));
}

void DemoFleet::takeOver()
{
    // Clearing first means repeated take-overs do not duplicate sites.
    m_sites.clear();
    resume();
}

void DemoFleet::tick(double now)
{
    for (LiveSite &site : m_sites) {
        // dt is the real gap since the last step, capped at an hour: a site last stepped two hours
        // ago gets dt 3600. lastTs moves to now even when the step yields no reading, so a
        // drop-out leaves no gap to catch up on.
        const double dt =
            site.lastTs > 0 ? qMin(now - site.lastTs, 3600.0) : m_context.settings.demoIntervalSeconds;
        site.lastTs = now;
        if (const std::optional<Store::Reading> reading = site.model.step(now, dt))
            post(site, {*reading}, now);
    }
}

bool DemoFleet::post(const LiveSite &site, const QVector<Store::Reading> &readings, double now)
{
    QJsonArray batch;
    for (const Store::Reading &reading : readings)
        batch.append(Fleet::readingJson(reading));
    // The refusal text defaults to the unknown-token case and is replaced by ingest's own error
    // when the token does resolve to a site.
    QString refusal = QStringLiteral("missing or unknown device token");
    if (const std::optional<Store::Site> device = Readings::deviceSite(m_context, site.token)) {
        const Readings::IngestResult result =
            Readings::ingest(m_context, *device, QJsonDocument(batch).toJson(QJsonDocument::Compact), now);
        if (result.outcome == Readings::IngestOutcome::Stored)
            return true;
        refusal = result.error;
    }
    Log::line(QStringLiteral("simulator: site %1 refused a batch (%2)").arg(site.id).arg(refusal));
    return false;
}
