// The service's shared figures against what the stored readings say: the streamed export, the site
// list, the analysis from stored pieces and the plans of the hot statements, on a real SQLite
// database in a temporary folder.
#include "figuresfixture.h"

#include "domain/alerts.h"
#include "domain/analytics.h"
#include "domain/exportdata.h"
#include "domain/figurescache.h"
#include "domain/fleet.h"
#include "domain/readings.h"
#include "storage/analyticsqueries.h"
#include "storage/database.h"
#include "storage/sqltext.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSqlQuery>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <thread>

namespace {

// The export document as a whole JSON tree, read from the store piece by piece: the reference
// the streamed export is checked against.
QJsonObject expectedExport(const ServiceContext &context, qint64 orgId, double now)
{
    // Each site is written with its latest stored reading and the configured offline period, so
    // the reference's online state is worked out the way the export's should be.
    QJsonArray sites;
    for (const Store::Site &site : Store::sitesOfOrg(orgId))
        sites.append(Fleet::siteJson(site, Store::latestReading(site.id), now, context.settings.offlineSeconds));
    QJsonArray alerts;
    // The int maximum as the limit takes every alert of the organisation, so none is cut from the
    // reference.
    for (const Store::Alert &alert : Store::alertsOfOrg(orgId, std::numeric_limits<int>::max()))
        alerts.append(Alerts::alertJson(alert));
    // Readings older than ExportData::readingDays days before now are left out, and the same bound
    // goes into readings_since.
    const double since = now - ExportData::readingDays * 86400.0;
    QJsonArray readings;
    // The callback always returns true to read to the end, and site_id is added so each entry of
    // the flat readings list names its site.
    Store::forEachReadingOfOrg(orgId, since, [&](qint64 siteId, const Store::Reading &r) {
        QJsonObject reading = Fleet::readingJson(r);
        reading.insert(QStringLiteral("site_id"), siteId);
        readings.append(reading);
        return true;
    });
    // QJsonObject compares by keys and values, so the order written here does not have to match
    // the streamed bytes.
    return {{QStringLiteral("alerts"), alerts},     {QStringLiteral("exported_at"), now},
            {QStringLiteral("readings"), readings}, {QStringLiteral("readings_since"), since},
            {QStringLiteral("sites"), sites}};
}

} // namespace

// Each test makes its own organisation, so rows left by one test do not enter the figures of
// another on the shared database.
class FiguresTest : public QObject, protected FiguresFixture
{
    Q_OBJECT

  private Q_SLOTS:
    // One database for the whole run, opened before the first test function.
    void initTestCase() { openDatabase(); }

    // Three cases: an organisation with no sites, two sites with nothing stored, and two sites
    // with 900 readings each.
    void streamedExportIsTheWholeDocument_data()
    {
        QTest::addColumn<int>("readingsPerSite");
        QTest::addColumn<bool>("withSites");
        QTest::newRow("no sites") << 0 << false;
        QTest::newRow("sites without readings") << 0 << true;
        QTest::newRow("several pieces") << 900 << true;
    }

