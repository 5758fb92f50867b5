// The fleet-wide timers: what one pass of the rule timer does, and how the demo timer hands the
// demo fleet to an instance that has just become the leader. On SQLite the one instance leads.
#include "core/clock.h"
#include "domain/fleet.h"
#include "domain/housekeeping.h"
#include "domain/readings.h"
#include "domain/servicecontext.h"
#include "storage/database.h"
#include "storage/store.h"

#include <QTemporaryDir>
#include <QtTest>

#include <memory>

class HousekeepingTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<Secrets::Keys> m_keys;

    std::unique_ptr<ServiceContext> newContext(const Settings &settings) const
    {
        return std::unique_ptr<ServiceContext>(new ServiceContext{
            settings, *m_keys, QStringLiteral("http://127.0.0.1:1"), m_dir.path(), {}, {}, {}});
    }

  private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(Secrets::init());
        const Result<Secrets::Keys> keys =
            Secrets::Keys::loadOrCreate(m_dir.filePath(QStringLiteral("service.key")));
        QVERIFY2(keys, qPrintable(keys.error()));
        m_keys = std::make_unique<Secrets::Keys>(*keys);
        const Result<void> opened = Database::openFile(m_dir.filePath(QStringLiteral("housekeeping.db")));
        QVERIFY2(opened, qPrintable(opened.error()));
    }

    // A site silent for longer than the retention age: one pass opens its offline alert, removes
    // its old reading, and tells the outbox sender that this instance leads.
    void rulePassRunsTheFleetWideWork()
    {
        const std::unique_ptr<ServiceContext> context = newContext(Settings());
        const double now = nowSeconds();
        const double old = now - (context->settings.retentionDays + 10) * 86400.0;
        qint64 org = 0;
        {
            Database::WriteTransaction transaction;
            org = Store::createOrganisation(QStringLiteral("Silent"), old - 86400);
            transaction.commit();
        }
        const QJsonObject created = Fleet::createSite(
            *context, org, {QStringLiteral("Quiet"), QStringLiteral("Here"), QStringLiteral("Solar"), 10, 0},
            old - 3600);
        const Store::Site site = *Store::siteOfOrg(org, created.value(QStringLiteral("id")).toInteger());
        Store::Reading reading;
        reading.ts = old;
        reading.acKw = 1;
        Readings::store(*context, site, {reading}, old);
        QCOMPARE(Store::readings(site.id, 0, now).size(), 1);
        QVERIFY(Store::alertsOfOrg(org, 10).isEmpty());

        Housekeeping housekeeping(*context);
        QVector<bool> told;
        housekeeping.onLeadership = [&told](bool leading) { told.append(leading); };
        housekeeping.runRules();

        QCOMPARE(told, QVector<bool>{true});
        const QVector<Store::Alert> alerts = Store::alertsOfOrg(org, 10);
        QCOMPARE(alerts.size(), 1);
        QCOMPARE(alerts.at(0).rule, QStringLiteral("offline"));
        QCOMPARE(Store::readings(site.id, 0, now).size(), 0);
    }

    void demoTimerTakesTheFleetOverOnce_data()
    {
        QTest::addColumn<bool>("demoStartedHere");
        QTest::addColumn<int>("takeOvers");
        QTest::newRow("started here: ticks only") << true << 0;
        QTest::newRow("started elsewhere: picked up at the first tick") << false << 1;
    }

    void demoTimerTakesTheFleetOverOnce()
    {
        QFETCH(bool, demoStartedHere);
        QFETCH(int, takeOvers);
        Settings settings;
        settings.demo = true;
        settings.demoIntervalSeconds = 1;
        const std::unique_ptr<ServiceContext> context = newContext(settings);

        Housekeeping housekeeping(*context);
        int tookOver = 0;
        int ticks = 0;
        housekeeping.takeOverDemo = [&tookOver] { ++tookOver; };
        housekeeping.tickDemo = [&ticks] { ++ticks; };
        housekeeping.start(demoStartedHere);
        QCOMPARE(ticks, 0); // the demo fleet's first tick waits for the timer
        QTRY_VERIFY_WITH_TIMEOUT(ticks >= 3, 30000);
        QCOMPARE(tookOver, takeOvers);
    }

    void noDemoTimerWithoutTheDemo()
    {
        Settings settings;
        settings.demoIntervalSeconds = 1;
        settings.alertIntervalSeconds = 1;
        const std::unique_ptr<ServiceContext> context = newContext(settings);
        Housekeeping housekeeping(*context);
        int ticks = 0;
        int passes = 0;
        housekeeping.tickDemo = [&ticks] { ++ticks; };
        housekeeping.onLeadership = [&passes](bool) { ++passes; };
        housekeeping.start(false);
        // The rule timer runs (once at start, then each second); the demo timer never does.
        QTRY_VERIFY_WITH_TIMEOUT(passes >= 3, 30000);
        QCOMPARE(ticks, 0);
    }
};

QTEST_GUILESS_MAIN(HousekeepingTest)
#include "tst_service_housekeeping.moc"
