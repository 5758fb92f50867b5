// The service's running figures against what the stored readings say: the per-site running
// state, five-minute sums, the shared analysis, the streamed export and retention, on a real
// SQLite database in a temporary folder.
#include "domain/alerts.h"
#include "domain/analytics.h"
#include "domain/exportdata.h"
#include "domain/figurescache.h"
#include "domain/fleet.h"
#include "domain/readings.h"
#include "domain/servicecontext.h"
#include "storage/database.h"
#include "storage/sqltext.h"
#include "storage/store.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <thread>

namespace {

// 2024-10-04 00:00 UTC: the day most fixtures live in.
constexpr double day = 20000 * 86400.0;

Store::Reading reading(double ts, double acKw)
{
    Store::Reading r;
    r.ts = ts;
    r.acKw = acKw;
    return r;
}

bool close(double a, double b)
{
    return std::abs(a - b) <= 1e-9 * std::max(1.0, std::abs(b));
}

} // namespace

class FiguresTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<ServiceContext> m_context;
    int m_orgs = 0;

    qint64 newOrg()
    {
        Database::WriteTransaction transaction;
        const qint64 id = Store::createOrganisation(QStringLiteral("Org %1").arg(++m_orgs), day - 86400);
        transaction.commit();
        return id;
    }

    // A site created well before the fixtures' readings; its token through `token`.
    Store::Site newSite(qint64 orgId, double bessKwh, QByteArray *token = nullptr)
    {
        Fleet::NewSite input{QStringLiteral("Site %1").arg(QRandomGenerator::global()->generate()),
                             QStringLiteral("Here"), QStringLiteral("Solar"), 100, bessKwh};
        const QJsonObject created = Fleet::createSite(*m_context, orgId, input, day - 30 * 86400.0);
        if (token)
            *token = created.value(QStringLiteral("token")).toString().toLatin1();
        return *Store::siteOfOrg(orgId, created.value(QStringLiteral("id")).toInteger());
    }

    // A batch as the ingest route hands it over: the device's token checked, then stored. None
    // when the token is refused.
    std::optional<Readings::IngestResult> ingestWithToken(const QByteArray &token, const QByteArray &body,
                                                          double now)
    {
        const std::optional<Store::Site> device = Readings::deviceSite(*m_context, token);
        if (!device)
            return std::nullopt;
        return Readings::ingest(*m_context, *device, body, now);
    }

    Store::SiteState stateOf(const Store::Site &site)
    {
        return Store::siteWithStateOfOrg(site.orgId, site.id)->state;
    }

  private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(Secrets::init());
        const Result<Secrets::Keys> keys =
            Secrets::Keys::loadOrCreate(m_dir.filePath(QStringLiteral("service.key")));
        QVERIFY2(keys, qPrintable(keys.error()));
        const Result<void> opened = Database::openFile(m_dir.filePath(QStringLiteral("figures.db")));
        QVERIFY2(opened, qPrintable(opened.error()));
        m_context.reset(new ServiceContext{
            Settings(), *keys, QStringLiteral("http://127.0.0.1:1"), m_dir.path(), {}, {}, {}});
    }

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
        const double now = day + 2 * 86400.0;
        if (withSites) {
            for (double bess : {0.0, 80.0}) {
                const Store::Site site = newSite(org, bess);
                QVector<Store::Reading> batch;
                for (int i = 0; i < readingsPerSite; ++i) {
                    Store::Reading r = reading(now - 8 * 86400.0 + i * 900.0, 12.5 + i % 17);
                    if (bess > 0) {
                        r.soc = i % 100;
                        r.battTemp = 20 + i % 40; // raises and clears alerts on the way
                        r.soh = 99.5 - i * 0.001;
                    }
                    batch.append(r);
                }
                if (!batch.isEmpty())
                    Readings::store(*m_context, site, batch, now);
            }
        }
        const QByteArray whole = ExportData::build(*m_context, org, now);
        QByteArray streamed;
        int pieces = 0;
        QVERIFY(ExportData::write(*m_context, org, now, [&](const QByteArray &piece) {
            streamed += piece;
            ++pieces;
            return true;
        }));
        QCOMPARE(streamed, whole);
        QVERIFY(QJsonDocument::fromJson(streamed).isObject());
        QCOMPARE(pieces > 1, whole.size() > 64 * 1024);

        // A reader that goes away stops the export at once.
        int offered = 0;
        QVERIFY(!ExportData::write(*m_context, org, now, [&](const QByteArray &) { return ++offered < 0; }));
        QCOMPARE(offered, 1);
    }

    void siteListIsTheSiteRecords()
    {
        const qint64 org = newOrg();
        const Store::Site bare = newSite(org, 0);
        const Store::Site battery = newSite(org, 75.5);
        {
            Database::WriteTransaction transaction;
            QSqlQuery rename(Database::connection());
            rename.prepare(QStringLiteral("UPDATE sites SET name = ?, location = ? WHERE id = ?"));
            rename.addBindValue(QStringLiteral("Quote \" back\\slash \t tab \u00e9t\u00e9 \U0001F31E"));
            rename.addBindValue(QStringLiteral("line\nbreak \x01"));
            rename.addBindValue(battery.id);
            QVERIFY(rename.exec());
            transaction.commit();
        }
        Store::Reading r = reading(day + 100.25, 1234.5678);
        r.soc = 55;
        r.soh = 98.765432109876;
        r.battTemp = -3.5;
        r.poaWm2 = 0.1 + 0.2;
        Readings::store(*m_context, *Store::siteOfOrg(org, battery.id), {r}, day + 200);
        Q_UNUSED(bare);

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
        const char *const deliveries[] = {"one by one, oldest first", "batches of 100", "shuffled batches",
                                          "newest first", "rebuilt after an upgrade"};
        for (int delivery = 0; delivery < 5; ++delivery)
            QTest::newRow(deliveries[delivery]) << delivery;
    }

    void analysisFromStoredPiecesMatchesTheReadings()
    {
        QFETCH(int, delivery);
        const int gap = m_context->settings.offlineSeconds;
        const qint64 org = newOrg();
        const Store::Site battery = newSite(org, 50);
        const Store::Site solar = newSite(org, 0);
        // 30 hours of readings at uneven steps, silences longer than the offline period, some
        // without irradiance, load or charge; a hot battery in the afternoon and an empty one
        // at night.
        QVector<Store::Reading> all;
        QRandomGenerator random(11);
        for (double ts = day - 6 * 3600.0; ts < day + 86400.0; ++ts) {
            const int roll = random.bounded(100);
            ts += roll < 4 ? 1000 + random.bounded(3000) : 20 + random.bounded(400);
            const double sun = std::max(0.0, std::sin((ts - day - 6 * 3600) / 86400 * 2 * M_PI));
            Store::Reading r = reading(ts, 80 * sun + random.bounded(3));
            if (roll % 7 != 0)
                r.poaWm2 = 1000 * sun;
            if (roll % 5 != 0)
                r.loadKw = 10 + random.bounded(30);
            if (roll % 9 != 0) {
                r.soc = random.bounded(100) < 30 ? random.bounded(10.0) : 20 + random.bounded(80.0);
                r.battTemp = 25 + random.bounded(30.0);
            }
            all.append(r);
        }
        const double now = day + 3 * 3600.0;
        const QVector<Store::Reading> solarReadings = all.mid(0, all.size() / 2);

        const auto deliver = [&](const Store::Site &site, QVector<Store::Reading> readings) {
            if (delivery == 2)
                std::shuffle(readings.begin(), readings.end(), std::mt19937(5));
            if (delivery == 3)
                std::reverse(readings.begin(), readings.end());
            const int batch = delivery == 0 ? 1 : delivery == 3 ? 10 : 100;
            for (int start = 0; start < readings.size(); start += batch)
                Readings::store(*m_context, site, readings.mid(start, batch), now);
        };
        deliver(battery, all);
        deliver(solar, solarReadings);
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
                const Analytics::Window expected = Analytics::summariseWindow(
                    Store::readings(s.site.id, at - Analytics::daySeconds, 1e300), gap);
                const Analytics::Window &actual = s.day;
                QVERIFY(expected.energyKwh > 0);
                QVERIFY2(close(actual.energyKwh, expected.energyKwh), qPrintable(s.site.name));
                QVERIFY(close(actual.prEnergyKwh, expected.prEnergyKwh));
                QVERIFY(close(actual.irradiationKwhM2, expected.irradiationKwhM2));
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
        const auto deliver = [&](const Store::Site &site, const QVector<Store::Reading> &readings) {
            for (int start = 0; start < readings.size(); start += 50)
                Readings::store(*m_context, site, readings.mid(start, 50), first + later);
        };
        for (const Store::Site &site : {growing, late, quiet})
            deliver(site, readingsBetween(first - 26 * 3600.0, first - 10));

        Analytics::DayPieces kept;
        Analytics::collect(*m_context, org, first, &kept, {});
        // Newer readings for one site; late ones for another, in the window's first five
        // minutes, in its middle and just before the first analysis.
        const double start = first + later - Analytics::daySeconds;
        deliver(growing, readingsBetween(first, first + later));
        for (double ts : {start + 5, start + 200, start + 7 * 3600.0 + 1, first - 5}) {
            Store::Reading r = reading(ts, 500);
            r.battTemp = 65;
            r.soc = 3;
            deliver(late, {r});
        }

        const double at = first + later;
        const Analytics::FleetFigures kept2 =
            Analytics::collect(*m_context, org, at, &kept, QSet<qint64>{growing.id, late.id});
        const Analytics::FleetFigures fresh = Analytics::collect(*m_context, org, at);
        QCOMPARE(kept2.sites.size(), 3);
        for (int i = 0; i < 3; ++i) {
            const Analytics::Window &actual = kept2.sites.at(i).day;
            const Analytics::Window &expected = fresh.sites.at(i).day;
            const Analytics::Window fromReadings =
                Analytics::summariseWindow(Store::readings(fresh.sites.at(i).site.id, start, 1e300), gap);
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
        QCOMPARE(kept2.sites.at(1).day.maxTempC, std::optional<double>(65));

        // The analytics reply is written without QJsonObject; the bytes are those it would give,
        // for measured figures and for texts that need escaping.
        Analytics::FleetFigures named = fresh;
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
        for (double ts = weekStart - 600; ts < weekStart + 4000; ts += 50)
            around.append(withSoh(ts, 99 - (ts - weekStart) / 1e5));
        deliver(steady, around + QVector<Store::Reading>{withSoh(first - 100, 97)});
        deliver(late, QVector<Store::Reading>{withSoh(weekStart + 3000, 98.5), withSoh(first - 100, 97)});
        deliver(sparse,
                QVector<Store::Reading>{withSoh(weekStart + 86400 + 30, 98.8), withSoh(first - 100, 97)});

        Analytics::DayPieces kept;
        Analytics::collect(*m_context, org, first, &kept, {});
        // Late: a reading that is now the first of the late site's week.
        deliver(late, {withSoh(weekStart + later + 10, 99.7)});
        const double at = first + later;
        const Analytics::FleetFigures kept2 = Analytics::collect(*m_context, org, at, &kept, {late.id});
        const Analytics::FleetFigures fresh = Analytics::collect(*m_context, org, at);
        QCOMPARE(kept2.sites.size(), 3);
        for (int i = 0; i < 3; ++i) {
            QVERIFY2(fresh.sites.at(i).sohLoss7d == kept2.sites.at(i).sohLoss7d,
                     qPrintable(kept2.sites.at(i).site.name));
        }
        QVERIFY(close(*kept2.sites.at(1).sohLoss7d, 99.7 - 97));
        QVERIFY(kept2.sites.at(0).sohLoss7d.has_value());
    }

    void analysisIsSharedUntilSomethingChanges()
    {
        FiguresCache cache;
        int computed = 0;
        const auto compute = [&computed](Analytics::DayPieces *, const QSet<qint64> &) {
            Analytics::FleetFigures figures;
            figures.now = ++computed;
            return figures;
        };
        const FiguresCache::Figures first = cache.get(1, 100, 5, compute);
        QCOMPARE(cache.get(1, 104, 5, compute), first);
        QCOMPARE(computed, 1);
        cache.get(2, 104, 5, compute); // another organisation has its own
        QCOMPARE(computed, 2);
        QCOMPARE(cache.get(1, 104, 5, compute), first);

        cache.invalidate(1);
        const FiguresCache::Figures second = cache.get(1, 104, 5, compute);
        QVERIFY(second != first);
        QCOMPARE(computed, 3);

        // Too old: one request recomputes while a concurrent one keeps the previous analysis.
        FiguresCache::Figures seenMeanwhile;
        const FiguresCache::Figures third =
            cache.get(1, 110, 5, [&](Analytics::DayPieces *kept, const QSet<qint64> &changed) {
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
        ingestWithToken(token, R"([{"ts":1728259000,"ac_kw":3,"soh":99,"batt_temp":50}])", now);
        Fleet::summary(*m_context, org, now);
        Fleet::sitesReply(*m_context, org, now);
        Fleet::siteDetailJson(*m_context, org, site.id, now);
        Fleet::seriesJson(site.id, 168, now);
        Analytics::shared(*m_context, org, now);
        Analytics::DayPieces kept;
        Analytics::collect(*m_context, org, now, &kept, {});
        Analytics::collect(*m_context, org, now, &kept, {site.id}); // the changed sites' statements
        Alerts::newestAlerts(org);
        ExportData::write(*m_context, org, now, [](const QByteArray &) { return true; });

        const QStringList statements = Database::cachedStatements() + SqlText::hotStatementTexts();
        QVERIFY(statements.size() >= 12);
        for (const QString &sql : statements) {
            const QString plan = Database::queryPlan(sql);
            QVERIFY2(!plan.contains(QLatin1String("TEMP B-TREE")),
                     qPrintable(sql + QLatin1Char('\n') + plan));
            // No full pass over readings or alerts either.
            QVERIFY2(!plan.contains(QLatin1String("SCAN r")) &&
                         !plan.contains(QLatin1String("SCAN readings")) &&
                         !plan.contains(QLatin1String("SCAN alerts")),
                     qPrintable(sql + QLatin1Char('\n') + plan));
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

QTEST_GUILESS_MAIN(FiguresTest)
#include "tst_service_figures.moc"
