#include "serviceprocess.h"

#include <QJsonArray>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimeZone>
#include <QtTest>

#include <atomic>
#include <thread>

// Two korvex-service instances on one PostgreSQL database, as behind a proxy: any instance
// answers any request, and losing one loses nothing it acknowledged.
namespace {

const QString password = QStringLiteral("two of everything");
const QString email = QStringLiteral("ops@shared.example");

QJsonObject reading(double ts, double acKw)
{
    return QJsonObject{{QStringLiteral("ts"), ts}, {QStringLiteral("ac_kw"), acKw}};
}

bool waitForOutput(const ServiceProcess &service, const QByteArray &text, int milliseconds)
{
    QDeadlineTimer deadline(milliseconds);
    while (!deadline.hasExpired()) {
        if (service.output().contains(text))
            return true;
        QThread::msleep(100);
    }
    return false;
}

// Posts batches of readings of one site to one instance, each batch with time stamps of its
// own, and keeps the time stamps of every batch the instance acknowledged.
struct Poster
{
    QString origin;
    QByteArray token;
    double firstTs = 0;
    int batches = 0;
    QList<double> acknowledged;
    int refused = 0;
    std::atomic<int> acknowledgedBatches{0}; // read by the test while the poster runs

    void run()
    {
        for (int b = 0; b < batches; ++b) {
            QJsonArray batch;
            QList<double> stamps;
            for (int i = 0; i < 5; ++i) {
                const double ts = firstTs + (b * 5 + i) * 10;
                batch.append(reading(ts, b));
                stamps.append(ts);
            }
            if (postReadings(origin, token, compactJson(batch)).status == 200) {
                acknowledged += stamps;
                ++acknowledgedBatches;
            } else
                ++refused;
        }
    }
};

// A session of its own on the test database, as another client of the database has.
QSqlDatabase openSession(const TestDatabase &database, const QString &name)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
    const QUrl address(database.url());
    db.setHostName(address.host());
    db.setPort(address.port());
    db.setUserName(address.userName());
    db.setDatabaseName(address.path().mid(1));
    QFile password(database.passwordFile());
    if (password.open(QIODevice::ReadOnly))
        db.setPassword(QString::fromUtf8(password.readLine().trimmed()));
    db.open();
    return db;
}

} // namespace

class ServiceInstancesTest : public QObject
{
    Q_OBJECT

  private:
    TestDatabase database;
    QTemporaryDir keyDir;
    ServiceProcess first;
    ServiceProcess second;
    std::unique_ptr<ApiClient> client;

    void shareDatabase(ServiceProcess &service, const QString &keyFile)
    {
        service.environment().insert(QStringLiteral("KORVEX_DATABASE"), database.url());
        service.environment().insert(QStringLiteral("KORVEX_DATABASE_PASSWORD_FILE"),
                                     database.passwordFile());
        service.environment().insert(QStringLiteral("KORVEX_KEY_FILE"), keyFile);
        service.environment().insert(QStringLiteral("KORVEX_ALERT_INTERVAL_S"), QStringLiteral("1"));
        service.environment().insert(QStringLiteral("KORVEX_OFFLINE_S"), QStringLiteral("60"));
    }

    QByteArray createSite(const QString &name, int *id)
    {
        const CreatedSite site = client->createSite(
            {{QStringLiteral("name"), name}, {QStringLiteral("dc_kw"), 500.0}, {QStringLiteral("bess_kwh"), 0.0}});
        *id = site.id;
        return site.token;
    }

