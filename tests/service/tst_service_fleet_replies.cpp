// The kept pieces of the fleet replies (GET sites, GET summary) against the replies of a fresh
// service context on the same database, which has kept nothing: after every kind of write that
// changes them, and after time alone changed them, on a real SQLite database.
#include "figuresfixture.h"

#include "domain/alerts.h"
#include "domain/fleet.h"
#include "storage/database.h"

#include <QJsonDocument>
#include <QtTest>

namespace {

// Each kind of change the replies must follow; the tests switch on it to apply the change.
enum class Change {
    Reading,
    LateReading,
    AlertRaised,
    AlertAcknowledged,
    AlertCleared,
    SiteCreated,
    OfflineLimitPassed,
    DayBoundaryPassed,
};

struct Replies
{
    // The sites reply exactly as the service writes it.
    QByteArray sites;
    QByteArray summary; // without generated_at, which is `now` itself
};

Replies repliesOf(const ServiceContext &context, qint64 orgId, double now)
{
    QJsonObject summary = Fleet::summary(context, orgId, now);
    // Without generated_at, replies at different times differ only in their figures, so the
    // before/after check below cannot pass on the timestamp alone.
    summary.remove(QStringLiteral("generated_at"));
    return {Fleet::sitesReply(context, orgId, now), QJsonDocument(summary).toJson(QJsonDocument::Compact)};
}

// The summary's figures summed in a plain pass over the sites as stored, at `now`.
QJsonObject plainSummary(const ServiceContext &context, qint64 orgId, double now)
{
    // Each figure is summed site by site from the stored site states, with none of the kept
    // pieces.
    const int offline = context.settings.offlineSeconds;
    double power = 0;
    int online = 0;
    double soh = 0;
    int withSoh = 0;
    int unacked = 0;
    double energyKwh = 0;
    const QVector<Store::SiteWithState> sites = Store::sitesWithStateOfOrg(orgId);
    for (const Store::SiteWithState &entry : sites) {
        const std::optional<Store::Reading> &latest = entry.state.latest;
        // Only online sites add their latest AC power.
        if (Fleet::isOnline(latest, now, offline)) {
            ++online;
            power += latest->acKw;
        }
        // The SoH average counts battery sites whose latest reading has a SoH, and is null when
        // there are none.
        if (entry.site.hasBattery() && latest && latest->soh) {
            soh += *latest->soh;
            ++withSoh;
        }
        // Every unacknowledged alert counts, whatever its severity.
        unacked += entry.state.unackedCritical + entry.state.unackedWarning + entry.state.unackedInfo;
        energyKwh += Fleet::energyTodayKwh(entry.state, now);
    }
    return QJsonObject{{QStringLiteral("power_kw"), power},
                       {QStringLiteral("sites_online"), online},
                       {QStringLiteral("sites_total"), int(sites.size())},
                       {QStringLiteral("active_alerts"), unacked},
                       {QStringLiteral("avg_soh"), withSoh > 0 ? QJsonValue(soh / withSoh) : QJsonValue()},
                       {QStringLiteral("energy_today_mwh"), energyKwh / 1000}};
}

Store::Reading readingAt(double ts, double battTemp)
{
    // AC power 40 plus the step count modulo 10, so readings five minutes apart differ; SoC and
    // SoH are fixed and the caller picks the temperature (65 in the alert cases, 25 otherwise).
    Store::Reading r = reading(ts, 40 + std::fmod(ts / 300, 10));
    r.soc = 55;
    r.soh = 97.5;
    r.battTemp = battTemp;
    return r;
}

} // namespace

class FleetRepliesTest : public QObject, private FiguresFixture
{
    Q_OBJECT

  private slots:
    void initTestCase() { openDatabase(); }

    void replyFollowsChange_data();
    void replyFollowsChange();
    void summaryFollowsChangesInTurn();

  private:
    void store(const Store::Site &site, const Store::Reading &r, double now)
    {
        Readings::store(*m_context, site, {r}, now);
    }
    // The address is built from the organisation id, so each organisation gets its own user.
    static qint64 newUser(qint64 orgId, double now)
    {
        Database::WriteTransaction transaction;
        const qint64 id = Store::createUser(orgId, QStringLiteral("ack%1@example.org").arg(orgId),
                                            QStringLiteral("Ack"), "x", now);
        transaction.commit();
        return id;
    }
    std::unique_ptr<ServiceContext> freshContext() const
    {
        // Same settings, keys, origin and releases folder, with the last three members empty: a
        // context that has kept no replies.
        return std::unique_ptr<ServiceContext>(new ServiceContext{
            m_context->settings, m_context->keys, m_context->publicOrigin, m_context->releasesDir, {}, {}, {}});
    }
};

