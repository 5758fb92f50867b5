// Readings over HTTP: ingest with a device token, batches, the series and the fleet summary.
#include "apifixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

#include <cmath>

using namespace ApiFixture;

// Inherits the fixture protectedly, so its members (service, the two signed-in clients one and
// two, carol, password, createSite, siteRecord, postReadings and the rest) are used here
// unqualified. Each test makes its own sites, so rows left by earlier tests never meet its checks.
class ServiceIngestTest : public QObject, protected ApiFixture::SignedIn
{
    Q_OBJECT

  private Q_SLOTS:
    // Starts the service once. Every test slot below talks to this same running instance.
    void initTestCase() { startService(); }

    // Posts a single JSON object first, then a JSON array, to the same ingest path. The reply's
    // "accepted" counts the readings taken from each.
    void ingestTakesOneReadingOrABatch()
    {
        const NewSite site = createSite(*one, QStringLiteral("Batch site"));
        // Taken before the post, so the arrival stamp can be bracketed on both sides. The floor
        // and the one-second slack on each side allow for the stamp being rounded to whole
        // seconds.
        const double before = wallClockSeconds();
        HttpReply reply =
            postReadings(service.origin(), site.token,
                         R"({"ac_kw":10,"load_kw":4,"soc":50,"batt_temp":25,"soh":99,"poa_w_m2":500})");
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.json().value(QStringLiteral("accepted")).toInt(), 1);
        QJsonObject latest = siteRecord(*one, site.id).value(QStringLiteral("latest")).toObject();
        QCOMPARE(latest.value(QStringLiteral("ac_kw")).toDouble(), 10.0);
        QCOMPARE(latest.value(QStringLiteral("soh")).toDouble(), 99.0);
        // Without "ts" the reading is stamped on arrival.
        QVERIFY(latest.value(QStringLiteral("ts")).toDouble() >= std::floor(before) - 1);
        QVERIFY(latest.value(QStringLiteral("ts")).toDouble() <= wallClockSeconds() + 1);

