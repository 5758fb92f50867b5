/*
 * Checks the analytics layer without a service or database. Readings and site figures are built in
 * memory and run through Analytics::summariseWindow or Analytics::combine, and the resulting
 * Window or FleetFigures are compared with values worked out by hand. Insights::findings,
 * insightsJson and summary, and Answers::answer all read the FleetFigures that combine returns.
 * Most cases therefore build SiteFigures with the site helper, change a few members, combine them
 * at the shared `now`, and then ask for suggestions, a summary or an answer. The site helper takes
 * each id from a static counter, so ids keep growing across test functions within one run.
 */
#include "domain/analytics.h"
#include "domain/answers.h"
#include "domain/insights.h"

#include "testhelpers.h"

#include <QtTest>

// The analytics arithmetic, the insight rules and the answers, by value, on fleets built in
// memory.
namespace {

using Analytics::FleetFigures;
using Analytics::SiteFigures;
using Analytics::Window;

// This is a fixed reference instant in epoch seconds. Every reading time, creation time and the
// `now` passed to combine is measured from it, so online state and silence durations come out the
// same on every run.
constexpr double now = 1800000000;

// A reading at `minute` minutes past `now - 1 day`, with only the members a case needs.
struct R
{
    // The wrapped reading. Members that no builder call sets keep whatever Store::Reading's
    // default construction gives them.
    Store::Reading r;
    // Each minute is 60 s after `now - 86400`. Minute 15 therefore lies 900 s after minute 0,
    // exactly the interval limit that windowAddsUpIntervals passes to summariseWindow, so a
    // 15-minute step still counts.
    R(double minute, double acKw)
    {
        r.ts = now - 86400 + minute * 60;
        r.acKw = acKw;
    }
    // Each setter returns *this, so a case can chain them, as in R(0, 100).poa(400).soc(5). The
    // poa value is read as W/m² in the trapezoid comments.
    R &poa(double v)
    {
        r.poaWm2 = v;
        return *this;
    }
    R &temp(double v)
    {
        r.battTemp = v;
        return *this;
    }
    // This is a percentage; the empty-in-the-dark cases test it against 10.
    R &soc(double v)
    {
        r.soc = v;
        return *this;
    }
    // The load is in kW. Surplus only accrues where acKw exceeds it.
    R &load(double v)
    {
        r.loadKw = v;
        return *this;
    }
    // The implicit conversion lets a braced list of R values fill a QVector<Store::Reading>
    // directly in the data rows.
    operator Store::Reading() const { return r; }
};

// Builds an online site whose latest reading is 60 s old at 100 kW, created 30 days before `now`.
// Each test then overrides only the members it is about.
SiteFigures site(const QString &name, double dcKw, double bessKwh)
{
    SiteFigures s;
    // This static counter is never reset, so ids stay unique across every call in the run, not
    // only within one test.
    static qint64 nextId = 1;
    s.site.id = nextId++;
    s.site.name = name;
    // Any positive battery capacity makes the kind "Solar + BESS". Zero gives plain "Solar", which
    // the Answers rows rely on for solar-only sites.
    s.site.kind = bessKwh > 0 ? QStringLiteral("Solar + BESS") : QStringLiteral("Solar");
    s.site.dcKw = dcKw;
    s.site.bessKwh = bessKwh;
    s.site.createdAt = now - 30 * 86400;
    Store::Reading latest;
    latest.ts = now - 60;
    latest.acKw = 100;
    s.latest = latest;
    s.online = true;
    return s;
}

// A site whose 24 hours gave `pr` on 1 kWh/m² of irradiation.
SiteFigures siteWithPr(const QString &name, double dcKw, double pr)
{
    // Starts from a solar-only site, so no battery rule can fire on it.
    SiteFigures s = site(name, dcKw, 0);
    s.day.irradiationKwhM2 = 1;
    // With 1 kWh/m² of irradiation, the PR-eligible energy is pr × dcKw; for example, 0.5 on 2000
    // kW gives 1000 kWh. energyKwh is set equal so production answers see the same figure.
    s.day.prEnergyKwh = pr * dcKw;
    s.day.energyKwh = s.day.prEnergyKwh;
    // pr is set directly as well, because combine receives figures here rather than readings.
    s.pr = pr;
    return s;
}

} // namespace