void FleetRepliesTest::replyFollowsChange_data()
{
    QTest::addColumn<Change>("change");
    QTest::addColumn<double>("newest"); // time of the sites' newest readings, seconds into the day
    QTest::newRow("a newer reading") << Change::Reading << 43200.0;
    QTest::newRow("a late reading") << Change::LateReading << 43200.0;
    QTest::newRow("an alert raised") << Change::AlertRaised << 43200.0;
    QTest::newRow("an alert acknowledged") << Change::AlertAcknowledged << 43200.0;
    QTest::newRow("an alert cleared") << Change::AlertCleared << 43200.0;
    QTest::newRow("a site created") << Change::SiteCreated << 43200.0;
    QTest::newRow("the offline limit passed") << Change::OfflineLimitPassed << 43200.0;
    // Readings end at 86100 s, 23:55, so the clock can pass midnight while the sites are still
    // online.
    QTest::newRow("midnight passed") << Change::DayBoundaryPassed << 86100.0;
}

void FleetRepliesTest::replyFollowsChange()
{
    QFETCH(Change, change);
    QFETCH(double, newest);
    const int offline = m_context->settings.offlineSeconds;
    const double t0 = day + newest;
    const qint64 orgId = newOrg();
    const Store::Site battery = newSite(orgId, 200);
    const Store::Site solar = newSite(orgId, 0);
    // Thirteen readings per site, 300 s apart over the hour before t0; the solar site reads 7 s
    // after the battery one.
    for (double ts = t0 - 3600; ts <= t0; ts += 300) {
        store(battery, readingAt(ts, 25), ts);
        store(solar, readingAt(ts + 7, 25), ts + 7);
    }
    // Acknowledging or clearing needs an alert first: a reading at 65 raises one before the
    // baseline is taken.
    const bool alertFirst = change == Change::AlertAcknowledged || change == Change::AlertCleared;
    if (alertFirst)
        store(battery, readingAt(t0 + 60, 65), t0 + 60);

    // The kept replies as they stand, made from nothing here.
    double now = t0 + 120;
    const Replies before = repliesOf(*m_context, orgId, now);
    // Before the change, the kept sites reply must already match a fresh context's.
    QCOMPARE(before.sites, repliesOf(*freshContext(), orgId, now).sites);

    switch (change) {
    case Change::Reading:
        store(solar, readingAt(t0 + 100, 25), now);
        break;
    case Change::LateReading:
        // 3700 s before t0 it is older than every stored reading, so it does not become the
        // latest.
        store(battery, readingAt(t0 - 3700, 25), now);
        break;
    case Change::AlertRaised:
        store(battery, readingAt(t0 + 100, 65), now);
        break;
    case Change::AlertAcknowledged: {
        const qint64 userId = newUser(orgId, now);
        const QVector<Store::Alert> alerts = Store::alertsOfOrg(orgId, 10);
        QCOMPARE(alerts.size(), 1);
        QCOMPARE(Alerts::acknowledge(*m_context, orgId, userId, alerts.first().id),
                 Alerts::Acknowledgement::Acknowledged);
        break;
    }
    case Change::AlertCleared:
        store(battery, readingAt(t0 + 100, 25), now);
        break;
    case Change::SiteCreated:
        newSite(orgId, 0);
        break;
    case Change::OfflineLimitPassed:
        now = t0 + 7 + offline + 1; // the battery site went offline 7 s ago, the solar one just now
        break;
    case Change::DayBoundaryPassed:
        now = day + 86400 + 30; // still online, but nothing produced today yet
        break;
    }

    const Replies after = repliesOf(*m_context, orgId, now);
    // Guards against a change that alters no reply, which would pass the comparisons without
    // testing anything.
    QVERIFY2(after.sites != before.sites || after.summary != before.summary, "the change changes no reply");
    const Replies fresh = repliesOf(*freshContext(), orgId, now);
    QCOMPARE(after.sites, fresh.sites);
    QCOMPARE(after.summary, fresh.summary);
    // Asked again with nothing changed, the kept reply is the same.
    QCOMPARE(repliesOf(*m_context, orgId, now).sites, fresh.sites);
}

