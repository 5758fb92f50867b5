// The service's running state against what the stored readings say: repeats, the per-site running
// state, alert counts, five-minute sums and retention, on a real SQLite database in a temporary folder.
#include "figuresfixture.h"

#include "domain/alerts.h"
#include "domain/analytics.h"
#include "domain/figurescache.h"
#include "domain/fleet.h"
#include "domain/readings.h"
#include "storage/database.h"
#include "storage/sqltext.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlQuery>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <random>

class RunningStateTest : public QObject, protected FiguresFixture
{
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase() { openDatabase(); }

    void repeatsAreAcknowledgedButStoredOnce()
    {
        const qint64 org = newOrg();
        QByteArray token;
        const Store::Site site = newSite(org, 0, &token);
        const QByteArray batch = R"([{"ts":1728000000,"ac_kw":1},{"ts":1728000060,"ac_kw":2},
                                     {"ts":1728000000,"ac_kw":9}])";
        const double now = 1728000100;

        const std::optional<Readings::IngestResult> first = ingestWithToken(token, batch, now);
        QCOMPARE(first->outcome, Readings::IngestOutcome::Stored);
        QCOMPARE(first->stored.accepted, 2);
        QCOMPARE(first->stored.duplicates, 1); // the repeat inside the batch
        const std::optional<Readings::IngestResult> again = ingestWithToken(token, batch, now);
        QCOMPARE(again->outcome, Readings::IngestOutcome::Stored);
        QCOMPARE(again->stored.accepted, 0);
        QCOMPARE(again->stored.duplicates, 3);

        const QVector<Store::Reading> stored = Store::readings(site.id, 0, now);
        QCOMPARE(stored.size(), 2);
        QCOMPARE(stored.at(0).acKw, 1.0); // the first copy wins
        const QVector<Store::Rollup> sums = Store::rollups(site.id, 0, now);
        QCOMPARE(sums.size(), 1);
        QCOMPARE(sums.at(0).n, qint64(2));
        QCOMPARE(sums.at(0).acKwSum, 3.0);
    }

    // Large batches are stored many rows per statement: repeats of stored readings anywhere in
    // them, in a whole group or in the rest, are left out and the others stored with their sums.
    void repeatsInLargeBatchesAreLeftOut_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<QList<int>>("storedBefore"); // positions in the batch

        QTest::newRow("none") << 70 << QList<int>{};
        QTest::newRow("first") << 40 << QList<int>{0};
        QTest::newRow("across a group's edge") << 70 << QList<int>{31, 32, 63, 64};
        QTest::newRow("in the rest") << 40 << QList<int>{39};
        QTest::newRow("a whole group") << 64 << QList<int>{0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                                           11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                                           22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
    }

    void repeatsInLargeBatchesAreLeftOut()
    {
        QFETCH(int, size);
        QFETCH(QList<int>, storedBefore);
        QByteArray token;
        const Store::Site site = newSite(newOrg(), 0, &token);
        const double start = 1728000000;
        const double now = start + 86400;
        const auto reading = [start](int i) {
            // ac_kw i + 1 tells which copy was stored: a repeat carries 1000 more.
            return "{\"ts\":" + QByteArray::number(qint64(start) + 60 * i) + ",\"ac_kw\":" + QByteArray::number(i + 1) +
                   "}";
        };
        QByteArray before = "[";
        for (int i : storedBefore)
            before += (before.size() > 1 ? "," : "") + reading(i);
        if (!storedBefore.isEmpty())
            QCOMPARE(ingestWithToken(token, before + "]", now)->outcome, Readings::IngestOutcome::Stored);
        QByteArray batch = "[";
        for (int i = 0; i < size; ++i)
            batch += (i ? "," : "") + reading(i).replace("\"ac_kw\":", storedBefore.contains(i) ? "\"ac_kw\":1000" : "\"ac_kw\":");

        const std::optional<Readings::IngestResult> outcome = ingestWithToken(token, batch + "]", now);
        QCOMPARE(outcome->outcome, Readings::IngestOutcome::Stored);
        QCOMPARE(outcome->stored.accepted, size - storedBefore.size());
        QCOMPARE(outcome->stored.duplicates, int(storedBefore.size()));
        const QVector<Store::Reading> stored = Store::readings(site.id, 0, now);
        QCOMPARE(stored.size(), size);
        double sum = 0;
        for (int i = 0; i < size; ++i) {
            QCOMPARE(stored.at(i).acKw, double(i + 1)); // never a repeat's value
            sum += i + 1;
        }
        double rollupSum = 0;
        qint64 rollupCount = 0;
        for (const Store::Rollup &r : Store::rollups(site.id, 0, now)) {
            rollupSum += r.acKwSum;
            rollupCount += r.n;
        }
        QCOMPARE(rollupCount, qint64(size));
        QCOMPARE(rollupSum, sum);
    }

    // The site of a token is kept after its first batch: each token must still land on its own
    // site, and a token that differs from a kept one in any way must still be refused.
    void keptDeviceSitesStillCheckTheToken()
    {
        const qint64 org = newOrg();
        QByteArray firstToken;
        QByteArray secondToken;
        const Store::Site first = newSite(org, 0, &firstToken);
        const Store::Site second = newSite(org, 0, &secondToken);
        const double now = 1728000100;
        // Whether the batch was stored; none when the token was refused.
        const auto post = [&](const QByteArray &token, qint64 ts) -> std::optional<bool> {
            const std::optional<Readings::IngestResult> result =
                ingestWithToken(token, "{\"ts\":" + QByteArray::number(ts) + ",\"ac_kw\":1}", now);
            if (!result)
                return std::nullopt;
            return result->outcome == Readings::IngestOutcome::Stored;
        };
        const std::optional<bool> stored = true;
        const std::optional<bool> refused;

        for (int round = 0; round < 2; ++round) { // the second round answers from the kept sites
            QCOMPARE(post(firstToken, 1728000000 + round), stored);
            QCOMPARE(post(secondToken, 1728000010 + round), stored);
            QByteArray altered = firstToken;
            altered[altered.size() - 1] = altered.at(altered.size() - 1) == 'a' ? 'b' : 'a';
            QCOMPARE(post(altered, 1728000020), refused);
            QCOMPARE(post(firstToken.left(firstToken.size() - 1), 1728000020), refused);
            QCOMPARE(post(QByteArray(), 1728000020), refused);
        }
        QCOMPARE(Store::readings(first.id, 0, now).size(), 2);
        QCOMPARE(Store::readings(second.id, 0, now).size(), 2);
        QCOMPARE(Store::readings(first.id, 1728000010, 1728000012).size(), 0);
    }

    void runningStateIsTheSameInAnyOrder_data()
    {
        QTest::addColumn<QVector<int>>("order");
        QTest::addColumn<int>("batchSize");
        QTest::newRow("oldest first, one by one") << QVector<int>{0, 1, 2, 3, 4, 5, 6} << 1;
        QTest::newRow("oldest first, one batch") << QVector<int>{0, 1, 2, 3, 4, 5, 6} << 7;
        QTest::newRow("newest first, one by one") << QVector<int>{6, 5, 4, 3, 2, 1, 0} << 1;
        QTest::newRow("late readings between batches") << QVector<int>{5, 6, 2, 0, 4, 1, 3} << 2;
        QTest::newRow("newest day first, then the day before") << QVector<int>{2, 3, 4, 5, 6, 0, 1} << 3;
    }

    void runningStateIsTheSameInAnyOrder()
    {
        QFETCH(QVector<int>, order);
        QFETCH(int, batchSize);
        const qint64 org = newOrg();
        const Store::Site site = newSite(org, 50);
        // Two readings the day before, then the day: 60 s steps, a silent 2000 s (over the
        // 900 s offline period) and one more step.
        const double times[] = {day - 600, day - 300, day + 60, day + 120, day + 180, day + 2180, day + 2240};
        QVector<Store::Reading> all;
        for (int i = 0; i < 7; ++i)
            all.append(reading(times[i], 10.0 * (i + 1)));
        all[1].soh = 97.5; // the newest state of health is older than the day

        for (int start = 0; start < order.size(); start += batchSize) {
            QVector<Store::Reading> batch;
            for (int i = start; i < qMin(start + batchSize, int(order.size())); ++i)
                batch.append(all.at(order.at(i)));
            Readings::store(*m_context, site, batch, day + 2300);
        }

        // By hand: 60 × (30 + 40) / 2 + 60 × (40 + 50) / 2 + 60 × (60 + 70) / 2 kW·s; the
        // interval over midnight and the silent one count for nothing.
        const double expectedKwh = (2100.0 + 2700.0 + 3900.0) / 3600.0;
        const Store::SiteState state = stateOf(site);
        QVERIFY(close(state.dayEnergyKwh, expectedKwh));
        QCOMPARE(state.dayStart, std::optional<double>(day));
        QCOMPARE(state.latest->ts, day + 2240);
        QCOMPARE(state.latest->acKw, 70.0);
        QCOMPARE(state.soh, std::optional<double>(97.5));
        QCOMPARE(state.sohTs, std::optional<double>(day - 300));

        const QJsonObject summary = Fleet::summary(*m_context, org, day + 2300);
        QVERIFY(close(summary.value(QStringLiteral("energy_today_mwh")).toDouble(), expectedKwh / 1000));
        QCOMPARE(summary.value(QStringLiteral("power_kw")).toDouble(), 70.0);
        // The next day starts from nothing.
        const QJsonObject tomorrow = Fleet::summary(*m_context, org, day + 86400 + 10);
        QCOMPARE(tomorrow.value(QStringLiteral("energy_today_mwh")).toDouble(), 0.0);
    }

    void alertCountsFollowRaisesAndAcknowledgements()
    {
        const qint64 org = newOrg();
        const Store::Site site = newSite(org, 50);
        const auto hot = [](double ts, double celsius) {
            Store::Reading r = reading(ts, 5);
            r.battTemp = celsius;
            r.soc = 5; // info alert as well
            return r;
        };
        const double now = day + 1100;
        Readings::store(*m_context, site, {hot(day + 1000, 50)}, now); // warning + info
        Readings::store(*m_context, site, {hot(day + 1060, 57)}, now); // critical; warning closes
        QCOMPARE(Fleet::summary(*m_context, org, now).value(QStringLiteral("active_alerts")).toInt(), 3);

        const QVector<Store::Alert> alerts = Store::alertsOfOrg(org, 10);
        QCOMPARE(alerts.size(), 3);
        for (const Store::Alert &alert : alerts) {
            if (alert.severity == QLatin1String("warning"))
                QCOMPARE(Alerts::acknowledge(*m_context, org, 0, alert.id), Alerts::Acknowledgement::Acknowledged);
        }
        Store::SiteState state = stateOf(site);
        QCOMPARE(state.unackedCritical, 1);
        QCOMPARE(state.unackedWarning, 0);
        QCOMPARE(state.unackedInfo, 1);
        QCOMPARE(state.openRules, Alerts::ruleBit(QStringLiteral("batt_temp_critical")) |
                                      Alerts::ruleBit(QStringLiteral("soc_low")));
        // Acknowledging twice changes nothing; another organisation's alert is not found.
        QCOMPARE(Alerts::acknowledge(*m_context, org, 0, alerts.at(0).id) != Alerts::Acknowledgement::NoSuchAlert,
                 true);
        QCOMPARE(Alerts::acknowledge(*m_context, newOrg(), 0, alerts.at(0).id), Alerts::Acknowledgement::NoSuchAlert);
        state = stateOf(site);
        const Analytics::FleetFigures fleet = Analytics::collect(*m_context, org, now);
        QCOMPARE(fleet.alerts.critical + fleet.alerts.warning + fleet.alerts.info,
                 state.unackedCritical + state.unackedWarning + state.unackedInfo);

        // A state built again from the stored readings and alerts (as after an upgrade) is the
        // same as the running one.
        {
            Database::WriteTransaction transaction;
            QSqlQuery reset(Database::connection());
            QVERIFY(reset.exec(QStringLiteral("UPDATE site_state SET built = 0, day_energy_kwh = 0, "
                                              "open_rules = 0, unacked_critical = 0, unacked_info = 0")));
            transaction.commit();
        }
        QVERIFY(Readings::buildMissingStates(*m_context));
        const Store::SiteState rebuilt = stateOf(site);
        QCOMPARE(rebuilt.unackedCritical, state.unackedCritical);
        QCOMPARE(rebuilt.unackedWarning, state.unackedWarning);
        QCOMPARE(rebuilt.unackedInfo, state.unackedInfo);
        QCOMPARE(rebuilt.openRules, state.openRules);
        QVERIFY(close(rebuilt.dayEnergyKwh, state.dayEnergyKwh));
        QCOMPARE(rebuilt.latest->ts, state.latest->ts);
    }

    void seriesFromFiveMinuteSumsMatchesTheReadings_data()
    {
        QTest::addColumn<int>("hours");
        for (int hours : {1, 6, 12, 24, 48, 100, 168})
            QTest::addRow("%d h", hours) << hours;
    }

    void seriesFromFiveMinuteSumsMatchesTheReadings()
    {
        QFETCH(int, hours);
        static Store::Site site;
        const double now = day + 1234.5;
        if (site.id == 0) {
            // Eight days of readings at uneven steps, some without load or charge, stored in
            // shuffled batches so that many arrive late.
            site = newSite(newOrg(), 50);
            QVector<Store::Reading> all;
            int i = 0;
            for (double ts = now - 8 * 86400.0; ts <= now + 200; ts += 97 + (i % 7) * 13, ++i) {
                Store::Reading r = reading(ts, 100 + 50 * std::sin(ts / 5000));
                if (i % 3 != 0)
                    r.loadKw = 20 + i % 11;
                if (i % 5 != 0)
                    r.soc = 40 + i % 37;
                all.append(r);
            }
            std::shuffle(all.begin(), all.end(), std::mt19937(7));
            for (int start = 0; start < all.size(); start += 500)
                Readings::store(*m_context, site, all.mid(start, 500), now);
        }
        const int step = Fleet::bucketSeconds(hours);
        const QVector<Store::SeriesPoint> expected =
            Store::bucketedSeries(site.id, now - hours * 3600.0, now, step);
        const QVector<Store::SeriesPoint> actual = Fleet::series(site.id, hours, now);
        QCOMPARE(actual.size(), expected.size());
        QVERIFY(actual.size() > 10);
        for (int i = 0; i < actual.size(); ++i) {
            QCOMPARE(actual.at(i).ts, expected.at(i).ts);
            QVERIFY2(close(actual.at(i).acKw, expected.at(i).acKw), qPrintable(QString::number(i)));
            QCOMPARE(actual.at(i).loadKw.has_value(), expected.at(i).loadKw.has_value());
            QCOMPARE(actual.at(i).soc.has_value(), expected.at(i).soc.has_value());
            if (actual.at(i).loadKw)
                QVERIFY(close(*actual.at(i).loadKw, *expected.at(i).loadKw));
            if (actual.at(i).soc)
                QVERIFY(close(*actual.at(i).soc, *expected.at(i).soc));
        }
    }

    // Last: it removes every old reading of the database.
    void retentionRemovesOldReadingsInStepsAndKeepsTheSums()
    {
        const Store::Site site = newSite(newOrg(), 0);
        const double now = day + 500 * 86400.0;
        QVector<Store::Reading> batch;
        for (int i = 0; i < 12; ++i)
            batch.append(reading(now - 401 * 86400.0 + i * 60, 1));
        batch.append(reading(now - 86400.0, 2));
        Readings::store(*m_context, site, batch, now);

        // One step of five (of any site's old readings), then the rest.
        const int before = int(Store::readings(site.id, 0, now).size());
        QCOMPARE(Readings::removeExpired(*m_context, now, 5, 1), 5);
        QVERIFY(Store::readings(site.id, 0, now).size() >= before - 5);
        QVERIFY(Readings::removeExpired(*m_context, now, 1000, 1000) >= 7);
        const QVector<Store::Reading> left = Store::readings(site.id, 0, now);
        QCOMPARE(left.size(), 1);
        QCOMPARE(left.at(0).ts, now - 86400.0);
        // The five-minute sums of the removed readings stay.
        qint64 summed = 0;
        for (const Store::Rollup &sum : Store::rollups(site.id, 0, now - 86400.0))
            summed += sum.n;
        QCOMPARE(summed, qint64(12));
    }
};

QTEST_GUILESS_MAIN(RunningStateTest)
#include "tst_service_running_state.moc"
