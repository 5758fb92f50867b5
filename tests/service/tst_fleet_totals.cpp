// The summary's running sums on their own: exact sums that parts can be taken out of again, and
// the fleet totals kept through changes of sites and of the clock against the same figures
// summed afresh from the sites as they stand.
#include "domain/exactsum.h"
#include "domain/fleet.h"
#include "domain/fleettotals.h"

#include <QtTest>

#include <cstring>
#include <map>
#include <random>

Q_DECLARE_METATYPE(std::vector<double>)

namespace {

constexpr int offline = 900;
constexpr double day = 20000 * 86400.0;

// Compared as bits: equal within rounding is not enough here.
quint64 bitsOf(double value)
{
    quint64 bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

double exactSumOf(const std::vector<double> &values)
{
    ExactSum sum;
    for (double value : values)
        sum.add(value);
    return sum.value();
}

// The figures as the summary reply summed them before they were kept: a plain pass over the
// sites, with the one difference that sums are exact.
FleetTotals::Figures plainFigures(const std::map<qint64, Store::SiteWithState> &sites, double now)
{
    FleetTotals::Figures figures;
    std::vector<double> power;
    std::vector<double> soh;
    std::vector<double> energy;
    for (const auto &[id, entry] : sites) {
        const std::optional<Store::Reading> &latest = entry.state.latest;
        if (Fleet::isOnline(latest, now, offline)) {
            ++figures.sitesOnline;
            power.push_back(latest->acKw);
        }
        if (entry.site.hasBattery() && latest && latest->soh)
            soh.push_back(*latest->soh);
        figures.activeAlerts += entry.state.unackedCritical + entry.state.unackedWarning + entry.state.unackedInfo;
        energy.push_back(Fleet::energyTodayKwh(entry.state, now));
    }
    figures.sitesTotal = int(sites.size());
    figures.powerKw = exactSumOf(power);
    if (!soh.empty())
        figures.avgSoh = exactSumOf(soh) / double(soh.size());
    figures.energyTodayKwh = exactSumOf(energy);
    return figures;
}

void compareFigures(const FleetTotals::Figures &kept, const FleetTotals::Figures &plain)
{
    QCOMPARE(kept.sitesTotal, plain.sitesTotal);
    QCOMPARE(kept.sitesOnline, plain.sitesOnline);
    QCOMPARE(kept.activeAlerts, plain.activeAlerts);
    QCOMPARE(bitsOf(kept.powerKw), bitsOf(plain.powerKw));
    QCOMPARE(kept.avgSoh.has_value(), plain.avgSoh.has_value());
    if (kept.avgSoh)
        QCOMPARE(bitsOf(*kept.avgSoh), bitsOf(*plain.avgSoh));
    QCOMPARE(bitsOf(kept.energyTodayKwh), bitsOf(plain.energyTodayKwh));
}

} // namespace

class FleetTotalsTest : public QObject
{
    Q_OBJECT

  private slots:
    void exactSum_data()
    {
        QTest::addColumn<std::vector<double>>("added");
        QTest::addColumn<std::vector<double>>("removed");
        QTest::addColumn<double>("expected");
        QTest::newRow("nothing") << std::vector<double>{} << std::vector<double>{} << 0.0;
        QTest::newRow("a plain sum") << std::vector<double>{1.5, 2.25, -0.75} << std::vector<double>{} << 3.0;
        QTest::newRow("a one lost beside large ones") << std::vector<double>{1e16, 1.0, -1e16}
                                                      << std::vector<double>{} << 1.0;
        QTest::newRow("tenths taken out again") << std::vector<double>{0.1, 0.2, 0.3, 0.7}
                                                << std::vector<double>{0.1, 0.7} << 0.5;
        QTest::newRow("all taken out") << std::vector<double>{0.1, 1e300, -3.5}
                                       << std::vector<double>{-3.5, 0.1, 1e300} << 0.0;
        QTest::newRow("-0 added") << std::vector<double>{-0.0} << std::vector<double>{} << 0.0;
        // 2^53 + 1 + 2^-60: exactly half-way between two doubles but for the last part.
        QTest::newRow("half-way, rounded by the smallest part")
            << std::vector<double>{9007199254740992.0, 1.0, std::ldexp(1.0, -60)} << std::vector<double>{}
            << 9007199254740994.0;
    }
    void exactSum()
    {
        QFETCH(std::vector<double>, added);
        QFETCH(std::vector<double>, removed);
        QFETCH(double, expected);
        ExactSum sum;
        for (double value : added)
            sum.add(value);
        for (double value : removed)
            sum.remove(value);
        QCOMPARE(bitsOf(sum.value()), bitsOf(expected));
    }