    void streamedExportIsTheWholeDocument()
    {
        QFETCH(int, readingsPerSite);
        QFETCH(bool, withSites);
        const qint64 org = newOrg();
        // The export is taken two days after the fixture's day.
        const double now = day + 2 * 86400.0;
        if (withSites) {
            // One site without a battery (0) and one with 80, so both site shapes appear in the
            // sites list.
            for (double bess : {0.0, 80.0}) {
                const Store::Site site = newSite(org, bess);
                QVector<Store::Reading> batch;
                for (int i = 0; i < readingsPerSite; ++i) {
                    // Readings every 900 s starting 8 days before now: 900 of them span 810000 s
                    // (9.375 days), so the last ones lie past now and how many fall before
                    // readings_since depends on readingDays; AC power cycles from 12.5 to 28.5.
                    Store::Reading r = reading(now - 8 * 86400.0 + i * 900.0, 12.5 + i % 17);
                    if (bess > 0) {
                        // SoC cycles 0 to 99, battery temperature 20 to 59 and SoH falls 0.001 per
                        // reading, from 99.5 to 98.601 by the 900th.
                        r.soc = i % 100;
                        r.battTemp = 20 + i % 40; // raises and clears alerts on the way
                        r.soh = 99.5 - i * 0.001;
                    }
                    batch.append(r);
                }
                // With no readings per site, nothing is stored and the sites stay bare.
                if (!batch.isEmpty())
                    Readings::store(*m_context, site, batch, now);
            }
        }
        QByteArray streamed;
        int pieces = 0;
        // The export is handed over in pieces; the callback gathers them, counts them and returns
        // true to ask for the next.
        QVERIFY(ExportData::write(*m_context, org, now, [&](const QByteArray &piece) {
            streamed += piece;
            ++pieces;
            return true;
        }));
        // The joined pieces must form one JSON object, not just concatenated fragments.
        QVERIFY(QJsonDocument::fromJson(streamed).isObject());
        QCOMPARE(QJsonDocument::fromJson(streamed).object(), expectedExport(*m_context, org, now));
        // The test expects more than one piece exactly when the document is larger than 64 KiB,
        // and one piece otherwise.
        QCOMPARE(pieces > 1, streamed.size() > 64 * 1024);

        // A reader that goes away stops the export at once.
        int offered = 0;
        // ++offered is 1 on the first call, which is not below 0, so the callback refuses at once
        // and write must report failure.
        QVERIFY(!ExportData::write(*m_context, org, now, [&](const QByteArray &) { return ++offered < 0; }));
        // After the refusal no further piece may be offered.
        QCOMPARE(offered, 1);
    }

    void siteListIsTheSiteRecords()
    {
        const qint64 org = newOrg();
        const Store::Site bare = newSite(org, 0);
        const Store::Site battery = newSite(org, 75.5);
        {
            // The names go in with plain SQL in a write transaction, so the stored text holds a
            // quote, backslash, tab, accented letters, a character outside the BMP, a newline and
            // a control byte, all of which JSON must escape.
            Database::WriteTransaction transaction;
            QSqlQuery rename(Database::connection());
            rename.prepare(QStringLiteral("UPDATE sites SET name = ?, location = ? WHERE id = ?"));
            rename.addBindValue(QStringLiteral("Quote \" back\\slash \t tab \u00e9t\u00e9 \U0001F31E"));
            rename.addBindValue(QStringLiteral("line\nbreak \x01"));
            rename.addBindValue(battery.id);
            QVERIFY(rename.exec());
            transaction.commit();
        }
        // Values with many significant digits, and 0.1 + 0.2 (not exactly 0.3), make the reply's
        // number formatting match what QJsonValue writes.
        Store::Reading r = reading(day + 100.25, 1234.5678);
        r.soc = 55;
        r.soh = 98.765432109876;
        r.battTemp = -3.5;
        r.poaWm2 = 0.1 + 0.2;
        // The site is read back through siteOfOrg so the stored reading belongs to the renamed
        // record.
        Readings::store(*m_context, *Store::siteOfOrg(org, battery.id), {r}, day + 200);
        // The bare site stays without readings, so the list also has an entry with no latest
        // reading.
        Q_UNUSED(bare);

        // With the 900 s offline limit of the expected list, the reading is 99.75 s old at the
        // first time and 4899.75 s old at the second, one on each side of it.
        for (double now : {day + 200, day + 5000}) {
            QJsonArray expected;
            for (const Store::SiteWithState &entry : Store::sitesWithStateOfOrg(org))
                expected.append(Fleet::siteJson(entry.site, entry.state.latest, now, 900));
            QJsonParseError error;
            const QJsonDocument written =
                QJsonDocument::fromJson(Fleet::sitesReply(*m_context, org, now), &error);
            QCOMPARE(error.error, QJsonParseError::NoError);
            QCOMPARE(written.object(), QJsonObject({{QStringLiteral("sites"), expected}}));
        }
    }

