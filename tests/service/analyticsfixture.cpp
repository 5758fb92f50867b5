#include "analyticsfixture.h"

#include <QtTest>

namespace AnalyticsFixture {

QJsonObject reading(double ts, double acKw, Extra extra)
{
    QJsonObject object{{QStringLiteral("ts"), ts}, {QStringLiteral("ac_kw"), acKw}};
    for (const auto &[member, value] : extra)
        object.insert(QLatin1String(member), value);
    return object;
}

void PlantedFleets::plantFleets()
{
    const QStringList orgs{QStringLiteral("One"), QStringLiteral("Two"), QStringLiteral("Empty"),
                           QStringLiteral("Calm")};
    for (const QString &org : orgs)
        QVERIFY(service.addUser(QStringLiteral("ops@%1.example").arg(org.toLower()), QStringLiteral("Ops"),
                                org, password));
    QVERIFY2(service.start(), service.output().constData());
    std::unique_ptr<ApiClient> *clients[] = {&one, &two, &empty, &calm};
    for (int i = 0; i < orgs.size(); ++i) {
        *clients[i] = std::make_unique<ApiClient>(service.origin());
        QCOMPARE((*clients[i])->login(QStringLiteral("ops@%1.example").arg(orgs.at(i).toLower()), password),
                 200);
    }
    t = wallClockSeconds();
    plantFleetOne();
    plantFleetTwo();
    plantCalmFleet();
}

void PlantedFleets::addSite(const ApiClient &client, const QString &name, double dcKw, double bessKwh,
                            const QJsonArray &readings)
{
    const HttpReply created =
        client.post(QStringLiteral("sites"),
                    compactJson(QJsonObject{{QStringLiteral("name"), name},
                                            {QStringLiteral("location"), name + QStringLiteral(" Town")},
                                            {QStringLiteral("dc_kw"), dcKw},
                                            {QStringLiteral("bess_kwh"), bessKwh}}));
    QCOMPARE(created.status, 201);
    const QByteArray token = created.json().value(QStringLiteral("token")).toString().toLatin1();
    const HttpReply posted = postReadings(service.origin(), token, compactJson(readings));
    QVERIFY2(posted.status == 200, posted.body.constData());
}

QString PlantedFleets::ask(const ApiClient &client, const QString &question)
{
    const HttpReply reply = client.post(QStringLiteral("ai/ask"),
                                        compactJson(QJsonObject{{QStringLiteral("question"), question}}));
    if (reply.status != 200)
        return QStringLiteral("HTTP %1").arg(reply.status);
    return reply.json().value(QStringLiteral("answer")).toString();
}

// Same sun at every site: 600, 800, 1000 and 800 W/m², so each site's irradiation over the
// three 10-minute intervals is (700 + 900 + 900) W/m² × 1/6 h = 0.41667 kWh/m².
void PlantedFleets::plantFleetOne()
{
    // Harbour Battery, 1000 kW DC: AC energy (555 + 720 + 690) kW × 1/6 h = 327.5 kWh,
    // PR = 327.5 / (1000 × 0.41667) = 0.786. The week-old reading would spoil PR and the
    // temperature if it counted in the last 24 hours; it is the SoH at the start of the week.
    addSite(
        *one, QStringLiteral("Harbour Battery"), 1000, 2000,
        QJsonArray{
            reading(t - 6.5 * 86400, 900, {{"poa_w_m2", 100}, {"batt_temp", 60}, {"soh", 98.0}, {"soc", 99}}),
            reading(recent(0), 450, {{"poa_w_m2", 600}, {"batt_temp", 30.0}, {"soc", 40}, {"soh", 97.3}}),
            reading(recent(1), 660, {{"poa_w_m2", 800}, {"batt_temp", 31.5}, {"soc", 30}}),
            reading(recent(2), 780, {{"poa_w_m2", 1000}, {"batt_temp", 33.0}, {"soc", 20}}),
            reading(recent(3), 600, {{"poa_w_m2", 800}, {"batt_temp", 32.0}, {"soc", 8}, {"soh", 97.2}})});
    // Dune Solar, 2000 kW DC, no battery: (560 + 720 + 720) × 1/6 = 333.33 kWh,
    // PR = 333.33 / (2000 × 0.41667) = 0.40. Its device sends a SoH that must not count.
    addSite(*one, QStringLiteral("Dune Solar"), 2000, 0,
            QJsonArray{reading(recent(0), 480, {{"poa_w_m2", 600}, {"soh", 88}}),
                       reading(recent(1), 640, {{"poa_w_m2", 800}}),
                       reading(recent(2), 800, {{"poa_w_m2", 1000}}),
                       reading(recent(3), 640, {{"poa_w_m2", 800}})});
    // Ridge Storage, 1000 kW DC, a hot battery: (580 + 740 + 730) × 1/6 = 341.67 kWh,
    // PR = 0.82; 20 minutes begin at or above 45 °C; SoH 95.0 → 93.8 over the week.
    addSite(*one, QStringLiteral("Ridge Storage"), 1000, 1000,
            QJsonArray{reading(t - 6.9 * 86400, 0, {{"batt_temp", 25}, {"soh", 95.0}}),
                       reading(recent(0), 500, {{"poa_w_m2", 600}, {"batt_temp", 41.5}, {"soc", 60}}),
                       reading(recent(1), 660, {{"poa_w_m2", 800}, {"batt_temp", 47.0}, {"soc", 70}}),
                       reading(recent(2), 820, {{"poa_w_m2", 1000}, {"batt_temp", 49.0}, {"soc", 80}}),
                       reading(recent(3), 640,
                               {{"poa_w_m2", 800}, {"batt_temp", 56.5}, {"soc", 85}, {"soh", 93.8}})});
    // Valley Storage has no irradiance sensor: 312 kW × 1/2 h = 156 kWh and no PR; its SoH
    // has no start of the week, so it is left out of the degradation.
    addSite(*one, QStringLiteral("Valley Storage"), 1500, 3000,
            QJsonArray{reading(recent(0), 312, {{"batt_temp", 30}, {"soc", 50}}),
                       reading(recent(1), 312, {{"batt_temp", 35}, {"soc", 50}}),
                       reading(recent(2), 312, {{"batt_temp", 34}, {"soc", 50}}),
                       reading(recent(3), 312, {{"batt_temp", 33}, {"soc", 50}, {"soh", 99.0}})});
    // Quarry Solar went quiet two hours ago: offline, one reading, so no energy and no PR.
    addSite(*one, QStringLiteral("Quarry Solar"), 500, 0,
            QJsonArray{reading(t - 7200, 200, {{"poa_w_m2", 700}})});
}

// Worse than fleet one in every respect, so a leak would change one's answers.
void PlantedFleets::plantFleetTwo()
{
    addSite(*two, QStringLiteral("Secret Ridge"), 100000, 1000,
            QJsonArray{
                reading(recent(0), 5000, {{"poa_w_m2", 800}, {"batt_temp", 70}, {"soc", 2}, {"soh", 50}}),
                reading(recent(1), 5000, {{"poa_w_m2", 800}, {"batt_temp", 70}, {"soc", 2}}),
                reading(recent(2), 5000, {{"poa_w_m2", 800}, {"batt_temp", 70}, {"soc", 2}}),
                reading(recent(3), 5000, {{"poa_w_m2", 800}, {"batt_temp", 70}, {"soc", 2}, {"soh", 50}})});
    addSite(*two, QStringLiteral("Secret Quarry"), 100, 0, QJsonArray{reading(t - 9000, 10)});
}

// Two sites at PR 0.8 with cool, half-full batteries; one has never reported its SoH.
void PlantedFleets::plantCalmFleet()
{
    for (const QString &name : {QStringLiteral("Calm North"), QStringLiteral("Calm South")}) {
        const bool withSoh = name.endsWith(QLatin1String("North"));
        QJsonArray readings;
        for (int i = 0; i < 4; ++i) {
            const double poa = i % 2 ? 800 : 600;
            QJsonObject r =
                reading(recent(i), poa * 0.8, {{"poa_w_m2", poa}, {"batt_temp", 28}, {"soc", 60}});
            if (withSoh)
                r.insert(QStringLiteral("soh"), 96.5);
            readings.append(r);
        }
        addSite(*calm, name, 1000, 1000, readings);
    }
}

} // namespace AnalyticsFixture
