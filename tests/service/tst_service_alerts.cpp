/*
 * Runs a real service process and checks, over HTTP, how stored alerts follow the readings a site
 * posts. initTestCase must run first: it adds two accounts in different organisations, starts the
 * service and signs one client in to each account, and every later slot uses that service and
 * those clients. Each test creates a fresh site, posts readings with that site's token, and then
 * reads the alert list back through a signed-in client. Alerts are fetched with one list request
 * and filtered by site id, so alerts left by earlier tests never change the counts. The checks
 * cover raising and closing alerts, acknowledgement and the summary's active count, and hiding one
 * organisation's alerts from the other.
 */
#include "serviceprocess.h"

#include <QJsonArray>
#include <QtTest>

#include <cmath>

namespace {

// Both accounts are created with this password in initTestCase and signed in with it.
const QString password = QStringLiteral("alerts are fun");

using Site = CreatedSite;

// Open alerts of one site as "rule/severity", oldest first.
QStringList openAlerts(const ApiClient &client, int siteId)
{
    QStringList open;
    for (const QJsonValue &v :
         client.get(QStringLiteral("alerts")).json().value(QStringLiteral("alerts")).toArray()) {
        const QJsonObject alert = v.toObject();
        // "open" is compared as the integer 1, not as a JSON boolean. Prepending reverses the
        // reply's order, so the result is oldest first because the reply lists newest first, which
        // alertsCloseWhenTheConditionEnds checks.
        if (alert.value(QStringLiteral("site_id")).toInt() == siteId &&
            alert.value(QStringLiteral("open")).toInt() == 1)
            open.prepend(alert.value(QStringLiteral("rule")).toString() + QLatin1Char('/') +
                         alert.value(QStringLiteral("severity")).toString());
    }
    return open;
}

// Returns every alert of the site, open or closed, in the reply's own order, as whole objects, so
// callers can read ids, acked and cleared_ts.
QList<QJsonObject> alertsOf(const ApiClient &client, int siteId)
{
    QList<QJsonObject> alerts;
    for (const QJsonValue &v :
         client.get(QStringLiteral("alerts")).json().value(QStringLiteral("alerts")).toArray()) {
        if (v.toObject().value(QStringLiteral("site_id")).toInt() == siteId)
            alerts.append(v.toObject());
    }
    return alerts;
}

} // namespace

class ServiceAlertsTest : public QObject
{
    Q_OBJECT

  private:
    ServiceProcess service;
    std::unique_ptr<ApiClient> one;
    std::unique_ptr<ApiClient> two;

    // The default battery of 1000 kWh makes the charge rule apply. Passing 0 gives a solar-only
    // site, on which a low charge raises nothing.
    Site createSite(const ApiClient &client, double bessKwh = 1000)
    {
        return client.createSite({{QStringLiteral("name"), QStringLiteral("Alert site")},
                                  {QStringLiteral("dc_kw"), 1000.0},
                                  {QStringLiteral("bess_kwh"), bessKwh}});
    }

    // A failed QCOMPARE here returns only from this helper. The failure is recorded, but the
    // calling test goes on running.
    void post(const Site &site, const QByteArray &reading)
    {
        QCOMPARE(postReadings(service.origin(), site.token, reading).status, 200);
    }

  private Q_SLOTS:
    // The two accounts belong to different organisations, which
    // anotherOrganisationsAlertIsNotFound relies on. The clients are made from the origin the
    // started service reports.
    void initTestCase()
    {
        QVERIFY(service.addUser(QStringLiteral("ops@one.example"), QStringLiteral("Ops"),
                                QStringLiteral("One"), password));
        QVERIFY(service.addUser(QStringLiteral("ops@two.example"), QStringLiteral("Ops"),
                                QStringLiteral("Two"), password));
        QVERIFY2(service.start(), service.output().constData());
        one = std::make_unique<ApiClient>(service.origin());
        two = std::make_unique<ApiClient>(service.origin());
        QCOMPARE(one->login(QStringLiteral("ops@one.example"), password), 200);
        QCOMPARE(two->login(QStringLiteral("ops@two.example"), password), 200);
    }

