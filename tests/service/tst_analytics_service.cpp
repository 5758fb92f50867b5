/*
 * Exercises the running service end to end over HTTP. initTestCase plants every fleet once through
 * plantFleets, and the signed-in clients one, two, empty and calm then fetch analytics, insights
 * and answers. These are compared with figures counted by hand from the planted readings.
 * siteNamed picks one site record out of the analytics JSON, and utcMidnight lets the energy-today
 * test skip when the day boundary falls inside the posted readings.
 * acknowledgedAlertsAreNoLongerOpen changes state by acknowledging one of two's alerts, and it is
 * declared last.
 */
#include "analyticsfixture.h"
#include "testhelpers.h"

#include <QJsonArray>
#include <QtTest>

#include <cmath>

// GET analytics, GET ai/insights and POST ai/ask of a real service, over readings that the test
// posts through the ingest endpoint. Every expected figure below is worked out by hand in the
// comment beside it.
namespace {

using namespace AnalyticsFixture;

// Returns the first site in the "sites" array whose name matches exactly, or an empty object when
// none does.
QJsonObject siteNamed(const QJsonObject &analytics, const QString &name)
{
    for (const QJsonValue &site : analytics.value(QStringLiteral("sites")).toArray()) {
        if (site.toObject().value(QStringLiteral("name")).toString() == name)
            return site.toObject();
    }
    return {};
}

double utcMidnight(double ts)
{
    // Start of the UTC day holding ts: floor(ts / 86400) × 86400. For example, 90000 s gives
    // 86400.
    return std::floor(ts / 86400.0) * 86400.0;
}

} // namespace

class AnalyticsServiceTest : public QObject, protected AnalyticsFixture::PlantedFleets
{
    Q_OBJECT

  private Q_SLOTS:
    // Every later test reads the data planted here and none plants its own.
    void initTestCase() { plantFleets(); }