    void analysisFromStoredPiecesMatchesTheReadings_data()
    {
        QTest::addColumn<int>("delivery");
        // The row index picks the delivery order in the deliver lambda below: 0 single readings, 1
        // batches of 100, 2 shuffled, 3 reversed in batches of 10, 4 stored then rebuilt.
        const char *const deliveries[] = {"one by one, oldest first", "batches of 100", "shuffled batches",
                                          "newest first", "rebuilt after an upgrade"};
        for (int delivery = 0; delivery < 5; ++delivery)
            QTest::newRow(deliveries[delivery]) << delivery;
    }

    void analysisFromStoredPiecesMatchesTheReadings()
    {
        QFETCH(int, delivery);
        // The offline period is also the gap the reference summary takes as a silence.
        const int gap = m_context->settings.offlineSeconds;
        const qint64 org = newOrg();
        const Store::Site battery = newSite(org, 50);
        const Store::Site solar = newSite(org, 0);
        // 30 hours of readings at uneven steps, silences longer than the offline period, some
        // without irradiance, load or charge; a hot battery in the afternoon and an empty one
        // at night.
        QVector<Store::Reading> all;
        // A fixed seed makes the same readings on every run.
        QRandomGenerator random(11);
        // Each step is 1 plus the jump below: usually 21 to 420 s, but for 4 rolls in 100 it is
        // 1001 to 4000 s, longer than the offline period.
        for (double ts = day - 6 * 3600.0; ts < day + 86400.0; ++ts) {
            const int roll = random.bounded(100);
            ts += roll < 4 ? 1000 + random.bounded(3000) : 20 + random.bounded(400);
            // The sine is zero until 6 h into the day, peaks at noon (π/2 after 6 h) and is
            // clamped to zero again after 18 h.
            const double sun = std::max(0.0, std::sin((ts - day - 6 * 3600) / 86400 * 2 * M_PI));
            Store::Reading r = reading(ts, 80 * sun + random.bounded(3));
            // Separate remainders drop irradiance (roll % 7), load (roll % 5) or both battery
            // values (roll % 9) on different readings.
            if (roll % 7 != 0)
                r.poaWm2 = 1000 * sun;
            if (roll % 5 != 0)
                r.loadKw = 10 + random.bounded(30);
            if (roll % 9 != 0) {
                // About 30 % of the battery readings get a SoC below 10, the rest 20 to 100;
                // temperatures run 25 to 55.
                r.soc = random.bounded(100) < 30 ? random.bounded(10.0) : 20 + random.bounded(80.0);
                r.battTemp = 25 + random.bounded(30.0);
            }
            all.append(r);
        }
        // Now is 3 h into the day while readings run to its end, so many are stored ahead of the
        // store time.
        const double now = day + 3 * 3600.0;
        // The solar site gets only the first half, so the two sites end at different times.
        const QVector<Store::Reading> solarReadings = all.mid(0, all.size() / 2);

        // The readings are taken by value so shuffling or reversing leaves `all` as generated for
        // the other site.
        const auto deliver = [&](const Store::Site &site, QVector<Store::Reading> readings) {
            if (delivery == 2)
                std::shuffle(readings.begin(), readings.end(), std::mt19937(5));
            if (delivery == 3)
                std::reverse(readings.begin(), readings.end());
            // Batch sizes: 1 for delivery 0, 10 for the newest-first delivery, 100 for all others.
            const int batch = delivery == 0 ? 1 : delivery == 3 ? 10 : 100;
            for (int start = 0; start < readings.size(); start += batch)
                Readings::store(*m_context, site, readings.mid(start, batch), now);
        };
        deliver(battery, all);
        deliver(solar, solarReadings);
        // Delivery 4 empties both window tables and marks every site state unbuilt, so
        // buildMissingStates must remake the pieces from the readings alone.
        if (delivery == 4) {
            {
                Database::WriteTransaction transaction;
                QSqlQuery reset(Database::connection());
                QVERIFY(reset.exec(QStringLiteral("DELETE FROM window_5m")));
                QVERIFY(reset.exec(QStringLiteral("DELETE FROM window_1h")));
                QVERIFY(reset.exec(QStringLiteral("UPDATE site_state SET built = 0")));
                transaction.commit();
            }
            QVERIFY(Readings::buildMissingStates(*m_context));
        }

        // The window starts on a whole hour, on a whole five minutes, and in between.
        for (double at : {now, now + 1500, now + 2017.5, now + 43210}) {
            const Analytics::FleetFigures fleet = Analytics::collect(*m_context, org, at);
            QCOMPARE(fleet.sites.size(), 2);
            for (const Analytics::SiteFigures &s : fleet.sites) {
                // The reference summarises the raw readings from the window start with no upper
                // bound (1e300), so it takes readings after `at` as well.
                const Analytics::Window expected = Analytics::summariseWindow(
                    Store::readings(s.site.id, at - Analytics::daySeconds, 1e300), gap);
                const Analytics::Window &actual = s.day;
                // A positive energy keeps the comparisons from passing on two empty windows.
                QVERIFY(expected.energyKwh > 0);
                QVERIFY2(close(actual.energyKwh, expected.energyKwh), qPrintable(s.site.name));
                QVERIFY(close(actual.prEnergyKwh, expected.prEnergyKwh));
                QVERIFY(close(actual.irradiationKwhM2, expected.irradiationKwhM2));
                // Maxima are compared exactly; sums use close because adding pieces in another
                // order changes rounding.
                QCOMPARE(actual.maxTempC, expected.maxTempC);
                QVERIFY(close(actual.hoursHot, expected.hoursHot));
                QVERIFY(close(actual.surplusKwh, expected.surplusKwh));
                QCOMPARE(actual.maxSoc, expected.maxSoc);
                QVERIFY(close(actual.socHours, expected.socHours));
                QVERIFY(close(actual.hoursEmptyInDark, expected.hoursEmptyInDark));
            }
        }
        // The fixture has what the rules look at.
        const Analytics::Window battery24h = Analytics::collect(*m_context, org, now).sites.at(0).day;
        QVERIFY(battery24h.hoursHot > 0);
        QVERIFY(battery24h.hoursEmptyInDark > 0);
        QVERIFY(battery24h.prEnergyKwh < battery24h.energyKwh);
    }

