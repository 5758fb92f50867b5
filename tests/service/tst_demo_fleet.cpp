#include "core/secrets.h"
#include "core/settings.h"
#include "domain/alerts.h"
#include "domain/analytics.h"
#include "domain/fleet.h"
#include "domain/insights.h"
#include "domain/servicecontext.h"
#include "sim/demofleet.h"
#include "sim/sitemodel.h"
#include "storage/database.h"
#include "storage/store.h"

#include <QDateTime>
#include <QTemporaryDir>
#include <QtTest>

#include <map>

// The demo fleet around the clock: the site models and the service's own start-up and
// simulator, driven at chosen UTC instants, so a newcomer finds the fleet alive at any hour.
namespace {

double utc(int month, int day, int hour)
{
    return double(QDateTime(QDate(2026, month, day), QTime(hour, 0), Qt::UTC).toSecsSinceEpoch());
}

constexpr double step = 300;
constexpr double hotC = Alerts::tempWarningC;
constexpr double lowSoc = Alerts::socLowPercent;

// What a day of the whole demo fleet looked like.
struct FleetDay
{
    int steps = 0;      // five-minute steps checked
    int dark = 0;       // steps at which no site produced
    int noneLow = 0;    // steps at which no battery was below the state-of-charge alert level
    int noneHot = 0;    // steps at which no battery had reached the warning level in 24 hours
    QStringList idleAt; // UTC hours in which no battery charged or discharged
};

// Simulates every demo site for a week at five-minute steps and looks at the day before `end`.
FleetDay simulateDemoFleet(double end, quint32 seed)
{
    const double checkFrom = end - 86400;
    const double start = checkFrom - 6 * 86400; // batteries and temperatures settle first
    std::vector<SiteModel> models;
    for (const SiteProfile &profile : demoProfiles())
        models.emplace_back(profile, seed++);
    std::vector<std::optional<double>> lastSoc(models.size());
    std::vector<double> lastHot(models.size(), 0); // when each battery was last at hotC or above
    QSet<int> cyclingHours;

    FleetDay day;
    for (double ts = start; ts < end; ts += step) {
        double acKw = 0;
        bool cycling = false;
        bool low = false;
        bool hot = false;
        for (size_t i = 0; i < models.size(); ++i) {
            const std::optional<Store::Reading> reading = models[i].step(ts, step);
            if (!reading)
                continue; // a drop-out: the site sends nothing
            acKw += reading->acKw;
            if (reading->soc) {
                cycling = cycling || (lastSoc[i] && *lastSoc[i] != *reading->soc);
                low = low || *reading->soc < lowSoc;
                lastSoc[i] = reading->soc;
            }
            if (reading->battTemp && *reading->battTemp >= hotC)
                lastHot[i] = ts;
            hot = hot || lastHot[i] > ts - 86400;
        }
        if (ts < checkFrom)
            continue;
        const int hour = int(ts - checkFrom) / 3600;
        ++day.steps;
        day.dark += acKw > 0 ? 0 : 1;
        day.noneLow += low ? 0 : 1;
        day.noneHot += hot ? 0 : 1;
        if (cycling)
            cyclingHours.insert(hour);
    }
    for (int hour = 0; hour < 24; ++hour) {
        if (!cyclingHours.contains(hour))
            day.idleAt << QStringLiteral("%1:00").arg(hour, 2, 10, QLatin1Char('0'));
    }
    return day;
}

const QString demoOrgName = QStringLiteral("Korvex Demo Energy");

} // namespace