// Registers both types with the meta-type system so QTest data columns can carry them.
Q_DECLARE_METATYPE(QVector<Store::Reading>)
Q_DECLARE_METATYPE(Analytics::Window)

class AnalyticsLogicTest : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    // Each row gives readings for summariseWindow with a 900 s interval limit and the Window it
    // should produce. Fields a row leaves unset stay at the defaults from `w = {}`.
    void windowAddsUpIntervals_data()
    {
        QTest::addColumn<QVector<Store::Reading>>("readings");
        QTest::addColumn<Window>("expected");

        // A default Window is the expected result for no readings at all.
        Window w;
        QTest::newRow("no readings") << QVector<Store::Reading>{} << w;

        // Trapezoids: (100 + 300) / 2 kW for 1/4 h; (400 + 600) / 2 W/m² for 1/4 h.
        w = {};
        // 100 and 300 kW average 200 kW for 0.25 h, giving 50 kWh, all of it for PR since both
        // ends have irradiance. 400 and 600 W/m² average 500 W/m², and 500 × 0.25 h = 0.125
        // kWh/m².
        w.energyKwh = 50;
        w.prEnergyKwh = 50;
        w.irradiationKwhM2 = 0.125;
        QTest::newRow("one interval")
            << QVector<Store::Reading>{R(0, 100).poa(400), R(15, 300).poa(600)} << w;

        // The 20-minute gap is longer than the 15-minute limit: only the first interval counts.
        w = {};
        // Only 0–15 min counts: 100 kW × 0.25 h = 25 kWh. The 15–35 min interval is 1200 s, over
        // 900, and contributes nothing.
        w.energyKwh = 25;
        QTest::newRow("long gap") << QVector<Store::Reading>{R(0, 100), R(15, 100), R(35, 100)} << w;

        // Irradiance at one end only: the energy counts, not for PR.
        w = {};
        // Each interval gives 100 kW × 0.25 h = 25 kWh. Only 0–15 min has irradiance at both ends,
        // so it alone adds 800 W/m² × 0.25 h = 0.2 kWh/m² and 25 kWh for PR.
        w.energyKwh = 25 + 25;
        w.prEnergyKwh = 25;
        w.irradiationKwhM2 = 0.2;
        QTest::newRow("irradiance missing")
            << QVector<Store::Reading>{R(0, 100).poa(800), R(15, 100).poa(800), R(30, 100)} << w;

        // Output above the load: (0 + 200) / 2 kW for 1/4 h, then (200 + 0) / 2 for 1/4 h; the last
        // interval has no load at one end.
        w = {};
        // Energy per interval: (100 + 500) / 2 × 0.25 = 75, (500 + 300) / 2 × 0.25 = 100, and (300
        // + 500) / 2 × 0.25 = 100 kWh.
        w.energyKwh = 75 + 100 + 100;
        // Output minus load at the three loaded readings is 0, 200 and −100. The expected value
        // treats the −100 at 30 min as 0, so negative surplus is not subtracted.
        w.surplusKwh = 25 + 25;
        QTest::newRow("surplus") << QVector<Store::Reading>{R(0, 100).load(100), R(15, 500).load(300),
                                                            R(30, 300).load(400), R(45, 500)}
                                 << w;

        w = {};
        // Two readings at the same instant make a zero-length interval, so even the 100 and 500 kW
        // outputs add nothing.
        QTest::newRow("same time stamp") << QVector<Store::Reading>{R(0, 100), R(0, 500)} << w;

        // Intervals that begin at 45 °C or more: 10 to 20 and 20 to 30 minutes.
        w = {};
        // The peak is the highest reading, 56, even though the battery cools to 40 afterwards.
        w.maxTempC = 56;
        // Intervals 10–20 and 20–30 start at 45 and 56 °C: 2 × 10 min = 1/3 h. The 0–10 interval
        // starts at 44.9 and is excluded.
        w.hoursHot = 20.0 / 60;
        QTest::newRow("hot battery") << QVector<Store::Reading>{R(0, 0).temp(44.9), R(10, 0).temp(45),
                                                                R(20, 0).temp(56), R(30, 0).temp(40)}
                                     << w;

        // Below 10 % in the dark (no irradiance, or none measured and no output) counts; in the sun
        // it does not, nor does 10 % itself.
        w = {};
        // Output: 15–30 and 30–45 min each give (0 + 40) / 2 × 0.25 = 5 kWh, 10 kWh in all.
        // Irradiation comes from 45–60 min only: (0 + 300) / 2 W/m² × 0.25 h = 0.0375 kWh/m².
        w.energyKwh = 10;
        w.irradiationKwhM2 = 0.0375; // the last interval has irradiance at both ends
        // The highest charge seen is 10, at 45 min. socHours is four 15-minute intervals with a
        // charge value at both ends, 1 h.
        w.maxSoc = 10;
        w.socHours = 1;
        // 0–15 min starts at 5 % with zero irradiance, and 15–30 min starts at 5 % with none
        // measured and no output: together 0.5 h. 30–45 min starts with 40 kW of output, and 45–60
        // min starts at exactly 10 %, so neither counts.
        w.hoursEmptyInDark = 0.5;
        QTest::newRow("empty at night")
            << QVector<Store::Reading>{R(0, 0).soc(5).poa(0), R(15, 0).soc(5), R(30, 40).soc(5),
                                       R(45, 0).soc(10).poa(0), R(60, 0).soc(5).poa(300)}
            << w;
    }

    void windowAddsUpIntervals()
    {
        QFETCH(QVector<Store::Reading>, readings);
        QFETCH(Window, expected);
        // The 900 s gap limit here is what the long-gap row depends on. A larger limit would let
        // its 20-minute interval count.
        const Window w = Analytics::summariseWindow(readings, 900);
        QCOMPARE(w.energyKwh, expected.energyKwh);
        QCOMPARE(w.prEnergyKwh, expected.prEnergyKwh);
        QCOMPARE(w.irradiationKwhM2, expected.irradiationKwhM2);
        QCOMPARE(w.surplusKwh, expected.surplusKwh);
        QCOMPARE(w.maxTempC, expected.maxTempC);
        // Only hoursHot is checked with an absolute 1e-12 tolerance, since 20.0 / 60 has no exact
        // binary form.
        QVERIFY(qAbs(w.hoursHot - expected.hoursHot) < 1e-12);
        QCOMPARE(w.maxSoc, expected.maxSoc);
        QCOMPARE(w.socHours, expected.socHours);
        QCOMPARE(w.hoursEmptyInDark, expected.hoursEmptyInDark);
    }

    // Each row gives AC energy, DC nameplate and irradiation. The expected PR is acKwh / (dcKw ×
    // irradiation); for example, 4000 / (1000 × 5) = 0.8.
    void performanceRatio_data()
    {
        QTest::addColumn<double>("acKwh");
        QTest::addColumn<double>("dcKw");
        QTest::addColumn<double>("irradiationKwhM2");
        QTest::addColumn<double>("expected"); // -1: none
        QTest::newRow("typical") << 4000.0 << 1000.0 << 5.0 << 0.8;
        // 550 / (100 × 5) = 1.1, so a PR above 1 is returned as is, not clamped.
        QTest::newRow("above one") << 550.0 << 100.0 << 5.0 << 1.1;
        // A zero in either term of the divisor must give no value rather than a division by zero.
        QTest::newRow("no irradiation") << 4000.0 << 1000.0 << 0.0 << -1.0;
        QTest::newRow("no nameplate") << 4000.0 << 0.0 << 5.0 << -1.0;
    }

    void performanceRatio()
    {
        QFETCH(double, acKwh);
        QFETCH(double, dcKw);
        QFETCH(double, irradiationKwhM2);
        QFETCH(double, expected);
        const std::optional<double> pr = Analytics::performanceRatio(acKwh, dcKw, irradiationKwhM2);
        // A negative expected value marks the rows where performanceRatio must return an empty
        // optional.
        QCOMPARE(pr.has_value(), expected >= 0);
        if (pr)
            QCOMPARE(*pr, expected);
    }

    void fleetPrWeighsByNameplate()
    {
        // 2000 kW at PR 0.5 and 1000 kW at PR 1.0 under the same sun: (1000 + 1000) / 3000, not
        // the plain mean 0.75. A site without PR adds nothing.
        SiteFigures noSensor = site(QStringLiteral("No sensor"), 5000, 0);
        // A large energy figure on a site with no PR shows that such a site neither adds to the
        // weighted PR nor enlarges its denominator.
        noSensor.day.energyKwh = 9999;
        const FleetFigures fleet =
            Analytics::combine({siteWithPr(QStringLiteral("Big"), 2000, 0.5),
                                siteWithPr(QStringLiteral("Small"), 1000, 1.0), noSensor},
                               now);
        QVERIFY(fleet.avgPr);
        QVERIFY(qAbs(*fleet.avgPr - 2.0 / 3.0) < 1e-12);
        // All three sites come from site(), which marks them online at 100 kW, so the fleet has 3
        // online and 3 × 100 = 300 kW.
        QCOMPARE(fleet.online, 3);
        QCOMPARE(fleet.powerKw, 300.0);
    }

    void fleetHealthAverages()
    {
        // Three battery sites and one solar-only site. SoH averages over the battery sites only,
        // offline C included: (90 + 96 + 99) / 3 = 95.
        SiteFigures a = site(QStringLiteral("A"), 100, 100);
        a.soh = 90;
        a.sohLoss7d = 0.3;
        SiteFigures b = site(QStringLiteral("B"), 100, 100);
        b.soh = 96;
        SiteFigures c = site(QStringLiteral("C"), 100, 100);
        c.soh = 99;
        c.sohLoss7d = -0.1; // a recalibrated BMS reads higher than a week ago
        c.online = false;
        const FleetFigures fleet = Analytics::combine({a, b, c, site(QStringLiteral("Solar"), 100, 0)}, now);
        QCOMPARE(*fleet.avgSoh, 95.0);
        // Only A and C have a 7-day loss set, and C's negative value is kept: (0.3 − 0.1) / 2 =
        // 0.1. Counting B as zero would give about 0.067 instead.
        QVERIFY(qAbs(fleet.avgDegradation7d - 0.1) < 1e-12);
        // C is offline, so three of the four sites count as online.
        QCOMPARE(fleet.online, 3);

        // With no battery and no PR, both averages are empty, while the degradation average falls
        // back to 0.0 rather than being empty.
        const FleetFigures none = Analytics::combine({site(QStringLiteral("Solar"), 100, 0)}, now);
        QVERIFY(!none.avgSoh);
        QVERIFY(!none.avgPr);
        QCOMPARE(none.avgDegradation7d, 0.0);
    }

    // Each row pairs a situation number, which eachRuleHasItsThreshold builds on the probe, with
    // the single suggestion the probe should get, or none. Most rules have rows just either side
    // of their limit.
    void eachRuleHasItsThreshold_data()
    {
        QTest::addColumn<int>("situation");
        QTest::addColumn<QString>("suggestion"); // empty: none

        // Against a fleet PR of 0.8, "well below" is 0.68 or less.
        QTest::newRow("PR at the limit")
            << 0
            << "Probe runs at PR 0.68 over 24 hours against the fleet's 0.80: look "
               "for soiling, shading or an inverter fault.";
        // 0.681 is above 0.68, so no PR suggestion.
        QTest::newRow("PR just above the limit") << 1 << "";
        // 44.9 °C is just under the 45 °C warning.
        QTest::newRow("battery just below the warning") << 2 << "";
        QTest::newRow("battery at the warning")
            << 3 << "Probe's battery reached 45.0 °C in the last 24 hours: check its cooling.";
        QTest::newRow("battery past the critical limit")
            << 4
            << "Probe's battery reached 55.0 °C in the last 24 hours and ran at or above 45.0 °C for 1.5 h, "
               "past the 55.0 °C critical limit: check its cooling at once.";
        QTest::newRow("offline")
            << 5 << "Probe is offline: no readings for 3.0 h. Check its data link and inverter.";
        QTest::newRow("never heard from") << 6
                                          << "Probe has sent no readings yet: check that its devices post to "
                                             "the ingest URL with the site's token.";
        QTest::newRow("SoH falling fast") << 7
                                          << "Probe lost 0.60 points of SoH in 7 days against the fleet's "
                                             "average of 0.35: review its cycling "
                                             "depth and battery temperatures.";
        // With a loss of 0.12, the mean is (0.1 + 0.12) / 2 = 0.11. 0.12 is below 1.5 × 0.11 =
        // 0.165, so there is no suggestion.
        QTest::newRow("SoH falling like the others") << 8 << "";
        QTest::newRow("empty for an hour after dark")
            << 9
            << "Probe's battery sat below 10 % for 1.0 h after dark in the last 24 hours: raise its evening "
               "reserve or its charge target.";
        // 0.99 h is just under the one-hour threshold.
        QTest::newRow("empty for less than an hour") << 10 << "";
        // Probe's battery holds 500 kWh: 450 kWh of surplus could have charged it to 90 %.
        QTest::newRow("never full over a sunny day")
            << 11
            << "Probe's battery peaked at 72.0 % in the last 24 hours although the site had 450.0 kWh of "
               "solar surplus: check its charge limit and controller.";
        // 17.9 h of charge data is too little for the never-full rule to judge.
        QTest::newRow("not full, but too little data") << 12 << "";
        // A 90 % peak counts as full enough.
        QTest::newRow("full enough") << 13 << "";
        // 449.9 kWh of surplus is under the 450 kWh that would have charged 500 kWh to 90 %.
        QTest::newRow("not full on a dull day") << 14 << "";
    }

    // Builds a two-site fleet, adjusts the probe for the situation, and compares the probe's
    // suggestions with the expected text. The reference site keeps the fleet averages at known
    // values.
    void eachRuleHasItsThreshold()
    {
        QFETCH(int, situation);
        QFETCH(QString, suggestion);

        // Probe sits in a fleet with a reference site at PR 0.8 and a SoH loss of 0.1.
        SiteFigures reference = siteWithPr(QStringLiteral("Reference"), 1000, 0.8);
        // The reference gets a battery and a 0.1 loss, so the fleet SoH-loss mean has a second
        // member.
        reference.site.bessKwh = 100;
        reference.sohLoss7d = 0.1;
        SiteFigures probe = site(QStringLiteral("Probe"), 1000, 500);
        switch (situation) {
        case 0:
        case 1:
            // With equal nameplates and irradiation, the fleet PR is the plain mean: (0.68 + 0.92)
            // / 2 = 0.8. The replaced reference has no battery in these two cases.
            probe = siteWithPr(QStringLiteral("Probe"), 1000, situation == 0 ? 0.68 : 0.681);
            // Leaves the fleet's PR at 0.8 whatever the probe's.
            reference = siteWithPr(QStringLiteral("Reference"), 1000, 1.6 - *probe.pr);
            break;
        case 2:
        case 3:
            probe.day.maxTempC = situation == 2 ? 44.9 : 45;
            break;
        case 4:
            probe.day.maxTempC = 55;
            probe.day.hoursHot = 1.5;
            break;
        case 5:
            probe.online = false;
            // Offline, with a reading three hours old, so the text reports 3.0 h.
            probe.latest->ts = now - 3 * 3600;
            break;
        case 6:
            probe.online = false;
            // With no latest reading at all, the never-heard-from text replaces any duration.
            probe.latest.reset();
            break;
        case 7:
        case 8:
            // Mean loss (0.1 + 0.6) / 2 = 0.35; 0.6 is at least 1.5 × that and 0.05 above it.
            probe.sohLoss7d = situation == 7 ? 0.6 : 0.12;
            break;
        case 9:
        case 10:
            // Exactly one hour triggers the suggestion; 0.99 h does not.
            probe.day.hoursEmptyInDark = situation == 9 ? 1.0 : 0.99;
            break;
        case 11:
        case 12:
        case 13:
        case 14:
            // Case 11 meets every condition. Cases 12, 13 and 14 each change one figure (socHours,
            // maxSoc or surplus), and that alone suppresses the suggestion.
            probe.day.maxSoc = situation == 13 ? 90 : 72;
            probe.day.socHours = situation == 12 ? 17.9 : 23.9;
            probe.day.surplusKwh = situation == 14 ? 449.9 : 450;
            break;
        }
        const FleetFigures fleet = Analytics::combine({reference, probe}, now);
        QStringList found;
        // Only Probe's suggestions are kept; the reference may raise findings of its own.
        for (const Insights::Suggestion &s : Insights::findings(fleet)) {
            if (s.siteName == QLatin1String("Probe"))
                found.append(s.text);
        }
        // An empty expected string stands for no suggestion at all.
        QCOMPARE(found, suggestion.isEmpty() ? QStringList() : QStringList{suggestion});
    }

    void suggestionsAreRankedAndCapped()
    {
        // Seven sites, most of them set up to trip one rule. findings must rank them by urgency,
        // and insightsJson must cap the list at Insights::maxSuggestions.
        SiteFigures quiet = site(QStringLiteral("Quiet"), 100, 0);
        quiet.online = false;
        // One hour of silence; Quieter's two hours rank it ahead.
        quiet.latest->ts = now - 3600;
        SiteFigures quieter = site(QStringLiteral("Quieter"), 100, 0);
        quieter.online = false;
        quieter.latest->ts = now - 7200;
        SiteFigures warm = site(QStringLiteral("Warm"), 100, 100);
        warm.day.maxTempC = 47;
        SiteFigures scorching = site(QStringLiteral("Scorching"), 100, 100);
        // 60 °C is past the 55 °C critical limit, so this site ranks above Warm's 47 °C.
        scorching.day.maxTempC = 60;
        // PR 0.3 and 0.9 on equal nameplates give a fleet PR of 0.6. Dim is well below it, and
        // Bright raises nothing.
        SiteFigures dim = siteWithPr(QStringLiteral("Dim"), 1000, 0.3);
        SiteFigures bright = siteWithPr(QStringLiteral("Bright"), 1000, 0.9);
        SiteFigures empty = site(QStringLiteral("Empty"), 100, 100);
        empty.day.hoursEmptyInDark = 5;

        const FleetFigures fleet =
            Analytics::combine({warm, empty, dim, quiet, bright, scorching, quieter}, now);
        QStringList order;
        for (const Insights::Suggestion &s : Insights::findings(fleet))
            order.append(s.siteName);
        // Silent sites first (the longest silence leading), then the critical heat, the low PR,
        // the warm battery and the empty one.
        QCOMPARE(order,
                 (QStringList{QStringLiteral("Quieter"), QStringLiteral("Quiet"), QStringLiteral("Scorching"),
                              QStringLiteral("Dim"), QStringLiteral("Warm"), QStringLiteral("Empty")}));

        const QJsonObject insights = Insights::insightsJson(fleet);
        const QStringList suggestions = stringsOf(insights.value(QStringLiteral("suggestions")).toArray());
        // findings gives six, but the JSON keeps only maxSuggestions. Warm, the fifth, is the last
        // one kept, so Empty is cut.
        QCOMPARE(suggestions.size(), Insights::maxSuggestions);
        QVERIFY(suggestions.first().startsWith(QLatin1String("Quieter is offline")));
        QVERIFY(suggestions.last().startsWith(QLatin1String("Warm's battery")));
        QCOMPARE(insights.value(QStringLiteral("source")).toString(), QStringLiteral("auto"));
        const QString summary = insights.value(QStringLiteral("summary")).toString();
        // Quiet and Quieter are offline, leaving 5 of 7 online.
        QVERIFY2(summary.contains(QLatin1String("5 of 7 sites online")), qPrintable(summary));
        // The summary counts all six findings, not only the capped list.
        QVERIFY2(summary.contains(QLatin1String("6 points need attention, most urgently at Quieter.")),
                 qPrintable(summary));
    }

    void neverFullNamesTheCauseOnce()
    {
        // A battery stuck near empty all day and night fits both the never-full and the
        // empty-at-night rules, yet only one suggestion may name the cause.
        SiteFigures s = site(QStringLiteral("Stuck"), 100, 100);
        s.day.maxSoc = 12;
        s.day.socHours = 24;
        s.day.surplusKwh = 300;
        s.day.hoursEmptyInDark = 14;
        QVector<Insights::Suggestion> found = Insights::findings(Analytics::combine({s}, now));
        QCOMPARE(found.size(), 1);
        QCOMPARE(found.first().concern, Insights::Concern::NeverFull);

        // Without the surplus, the empty nights are what there is to say.
        s.day.surplusKwh = 0;
        found = Insights::findings(Analytics::combine({s}, now));
        QCOMPARE(found.size(), 1);
        QCOMPARE(found.first().concern, Insights::Concern::EmptyAtNight);
    }

    void summaryWithoutIrradiance()
    {
        // Fleet members are overwritten after combine, so the summary reads them as given. It must
        // round to 12.35 MWh and 4.94 t, and it must say there is no fleet PR, since no
        // irradiation was reported.
        FleetFigures fleet = Analytics::combine({site(QStringLiteral("Dark"), 100, 0)}, now);
        fleet.energyTodayMwh = 12.3456;
        fleet.co2TodayT = 4.938;
        fleet.alerts.critical = 1;
        QCOMPARE(Insights::summary(fleet, Insights::findings(fleet)),
                 QStringLiteral(
                     "1 of 1 site online, producing 100.0 kW now and 12.35 MWh today (4.94 t of CO2 "
                     "avoided). No site reported irradiance in 24 hours, so there is no fleet PR, with 1 "
                     "open critical alert. Nothing stands out: every site is online and in line with the "
                     "fleet."));
    }

    // Units switch at 1000: 999.94 kWh prints as 999.9 kWh, and 1000 as 1.00 MWh. Durations are in
    // seconds; anything under a minute rounds up to 1 min.
    void textsOfFigures_data()
    {
        QTest::addColumn<QString>("actual");
        QTest::addColumn<QString>("expected");
        QTest::newRow("kWh") << Insights::energyText(999.94) << "999.9 kWh";
        QTest::newRow("MWh") << Insights::energyText(1000) << "1.00 MWh";
        QTest::newRow("kW") << Insights::powerText(12.26) << "12.3 kW";
        QTest::newRow("MW") << Insights::powerText(2192) << "2.19 MW";
        QTest::newRow("under a minute") << Insights::durationText(20) << "1 min";
        QTest::newRow("minutes") << Insights::durationText(59 * 60) << "59 min";
        QTest::newRow("hours") << Insights::durationText(3600) << "1.0 h";
        // 3 × 86400 s prints in days once a duration passes the hour range.
        QTest::newRow("days") << Insights::durationText(3 * 86400) << "3.0 days";
    }

    void textsOfFigures()
    {
        QFETCH(QString, actual);
        QFETCH(QString, expected);
        QCOMPARE(actual, expected);
    }

    // Solar Two makes 10 kWh at PR 0.5 and Solar makes 20 kWh at 0.9. With equal nameplates and
    // irradiation, the fleet PR is 0.7.
    void questionsFindTheirTopic_data()
    {
        QTest::addColumn<QString>("question");
        QTest::addColumn<QString>("answer");
        // "produces" holds the letters of "pr" but is not the word.
        QTest::newRow("produces is not PR") << "Which site produces the least?"
                                            << "Solar Two produced the least in the last 24 hours: 10.0 kWh.";
        QTest::newRow("PR as a word")
            << "Who has the worst PR?"
            << "Solar Two has the lowest PR over the last 24 hours: 0.50, against the fleet's 0.70.";
        // The longer of two names that both occur wins.
        QTest::newRow("longest name")
            << "how is solar two doing"
            << "Solar Two is online, producing 100.0 kW now; in the last 24 hours it made "
               "10.0 kWh at PR 0.50.";
        QTest::newRow("name with punctuation")
            << "And Solar, the first one?"
            << "Solar is online, producing 100.0 kW now; in the last 24 hours it "
               "made 20.0 kWh at PR 0.90.";
        // No site here has a temperature, SoH, charge or alert, so those topics give their
        // empty-case texts.
        QTest::newRow("no temperatures") << "Which battery is the hottest?"
                                         << "No site reported a battery temperature in the last 24 hours.";
        QTest::newRow("no state of health") << "lowest soh"
                                            << "No battery site has reported its state of health (SoH) yet.";
        QTest::newRow("no state of charge") << "Which battery is the emptiest?"
                                            << "No battery site has reported its state of charge yet.";
        QTest::newRow("no alerts") << "Any alarms?"
                                   << "There are no open alerts.";
        // Both sites come from site() and are online.
        QTest::newRow("all online") << "Is anything offline?"
                                    << "All 2 sites are online.";
    }

    void questionsFindTheirTopic()
    {
        QFETCH(QString, question);
        QFETCH(QString, answer);
        SiteFigures solar = siteWithPr(QStringLiteral("Solar"), 20, 0.9);
        solar.day.energyKwh = 20;
        SiteFigures two = siteWithPr(QStringLiteral("Solar Two"), 20, 0.5);
        two.day.energyKwh = 10;
        QCOMPARE(Answers::answer(Analytics::combine({solar, two}, now), question), answer);
    }
};

QTEST_GUILESS_MAIN(AnalyticsLogicTest)
#include "tst_analytics_logic.moc"