  private Q_SLOTS:
    void initTestCase()
    {
        if (!database.isPostgres())
            QSKIP("needs the PostgreSQL test cluster (KORVEX_TEST_POSTGRES)");
        const QString keyFile = keyDir.filePath(QStringLiteral("service.key"));
        shareDatabase(first, keyFile);
        shareDatabase(second, keyFile);
        QVERIFY(first.addUser(email, QStringLiteral("Ops"), QStringLiteral("Shared"), password));
        // The first instance takes the fleet-wide timers before the second one exists.
        QVERIFY2(first.start(), first.output().constData());
        QVERIFY2(waitForOutput(first, "now runs the fleet-wide timers", 10000), first.output().constData());
        QVERIFY2(second.start(), second.output().constData());
        client = std::make_unique<ApiClient>(first.origin());
        QCOMPARE(client->login(email, password), 200);
    }

    void eitherInstanceAnswers()
    {
        int id = 0;
        createSite(QStringLiteral("Made on the first"), &id);
        QVERIFY(id > 0);

        ApiClient other(second.origin());
        other.setSessionId(client->sessionId());
        const HttpReply sites = other.get(QStringLiteral("sites"));
        QCOMPARE(sites.status, 200);
        QStringList names;
        for (const QJsonValue &site : sites.json().value(QStringLiteral("sites")).toArray())
            names.append(site.toObject().value(QStringLiteral("name")).toString());
        QVERIFY2(names.contains(QStringLiteral("Made on the first")), qPrintable(names.join(", ")));
        QVERIFY(!second.output().contains("now runs the fleet-wide timers"));
    }

    void signInBackOffIsShared()
    {
        ApiClient guesser(first.origin());
        const QString victim = QStringLiteral("nobody@shared.example");
        for (int i = 0; i < 5; ++i)
            QCOMPARE(guesser.login(victim, QStringLiteral("wrong")), 401);
        // The back-off that the first instance started holds on another one. That one's clock
        // lags ten minutes behind, so the failures look just made there however long this
        // machine took to get here: without the shared count it would check the password (401).
        ServiceProcess behind;
        shareDatabase(behind, keyDir.filePath(QStringLiteral("service.key")));
        behind.environment().insert(QStringLiteral("KORVEX_CLOCK_OFFSET_S"), QStringLiteral("-600"));
        QVERIFY2(behind.start(), behind.output().constData());
        const HttpReply reply = httpRequest(
            behind.origin(), "POST", "/api/tessary/auth/login",
            compactJson(QJsonObject{{QStringLiteral("email"), victim}, {QStringLiteral("password"), password}}),
            {{"Content-Type", "application/json"}});
        QCOMPARE(reply.status, 429);
        QVERIFY(reply.header("Retry-After").toInt() >= 1);
    }

    void anotherKeyIsRefused()
    {
        ServiceProcess stranger;
        QTemporaryDir otherKey;
        shareDatabase(stranger, otherKey.filePath(QStringLiteral("other.key")));
        QVERIFY(!stranger.start());
        QVERIFY2(stranger.output().contains("sealed with another service key"),
                 stranger.output().constData());
    }

