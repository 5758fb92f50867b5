#include "serviceprocess.h"

#include <QJsonArray>
#include <QtTest>

#include <cmath>

// Two korvex-service instances on one PostgreSQL database: what one instance keeps between
// requests (the analysis behind analytics, insights and answers; the fleet replies) answers the
// very next request with what was stored through the other one. Both keep an analysis for up to
// an hour, so only learning of the other instance's writes makes the second one current.
namespace {

const QString password = QStringLiteral("current everywhere");
const QString email = QStringLiteral("ops@current.example");

// Both clocks stand this long after a UTC noon when the test begins, so the readings below sit
// around the hour (and five minutes) that begins at noon, in the same UTC day, and the analysis
// window stays in the same five minutes while the cases run on a machine that is not too busy
// (on a slower one, the window moves on and the analysis reads the fleet again: still current).
constexpr double secondsPastNoon = 20;

QJsonObject reading(double ts, double acKw, double battTemp)
{
    return QJsonObject{
        {QStringLiteral("ts"), ts}, {QStringLiteral("ac_kw"), acKw}, {QStringLiteral("batt_temp"), battTemp}};
}

QJsonObject withoutGeneratedAt(QJsonObject reply)
{
    reply.remove(QStringLiteral("generated_at"));
    return reply;
}

QJsonObject siteOf(const QJsonObject &analytics, int siteId)
{
    for (const QJsonValue &site : analytics.value(QStringLiteral("sites")).toArray()) {
        if (site.toObject().value(QStringLiteral("id")).toInt() == siteId)
            return site.toObject();
    }
    return {};
}

// What an operator sees through one instance, read in one go.
struct Seen
{
    QJsonObject analytics;
    QJsonObject insights;
    QJsonObject summary;
    QString hottest; // the answer to "which battery is the hottest?"

    static Seen through(const ApiClient &client)
    {
        Seen seen;
        seen.analytics = client.get(QStringLiteral("analytics")).json();
        seen.insights = client.get(QStringLiteral("ai/insights")).json();
        seen.summary = withoutGeneratedAt(client.get(QStringLiteral("summary")).json());
        seen.hottest = client
                           .post(QStringLiteral("ai/ask"),
                                 compactJson(QJsonObject{{QStringLiteral("question"),
                                                          QStringLiteral("which battery is the hottest?")}}))
                           .json()
                           .value(QStringLiteral("answer"))
                           .toString();
        return seen;
    }
    double maxTemp(int siteId) const
    {
        return siteOf(analytics, siteId).value(QStringLiteral("max_temp_24h")).toDouble(-1);
    }
    QString insightText() const { return insights.value(QStringLiteral("summary")).toString(); }
    int unacked(const char *severity) const
    {
        return analytics.value(QStringLiteral("alerts")).toObject().value(QLatin1String(severity)).toInt(-1);
    }
};

} // namespace

class ServiceInstancesCurrentTest : public QObject
{
    Q_OBJECT

  private:
    TestDatabase database;
    QTemporaryDir keyDir;
    ServiceProcess first;
    ServiceProcess second;
    std::unique_ptr<ApiClient> throughFirst;
    std::unique_ptr<ApiClient> throughSecond;
    double noon = 0;      // the UTC noon the services' clocks stand just after
    double hottestC = 26; // each case's new reading is the hottest yet, below every alert

    void shareDatabase(ServiceProcess &service, double clockOffset)
    {
        service.environment().insert(QStringLiteral("KORVEX_DATABASE"), database.url());
        service.environment().insert(QStringLiteral("KORVEX_DATABASE_PASSWORD_FILE"),
                                     database.passwordFile());
        service.environment().insert(QStringLiteral("KORVEX_KEY_FILE"),
                                     keyDir.filePath(QStringLiteral("service.key")));
        service.environment().insert(QStringLiteral("KORVEX_ANALYSIS_MAX_AGE_S"), QStringLiteral("3600"));
        service.environment().insert(QStringLiteral("KORVEX_OFFLINE_S"), QStringLiteral("3600"));
        service.environment().insert(QStringLiteral("KORVEX_CLOCK_OFFSET_S"),
                                     QString::number(clockOffset, 'f', 3));
    }

    // A new site made through the first instance; its id and device token.
    QByteArray createSite(const QString &name, int *id)
    {
        const CreatedSite site = throughFirst->createSite({{QStringLiteral("name"), name},
                                                           {QStringLiteral("dc_kw"), 500.0},
                                                           {QStringLiteral("bess_kwh"), 1000.0}});
        *id = site.id;
        return site.token;
    }