    // The rows pin each border from both sides. 44.9 opens nothing while 45 opens the warning, 55
    // opens only the critical alert, and a charge of 9.9 is low while 10 is not. A charge of 3 on
    // a site with bessKwh 0 raises nothing.
    void readingRulesRaiseAlerts_data()
    {
        QTest::addColumn<double>("bessKwh");
        QTest::addColumn<QByteArray>("reading");
        QTest::addColumn<QStringList>("open");
        QTest::newRow("normal") << 1000.0 << QByteArray(R"({"ac_kw":1,"batt_temp":30,"soc":50})")
                                << QStringList();
        QTest::newRow("just below warning")
            << 1000.0 << QByteArray(R"({"ac_kw":1,"batt_temp":44.9})") << QStringList();
        QTest::newRow("warning at 45") << 1000.0 << QByteArray(R"({"ac_kw":1,"batt_temp":45})")
                                       << QStringList{QStringLiteral("batt_temp_high/warning")};
        QTest::newRow("warm") << 1000.0 << QByteArray(R"({"ac_kw":1,"batt_temp":50.2})")
                              << QStringList{QStringLiteral("batt_temp_high/warning")};
        QTest::newRow("critical at 55") << 1000.0 << QByteArray(R"({"ac_kw":1,"batt_temp":55})")
                                        << QStringList{QStringLiteral("batt_temp_critical/critical")};
        QTest::newRow("low charge") << 1000.0 << QByteArray(R"({"ac_kw":1,"soc":9.9})")
                                    << QStringList{QStringLiteral("soc_low/info")};
        QTest::newRow("charge at 10") << 1000.0 << QByteArray(R"({"ac_kw":1,"soc":10})") << QStringList();
        QTest::newRow("hot and empty")
            << 1000.0 << QByteArray(R"({"ac_kw":1,"soc":3,"batt_temp":60})")
            << QStringList{QStringLiteral("batt_temp_critical/critical"), QStringLiteral("soc_low/info")};
        QTest::newRow("solar only ignores charge")
            << 0.0 << QByteArray(R"({"ac_kw":1,"soc":3})") << QStringList();
        QTest::newRow("old reading means offline")
            << 1000.0
            << QByteArray(R"({"ac_kw":1,"ts":)") + QByteArray::number(qint64(wallClockSeconds()) - 3600) + "}"
            << QStringList{QStringLiteral("offline/critical")};
    }

    void readingRulesRaiseAlerts()
    {
        QFETCH(double, bessKwh);
        QFETCH(QByteArray, reading);
        QFETCH(QStringList, open);
        const Site site = createSite(*one, bessKwh);
        post(site, reading);
        QStringList actual = openAlerts(*one, site.id);
        // openAlerts returns the alerts in time order, but the expected lists are alphabetical, so
        // they are sorted before comparing.
        actual.sort();
        QCOMPARE(actual, open);
        for (const QJsonObject &alert : alertsOf(*one, site.id)) {
            QCOMPARE(alert.value(QStringLiteral("site_name")).toString(), QStringLiteral("Alert site"));
            QVERIFY(!alert.value(QStringLiteral("message")).toString().isEmpty());
            QVERIFY(alert.value(QStringLiteral("acked")).isDouble());
            QCOMPARE(alert.value(QStringLiteral("acked")).toInt(), 0);
            // The alert's ts is when it was raised, close to the wall clock, even in the offline
            // row whose reading is an hour old.
            QVERIFY(qAbs(alert.value(QStringLiteral("ts")).toDouble() - wallClockSeconds()) < 60);
        }
    }

    // Four warm readings arrive in three posts, the last a JSON array of two. Exactly one alert
    // row exists afterwards, so a persisting condition keeps its open alert instead of adding
    // another.
    void oneOpenAlertPerSiteAndRule()
    {
        const Site site = createSite(*one);
        post(site, R"({"ac_kw":1,"batt_temp":47})");
        post(site, R"({"ac_kw":1,"batt_temp":48})");
        post(site, R"([{"ac_kw":1,"batt_temp":49},{"ac_kw":1,"batt_temp":50}])");
        QCOMPARE(alertsOf(*one, site.id).size(), 1);
        QCOMPARE(openAlerts(*one, site.id), QStringList{QStringLiteral("batt_temp_high/warning")});
    }