    // A device's batch that waits for its site's row holds up no other device's batch, whichever
    // batch thread the new connections land on. On an instance and a database of their own,
    // whose fleet-wide timers stay quiet: a fleet-wide write queued behind the held site (it
    // waits for the site's share of the fleet's lock) would hold up every batch alike.
    void aWaitingBatchHoldsUpNoOtherDevice()
    {
        ServiceProcess alone;
        QVERIFY(alone.addUser(email, QStringLiteral("Ops"), QStringLiteral("Alone"), password));
        QVERIFY2(alone.start(), alone.output().constData());
        ApiClient api(alone.origin());
        QCOMPARE(api.login(email, password), 200);
        const auto site = [&api](const QString &name) {
            return api.createSite({{QStringLiteral("name"), name}, {QStringLiteral("dc_kw"), 500.0}});
        };
        const CreatedSite held = site(QStringLiteral("Held site"));
        const CreatedSite free = site(QStringLiteral("Free site"));
        const double ts = std::floor(wallClockSeconds()) - 20;
        QCOMPARE(postReadings(alone.origin(), held.token, compactJson(reading(ts, 1))).status, 200);

        const QString sessionName = QStringLiteral("holder");
        std::atomic<int> heldStatus{0};
        {
            QSqlDatabase session = openSession(alone.database(), sessionName);
            QVERIFY2(session.isOpen(), qPrintable(session.lastError().text()));
            QSqlQuery holder(session);
            QVERIFY(holder.exec(QStringLiteral("BEGIN")));
            QVERIFY2(holder.exec(QStringLiteral("SELECT 1 FROM site_state WHERE site_id = %1 FOR UPDATE").arg(held.id)),
                     qPrintable(holder.lastError().text()));

            std::thread waiting([&] {
                heldStatus = postReadings(alone.origin(), held.token, compactJson(reading(ts + 10, 2))).status;
            });
            // However the test ends, the row is let go and the waiting batch joined.
            const auto release = qScopeGuard([&] {
                holder.exec(QStringLiteral("COMMIT"));
                waiting.join();
            });
            const QString waitingForTheRow =
                QStringLiteral("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() "
                               "AND wait_event_type = 'Lock' AND query LIKE 'INSERT INTO site_state%'");
            QTRY_COMPARE_WITH_TIMEOUT(alone.database().value(waitingForTheRow).toInt(), 1, 20000);
            // More new connections than there are batch threads: none may land behind the held one.
            for (int i = 0; i < 20; ++i) {
                const HttpReply reply = postReadings(alone.origin(), free.token, compactJson(reading(ts + i * 0.5, i)));
                QCOMPARE(reply.status, 200);
            }
            QCOMPARE(heldStatus.load(), 0);
        }
        QSqlDatabase::removeDatabase(sessionName);
        QCOMPARE(heldStatus.load(), 200);
        const QString storedOf = QStringLiteral("SELECT COUNT(*) FROM readings WHERE site_id = %1");
        QCOMPARE(alone.database().value(storedOf.arg(free.id)).toInt(), 20);
        QCOMPARE(alone.database().value(storedOf.arg(held.id)).toInt(), 2);
    }

    void killingOneLosesNoAcknowledgedReading()
    {
        int siteId = 0;
        const QByteArray token = createSite(QStringLiteral("Busy site"), &siteId);
        const double start = std::floor(wallClockSeconds()) - 86400;
        Poster toFirst{first.origin(), token, start, 400, {}, 0};
        Poster toSecond{second.origin(), token, start + 0.5, 150, {}, 0};
        std::thread a([&toFirst] { toFirst.run(); });
        std::thread b([&toSecond] { toSecond.run(); });
        // Killed while both instances are taking batches.
        QTRY_VERIFY_WITH_TIMEOUT(toFirst.acknowledgedBatches >= 10, 30000);
        first.kill();
        a.join();
        b.join();

        QVERIFY(toFirst.refused > 0); // the kill came before the first poster was done
        QCOMPARE(toSecond.refused, 0);
        const QList<double> acknowledged = toFirst.acknowledged + toSecond.acknowledged;
        const qint64 stored =
            database.value(QStringLiteral("SELECT COUNT(*) FROM readings WHERE site_id = %1").arg(siteId))
                .toLongLong();
        // Every acknowledged reading is stored; a batch cut off by the kill may be stored or not.
        QVERIFY2(
            stored >= acknowledged.size(),
            qPrintable(QStringLiteral("%1 stored, %2 acknowledged").arg(stored).arg(acknowledged.size())));
        QStringList stamps;
        for (double ts : acknowledged)
            stamps.append(QString::number(ts, 'f', 1));
        const qint64 found =
            database
                .value(QStringLiteral("SELECT COUNT(*) FROM readings WHERE site_id = %1 AND ts IN (%2)")
                           .arg(siteId)
                           .arg(stamps.join(QLatin1Char(','))))
                .toLongLong();
        QCOMPARE(found, qint64(acknowledged.size()));
    }

