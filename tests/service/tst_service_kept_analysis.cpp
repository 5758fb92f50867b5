// The shared analysis as it is kept between requests: the window pieces moved on with the
// window instead of read again, and the remakes caused by age alone made off the request path;
// on a real SQLite database in a temporary folder.
#include "figuresfixture.h"

#include "domain/analytics.h"
#include "domain/figurescache.h"
#include "domain/keptwindow.h"
#include "storage/analyticsqueries.h"

#include <QRandomGenerator>
#include <QtTest>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <utility>

class KeptAnalysisTest : public QObject, protected FiguresFixture
{
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase() { openDatabase(); }

    void windowMovesOnAsAFullReadWould_data()
    {
        QTest::addColumn<double>("later");
        QTest::addColumn<bool>("withChanges");
        QTest::newRow("same five minutes") << 100.0 << false;
        QTest::newRow("next five minutes") << 300.0 << false;
        QTest::newRow("next five minutes, sites changed") << 300.0 << true;
        QTest::newRow("five minutes short of the hour") << 3300.0 << false;
        QTest::newRow("next hour") << 3600.0 << false;
        QTest::newRow("next hour, sites changed") << 3900.0 << true;
        QTest::newRow("two hours on: read again") << 7300.0 << true;
    }

    // As the window moves, the kept pieces drop what it left and read what it entered: every
    // figure has the same bits as an analysis that reads the whole window, and the five-minute
    // pieces add up to the bits the database's own sums give.
    void windowMovesOnAsAFullReadWould()
    {
        QFETCH(double, later);
        QFETCH(bool, withChanges);
        const qint64 org = newOrg();
        QVector<Store::Site> sites;
        for (double bess : {50.0, 0.0, 20.0})
            sites.append(newSite(org, bess));
        const double first = day + 170 + 5 * 3600.0;
        QRandomGenerator random(11);
        const auto readingsBetween = [&random](double from, double to) {
            QVector<Store::Reading> readings;
            for (double ts = from; ts < to; ts += 20 + random.bounded(200)) {
                Store::Reading r = reading(ts, random.bounded(80.0));
                r.poaWm2 = random.bounded(900.0);
                r.loadKw = random.bounded(40.0);
                r.soc = random.bounded(100.0);
                r.battTemp = 20 + random.bounded(40.0);
                readings.append(r);
            }
            return readings;
        };
        const auto deliver = [&](const Store::Site &site, const QVector<Store::Reading> &readings) {
            for (int start = 0; start < readings.size(); start += 50)
                Readings::store(*m_context, site, readings.mid(start, 50), first + later);
        };
        // Readings from before the first window's start to after the later one's end, so that the
        // window finds new readings wherever it moves.
        for (const Store::Site &site : sites)
            deliver(site, readingsBetween(first - 25 * 3600.0, first + later));

        Analytics::DayPieces kept;
        Analytics::collect(*m_context, org, first, &kept, {});
        QSet<qint64> changed;
        if (withChanges) {
            // A late reading at the new window's start and a new one at its end.
            const double start = first + later - Analytics::daySeconds;
            deliver(sites.at(0), {reading(start + 30, 400)});
            deliver(sites.at(2), {reading(first + later - 1, 300)});
            changed = {sites.at(0).id, sites.at(2).id};
        }
        const double at = first + later;
        const Analytics::FleetFigures moved = Analytics::collect(*m_context, org, at, &kept, changed);
        const Analytics::FleetFigures fresh = Analytics::collect(*m_context, org, at);
        QCOMPARE(moved.sites.size(), sites.size());
        for (int i = 0; i < sites.size(); ++i) {
            const Analytics::Window &actual = moved.sites.at(i).day;
            const Analytics::Window &expected = fresh.sites.at(i).day;
            QVERIFY(actual.energyKwh > 0);
            QVERIFY2(actual.energyKwh == expected.energyKwh && actual.prEnergyKwh == expected.prEnergyKwh &&
                         actual.irradiationKwhM2 == expected.irradiationKwhM2 &&
                         actual.maxTempC == expected.maxTempC && actual.hoursHot == expected.hoursHot &&
                         actual.surplusKwh == expected.surplusKwh && actual.maxSoc == expected.maxSoc &&
                         actual.socHours == expected.socHours &&
                         actual.hoursEmptyInDark == expected.hoursEmptyInDark,
                     qPrintable(moved.sites.at(i).site.name));
        }
        QCOMPARE(Analytics::analyticsReply(moved), Analytics::analyticsReply(fresh));

        // The five-minute pieces of every site added up here, against the database's sums.
        const double hourStart = std::ceil((at - Analytics::daySeconds) / 3600) * 3600;
        const QHash<qint64, QVector<Store::WindowPiece>> pieces =
            Store::fiveMinutePiecesOfOrg(org, hourStart - 3600, hourStart);
        const QHash<qint64, Store::WindowPiece> sums = Store::windowPiecesOfOrg(org, hourStart - 3600, hourStart, false);
        QCOMPARE(pieces.size(), sites.size());
        QCOMPARE(sums.size(), sites.size());
        for (const Store::Site &site : sites) {
            QVERIFY(pieces.value(site.id).size() > 1);
            const Store::WindowPiece ours = Analytics::addedUp(pieces.value(site.id));
            const Store::WindowPiece theirs = sums.value(site.id);
            QVERIFY(ours.energyKwh == theirs.energyKwh && ours.prEnergyKwh == theirs.prEnergyKwh &&
                    ours.irradiationKwhM2 == theirs.irradiationKwhM2 && ours.maxTempC == theirs.maxTempC &&
                    ours.hoursHot == theirs.hoursHot && ours.surplusKwh == theirs.surplusKwh &&
                    ours.maxSoc == theirs.maxSoc && ours.firstSocTs == theirs.firstSocTs &&
                    ours.lastSocTs == theirs.lastSocTs && ours.hoursEmptyInDark == theirs.hoursEmptyInDark);
        }
    }

