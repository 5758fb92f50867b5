#include "serviceprocess.h"

#include <QJsonArray>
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
            if (postReadings(origin, token, toJson(batch)).status == 200) {
                acknowledged += stamps;
                ++acknowledgedBatches;
            } else
                ++refused;
        }
    }
};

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
        const QJsonObject body =
            client
                ->post(QStringLiteral("sites"), toJson(QJsonObject{{QStringLiteral("name"), name},
                                                                   {QStringLiteral("dc_kw"), 500.0},
                                                                   {QStringLiteral("bess_kwh"), 0.0}}))
                .json();
        *id = body.value(QStringLiteral("id")).toInt();
        return body.value(QStringLiteral("token")).toString().toLatin1();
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
        // The back-off that the first instance started holds on the second.
        const HttpReply reply = httpRequest(
            second.origin(), "POST", "/api/tessary/auth/login",
            toJson(QJsonObject{{QStringLiteral("email"), victim}, {QStringLiteral("password"), password}}),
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

    void killingOneLosesNoAcknowledgedReading()
    {
        int siteId = 0;
        const QByteArray token = createSite(QStringLiteral("Busy site"), &siteId);
        const double start = std::floor(nowSeconds()) - 86400;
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
        const double ts = std::floor(nowSeconds()) - 55;
        QCOMPARE(postReadings(second.origin(), token, toJson(reading(ts, 1))).status, 200);
        QVERIFY2(waitForOutput(second, "now runs the fleet-wide timers", 15000), second.output().constData());
        ApiClient other(second.origin());
        other.setSessionId(client->sessionId());
        QTRY_VERIFY_WITH_TIMEOUT(offlineAlertOf(other, siteId), 20000);
    }

  private:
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
