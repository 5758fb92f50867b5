// The demo fleet's site model: the sun, plausible sites, hot batteries, a solar-only site.
#include "domain/alerts.h"
#include "domain/fleet.h"
#include "domain/readings.h"
#include "sim/sitemodel.h"

#include <QJsonDocument>
#include <QtTest>

#include <cmath>

namespace {

// A week of a profile at five-minute steps.
QVector<std::optional<Store::Reading>> simulate(const SiteProfile &profile, quint32 seed, double days)
{
    // The seed is handed to the model, so each call with the same profile, seed and span starts
    // from a fresh model.
    SiteModel model(profile, seed);
    QVector<std::optional<Store::Reading>> out;
    const double start = 1780000000; // late May 2026
    // Steps are 300 seconds apart, so 7 days give 7 × 86400 / 300 = 2016 steps. Empty steps are
    // kept, and callers skip them.
    for (double ts = start; ts < start + days * 86400; ts += 300)
        out.append(model.step(ts, 300));
    return out;
}

// Looks a profile up by exact name. If nothing matches, it returns a static default profile, so
// the reference stays valid after return.
const SiteProfile &profileNamed(const QString &name)
{
    for (const SiteProfile &p : demoProfiles()) {
        if (p.name == name)
            return p;
    }
    static SiteProfile none;
    return none;
}

} // namespace

class SimulatorTest : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    void sunIsUpByDayAndDownByNight()
    {
        // 2026-06-21 12:00 UTC on the Greenwich meridian, 50° north: the sun stands about
        // 63° high (sine 0.89); at midnight it is below the horizon.
        const double noon = 1782043200;
        QVERIFY(qAbs(SiteModel::sunElevationSine(50, 0, noon) - std::sin(qDegreesToRadians(63.4))) < 0.01);
        // Adding 43200 seconds, twelve hours, moves from noon to midnight.
        QVERIFY(SiteModel::sunElevationSine(50, 0, noon + 43200) < 0);
        // At the equator on an equinox the noon sun is overhead.
        QVERIFY(SiteModel::sunElevationSine(0, 0, 1774094400) > 0.99); // 2026-03-21 12:00 UTC
        // Local solar noon moves with longitude: 90° east is six hours earlier.
        QVERIFY(qAbs(SiteModel::sunElevationSine(50, 90, noon - 6 * 3600) -
                     SiteModel::sunElevationSine(50, 0, noon)) < 0.01);
        // A negative sine means the sun is below the horizon, which must give zero irradiance. The
        // 1100 cap is the same bound checked against poaWm2 below.
        QCOMPARE(SiteModel::clearSkyIrradiance(-0.2), 0.0);
        QVERIFY(SiteModel::clearSkyIrradiance(0.1) < SiteModel::clearSkyIrradiance(0.5));
        QVERIFY(SiteModel::clearSkyIrradiance(1.0) <= 1100);
        // A call with 19.5 must give more load than a call with 3.
        QVERIFY(SiteModel::loadShape(19.5) > SiteModel::loadShape(3));
    }

    void simulatedSitesBehavePlausibly_data()
    {
        QTest::addColumn<int>("profile");
        // Adds one row per demo profile, named after it and holding its index.
        for (int i = 0; i < demoProfiles().size(); ++i)
            QTest::addRow("%s", qPrintable(demoProfiles().at(i).name)) << i;
    }

    void simulatedSitesBehavePlausibly()
    {
        QFETCH(int, profile);
        const SiteProfile &p = demoProfiles().at(profile);
        const auto readings = simulate(p, 7, 7);
        // Starts at 101, above any percentage, so the first reading's health passes the
        // non-increasing check.
        double previousSoh = 101;
        double peak = 0;
        int charging = 0;
        int discharging = 0;
        std::optional<double> previousSoc;
        for (const auto &reading : readings) {
            if (!reading)
                continue;
            QVERIFY(reading->acKw >= 0);
            // AC output is capped at dcKw / 1.25, e.g. 100 kW of DC gives at most 80 kW of AC. The
            // 1e-6 absorbs rounding.
            QVERIFY(reading->acKw <= p.dcKw / 1.25 + 1e-6);
            QVERIFY(*reading->loadKw > 0);
            QVERIFY(*reading->poaWm2 >= 0 && *reading->poaWm2 <= 1100);
            if (*reading->poaWm2 == 0)
                QCOMPARE(reading->acKw, 0.0);
            peak = qMax(peak, reading->acKw);
            // Each reading is turned into JSON and parsed back one second after its own timestamp.
            // It must come back without error, so simulated output passes ingest validation.
            QVERIFY(Readings::parse(QJsonDocument(Fleet::readingJson(*reading)).toJson(), reading->ts + 1)
                        .error.isEmpty());
            // A solar-only site leaves every battery field empty and skips the battery checks.
            if (p.bessKwh <= 0) {
                QVERIFY(!reading->soc && !reading->battTemp && !reading->soh);
                continue;
            }
            QVERIFY(*reading->soc >= 0 && *reading->soc <= 100);
            QVERIFY(*reading->soh <= previousSoh);
            previousSoh = *reading->soh;
            if (previousSoc) {
                // Rises and falls are counted only between consecutive readings that have a
                // battery value, so an empty step does not break the chain.
                charging += *reading->soc > *previousSoc ? 1 : 0;
                discharging += *reading->soc < *previousSoc ? 1 : 0;
            }
            previousSoc = reading->soc;
        }
        QVERIFY2(peak > 0.3 * p.dcKw, "a week of late spring has some sunny hours");
        if (p.bessKwh > 0) {
            QVERIFY(charging > 0 && discharging > 0);
            QVERIFY(previousSoh < p.initialSoh);
            // Over the week health must fall, but by less than half a point from the profile's
            // starting value.
            QVERIFY2(p.initialSoh - previousSoh < 0.5, "health falls slowly");
        }
    }

    void batteriesSometimesRunHot()
    {
        const SiteProfile &hot = profileNamed(QStringLiteral("Almería Sun Park"));
        QVERIFY(hot.bessKwh > 0);
        int aboveWarning = 0;
        int aboveCritical = 0;
        int total = 0;
        // Three seeds of 30 days each give 3 × 8640 = 25920 steps.
        for (quint32 seed = 1; seed <= 3; ++seed) {
            for (const auto &reading : simulate(hot, seed, 30)) {
                if (!reading)
                    continue;
                ++total;
                aboveWarning += *reading->battTemp >= Alerts::tempWarningC ? 1 : 0;
                aboveCritical += *reading->battTemp >= Alerts::tempCriticalC ? 1 : 0;
            }
        }
        QVERIFY(aboveCritical > 0);
        QVERIFY(aboveWarning > aboveCritical);
        // Integer division makes total / 20 the 5% mark, so warnings must occur on fewer than one
        // reading in twenty.
        QVERIFY2(aboveWarning < total / 20, "but only now and then");
    }

    void oneDemoSiteIsSolarOnly()
    {
        int solarOnly = 0;
        for (const SiteProfile &p : demoProfiles())
            solarOnly += p.bessKwh <= 0 ? 1 : 0;
        // The demo fleet must have 10 to 12 profiles, with exactly one lacking a battery.
        QVERIFY(demoProfiles().size() >= 10 && demoProfiles().size() <= 12);
        QCOMPARE(solarOnly, 1);
    }
};

QTEST_GUILESS_MAIN(SimulatorTest)
#include "tst_service_simulator.moc"