    // `first` is 30 s into a five-minute bucket: 60 s later is 90 s into the same one, 400 s later
    // is 430 s (the next bucket), and 3700 s later is past the next hour.
    void keptPiecesFollowNewAndLateReadings_data()
    {
        QTest::addColumn<double>("later");
        QTest::newRow("same five minutes") << 60.0;
        QTest::newRow("next five minutes") << 400.0;
        QTest::newRow("next hour") << 3700.0;
    }

    // The shared analysis keeps what it read of the window pieces and reads again only the
    // sites whose readings changed: the figures must be those of an analysis that reads all.
    void keptPiecesFollowNewAndLateReadings()
    {
        QFETCH(double, later);
        const int gap = m_context->settings.offlineSeconds;
        const qint64 org = newOrg();
        const Store::Site growing = newSite(org, 50);
        const Store::Site late = newSite(org, 50);
        const Store::Site quiet = newSite(org, 0);
        const double first = day + 30 + 3 * 3600.0; // 30 s into a five-minute bucket
        QRandomGenerator random(7);
        // Readings every 30 to 329 s, each with every field set.
        const auto readingsBetween = [&random](double from, double to) {
            QVector<Store::Reading> readings;
            for (double ts = from; ts < to; ts += 30 + random.bounded(300)) {
                Store::Reading r = reading(ts, random.bounded(80.0));
                r.poaWm2 = random.bounded(900.0);
                r.loadKw = random.bounded(40.0);
                r.soc = random.bounded(100.0);
                r.battTemp = 20 + random.bounded(40.0);
                readings.append(r);
            }
            return readings;
        };
        // Each batch is stored with first + later as the store time.
        const auto deliver = [&](const Store::Site &site, const QVector<Store::Reading> &readings) {
            for (int start = 0; start < readings.size(); start += 50)
                Readings::store(*m_context, site, readings.mid(start, 50), first + later);
        };
        // About 26 hours of history for each site, ending 10 s before the first analysis.
        for (const Store::Site &site : {growing, late, quiet})
            deliver(site, readingsBetween(first - 26 * 3600.0, first - 10));

        Analytics::DayPieces kept;
        // An empty changed set with a kept-pieces pointer fills `kept` for the next call.
        Analytics::collect(*m_context, org, first, &kept, {});
        // Newer readings for one site; late ones for another, in the window's first five
        // minutes, in its middle and just before the first analysis.
        const double start = first + later - Analytics::daySeconds;
        deliver(growing, readingsBetween(first, first + later));
        // AC power 500, temperature 65 and SoC 3 lie outside the random ranges, so each late
        // reading shows in the figures if it is taken in.
        for (double ts : {start + 5, start + 200, start + 7 * 3600.0 + 1, first - 5}) {
            Store::Reading r = reading(ts, 500);
            r.battTemp = 65;
            r.soc = 3;
            deliver(late, {r});
        }

        const double at = first + later;
        const Analytics::FleetFigures kept2 =
            Analytics::collect(*m_context, org, at, &kept, QSet<qint64>{growing.id, late.id});
        // A collect with no kept pieces reads everything, the figures the kept path must equal.
        const Analytics::FleetFigures fresh = Analytics::collect(*m_context, org, at);
        QCOMPARE(kept2.sites.size(), 3);
        for (int i = 0; i < 3; ++i) {
            const Analytics::Window &actual = kept2.sites.at(i).day;
            const Analytics::Window &expected = fresh.sites.at(i).day;
            const Analytics::Window fromReadings =
                Analytics::summariseWindow(Store::readings(fresh.sites.at(i).site.id, start, 1e300), gap);
            // The fresh analysis is also checked against the raw readings, so the two paths cannot
            // agree while both are wrong.
            QVERIFY(close(expected.energyKwh, fromReadings.energyKwh));
            QVERIFY2(close(actual.energyKwh, expected.energyKwh), qPrintable(kept2.sites.at(i).site.name));
            QVERIFY(close(actual.prEnergyKwh, expected.prEnergyKwh));
            QVERIFY(close(actual.irradiationKwhM2, expected.irradiationKwhM2));
            QCOMPARE(actual.maxTempC, expected.maxTempC);
            QVERIFY(close(actual.hoursHot, expected.hoursHot));
            QVERIFY(close(actual.surplusKwh, expected.surplusKwh));
            QCOMPARE(actual.maxSoc, expected.maxSoc);
            QVERIFY(close(actual.socHours, expected.socHours));
            QVERIFY(close(actual.hoursEmptyInDark, expected.hoursEmptyInDark));
        }
        // Random temperatures stay below 60, so a maximum of 65 can only come from the late
        // readings of the second site.
        QCOMPARE(kept2.sites.at(1).day.maxTempC, std::optional<double>(65));

        // The analytics reply is written without QJsonObject; the bytes are those it would give,
        // for measured figures and for texts that need escaping.
        Analytics::FleetFigures named = fresh;
        // Figures changed to need escaping, a null location, an empty average PR and the inexact
        // 0.1 + 0.2.
        named.sites[0].site.name = QStringLiteral("\u00c5lesund \"Nord\" \\ \u2600");
        named.sites[1].site.location = QString();
        named.avgPr.reset();
        named.avgDegradation7d = 0.1 + 0.2;
        for (const Analytics::FleetFigures &fleet : {fresh, kept2, named})
            QCOMPARE(Analytics::analyticsReply(fleet),
                     QJsonDocument(Analytics::analyticsJson(fleet)).toJson(QJsonDocument::Compact));
    }