    // The same values in any order, with others added and taken out between, give the same bits.
    void exactSumIgnoresOrder()
    {
        std::mt19937_64 random(7);
        std::uniform_real_distribution<double> kw(-50, 5000);
        std::vector<double> values(200);
        for (double &value : values)
            value = kw(random);
        const double first = exactSumOf(values);
        for (int round = 0; round < 20; ++round) {
            std::shuffle(values.begin(), values.end(), random);
            ExactSum sum;
            for (double value : values) {
                const double passing = kw(random) * 1e6;
                sum.add(passing);
                sum.add(value);
                sum.remove(passing);
            }
            QCOMPARE(bitsOf(sum.value()), bitsOf(first));
        }
    }

    // Sites changed, added and removed, and the clock moved on, back and over midnight, in a
    // seeded random order: after every step the kept figures are those of a plain pass.
    void totalsFollowChangesAndTime()
    {
        std::mt19937_64 random(11);
        std::uniform_real_distribution<double> unit(0, 1);
        std::map<qint64, Store::SiteWithState> sites;
        FleetTotals totals;
        double now = day + 86400 - 3600;
        const auto randomEntry = [&](qint64 id) {
            Store::SiteWithState entry;
            entry.site.id = id;
            entry.site.bessKwh = unit(random) < 0.5 ? 0 : 200;
            if (unit(random) < 0.9) {
                Store::Reading latest;
                // Around `now`: some fresh, some past the offline period, a few ahead of it.
                latest.ts = std::floor(now - 2 * offline + unit(random) * 2.5 * offline);
                latest.acKw = unit(random) * 500;
                if (unit(random) < 0.8)
                    latest.soh = 90 + unit(random) * 10;
                entry.state.latest = latest;
                entry.state.dayStart = Fleet::utcMidnight(latest.ts);
                entry.state.dayEnergyKwh = unit(random) * 3000;
            }
            entry.state.unackedCritical = int(unit(random) * 3);
            entry.state.unackedInfo = int(unit(random) * 2);
            return entry;
        };
        for (int step = 0; step < 3000; ++step) {
            const double what = unit(random);
            const qint64 id = 1 + qint64(unit(random) * 60);
            const auto known = sites.find(id);
            if (what < 0.6) { // a site's state changed, or a new site
                if (known != sites.end())
                    totals.remove(known->second);
                const Store::SiteWithState entry = randomEntry(id);
                totals.add(entry);
                sites[id] = entry;
            } else if (what < 0.65 && known != sites.end()) { // a site gone
                totals.remove(known->second);
                sites.erase(known);
            } else { // the clock moved, mostly on, sometimes back
                now += (unit(random) - 0.2) * offline;
            }
            compareFigures(totals.at(now, offline), plainFigures(sites, now));
            if (QTest::currentTestFailed())
                QFAIL(qPrintable(QStringLiteral("after step %1").arg(step)));
        }
        QVERIFY2(now > day + 86400 + 3600, "the clock passed midnight");
    }
};

QTEST_GUILESS_MAIN(FleetTotalsTest)
#include "tst_fleet_totals.moc"