// One organisation through a table of changes in turn, each on top of the ones before: after
// every step the kept summary is the one a fresh context makes, and has the figures of a plain
// pass over the stored sites (its sums within rounding: the plain pass rounds as it goes).
void FleetRepliesTest::summaryFollowsChangesInTurn()
{
    const int offline = m_context->settings.offlineSeconds;
    const qint64 orgId = newOrg();
    const Store::Site battery = newSite(orgId, 200);
    const Store::Site solar = newSite(orgId, 0);
    const Store::Site other = newSite(orgId, 100);
    // Two offline periods before midnight, leaving room for the offline step and then the midnight
    // step.
    double now = day + 86400 - 2 * offline;
    for (double ts = now - 3600; ts <= now; ts += 300) {
        store(battery, readingAt(ts, 25), ts);
        store(solar, readingAt(ts + 7, 25), ts + 7);
        store(other, readingAt(ts + 11, 25), ts + 11);
    }
    struct Step
    {
        Change change;
        const char *what;
        int online; // sites online after it
    };
    // After the alert is raised at T, the offline step moves now to T + offline - 30: the battery
    // site is then offline - 30 s old and online, and the solar site, read 60 s before it, is
    // offline + 30 s old.
    const std::initializer_list<Step> steps = {
        {Change::Reading, "a newer reading", 3},
        {Change::AlertRaised, "an alert raised", 3},
        {Change::AlertAcknowledged, "the alert acknowledged", 3},
        {Change::SiteCreated, "a site created", 3},
        {Change::OfflineLimitPassed, "the offline limit passed for all but the site read last", 1},
        {Change::AlertCleared, "the alert cleared by a reading", 1},
        {Change::LateReading, "a late reading of an offline site", 1},
        {Change::DayBoundaryPassed, "midnight passed", 1},
        {Change::Reading, "the new day's first reading", 2},
    };
    for (const auto &[change, what, online] : steps) {
        switch (change) {
        case Change::Reading:
            now += 60;
            store(solar, readingAt(now, 25), now);
            break;
        case Change::LateReading:
            store(other, readingAt(now - 4000, 25), now);
            break;
        case Change::AlertRaised:
            now += 60;
            store(battery, readingAt(now, 65), now);
            break;
        case Change::AlertAcknowledged: {
            const QVector<Store::Alert> alerts = Store::alertsOfOrg(orgId, 10);
            QCOMPARE(alerts.size(), 1);
            QCOMPARE(Alerts::acknowledge(*m_context, orgId, newUser(orgId, now), alerts.first().id),
                     Alerts::Acknowledgement::Acknowledged);
            break;
        }
        case Change::AlertCleared:
            now += 60;
            store(battery, readingAt(now, 25), now);
            break;
        case Change::SiteCreated:
            newSite(orgId, 50);
            break;
        case Change::OfflineLimitPassed:
            now += offline - 30; // the battery site read last, 30 s ago
            break;
        case Change::DayBoundaryPassed:
            // 5 s past the next midnight as Fleet::utcMidnight reckons it.
            now = Fleet::utcMidnight(now) + 86400 + 5;
            break;
        }
        QJsonObject kept = Fleet::summary(*m_context, orgId, now);
        // take() removes generated_at as it checks it, so the comparisons below cover only the
        // figures.
        QCOMPARE(kept.take(QStringLiteral("generated_at")).toDouble(), now);
        QJsonObject fresh = Fleet::summary(*freshContext(), orgId, now);
        fresh.remove(QStringLiteral("generated_at"));
        QVERIFY2(kept == fresh, what);
        const QJsonObject plain = plainSummary(*m_context, orgId, now);
        // Counts must match exactly; the sums below only within rounding.
        for (const char *member : {"sites_online", "sites_total", "active_alerts"})
            QVERIFY2(kept.value(QLatin1String(member)) == plain.value(QLatin1String(member)),
                     qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(what), QLatin1String(member))));
        for (const char *member : {"power_kw", "avg_soh", "energy_today_mwh"})
            QVERIFY2(close(kept.value(QLatin1String(member)).toDouble(), plain.value(QLatin1String(member)).toDouble()),
                     qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(what), QLatin1String(member))));
        QCOMPARE(kept.value(QStringLiteral("sites_online")).toInt(), online);
        // Straight after midnight nothing has been produced yet, so today's energy must be zero,
        // not null.
        if (change == Change::DayBoundaryPassed)
            QCOMPARE(kept.value(QStringLiteral("energy_today_mwh")).toDouble(-1), 0.0);
    }
}

QTEST_GUILESS_MAIN(FleetRepliesTest)
#include "tst_service_fleet_replies.moc"