    void alertsCloseWhenTheConditionEnds()
    {
        const Site site = createSite(*one);
        post(site, R"({"ac_kw":1,"batt_temp":47})");
        post(site, R"({"ac_kw":1,"batt_temp":57})");
        // Warmer: the warning closes, the critical alert opens.
        QCOMPARE(openAlerts(*one, site.id), QStringList{QStringLiteral("batt_temp_critical/critical")});
        // A cool reading closes the critical alert as well, leaving nothing open.
        post(site, R"({"ac_kw":1,"batt_temp":30})");
        QCOMPARE(openAlerts(*one, site.id), QStringList());
        // Closed alerts stay listed, newest first, until someone acknowledges them.
        const QList<QJsonObject> alerts = alertsOf(*one, site.id);
        QCOMPARE(alerts.size(), 2);
        QCOMPARE(alerts.at(0).value(QStringLiteral("severity")).toString(), QStringLiteral("critical"));
        QCOMPARE(alerts.at(1).value(QStringLiteral("severity")).toString(), QStringLiteral("warning"));
        for (const QJsonObject &alert : alerts) {
            QVERIFY(alert.value(QStringLiteral("cleared_ts")).isDouble());
            QCOMPARE(alert.value(QStringLiteral("acked")).toInt(), 0);
        }
        // A reading without a temperature says nothing about it.
        post(site, R"({"ac_kw":1,"batt_temp":48})");
        // The temperature-less reading leaves the warning from the reading before it open.
        post(site, R"({"ac_kw":1})");
        QCOMPARE(openAlerts(*one, site.id), QStringList{QStringLiteral("batt_temp_high/warning")});
    }

    // A reading at 56 degrees with a charge of 4 opens two alerts. Acknowledging one drops the
    // summary's active_alerts by exactly one, and a second acknowledgement still answers 200
    // without dropping it again.
    void acknowledgingCountsDownActiveAlerts()
    {
        const Site site = createSite(*one);
        post(site, R"({"ac_kw":1,"batt_temp":56,"soc":4})");
        const int before =
            one->get(QStringLiteral("summary")).json().value(QStringLiteral("active_alerts")).toInt();
        const QList<QJsonObject> alerts = alertsOf(*one, site.id);
        QCOMPARE(alerts.size(), 2);
        // The first alert in the list is taken; the test does not depend on which rule it is.
        const int id = alerts.first().value(QStringLiteral("id")).toInt();

        const HttpReply reply = one->post(QStringLiteral("alerts/%1/ack").arg(id));
        QCOMPARE(reply.status, 200);
        for (const QJsonObject &alert : alertsOf(*one, site.id)) {
            const bool acked = alert.value(QStringLiteral("id")).toInt() == id;
            QVERIFY2(alert.value(QStringLiteral("acked")).isDouble(), "acked is a number, not a boolean");
            QCOMPARE(alert.value(QStringLiteral("acked")).toInt(), acked ? 1 : 0);
        }
        QCOMPARE(one->get(QStringLiteral("summary")).json().value(QStringLiteral("active_alerts")).toInt(),
                 before - 1);
        // Acknowledging twice is harmless.
        QCOMPARE(one->post(QStringLiteral("alerts/%1/ack").arg(id)).status, 200);
        QCOMPARE(one->get(QStringLiteral("summary")).json().value(QStringLiteral("active_alerts")).toInt(),
                 before - 1);
        // An acknowledged alert whose condition persists is not raised again.
        post(site, R"({"ac_kw":1,"batt_temp":58,"soc":4})");
        // Still two rows: the acknowledged alert is neither reopened nor added again, and the
        // alert that was not acknowledged stays the single row for its rule.
        QCOMPARE(alertsOf(*one, site.id).size(), 2);
    }

    // An alert id from another organisation must get the same 404 and the same body as an id that
    // does not exist, so the reply never shows that the id is real. The refused acknowledgement
    // also leaves the alert unacknowledged.
    void anotherOrganisationsAlertIsNotFound()
    {
        const Site theirs = createSite(*two);
        post(theirs, R"({"ac_kw":1,"batt_temp":56})");
        const QList<QJsonObject> alerts = alertsOf(*two, theirs.id);
        QCOMPARE(alerts.size(), 1);
        const int id = alerts.first().value(QStringLiteral("id")).toInt();

        const HttpReply foreign = one->post(QStringLiteral("alerts/%1/ack").arg(id));
        // 987654 is taken as an id that no alert in this run reaches.
        const HttpReply missing = one->post(QStringLiteral("alerts/987654/ack"));
        QCOMPARE(foreign.status, 404);
        QCOMPARE(missing.status, 404);
        QCOMPARE(foreign.body, missing.body);
        QCOMPARE(alertsOf(*two, theirs.id).first().value(QStringLiteral("acked")).toInt(), 0);
        // The owning organisation's alert does not appear in the other organisation's list either.
        QVERIFY(alertsOf(*one, theirs.id).isEmpty());
    }
};

QTEST_GUILESS_MAIN(ServiceAlertsTest)
#include "tst_service_alerts.moc"