  private Q_SLOTS:
    void initTestCase()
    {
        if (!database.isPostgres())
            QSKIP("needs the PostgreSQL test cluster (KORVEX_TEST_POSTGRES)");
        const double wall = wallClockSeconds();
        noon = std::floor(wall / 86400) * 86400 + 12 * 3600;
        const double offset = noon + secondsPastNoon - wall;
        shareDatabase(first, offset);
        shareDatabase(second, offset);
        QVERIFY(first.addUser(email, QStringLiteral("Ops"), QStringLiteral("Current"), password));
        QVERIFY2(first.start(), first.output().constData());
        QVERIFY2(second.start(), second.output().constData());
        throughFirst = std::make_unique<ApiClient>(first.origin());
        QCOMPARE(throughFirst->login(email, password), 200);
        throughSecond = std::make_unique<ApiClient>(second.origin());
        throughSecond->setSessionId(throughFirst->sessionId());
    }

    void readingsThroughOneShowOnTheOther_data()
    {
        // Seconds from noon: the site's readings before, and the one posted while the second
        // instance keeps its analysis.
        QTest::addColumn<QList<double>>("before");
        QTest::addColumn<double>("added");
        QTest::newRow("same five minutes") << QList<double>{-290} << -250.0;
        QTest::newRow("next five minutes") << QList<double>{-310} << -290.0;
        QTest::newRow("next hour") << QList<double>{-10} << 10.0;
        QTest::newRow("late, in the newest's five minutes") << QList<double>{5, 15} << 10.0;
        QTest::newRow("late, the hour before") << QList<double>{-3000, 15} << -1500.0;
    }

    void readingsThroughOneShowOnTheOther()
    {
        QFETCH(QList<double>, before);
        QFETCH(double, added);
        int siteId = 0;
        const QByteArray token = createSite(QString::fromLatin1(QTest::currentDataTag()), &siteId);
        QVERIFY(siteId > 0);
        QJsonArray earlier;
        for (double at : before)
            earlier.append(reading(noon + at, 300, 20));
        QCOMPARE(postReadings(first.origin(), token, compactJson(earlier)).status, 200);

        // The second instance has read the site and keeps its analysis…
        const Seen kept = Seen::through(*throughSecond);
        QCOMPARE(kept.maxTemp(siteId), 20.0);

        // …when a hotter reading arrives through the first one.
        hottestC += 2;
        QCOMPARE(
            postReadings(first.origin(), token, compactJson(reading(noon + added, 450, hottestC))).status,
            200);
        const Seen now = Seen::through(*throughSecond);
        const Seen there = Seen::through(*throughFirst);
        QCOMPARE(now.maxTemp(siteId), hottestC);
        QCOMPARE(there.maxTemp(siteId), hottestC);
        QVERIFY2(now.hottest.contains(QString::fromLatin1(QTest::currentDataTag())), qPrintable(now.hottest));
        QCOMPARE(now.hottest, there.hottest);
        // The energy of the new interval (and for the newest reading, the live power).
        QVERIFY(now.summary != kept.summary);
        QCOMPARE(now.summary, there.summary);
        QVERIFY(now.insightText() != kept.insightText());
        QCOMPARE(now.insightText(), there.insightText());
        QCOMPARE(now.analytics.value(QStringLiteral("energy_today_mwh")),
                 there.analytics.value(QStringLiteral("energy_today_mwh")));
    }

    void acknowledgedThroughOneShowsOnTheOther()
    {
        int siteId = 0;
        const QByteArray token = createSite(QStringLiteral("Hot battery"), &siteId);
        const Seen quiet = Seen::through(*throughSecond);
        QCOMPARE(postReadings(first.origin(), token, compactJson(reading(noon, 200, 56))).status, 200);

        const Seen raised = Seen::through(*throughSecond);
        QCOMPARE(raised.unacked("critical"), quiet.unacked("critical") + 1);
        QCOMPARE(raised.summary.value(QStringLiteral("active_alerts")).toInt(),
                 quiet.summary.value(QStringLiteral("active_alerts")).toInt() + 1);

        qint64 alertId = 0;
        for (const QJsonValue &v :
             throughFirst->get(QStringLiteral("alerts")).json().value(QStringLiteral("alerts")).toArray()) {
            if (v.toObject().value(QStringLiteral("site_id")).toInt() == siteId)
                alertId = v.toObject().value(QStringLiteral("id")).toInteger();
        }
        QVERIFY(alertId > 0);
        QCOMPARE(throughFirst->post(QStringLiteral("alerts/%1/ack").arg(alertId)).status, 200);

        const Seen acknowledged = Seen::through(*throughSecond);
        const Seen there = Seen::through(*throughFirst);
        QCOMPARE(acknowledged.unacked("critical"), quiet.unacked("critical"));
        QCOMPARE(acknowledged.summary.value(QStringLiteral("active_alerts")),
                 quiet.summary.value(QStringLiteral("active_alerts")));
        QCOMPARE(acknowledged.analytics.value(QStringLiteral("alerts")),
                 there.analytics.value(QStringLiteral("alerts")));
        QVERIFY(acknowledged.insightText() != raised.insightText());
        QCOMPARE(acknowledged.insightText(), there.insightText());
    }
};

QTEST_GUILESS_MAIN(ServiceInstancesCurrentTest)
#include "tst_service_instances_current.moc"
