#include "serviceprocess.h"

#include "servicedefaults.h"

#include <QJsonArray>
#include <QtTest>

namespace {

const QString demoEmail = QString::fromUtf8(ServiceDefaults::demoEmail);
const QString demoPassword = QString::fromUtf8(ServiceDefaults::demoPassword);

double newestReading(const ApiClient &client)
{
    double newest = 0;
    for (const QJsonValue &site :
         client.get(QStringLiteral("sites")).json().value(QStringLiteral("sites")).toArray())
        newest = qMax(newest, site.toObject()
                                  .value(QStringLiteral("latest"))
                                  .toObject()
                                  .value(QStringLiteral("ts"))
                                  .toDouble());
    return newest;
}

} // namespace

class ServiceDemoTest : public QObject
{
    Q_OBJECT

  private:
    ServiceProcess service;
    std::unique_ptr<ApiClient> client;

  private Q_SLOTS:
    void initTestCase()
    {
        if (demoEmail.isEmpty() || demoPassword.isEmpty())
            QSKIP("this build has no demo account");
        service.environment().insert(QStringLiteral("KORVEX_DEMO_INTERVAL_S"), QStringLiteral("1"));
        QVERIFY2(service.start({QStringLiteral("--demo")}), service.output().constData());
        client = std::make_unique<ApiClient>(service.origin());
        // The account the console is built with signs in.
        QCOMPARE(client->login(demoEmail, demoPassword), 200);
    }

    void fleetHasSitesOfDifferentKinds()
    {
        const QJsonArray sites =
            client->get(QStringLiteral("sites")).json().value(QStringLiteral("sites")).toArray();
        // Enough sites over enough time zones that some produce at any hour, few enough to read.
        QVERIFY2(sites.size() >= 10 && sites.size() <= 12, QByteArray::number(sites.size()).constData());
        int solarOnly = 0;
        QSet<double> sizes;
        QSet<QString> locations;
        for (const QJsonValue &value : sites) {
            const QJsonObject site = value.toObject();
            sizes.insert(site.value(QStringLiteral("dc_kw")).toDouble());
            locations.insert(site.value(QStringLiteral("location")).toString());
            const QJsonObject latest = site.value(QStringLiteral("latest")).toObject();
            QVERIFY(latest.contains(QStringLiteral("ac_kw")));
            QVERIFY(latest.contains(QStringLiteral("load_kw")));
            QVERIFY(latest.contains(QStringLiteral("poa_w_m2")));
            if (site.value(QStringLiteral("bess_kwh")).toDouble() > 0) {
                const double soc = latest.value(QStringLiteral("soc")).toDouble(-1);
                const double soh = site.value(QStringLiteral("soh")).toDouble(-1);
                QVERIFY(soc >= 0 && soc <= 100);
                QVERIFY(soh > 80 && soh <= 100);
                QVERIFY(latest.contains(QStringLiteral("batt_temp")));
            } else {
                ++solarOnly;
                QVERIFY(!latest.contains(QStringLiteral("soc")));
                // No storage, no health figure: null, which is not 0.
                QVERIFY(site.contains(QStringLiteral("soh")));
                QVERIFY(site.value(QStringLiteral("soh")).isNull());
            }
        }
        QCOMPARE(solarOnly, 1);
        QCOMPARE(sizes.size(), sites.size());
        QCOMPARE(locations.size(), sites.size());
    }

    void sitesHaveAWeekOfHistory()
    {
        const int id = client->get(QStringLiteral("sites"))
                           .json()
                           .value(QStringLiteral("sites"))
                           .toArray()
                           .first()
                           .toObject()
                           .value(QStringLiteral("id"))
                           .toInt();
        const QJsonArray week = client->get(QStringLiteral("sites/%1/series?hours=168").arg(id))
                                    .json()
                                    .value(QStringLiteral("series"))
                                    .toArray();
        QVERIFY(week.size() >= 300 && week.size() <= 350);
        const double first = week.first().toObject().value(QStringLiteral("ts")).toDouble();
        QVERIFY(wallClockSeconds() - first > 6.9 * 86400);
        double peak = 0;
        int dark = 0;
        for (const QJsonValue &p : week) {
            const double ac = p.toObject().value(QStringLiteral("ac_kw")).toDouble();
            peak = qMax(peak, ac);
            dark += ac == 0 ? 1 : 0;
        }
        QVERIFY2(peak > 0, "the sun came up at least once in a week");
        QVERIFY2(dark > 0, "and went down");
        const QJsonObject summary = client->get(QStringLiteral("summary")).json();
        // One site has drop-outs now and then; the rest are always online.
        QVERIFY(summary.value(QStringLiteral("sites_online")).toInt() >=
                summary.value(QStringLiteral("sites_total")).toInt() - 1);
        QVERIFY(summary.value(QStringLiteral("avg_soh")).toDouble() > 80);
    }

    void simulatorKeepsPostingReadings()
    {
        const double before = newestReading(*client);
        QVERIFY(before > 0);
        QTRY_VERIFY_WITH_TIMEOUT(newestReading(*client) > before, 10000);
    }

    void restartNeitherSeedsAgainNorStops()
    {
        const int count =
            client->get(QStringLiteral("sites")).json().value(QStringLiteral("sites")).toArray().size();
        QCOMPARE(service.stop(), 0);
        QVERIFY2(service.start({QStringLiteral("--demo")}), service.output().constData());
        ApiClient again(service.origin());
        QCOMPARE(again.login(demoEmail, demoPassword), 200);
        QCOMPARE(again.get(QStringLiteral("sites")).json().value(QStringLiteral("sites")).toArray().size(),
                 count);
        const double before = newestReading(again);
        QTRY_VERIFY_WITH_TIMEOUT(newestReading(again) > before, 10000);
    }
};

QTEST_GUILESS_MAIN(ServiceDemoTest)
#include "tst_service_demo.moc"