    // Each of the three endpoints, called without credentials, must refuse.
    void signedInOnly_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("path");
        QTest::newRow("analytics") << QByteArray("GET") << QByteArray("/api/tessary/analytics");
        QTest::newRow("insights") << QByteArray("GET") << QByteArray("/api/tessary/ai/insights");
        QTest::newRow("ask") << QByteArray("POST") << QByteArray("/api/tessary/ai/ask");
    }

    void signedInOnly()
    {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, path);
        // Sent with no session, and the same question body goes with each request, so even the GET
        // endpoints are tried with a body and must still answer 401.
        const HttpReply reply =
            httpRequest(service.origin(), method, path, R"({"question":"Which sites are offline?"})",
                        {{"Content-Type", "application/json"}});
        QCOMPARE(reply.status, 401);
        // The refusal must not carry planted data, such as a site name.
        QVERIFY(!reply.body.contains("Quarry"));
    }

    void fleetFiguresMatchTheHandCount()
    {
        const HttpReply reply = one->get(QStringLiteral("analytics"));
        QCOMPARE(reply.status, 200);
        const QJsonObject a = reply.json();

        // (327.5 + 333.33 + 341.67) kWh / ((1000 + 2000 + 1000) kW × 0.41667 kWh/m²) = 1002.5 / 1666.67
        QVERIFY(qAbs(a.value(QStringLiteral("avg_pr")).toDouble() - 0.6015) < 1e-4);
        // Battery sites only, newest SoH each: (97.2 + 93.8 + 99.0) / 3.
        QVERIFY(qAbs(a.value(QStringLiteral("avg_soh")).toDouble() - 96.6667) < 1e-4);
        // Harbour lost 98.0 - 97.2 = 0.8, Ridge 95.0 - 93.8 = 1.2; Valley has no start of week.
        QVERIFY(qAbs(a.value(QStringLiteral("avg_degradation_7d")).toDouble() - 1.0) < 1e-9);
        // Unacknowledged: Ridge's 56.5 °C and Quarry's silence are critical, Harbour's 8 % is info.
        const QJsonObject alerts = a.value(QStringLiteral("alerts")).toObject();
        QCOMPARE(alerts.value(QStringLiteral("critical")).toInt(-1), 2);
        QCOMPARE(alerts.value(QStringLiteral("warning")).toInt(-1), 0);
        QCOMPARE(alerts.value(QStringLiteral("info")).toInt(-1), 1);

        // Fleet one holds exactly five sites, none of them from another organisation.
        QCOMPARE(a.value(QStringLiteral("sites")).toArray().size(), 5);
        // Location and kind come back from the planted site records. Kind depends on whether the
        // site has a battery.
        QCOMPARE(siteNamed(a, QStringLiteral("Harbour Battery")).value(QStringLiteral("location")).toString(),
                 QStringLiteral("Harbour Battery Town"));
        QCOMPARE(siteNamed(a, QStringLiteral("Harbour Battery")).value(QStringLiteral("kind")).toString(),
                 QStringLiteral("Solar + BESS"));
        QCOMPARE(siteNamed(a, QStringLiteral("Dune Solar")).value(QStringLiteral("kind")).toString(),
                 QStringLiteral("Solar"));
    }

    // Each row names a site, a member of its analytics record, and the expected value. An invalid
    // QVariant means the member must be present and JSON null.
    void siteFiguresMatchTheHandCount_data()
    {
        QTest::addColumn<QString>("site");
        QTest::addColumn<QString>("member");
        QTest::addColumn<QVariant>("expected"); // a double, or invalid for JSON null
        const QVariant null;
        QTest::newRow("Harbour PR") << "Harbour Battery"
                                    << "pr_24h" << QVariant(327.5 / 416.6667);
        QTest::newRow("Harbour SoH") << "Harbour Battery"
                                     << "soh" << QVariant(97.2);
        QTest::newRow("Harbour hottest in 24 h") << "Harbour Battery"
                                                 << "max_temp_24h" << QVariant(33.0);
        // 333.33 / (2000 × 0.41667) = 0.4.
        QTest::newRow("Dune PR") << "Dune Solar"
                                 << "pr_24h" << QVariant(0.4);
        QTest::newRow("Dune SoH, no battery") << "Dune Solar"
                                              << "soh" << null;
        QTest::newRow("Dune temperature") << "Dune Solar"
                                          << "max_temp_24h" << null;
        // 341.67 / (1000 × 0.41667) = 0.82.
        QTest::newRow("Ridge PR") << "Ridge Storage"
                                  << "pr_24h" << QVariant(0.82);
        QTest::newRow("Ridge SoH") << "Ridge Storage"
                                   << "soh" << QVariant(93.8);
        QTest::newRow("Ridge hot battery") << "Ridge Storage"
                                           << "max_temp_24h" << QVariant(56.5);
        // Valley's readings carry no irradiance, so its PR is null even though it made 156 kWh.
        QTest::newRow("Valley PR, no irradiance") << "Valley Storage"
                                                  << "pr_24h" << null;
        QTest::newRow("Valley SoH") << "Valley Storage"
                                    << "soh" << QVariant(99.0);
        QTest::newRow("Valley temperature") << "Valley Storage"
                                            << "max_temp_24h" << QVariant(35.0);
        // A single reading makes no interval, so there is nothing to divide.
        QTest::newRow("Quarry PR, one reading") << "Quarry Solar"
                                                << "pr_24h" << null;
        QTest::newRow("Quarry SoH") << "Quarry Solar"
                                    << "soh" << null;
    }

    void siteFiguresMatchTheHandCount()
    {
        QFETCH(QString, site);
        QFETCH(QString, member);
        QFETCH(QVariant, expected);
        // The analytics are fetched afresh for each row.
        const QJsonObject record = siteNamed(one->get(QStringLiteral("analytics")).json(), site);
        QVERIFY2(!record.isEmpty(), qPrintable(site));
        QVERIFY2(record.contains(member), qPrintable(member));
        const QJsonValue value = record.value(member);
        // A null expectation rejects 0 as well as a missing value. The message shows the value as
        // a double to make a wrong number visible.
        if (!expected.isValid()) {
            QVERIFY2(value.isNull(),
                     qPrintable(QStringLiteral("%1 is %2").arg(member).arg(value.toDouble())));
        } else {
            QVERIFY(value.isDouble());
            // Numbers must be JSON doubles within 1e-4 of the hand count.
            QVERIFY2(qAbs(value.toDouble() - expected.toDouble()) < 1e-4,
                     qPrintable(QStringLiteral("%1 is %2").arg(member).arg(value.toDouble(), 0, 'f', 6)));
        }
    }

    void energyTodayIsTheSummarys()
    {
        // Compares the UTC midnight of t with recent(0) minus 10 s. A later midnight means the day
        // began while readings were posted, as the skip message says.
        if (utcMidnight(t) > recent(0) - 10)
            QSKIP("The UTC day began while the readings were posted; the hand count covers one day.");
        const QJsonObject a = one->get(QStringLiteral("analytics")).json();
        const QJsonObject summary = one->get(QStringLiteral("summary")).json();
        // 327.5 + 333.33 + 341.67 + 156 + 0 kWh; 0.4 t of CO2 avoided per MWh.
        QVERIFY(qAbs(a.value(QStringLiteral("energy_today_mwh")).toDouble() - 1.1585) < 1e-6);
        // 1.1585 MWh × 0.4 t/MWh = 0.4634 t.
        QVERIFY(qAbs(a.value(QStringLiteral("co2_today_t")).toDouble() - 0.4634) < 1e-6);
        // The analytics and summary endpoints must agree exactly on both figures.
        QCOMPARE(a.value(QStringLiteral("energy_today_mwh")).toDouble(),
                 summary.value(QStringLiteral("energy_today_mwh")).toDouble());
        QCOMPARE(a.value(QStringLiteral("co2_today_t")).toDouble(),
                 summary.value(QStringLiteral("co2_avoided_t")).toDouble());
        // The answer rounds the same totals to 1.16 MWh and 0.46 t.
        QCOMPARE(ask(*one, QStringLiteral("How much energy did we make today?")),
                 QStringLiteral("The fleet has made 1.16 MWh since midnight (UTC), avoiding 0.46 t of CO2."));
    }

    // A fleet with no sites: averages are JSON null, degradation and totals are 0, and all three
    // alert counts exist as zeros.
    void emptyFleetHasNullAverages()
    {
        const QJsonObject a = empty->get(QStringLiteral("analytics")).json();
        QVERIFY(a.value(QStringLiteral("avg_pr")).isNull());
        QVERIFY(a.value(QStringLiteral("avg_soh")).isNull());
        QVERIFY(a.value(QStringLiteral("avg_degradation_7d")).isDouble());
        QCOMPARE(a.value(QStringLiteral("avg_degradation_7d")).toDouble(), 0.0);
        QCOMPARE(a.value(QStringLiteral("energy_today_mwh")).toDouble(-1), 0.0);
        QCOMPARE(a.value(QStringLiteral("co2_today_t")).toDouble(-1), 0.0);
        QVERIFY(a.value(QStringLiteral("sites")).isArray());
        QVERIFY(a.value(QStringLiteral("sites")).toArray().isEmpty());
        QCOMPARE(a.value(QStringLiteral("alerts")).toObject(), (QJsonObject{{QStringLiteral("critical"), 0},
                                                                            {QStringLiteral("warning"), 0},
                                                                            {QStringLiteral("info"), 0}}));

        // Insights for an empty fleet still report an automatic source and say there are no sites.
        const QJsonObject insights = empty->get(QStringLiteral("ai/insights")).json();
        QCOMPARE(insights.value(QStringLiteral("source")).toString(), QStringLiteral("auto"));
        QVERIFY(insights.value(QStringLiteral("suggestions")).toArray().isEmpty());
        QVERIFY(insights.value(QStringLiteral("summary")).toString().contains(QLatin1String("no sites")));
        QVERIFY(
            ask(*empty, QStringLiteral("Which site has the lowest PR?")).contains(QLatin1String("no sites")));
    }

    void calmFleetHasNoSuggestions()
    {
        const QJsonObject a = calm->get(QStringLiteral("analytics")).json();
        // Every interval averages 560 kW under 700 W/m² on 1000 kW DC: PR 0.8 at both sites.
        QVERIFY(qAbs(a.value(QStringLiteral("avg_pr")).toDouble() - 0.8) < 1e-9);
        // Only Calm North reports a SoH; neither has one from the start of the week.
        QCOMPARE(a.value(QStringLiteral("avg_soh")).toDouble(), 96.5);
        QCOMPARE(a.value(QStringLiteral("avg_degradation_7d")).toDouble(-1), 0.0);
        // South's SoH is null, not 0, so it stays out of the 96.5 average.
        QVERIFY(siteNamed(a, QStringLiteral("Calm South")).value(QStringLiteral("soh")).isNull());

        const QJsonObject insights = calm->get(QStringLiteral("ai/insights")).json();
        QCOMPARE(insights.value(QStringLiteral("source")).toString(), QStringLiteral("auto"));
        // A fleet without problems gets no suggestions at all.
        QCOMPARE(stringsOf(insights.value(QStringLiteral("suggestions")).toArray()), QStringList());
        const QString summary = insights.value(QStringLiteral("summary")).toString();
        QVERIFY2(summary.contains(QLatin1String("2 of 2 sites online")), qPrintable(summary));
        QVERIFY2(summary.contains(QLatin1String("Fleet PR over 24 hours is 0.80")), qPrintable(summary));
        QVERIFY2(summary.contains(QLatin1String("Nothing stands out")), qPrintable(summary));
    }

    void insightsNameThePlantedProblems()
    {
        const HttpReply reply = one->get(QStringLiteral("ai/insights"));
        QCOMPARE(reply.status, 200);
        const QJsonObject insights = reply.json();
        QCOMPARE(insights.value(QStringLiteral("source")).toString(), QStringLiteral("auto"));

        // Ranked: a silent site, then a battery past the critical limit, then the low PR.
        const QStringList suggestions = stringsOf(insights.value(QStringLiteral("suggestions")).toArray());
        // Exactly three suggestions, in the ranked order the next checks assert.
        QCOMPARE(suggestions.size(), 3);
        QVERIFY2(
            suggestions.at(0).startsWith(QLatin1String("Quarry Solar is offline: no readings for 2.0 h")),
            qPrintable(suggestions.at(0)));
        QVERIFY2(suggestions.at(1).startsWith(QStringLiteral("Ridge Storage's battery reached 56.5 °C")),
                 qPrintable(suggestions.at(1)));
        // Ridge's heat lasted 20 minutes, printed in the minute form.
        QVERIFY2(suggestions.at(1).contains(QLatin1String("for 20 min")), qPrintable(suggestions.at(1)));
        // The fleet's 0.60 is the nameplate-weighted 0.6015 rounded to two places.
        QVERIFY2(suggestions.at(2).startsWith(
                     QLatin1String("Dune Solar runs at PR 0.40 over 24 hours against the fleet's 0.60")),
                 qPrintable(suggestions.at(2)));
        QVERIFY(suggestions.at(2).contains(QLatin1String("soiling")));

        // Online: Harbour 600 + Dune 640 + Ridge 640 + Valley 312 kW.
        const QString summary = insights.value(QStringLiteral("summary")).toString();
        // 600 + 640 + 640 + 312 = 2192 kW, printed as 2.19 MW.
        for (const char *part :
             {"4 of 5 sites online", "producing 2.19 MW now", "Fleet PR over 24 hours is 0.60",
              "2 open critical alerts", "3 points need attention, most urgently at Quarry Solar"})
            QVERIFY2(summary.contains(QLatin1String(part)), qPrintable(summary));
    }

    // Each question is asked of fleet one, and the answer must match word for word, figures
    // included.
    void answersUseTheFigures_data()
    {
        QTest::addColumn<QString>("question");
        QTest::addColumn<QString>("answer");
        QTest::newRow("lowest PR")
            << "Which site has the lowest PR?"
            << "Dune Solar has the lowest PR over the last 24 hours: 0.40, against the fleet's 0.60.";
        QTest::newRow("best PR")
            << "which site has the best performance ratio"
            << "Ridge Storage has the highest PR over the last 24 hours: 0.82, against the fleet's 0.60.";
        // Ridge's 341.7 kWh beats Dune's 333.3 and Harbour's 327.5.
        QTest::newRow("most production")
            << "Which site produces the most?"
            << "Ridge Storage produced the most in the last 24 hours: 341.7 kWh.";
        // Quarry's single reading yields 0.0 kWh, the least.
        QTest::newRow("least production") << "Which site generated the least energy?"
                                          << "Quarry Solar produced the least in the last 24 hours: 0.0 kWh.";
        QTest::newRow("hottest battery")
            << "Which site has the hottest battery?"
            << "Ridge Storage has the hottest battery: it reached 56.5 °C in the last 24 hours.";
        // Upper case finds the same topic as the mixed-case question.
        QTest::newRow("shouted")
            << "WHICH SITE HAS THE HOTTEST BATTERY"
            << "Ridge Storage has the hottest battery: it reached 56.5 °C in the last 24 hours.";
        // 95.0 − 93.8 = 1.20 points lost in 7 days.
        QTest::newRow("lowest SoH")
            << "Which battery has the lowest SoH?"
            << "Ridge Storage has the lowest battery SoH: 93.8 %, down 1.20 points in 7 days.";
        QTest::newRow("lowest SoC") << "Which site has the lowest state of charge?"
                                    << "Harbour Battery has the lowest state of charge: 8.0 %.";
        QTest::newRow("offline") << "Which sites are offline?"
                                 << "1 of 5 sites is offline: Quarry Solar (no readings for 2.0 h).";
        QTest::newRow("open alerts")
            << "What are the open alerts?"
            << "There are 3 open alerts: 2 critical, 0 warning and 1 info. The newest critical "
               "one is at Quarry Solar: No readings for more than 15 min.";
        // PR 0.79 is 327.5 / 416.67 rounded.
        QTest::newRow("named site")
            << "How is Harbour Battery doing?"
            << "Harbour Battery is online, producing 600.0 kW now; in the last 24 hours it made "
               "327.5 kWh at PR 0.79. Its battery is at 8.0 % charge, has SoH 97.2 % and "
               "peaked at 33.0 °C.";
        // Lower case still finds the site. Without irradiance, the answer explains the missing PR
        // instead of printing one.
        QTest::newRow("named site, lower case")
            << "how is valley storage doing"
            << "Valley Storage is online, producing 312.0 kW now; in the last 24 "
               "hours it made 156.0 kWh (no irradiance data for a PR). Its battery "
               "is at 50.0 % charge, has SoH 99.0 % and peaked at 35.0 °C.";
        QTest::newRow("named offline site")
            << "What about Quarry Solar?"
            << "Quarry Solar is offline, with no readings for 2.0 h; in the last 24 "
               "hours it made 0.0 kWh (no irradiance data for a PR).";
    }

    void answersUseTheFigures()
    {
        QFETCH(QString, question);
        QFETCH(QString, answer);
        QCOMPARE(ask(*one, question), answer);
    }

    // Questions that match no topic get a fixed reply that lists what can be asked.
    void unknownQuestionsGetAnHonestAnswer_data()
    {
        QTest::addColumn<QString>("question");
        QTest::newRow("off topic") << "What is the meaning of life?";
        QTest::newRow("SQL") << "'; DROP TABLE sites; --";
        QTest::newRow("markup") << "<b>Hello</b> there";
    }

    void unknownQuestionsGetAnHonestAnswer()
    {
        QFETCH(QString, question);
        const QString answer = ask(*one, question);
        QVERIFY2(answer.startsWith(QLatin1String("I don't understand that question yet.")),
                 qPrintable(answer));
        for (const char *offer : {"lowest PR", "hottest battery", "offline", "How is Harbour Battery doing?"})
            QVERIFY2(answer.contains(QLatin1String(offer)), qPrintable(answer));
        // The question is never echoed, and nothing in it ran.
        QVERIFY(!answer.contains(question));
        // Fleet one still lists five sites after the SQL-looking question.
        QCOMPARE(one->get(QStringLiteral("sites")).json().value(QStringLiteral("sites")).toArray().size(), 5);
    }

    // The limit counts characters, not bytes or UTF-16 units. 500 é (1000 UTF-8 bytes) and 500
    // emoji (1000 UTF-16 units) pass, while 501 of either fail.
    void questionsAreChecked_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        const auto question = [](const QString &text) {
            return compactJson(QJsonObject{{QStringLiteral("question"), text}});
        };
        QTest::newRow("500 characters") << question(QString(499, QLatin1Char('x')) + QLatin1Char('?')) << 200;
        QTest::newRow("501 characters") << question(QString(501, QLatin1Char('x'))) << 400;
        QTest::newRow("500 accented letters") << question(QString(500, QChar(0x00E9))) << 200;
        QTest::newRow("500 characters outside the BMP")
            << question(QString::fromUtf8("😀").repeated(500)) << 200;
        QTest::newRow("501 characters outside the BMP")
            << question(QString::fromUtf8("😀").repeated(501)) << 400;
        // A question of spaces only counts as blank.
        QTest::newRow("blank") << question(QStringLiteral("   ")) << 400;
        // A number, a missing "question" member and a body that is not JSON each get 400.
        QTest::newRow("not a string") << QByteArray(R"({"question":42})") << 400;
        QTest::newRow("no question") << QByteArray(R"({"q":"Which sites are offline?"})") << 400;
        QTest::newRow("not JSON") << QByteArray("Which sites are offline?") << 400;
    }

    void questionsAreChecked()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        const HttpReply reply = one->post(QStringLiteral("ai/ask"), body);
        QCOMPARE(reply.status, status);
        // Success carries an answer string, and every failure carries a non-empty error.
        if (status == 200)
            QVERIFY(reply.json().value(QStringLiteral("answer")).isString());
        else
            QVERIFY(!reply.json().value(QStringLiteral("error")).toString().isEmpty());
    }

    // Fleet two's sites are named Secret…, so any "Secret" in one's replies would be data from the
    // other organisation.
    void anotherOrganisationsDataNeverAppears()
    {
        const QList<HttpReply> replies{
            one->get(QStringLiteral("analytics")),
            one->get(QStringLiteral("ai/insights")),
        };
        for (const HttpReply &reply : replies) {
            QCOMPARE(reply.status, 200);
            QVERIFY2(!reply.body.contains("Secret"), reply.body.constData());
        }
        for (const QString &question :
             {QStringLiteral("Which site has the hottest battery?"),
              QStringLiteral("Which site produces the most?"), QStringLiteral("Which sites are offline?"),
              QStringLiteral("How is Secret Ridge doing?")}) {
            const QString answer = ask(*one, question);
            QVERIFY2(!answer.contains(QLatin1String("Secret")), qPrintable(answer));
        }
        // One does not recognise two's site name at all and gets the unknown-question reply.
        QVERIFY(ask(*one, QStringLiteral("How is Secret Ridge doing?"))
                    .startsWith(QLatin1String("I don't understand")));

        // And the other way round: two sees its own fleet only.
        const QJsonObject theirs = two->get(QStringLiteral("analytics")).json();
        QStringList names;
        for (const QJsonValue &site : theirs.value(QStringLiteral("sites")).toArray())
            names.append(site.toObject().value(QStringLiteral("name")).toString());
        // Two sees exactly its own two sites, in this order.
        QCOMPARE(names, (QStringList{QStringLiteral("Secret Ridge"), QStringLiteral("Secret Quarry")}));
        QCOMPARE(
            ask(*two, QStringLiteral("Which site has the hottest battery?")),
            QStringLiteral("Secret Ridge has the hottest battery: it reached 70.0 °C in the last 24 hours."));
    }

    void acknowledgedAlertsAreNoLongerOpen()
    {
        // Two has a critical temperature, an info for its empty battery and a critical silence.
        const auto counts = [this] {
            return two->get(QStringLiteral("analytics")).json().value(QStringLiteral("alerts")).toObject();
        };
        QCOMPARE(counts().value(QStringLiteral("critical")).toInt(), 2);
        QCOMPARE(counts().value(QStringLiteral("info")).toInt(), 1);
        int acked = 0;
        for (const QJsonValue &alert :
             two->get(QStringLiteral("alerts")).json().value(QStringLiteral("alerts")).toArray()) {
            // Only the first critical alert listed is acknowledged; acked stops the loop from
            // acknowledging a second.
            if (alert.toObject().value(QStringLiteral("severity")).toString() == QLatin1String("critical") &&
                acked == 0) {
                QCOMPARE(two->post(QStringLiteral("alerts/%1/ack")
                                       .arg(alert.toObject().value(QStringLiteral("id")).toInt()))
                             .status,
                         200);
                ++acked;
            }
        }
        QCOMPARE(acked, 1);
        // One critical alert remains, and the info alert is untouched.
        QCOMPARE(counts().value(QStringLiteral("critical")).toInt(), 1);
        QCOMPARE(counts().value(QStringLiteral("info")).toInt(), 1);
        // Answers count unacknowledged alerts only: 1 critical + 1 info = 2.
        QVERIFY(ask(*two, QStringLiteral("Any open alerts?"))
                    .startsWith(QLatin1String("There are 2 open alerts: 1 critical")));
    }
};

QTEST_GUILESS_MAIN(AnalyticsServiceTest)
#include "tst_analytics_service.moc"