        // t lies at most a second ahead of the wall clock. The service takes that, unlike the
        // hour-ahead row of the refusal test below.
        const double t = std::floor(wallClockSeconds()) + 1;
        // Out of order on purpose. The newest reading sits in the middle and the oldest comes
        // last, so "latest" must be chosen by ts, not by position: 40 kW at t, not 30 kW at t -
        // 60.
        QJsonArray batch{reading(t - 30, 20), reading(t, 40), reading(t - 60, 30)};
        reply = postReadings(service.origin(), site.token, compactJson(batch));
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.json().value(QStringLiteral("accepted")).toInt(), 3);
        latest = siteRecord(*one, site.id).value(QStringLiteral("latest")).toObject();
        QCOMPARE(latest.value(QStringLiteral("ts")).toDouble(), t);
        QCOMPARE(latest.value(QStringLiteral("ac_kw")).toDouble(), 40.0);
        // The site record's soh reads 0 once the batch is in. The batch's readings carry no soh,
        // though the first reading sent 99.
        QCOMPARE(siteRecord(*one, site.id)
                     .value(QStringLiteral("site"))
                     .toObject()
                     .value(QStringLiteral("soh"))
                     .toDouble(),
                 0.0);
    }

    void badBatchesAreRefusedWhole_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("field"); // empty: no single member to blame
        QTest::addColumn<int>("index");     // -1: not about one reading
        // A whole-second stamp one hour ahead, built as text so it can be spliced into the JSON
        // body of the "ts an hour ahead" row.
        const QByteArray future = QByteArray::number(qint64(wallClockSeconds()) + 3600);
        // index counts from zero within the array: the soc of 101 is in the reading at index 1. A
        // bare object, as in the rows that follow, is reported as index 0.
        QTest::newRow("soc above 100 in the second reading")
            << QByteArray(R"([{"ac_kw":1},{"ac_kw":2,"soc":101},{"ac_kw":3}])") << QStringLiteral("soc") << 1;
        QTest::newRow("missing ac_kw")
            << QByteArray(R"([{"ac_kw":1},{"ac_kw":1},{"load_kw":3}])") << QStringLiteral("ac_kw") << 2;
        QTest::newRow("number sent as text")
            << QByteArray(R"({"ac_kw":"5"})") << QStringLiteral("ac_kw") << 0;
        QTest::newRow("negative load")
            << QByteArray(R"([{"ac_kw":1,"load_kw":-2}])") << QStringLiteral("load_kw") << 0;
        QTest::newRow("battery on fire")
            << QByteArray(R"({"ac_kw":1,"batt_temp":500})") << QStringLiteral("batt_temp") << 0;
        QTest::newRow("soh above 100")
            << QByteArray(R"({"ac_kw":1,"soh":100.5})") << QStringLiteral("soh") << 0;
        QTest::newRow("irradiance negative")
            << QByteArray(R"({"ac_kw":1,"poa_w_m2":-5})") << QStringLiteral("poa_w_m2") << 0;
        QTest::newRow("pr absurd") << QByteArray(R"({"ac_kw":1,"pr":7})") << QStringLiteral("pr") << 0;
        QTest::newRow("ts an hour ahead")
            << QByteArray(R"([{"ac_kw":1},{"ac_kw":1,"ts":)" + future + "}]") << QStringLiteral("ts") << 1;
        QTest::newRow("ts as text") << QByteArray(R"({"ac_kw":1,"ts":"yesterday"})") << QStringLiteral("ts")
                                    << 0;
        QTest::newRow("ts before 2000") << QByteArray(R"({"ac_kw":1,"ts":12})") << QStringLiteral("ts") << 0;
        // A member that is not an object names its position but no field.
        QTest::newRow("reading not an object") << QByteArray(R"([{"ac_kw":1},5])") << QString() << 1;
        // Faults of the whole body, with no reading to point at, give no field and index -1.
        QTest::newRow("empty batch") << QByteArray("[]") << QString() << -1;
        QTest::newRow("not json") << QByteArray("ac_kw=1") << QString() << -1;
        QTest::newRow("bare number") << QByteArray("42") << QString() << -1;
    }

    void badBatchesAreRefusedWhole()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, field);
        QFETCH(int, index);
        const NewSite site = createSite(*one, QStringLiteral("Strict site"));
        // A good reading two minutes old is stored first. The check that nothing of the bad batch
        // was kept then compares against a site that already has a latest reading and one series
        // point.
        const double t = std::floor(wallClockSeconds()) - 120;
        QCOMPARE(postReadings(service.origin(), site.token, compactJson(reading(t, 77))).status, 200);
        const QJsonObject before = siteRecord(*one, site.id);

        const HttpReply reply = postReadings(service.origin(), site.token, body);
        QCOMPARE(reply.status, 400);
        const QJsonObject error = reply.json();
        QVERIFY(!error.value(QStringLiteral("error")).toString().isEmpty());
        QCOMPARE(error.value(QStringLiteral("field")).toString(), field);
        // toInt(-1) makes an absent "index" read as -1, matching the rows that expect none.
        QCOMPARE(error.value(QStringLiteral("index")).toInt(-1), index);
        if (!field.isEmpty())
            QVERIFY(error.value(QStringLiteral("error")).toString().contains(field));

        // Nothing of the batch was kept, not even its good readings.
        QCOMPARE(siteRecord(*one, site.id), before);
        // The series still holds only the good reading sent before the bad batch.
        QCOMPARE(seriesCount(*one, site.id, 1), 1);
    }

    void ingestNeedsTheSitesToken_data()
    {
        QTest::addColumn<QByteArray>("authorization"); // "<token>" stands for the site's token
        QTest::newRow("none") << QByteArray();
        // A well-formed bearer value that is not the token of any site.
        QTest::newRow("wrong token") << QByteArray("Bearer aW52ZW50ZWQtdG9rZW4tdGhhdC1kb2VzLW5vdC1leGlzdA");
        QTest::newRow("token with an extra character") << QByteArray("Bearer <token>x");
        QTest::newRow("token cut short") << QByteArray("Bearer <token-1>");
        QTest::newRow("basic scheme") << QByteArray("Basic <token>");
        QTest::newRow("empty bearer") << QByteArray("Bearer ");
        QTest::newRow("token without scheme") << QByteArray("<token>");
    }

    void ingestNeedsTheSitesToken()
    {
        QFETCH(QByteArray, authorization);
        const NewSite site = createSite(*one, QStringLiteral("Guarded site"));
        // Fills the placeholders with this test's own token, or with the token minus its last
        // character.
        authorization.replace("<token-1>", site.token.left(site.token.size() - 1));
        authorization.replace("<token>", site.token);
        HeaderList headers{{"Content-Type", "application/json"}};
        // The "none" row sends no Authorization header at all, rather than an empty one.
        if (!authorization.isEmpty())
            headers.append({"Authorization", authorization});
        const HttpReply reply =
            httpRequest(service.origin(), "POST", "/api/tessary/ingest", R"({"ac_kw":1})", headers);
        QCOMPARE(reply.status, 401);
        QVERIFY(reply.json().contains(QStringLiteral("error")));
        // No "latest" key means the refused post stored nothing for the site.
        QVERIFY(!siteRecord(*one, site.id).contains(QStringLiteral("latest")));

        // The scheme's name is case-insensitive; the token is not.
        const HttpReply good =
            httpRequest(service.origin(), "POST", "/api/tessary/ingest", R"({"ac_kw":1})",
                        {{"Authorization", "bearer " + site.token}, {"Content-Type", "application/json"}});
        // The same body and site succeed here. So each 401 above came from the form of the header,
        // not from the body.
        QCOMPARE(good.status, 200);
    }

    // The token alone decides the site. A reading sent with B's token lands on B, under the second
    // client, and leaves A under the first client untouched.
    void readingsGoToTheTokensOwnSite()
    {
        const NewSite a = createSite(*one, QStringLiteral("Site A"));
        const NewSite b = createSite(*two, QStringLiteral("Site B"));
        QCOMPARE(postReadings(service.origin(), b.token, R"({"ac_kw":321})").status, 200);
        QVERIFY(!siteRecord(*one, a.id).contains(QStringLiteral("latest")));
        QCOMPARE(siteRecord(*two, b.id)
                     .value(QStringLiteral("latest"))
                     .toObject()
                     .value(QStringLiteral("ac_kw"))
                     .toDouble(),
                 321.0);
    }

    void performanceRatioIsDerivedFromIrradiance_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<double>("pr"); // -1: none
        // The site has 1000 kW DC: at 800 W/m², 640 kW AC is a ratio of 0.8.
        QTest::newRow("derived") << QByteArray(R"({"ac_kw":640,"poa_w_m2":800})") << 0.8;
        // A pr sent by the device is kept as sent, not replaced by the 0.8 derived from
        // irradiance.
        QTest::newRow("sent by the device")
            << QByteArray(R"({"ac_kw":640,"poa_w_m2":800,"pr":0.77})") << 0.77;
        // With zero irradiance the ratio would be 0 over 0, and the reading carries no pr.
        QTest::newRow("night") << QByteArray(R"({"ac_kw":0,"poa_w_m2":0})") << -1.0;
        QTest::newRow("no irradiance") << QByteArray(R"({"ac_kw":640})") << -1.0;
    }

    void performanceRatioIsDerivedFromIrradiance()
    {
        QFETCH(QByteArray, body);
        QFETCH(double, pr);
        // 1000 kW DC and no battery, the figures the data rows' arithmetic assumes.
        const NewSite site = createSite(*one, QStringLiteral("PR site"), 1000, 0);
        QCOMPARE(postReadings(service.origin(), site.token, body).status, 200);
        const QJsonObject latest = siteRecord(*one, site.id).value(QStringLiteral("latest")).toObject();
        // A pr of -1 in a data row means the key must be absent, not present with some value.
        if (pr < 0)
            QVERIFY(!latest.contains(QStringLiteral("pr")));
        else
            QCOMPARE(latest.value(QStringLiteral("pr")).toDouble(), pr);
    }

    void seriesAveragesReadingsIntoBuckets()
    {
        const NewSite site = createSite(*one, QStringLiteral("Series site"));
        // Thirty readings in five whole minutes that share one five-minute bucket, and one
        // reading two hours earlier.
        const double base = std::floor((wallClockSeconds() - 900) / 300) * 300;
        // base is a multiple of 300 at least 15 minutes back. For example, if now - 900 is 10 000
        // 310, base is 10 000 200. Offsets 0 to 290 then stay in one five-minute bucket and inside
        // the one-hour window.
        QJsonArray batch;
        for (int minute = 0; minute < 5; ++minute) {
            for (int step = 0; step < 6; ++step) {
                // Within minute m, ac_kw runs from 100m to 100m + 5 while load and soc stay
                // constant. Each one-minute mean is therefore 100m + 2.5.
                QJsonObject r = reading(base + 60 * minute + 10 * step, 100 * minute + step);
                r.insert(QStringLiteral("load_kw"), 10.0 * minute);
                r.insert(QStringLiteral("soc"), 50.0 + minute);
                batch.append(r);
            }
        }
        // Outside the one-hour window but inside the day. 7200 is a multiple of both 300 and 1800,
        // so this reading starts a bucket of its own at every width.
        batch.append(reading(base - 7200, 1));
        QCOMPARE(postReadings(service.origin(), site.token, compactJson(batch)).status, 200);

        // One hour: one-minute buckets, the old reading left out.
        const QJsonArray hour = one->get(QStringLiteral("sites/%1/series?hours=1").arg(site.id))
                                    .json()
                                    .value(QStringLiteral("series"))
                                    .toArray();
        QCOMPARE(hour.size(), 5);
        for (int minute = 0; minute < 5; ++minute) {
            const QJsonObject p = hour.at(minute).toObject();
            QCOMPARE(p.value(QStringLiteral("ts")).toDouble(), base + 60 * minute);
            QCOMPARE(p.value(QStringLiteral("ac_kw")).toDouble(), 100.0 * minute + 2.5); // mean of +0…+5
            QCOMPARE(p.value(QStringLiteral("load_kw")).toDouble(), 10.0 * minute);
            QCOMPARE(p.value(QStringLiteral("soc")).toDouble(), 50.0 + minute);
        }

        // A day: five-minute buckets, so the thirty readings are one point; the old one is its own.
        const QJsonArray day = one->get(QStringLiteral("sites/%1/series?hours=24").arg(site.id))
                                   .json()
                                   .value(QStringLiteral("series"))
                                   .toArray();
        QCOMPARE(day.size(), 2);
        // Points come back in ascending ts. The old reading's bucket stamp is exactly its own ts,
        // since base - 7200 is bucket-aligned.
        QCOMPARE(day.at(0).toObject().value(QStringLiteral("ts")).toDouble(), base - 7200);
        QCOMPARE(day.at(1).toObject().value(QStringLiteral("ts")).toDouble(), base);
        // The mean of all thirty readings: the minute means 2.5, 102.5, 202.5, 302.5 and 402.5
        // average to 202.5.
        QCOMPARE(day.at(1).toObject().value(QStringLiteral("ac_kw")).toDouble(), 202.5);

        // A week: half-hour buckets, ascending.
        const QJsonArray week = one->get(QStringLiteral("sites/%1/series?hours=168").arg(site.id))
                                    .json()
                                    .value(QStringLiteral("series"))
                                    .toArray();
        // base need not be a multiple of 1800. The thirty readings may therefore straddle a
        // half-hour boundary and make two points, besides the old one.
        QVERIFY(week.size() >= 2 && week.size() <= 3);
        QVERIFY(week.first().toObject().value(QStringLiteral("ts")).toDouble() <
                week.last().toObject().value(QStringLiteral("ts")).toDouble());
        // Week buckets are stamped at multiples of 1800 seconds.
        QCOMPARE(std::fmod(week.last().toObject().value(QStringLiteral("ts")).toDouble(), 1800.0), 0.0);
    }

    void seriesWindowMustBeOneHourToOneWeek_data()
    {
        QTest::addColumn<QString>("query");
        QTest::newRow("zero") << QStringLiteral("hours=0");
        QTest::newRow("above a week") << QStringLiteral("hours=169");
        QTest::newRow("negative") << QStringLiteral("hours=-1");
        QTest::newRow("fraction") << QStringLiteral("hours=24.5");
        QTest::newRow("word") << QStringLiteral("hours=day");
        QTest::newRow("empty") << QStringLiteral("hours=");
        // An empty query leaves "series?" with no hours parameter at all.
        QTest::newRow("missing") << QString();
        // Refused even though each value alone would be in range.
        QTest::newRow("twice") << QStringLiteral("hours=24&hours=48");
        QTest::newRow("huge") << QStringLiteral("hours=99999999999999999999");
    }

    void seriesWindowMustBeOneHourToOneWeek()
    {
        QFETCH(QString, query);
        const NewSite site = createSite(*one, QStringLiteral("Window site"));
        const HttpReply reply = one->get(QStringLiteral("sites/%1/series?%2").arg(site.id).arg(query));
        QCOMPARE(reply.status, 400);
        QVERIFY(reply.json().contains(QStringLiteral("error")));
        // The bounds 168 and 1 are accepted on the same site. So each 400 above came from the
        // value of the query, not from the site.
        QCOMPARE(one->get(QStringLiteral("sites/%1/series?hours=168").arg(site.id)).status, 200);
        QCOMPARE(one->get(QStringLiteral("sites/%1/series?hours=1").arg(site.id)).status, 200);
    }

    void summaryFiguresMatchAHandComputation()
    {
        const double now = std::floor(wallClockSeconds());
        // The start of the current UTC day, as a multiple of 86400.
        const double midnight = std::floor(now / 86400) * 86400;
        if (now - midnight < 120)
            QSKIP("the UTC day began less than two minutes ago: too little of it to hold the readings");
        // At most 1200 s, and always leaving 60 s after midnight, so A's oldest reading at now -
        // span falls within today. For example, at 00:10:00 span is 540 and the first reading is
        // at 00:01:00.
        const double span = qMin(1200.0, now - midnight - 60);

        ApiClient client(service.origin());
        // A fresh client signed in as carol. sites_total of 3 below holds only if carol's fleet is
        // exactly these three sites.
        QCOMPARE(client.login(carol, password), 200);
        const NewSite a = createSite(client, QStringLiteral("A"), 2000, 1000);
        const NewSite b = createSite(client, QStringLiteral("B"), 1000, 0);
        const NewSite c = createSite(client, QStringLiteral("C"), 800, 500);

        // A: 100 → 300 → 200 kW, half a span apart, SoH 95 at the end.
        QJsonObject a2 = reading(now - 1, 200);
        a2.insert(QStringLiteral("soh"), 95.0);
        QCOMPARE(postReadings(service.origin(), a.token,
                              compactJson(QJsonArray{reading(now - span, 100), reading(now - span / 2, 300), a2}))
                     .status,
                 200);
        // B (no battery): 50 → 70 kW over 50 s.
        QCOMPARE(postReadings(service.origin(), b.token,
                              compactJson(QJsonArray{reading(now - 100, 50), reading(now - 50, 70)}))
                     .status,
                 200);
        // C: one reading 40 minutes old, so offline; its SoH still counts.
        QJsonObject c1 = reading(now - 2400, 999);
        c1.insert(QStringLiteral("soh"), 80.0);
        QCOMPARE(postReadings(service.origin(), c.token, compactJson(c1)).status, 200);

        // Trapezoids: each interval's length times the mean of its end powers. The last reading is
        // at now - 1, so the second interval is span/2 - 1. With span 1200: 600·200 + 599·250 =
        // 269 750 kW·s.
        const double energyA = (span / 2) * (100 + 300) / 2 + (span / 2 - 1) * (300 + 200) / 2; // kW·s
        // 50 s at a mean of 60 kW is 3000 kW·s. C's single reading spans no interval and adds
        // nothing.
        const double energyB = 50.0 * (50 + 70) / 2;
        // Dividing by 3600 turns kW·s into kWh, then by 1000 into MWh.
        const double energyMwh = (energyA + energyB) / 3600.0 / 1000.0;

        const QJsonObject summary = client.get(QStringLiteral("summary")).json();
        // A's latest 200 plus B's latest 70. C's 999 is left out because C counts as offline.
        QCOMPARE(summary.value(QStringLiteral("power_kw")).toDouble(), 270.0);
        QCOMPARE(summary.value(QStringLiteral("sites_online")).toInt(), 2);
        QCOMPARE(summary.value(QStringLiteral("sites_total")).toInt(), 3);
        // The mean of A's 95 and C's 80. B sent no soh and is not part of the mean.
        QCOMPARE(summary.value(QStringLiteral("avg_soh")).toDouble(), 87.5);
        QVERIFY(qAbs(summary.value(QStringLiteral("energy_today_mwh")).toDouble() - energyMwh) < 1e-9);
        // Half a tonne of CO2 per MWh of energy today.
        QVERIFY(qAbs(summary.value(QStringLiteral("co2_avoided_t")).toDouble() - energyMwh * 0.5) < 1e-9);
        // C's silence is the one open alert.
        QCOMPARE(summary.value(QStringLiteral("active_alerts")).toInt(), 1);
        const QJsonArray alerts =
            client.get(QStringLiteral("alerts")).json().value(QStringLiteral("alerts")).toArray();
        // The alerts list agrees with the summary's count and names C's offline rule.
        QCOMPARE(alerts.size(), 1);
        QCOMPARE(alerts.first().toObject().value(QStringLiteral("site_name")).toString(),
                 QStringLiteral("C"));
        QCOMPARE(alerts.first().toObject().value(QStringLiteral("rule")).toString(),
                 QStringLiteral("offline"));
    }
};

// Runs the private slots in declaration order under a QCoreApplication, with initTestCase first.
QTEST_GUILESS_MAIN(ServiceIngestTest)
#include "tst_service_ingest.moc"