    // With a runner (the service's workers), a request that finds the analysis only too old
    // answers from it and the remake runs later, once however many requests asked; a later
    // request sees it. After a change the request makes the analysis itself, and a remake queued
    // before the change leaves it alone.
    void ageOnlyRemakeRunsOffTheRequestPath()
    {
        FiguresCache cache;
        QVector<std::function<void()>> queued;
        cache.setRunner([&queued](std::function<void()> task) { queued.append(std::move(task)); });
        int computed = 0;
        bool failing = false;
        const auto compute = [&](Analytics::DayPieces *, const QSet<qint64> &) {
            if (failing)
                throw std::runtime_error("the database went away");
            Analytics::FleetFigures figures;
            figures.now = ++computed;
            return figures;
        };
        const auto runQueued = [&queued] {
            const QVector<std::function<void()>> tasks = std::exchange(queued, {});
            for (const std::function<void()> &task : tasks)
                task();
        };

        const FiguresCache::Figures first = cache.get(1, 100, 5, compute); // none to answer from
        QCOMPARE(computed, 1);
        QVERIFY(queued.isEmpty());
        QCOMPARE(cache.get(1, 106, 5, compute), first);
        QCOMPARE(cache.get(1, 107, 5, compute), first);
        QCOMPARE(computed, 1);
        QCOMPARE(queued.size(), 1);
        runQueued();
        QCOMPARE(computed, 2);
        const FiguresCache::Figures second = cache.get(1, 108, 5, compute);
        QCOMPARE(second->now, 2.0);
        QVERIFY(queued.isEmpty());

        // Queued while only aged, run after a change: the request that came after the change
        // made the new analysis, with its own time.
        QCOMPARE(cache.get(1, 112, 5, compute), second);
        cache.readingsChanged(1, 7);
        const FiguresCache::Figures third = cache.get(1, 112.5, 5, compute);
        QCOMPARE(third->now, 3.0);
        runQueued();
        QCOMPARE(computed, 3);
        QCOMPARE(cache.get(1, 113, 5, compute), third);

        // A remake that fails leaves the analysis as it was and the next request queues another.
        failing = true;
        QCOMPARE(cache.get(1, 120, 5, compute), third);
        runQueued();
        QCOMPARE(cache.get(1, 121, 5, compute), third);
        QCOMPARE(queued.size(), 1);
        failing = false;
        runQueued();
        QCOMPARE(cache.get(1, 122, 5, compute)->now, 4.0);

        // Without a runner the request that finds it too old makes it again.
        cache.setRunner({});
        QCOMPARE(cache.get(1, 130, 5, compute)->now, 5.0);
        QVERIFY(queued.isEmpty());
    }
};

QTEST_GUILESS_MAIN(KeptAnalysisTest)
#include "tst_service_kept_analysis.moc"