    void theSurvivorTakesOverTheTimers()
    {
        if (first.isRunning())
            first.kill();
        int siteId = 0;
        const QByteArray token = createSiteOnSecond(&siteId);
        // Fresh now, offline a few seconds from now: only the alert timer can notice.
        const double ts = std::floor(wallClockSeconds()) - 55;
        QCOMPARE(postReadings(second.origin(), token, compactJson(reading(ts, 1))).status, 200);
        QVERIFY2(waitForOutput(second, "now runs the fleet-wide timers", 15000), second.output().constData());
        ApiClient other(second.origin());
        other.setSessionId(client->sessionId());
        QTRY_VERIFY_WITH_TIMEOUT(offlineAlertOf(other, siteId), 20000);
    }

    void retentionDropsWholeMonths()
    {
        int siteId = 0;
        const QByteArray token = createSiteOnSecond(&siteId);
        const double now = std::floor(wallClockSeconds());
        const double oldest = now - 70 * 86400.0; // in a month that ends before the cut-off
        const double older = now - 35 * 86400.0;  // before the cut-off, in a month that may not
        const double recent = now - 86400.0;
        QCOMPARE(postReadings(second.origin(), token,
                              compactJson(QJsonArray{reading(oldest, 1), reading(older, 2), reading(recent, 3)}))
                     .status,
                 200);
        const QString oldPartition = partitionOf(oldest);
        QVERIFY(database.value(QStringLiteral("SELECT to_regclass('%1') IS NOT NULL").arg(oldPartition))
                    .toBool());

        // The next instance to run the timers keeps 30 days.
        second.stop();
        ServiceProcess third;
        shareDatabase(third, keyDir.filePath(QStringLiteral("service.key")));
        third.environment().insert(QStringLiteral("KORVEX_RETENTION_DAYS"), QStringLiteral("30"));
        QVERIFY2(third.start(), third.output().constData());
        QVERIFY2(waitForOutput(third, "now runs the fleet-wide timers", 15000), third.output().constData());
        QTRY_VERIFY_WITH_TIMEOUT(
            !database.value(QStringLiteral("SELECT to_regclass('%1') IS NOT NULL").arg(oldPartition))
                 .toBool(),
            15000);
        QTRY_COMPARE_WITH_TIMEOUT(
            database.value(QStringLiteral("SELECT COUNT(*) FROM readings WHERE site_id = %1").arg(siteId))
                .toInt(),
            1, 15000);
        QCOMPARE(database.value(QStringLiteral("SELECT ts FROM readings WHERE site_id = %1").arg(siteId))
                     .toDouble(),
                 recent);
        // The five-minute sums outlive the raw readings.
        QCOMPARE(
            database.value(QStringLiteral("SELECT COUNT(*) FROM readings_5m WHERE site_id = %1").arg(siteId))
                .toInt(),
            3);
    }