    void keptWeekStartFollowsTheWeek_data()
    {
        QTest::addColumn<double>("later");
        QTest::newRow("a minute on") << 60.0;
        QTest::newRow("four minutes on") << 240.0;
        QTest::newRow("an hour on") << 3600.0;
    }

    // The SoH at the start of the week is kept between analyses too: as the week moves on, its
    // first reading falls out of it, and a late reading may become the first.
    void keptWeekStartFollowsTheWeek()
    {
        QFETCH(double, later);
        const qint64 org = newOrg();
        const Store::Site steady = newSite(org, 50);
        const Store::Site late = newSite(org, 50);
        const Store::Site sparse = newSite(org, 50);
        const double first = day + 40 + 7 * 86400.0;
        // The week of the first analysis starts here; the week of the second starts `later`
        // seconds on.
        const double weekStart = first - Analytics::weekSeconds;
        const auto withSoh = [](double ts, double soh) {
            Store::Reading r = reading(ts, 10);
            r.soh = soh;
            return r;
        };
        const auto deliver = [&](const Store::Site &site, const QVector<Store::Reading> &readings) {
            for (int start = 0; start < readings.size(); start += 50)
                Readings::store(*m_context, site, readings.mid(start, 50), first + later);
        };
        // Every 50 s around the week's start, then the newest health within the last day.
        QVector<Store::Reading> around;
        // SoH falls 1e-5 per second from 99 at the week's start, e.g. 98.99 at 1000 s in.
        for (double ts = weekStart - 600; ts < weekStart + 4000; ts += 50)
            around.append(withSoh(ts, 99 - (ts - weekStart) / 1e5));
        deliver(steady, around + QVector<Store::Reading>{withSoh(first - 100, 97)});
        // The late site has one reading in the week, at 3000 s; with `later` = 3600 it falls out
        // of the moved week.
        deliver(late, QVector<Store::Reading>{withSoh(weekStart + 3000, 98.5), withSoh(first - 100, 97)});
        deliver(sparse,
                QVector<Store::Reading>{withSoh(weekStart + 86400 + 30, 98.8), withSoh(first - 100, 97)});

        Analytics::DayPieces kept;
        Analytics::collect(*m_context, org, first, &kept, {});
        // Late: a reading that is now the first of the late site's week.
        deliver(late, {withSoh(weekStart + later + 10, 99.7)});
        const double at = first + later;
        // Only the late site is named as changed; the steady site's first reading moves with the
        // week without it being named.
        const Analytics::FleetFigures kept2 = Analytics::collect(*m_context, org, at, &kept, {late.id});
        const Analytics::FleetFigures fresh = Analytics::collect(*m_context, org, at);
        QCOMPARE(kept2.sites.size(), 3);
        for (int i = 0; i < 3; ++i) {
            // Optionals compare equal when both are empty or both hold the same value.
            QVERIFY2(fresh.sites.at(i).sohLoss7d == kept2.sites.at(i).sohLoss7d,
                     qPrintable(kept2.sites.at(i).site.name));
        }
        // From the new first SoH 99.7 to the newest 97: a loss of 2.7.
        QVERIFY(close(*kept2.sites.at(1).sohLoss7d, 99.7 - 97));
        QVERIFY(kept2.sites.at(0).sohLoss7d.has_value());
    }