class DemoFleetTest : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase() { QVERIFY(Secrets::init()); }

    // A day in each season, for a few draws of the weather: every five minutes some site produces,
    // some battery sits below the alert level and some battery ran hot in the last 24 hours (so
    // alerts and insights have something to say); every hour some battery charges or discharges.
    void aliveAroundTheClock_data()
    {
        QTest::addColumn<double>("end");
        QTest::newRow("March equinox") << utc(3, 21, 0);
        QTest::newRow("June solstice") << utc(6, 22, 0);
        QTest::newRow("September equinox") << utc(9, 23, 0);
        QTest::newRow("December solstice") << utc(12, 22, 0);
    }

    void aliveAroundTheClock()
    {
        QFETCH(double, end);
        for (quint32 seed : {1u, 2024u, 777777u}) {
            const FleetDay day = simulateDemoFleet(end, seed);
            const QByteArray what =
                QStringLiteral("seed %1: %2 steps dark, %3 without a low battery, %4 "
                               "without a hot one, no battery cycling in the hours from %5")
                    .arg(seed)
                    .arg(day.dark)
                    .arg(day.noneLow)
                    .arg(day.noneHot)
                    .arg(day.idleAt.join(QStringLiteral(", ")))
                    .toUtf8();
            QCOMPARE(day.steps, 288);
            QVERIFY2(day.dark == 0 && day.noneLow == 0 && day.noneHot == 0 && day.idleAt.isEmpty(),
                     what.constData());
        }
    }

    // The service's own start-up (a week of history) and a minute of simulator ticks, with the
    // clock at 01:00 and at 13:00 UTC: the fleet summary shows power and energy today, an alert
    // is open and the insights name a hot and a low battery.
    void liveAtStart_data()
    {
        QTest::addColumn<double>("now");
        QTest::newRow("01:00 UTC in December") << utc(12, 13, 1);
        QTest::newRow("13:00 UTC in December") << utc(12, 13, 13);
        QTest::newRow("01:00 UTC in June") << utc(6, 13, 1);
        QTest::newRow("13:00 UTC in June") << utc(6, 13, 13);
    }

    void liveAtStart()
    {
        QFETCH(double, now);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        Database::closeThreadConnection();
        QVERIFY(Database::openFile(dir.filePath(QStringLiteral("korvex.db"))));
        const Result<Secrets::Keys> keys =
            Secrets::Keys::loadOrCreate(dir.filePath(QStringLiteral("service.key")));
        QVERIFY2(keys, qPrintable(keys.error()));
        Settings settings;
        settings.demo = true;
        settings.demoEmail = QStringLiteral("operator@demo.example");
        settings.demoPassword = QStringLiteral("demo password");
        settings.passwordCost = {Secrets::minimumMemoryMiB, Secrets::minimumPasses};
        const ServiceContext context{settings,   *keys, QStringLiteral("http://127.0.0.1:8787"),
                                     dir.path(), {},    {},    {}};

        DemoFleet fleet(context);
        const Result<void> started = fleet.start(now);
        QVERIFY2(started, qPrintable(started.error()));
        QCOMPARE(fleet.siteCount(), int(demoProfiles().size()));
        const qint64 orgId = Store::organisationByName(demoOrgName).value_or(0);
        QVERIFY(orgId > 0);

        const auto checkSummary = [&](double at) {
            const QJsonObject summary = Fleet::summary(context, orgId, at);
            QVERIFY2(summary.value(QStringLiteral("power_kw")).toDouble() > 0, "live power");
            QVERIFY2(summary.value(QStringLiteral("energy_today_mwh")).toDouble() > 0, "energy today");
            QCOMPARE(summary.value(QStringLiteral("sites_total")).toInt(), fleet.siteCount());
        };
        checkSummary(now);
        if (QTest::currentTestFailed())
            return;
        for (double tick = now + 5; tick <= now + 60; tick += 5)
            fleet.tick(tick);
        checkSummary(now + 60);
        if (QTest::currentTestFailed())
            return;

        int open = 0;
        for (const Store::Alert &alert : Store::alertsOfOrg(orgId, 100))
            open += alert.clearedTs ? 0 : 1;
        QVERIFY2(open > 0, "an alert is open");

        std::map<Insights::Concern, int> concerns;
        for (const Insights::Suggestion &s : Insights::findings(Analytics::collect(context, orgId, now + 60)))
            ++concerns[s.concern];
        QVERIFY2(concerns[Insights::Concern::BatteryHot] + concerns[Insights::Concern::BatteryCritical] > 0,
                 "a hot battery");
        QVERIFY2(concerns[Insights::Concern::EmptyAtNight] + concerns[Insights::Concern::NeverFull] > 0,
                 "a low battery");
        Database::closeThreadConnection();
    }
};

QTEST_GUILESS_MAIN(DemoFleetTest)
#include "tst_demo_fleet.moc"