    void copyMovesAnSqliteDataSet()
    {
        // A data set made by a single instance on its SQLite file…
        ServiceProcess single;
        single.environment().insert(QStringLiteral("KORVEX_DATABASE"), QStringLiteral("sqlite:korvex.db"));
        QVERIFY(single.addUser(QStringLiteral("ops@single.example"), QStringLiteral("Ops"),
                               QStringLiteral("Single"), password));
        QVERIFY2(single.start(), single.output().constData());
        ApiClient operatorOfSingle(single.origin());
        QCOMPARE(operatorOfSingle.login(QStringLiteral("ops@single.example"), password), 200);
        const QJsonObject site =
            operatorOfSingle
                .post(QStringLiteral("sites"),
                      compactJson(QJsonObject{{QStringLiteral("name"), QStringLiteral("Moved")},
                                         {QStringLiteral("dc_kw"), 800.0},
                                         {QStringLiteral("bess_kwh"), 1600.0}}))
                .json();
        const QByteArray token = site.value(QStringLiteral("token")).toString().toLatin1();
        const double now = std::floor(wallClockSeconds());
        QJsonArray batch;
        for (int i = 0; i < 120; ++i)
            batch.append(QJsonObject{{QStringLiteral("ts"), now - 7200 + i * 60},
                                     {QStringLiteral("ac_kw"), 100.0 + i},
                                     {QStringLiteral("soc"), 40.0 + i / 10.0}});
        QCOMPARE(postReadings(single.origin(), token, compactJson(batch)).status, 200);
        const QString siteRecord = QStringLiteral("sites/%1").arg(site.value(QStringLiteral("id")).toInt());
        const QJsonObject recordBefore = operatorOfSingle.get(siteRecord).json();
        QVERIFY(!recordBefore.value(QStringLiteral("latest")).toObject().isEmpty());
        QCOMPARE(single.stop(), 0);

        // …moves into an empty PostgreSQL database, checked table by table.
        TestDatabase target;
        const QStringList copy{QStringLiteral("copy"), QStringLiteral("--from"),
                               QStringLiteral("sqlite:") + single.dataDir() + QStringLiteral("/korvex.db"),
                               QStringLiteral("--to"), target.url()};
        ServiceProcess tool;
        tool.environment().insert(QStringLiteral("KORVEX_DATABASE_PASSWORD_FILE"), target.passwordFile());
        const RunResult copied = tool.run(copy);
        QVERIFY2(copied.exitCode == 0, copied.err.constData());
        QVERIFY2(copied.out.contains("readings: 120 rows"), copied.out.constData());
        QVERIFY(copied.out.contains("counts and checksums match"));
        // Never over data.
        const RunResult again = tool.run(copy);
        QCOMPARE(again.exitCode, 1);
        QVERIFY2(again.err.contains("already holds data"), again.err.constData());

        // An instance on the copy, with the same key, answers as the single one did.
        ServiceProcess moved;
        moved.environment().insert(QStringLiteral("KORVEX_DATABASE"), target.url());
        moved.environment().insert(QStringLiteral("KORVEX_DATABASE_PASSWORD_FILE"), target.passwordFile());
        moved.environment().insert(QStringLiteral("KORVEX_KEY_FILE"),
                                   single.dataDir() + QStringLiteral("/service.key"));
        QVERIFY2(moved.start(), moved.output().constData());
        ApiClient operatorOfMoved(moved.origin());
        QCOMPARE(operatorOfMoved.login(QStringLiteral("ops@single.example"), password), 200);
        QCOMPARE(operatorOfMoved.get(siteRecord).json(), recordBefore);
        // The site's token still opens the ingest: the key and the sealed tokens came along.
        QCOMPARE(postReadings(moved.origin(), token, compactJson(reading(now, 5))).status, 200);
    }

  private:
    static QString partitionOf(double ts)
    {
        const QDate day = QDateTime::fromSecsSinceEpoch(qint64(ts), QTimeZone::utc()).date();
        return QStringLiteral("readings_p%1_%2").arg(day.year()).arg(day.month(), 2, 10, QLatin1Char('0'));
    }

    QByteArray createSiteOnSecond(int *id)
    {
        client = std::make_unique<ApiClient>(second.origin());
        if (client->login(email, password) != 200)
            return {};
        return createSite(QStringLiteral("Quiet site"), id);
    }

    static bool offlineAlertOf(const ApiClient &client, int siteId)
    {
        for (const QJsonValue &v :
             client.get(QStringLiteral("alerts")).json().value(QStringLiteral("alerts")).toArray()) {
            const QJsonObject alert = v.toObject();
            if (alert.value(QStringLiteral("site_id")).toInt() == siteId &&
                alert.value(QStringLiteral("rule")).toString() == QLatin1String("offline"))
                return true;
        }
        return false;
    }
};

QTEST_GUILESS_MAIN(ServiceInstancesTest)
#include "tst_service_instances.moc"