    void analysisIsSharedUntilSomethingChanges()
    {
        FiguresCache cache;
        int computed = 0;
        // Each computation stamps `now` with a new count, so figures from different computations
        // never compare equal.
        const auto compute = [&computed](Analytics::DayPieces *, const QSet<qint64> &) {
            Analytics::FleetFigures figures;
            figures.now = ++computed;
            return figures;
        };
        const FiguresCache::Figures first = cache.get(1, 100, 5, compute);
        // The test expects the analysis made at 100 to serve a request at 104 but not one at 110,
        // with 5 as the third argument.
        QCOMPARE(cache.get(1, 104, 5, compute), first);
        QCOMPARE(computed, 1);
        cache.get(2, 104, 5, compute); // another organisation has its own
        QCOMPARE(computed, 2);
        QCOMPARE(cache.get(1, 104, 5, compute), first);

        // Invalidating the organisation forces a recomputation even within that age.
        cache.invalidate(1);
        const FiguresCache::Figures second = cache.get(1, 104, 5, compute);
        QVERIFY(second != first);
        QCOMPARE(computed, 3);

        // Too old: one request recomputes while a concurrent one keeps the previous analysis.
        FiguresCache::Figures seenMeanwhile;
        const FiguresCache::Figures third =
            cache.get(1, 110, 5, [&](Analytics::DayPieces *kept, const QSet<qint64> &changed) {
                // The other thread is joined inside the computation, so this only finishes if the
                // concurrent get returns the previous analysis without waiting for the running
                // one.
                std::thread other([&] { seenMeanwhile = cache.get(1, 110, 5, compute); });
                other.join();
                return compute(kept, changed);
            });
        QCOMPARE(seenMeanwhile, second);
        QVERIFY(third != second);
        QCOMPARE(computed, 4);
    }

    void hotStatementsUseIndexesWithoutSorting()
    {
        // Every request path once, so that each hot statement has been prepared.
        const qint64 org = newOrg();
        QByteArray token;
        const Store::Site site = newSite(org, 50, &token);
        const double now = day + 3 * 86400.0;
        // One reading through the token ingest path, with battery values that the statements read.
        ingestWithToken(token, R"([{"ts":1728259000,"ac_kw":3,"soh":99,"batt_temp":50}])", now);
        Fleet::summary(*m_context, org, now);
        Fleet::sitesReply(*m_context, org, now);
        Fleet::siteDetailJson(*m_context, org, site.id, now);
        Fleet::seriesJson(site.id, 168, now);
        Analytics::shared(*m_context, org, now);
        Analytics::DayPieces kept;
        Analytics::collect(*m_context, org, now, &kept, {});
        // A collect with a changed set prepares the statements that read only those sites.
        Analytics::collect(*m_context, org, now, &kept, {site.id}); // the changed sites' statements
        // What the analysis reads on its side thread, prepared on this one too.
        Store::fiveMinutePiecesOfOrg(org, now - 86400, now);
        Store::fiveMinutePiecesOfSites(org, {site.id}, now - 86400, now);
        Store::firstSohOfOrgBetween(org, now - 7 * 86400.0, now - 6 * 86400.0);
        Store::firstSohOfSitesBetween(org, {site.id}, now - 7 * 86400.0, now - 6 * 86400.0);
        Alerts::newestAlerts(org);
        ExportData::write(*m_context, org, now, [](const QByteArray &) { return true; });

        // The statements prepared on the connection, plus the hot statement texts SqlText lists.
        const QStringList statements = Database::cachedStatements() + SqlText::hotStatementTexts();
        // A floor on the count, so an empty or cut list cannot pass the loop unchecked.
        QVERIFY(statements.size() >= 12);
        for (const QString &sql : statements) {
            const QString plan = Database::queryPlan(sql);
            // In SQLite's plan, TEMP B-TREE means rows are sorted or grouped without an index
            // giving the order.
            QVERIFY2(!plan.contains(QLatin1String("TEMP B-TREE")),
                     qPrintable(sql + QLatin1Char('\n') + plan));
            // No full pass over readings or alerts either.
            QVERIFY2(!plan.contains(QLatin1String("SCAN r")) &&
                         !plan.contains(QLatin1String("SCAN readings")) &&
                         !plan.contains(QLatin1String("SCAN alerts")),
                     qPrintable(sql + QLatin1Char('\n') + plan));
        }
    }
};

QTEST_GUILESS_MAIN(FiguresTest)
#include "tst_service_figures.moc"
