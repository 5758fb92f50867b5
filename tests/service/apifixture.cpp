/*
 * Helpers for the API suites that drive a running service through an ApiClient: one creates a site
 * with a fixed location and kind, others fetch a site's record or count its series points, and one
 * builds a minimal reading with only time and AC power. startService adds three operators, starts
 * the process and fills `one` and `two`, so it must run before any test uses those clients.
 */
#include "apifixture.h"

#include <QJsonArray>
#include <QtTest>

namespace ApiFixture {

CreatedSite createSite(const ApiClient &client, const QString &name, double dcKw, double bessKwh)
{
    return client.createSite({{QStringLiteral("name"), name},
                              {QStringLiteral("location"), QStringLiteral("Testville")},
                              {QStringLiteral("kind"), QStringLiteral("Solar + BESS")},
                              {QStringLiteral("dc_kw"), dcKw},
                              {QStringLiteral("bess_kwh"), bessKwh}});
}

QJsonObject siteRecord(const ApiClient &client, int id)
{
    return client.get(QStringLiteral("sites/%1").arg(id)).json();
}

int seriesCount(const ApiClient &client, int id, int hours)
{
    // A reply without a "series" array turns into an empty array here, so the count is 0 rather
    // than an error.
    return client.get(QStringLiteral("sites/%1/series?hours=%2").arg(id).arg(hours))
        .json()
        .value(QStringLiteral("series"))
        .toArray()
        .size();
}

QJsonObject reading(double ts, double acKw)
{
    return QJsonObject{{QStringLiteral("ts"), ts}, {QStringLiteral("ac_kw"), acKw}};
}

void SignedIn::startService()
{
    QVERIFY(service.addUser(alice, QStringLiteral("Alice A"), QStringLiteral("Org One"), password));
    QVERIFY(service.addUser(bob, QStringLiteral("Bob B"), QStringLiteral("Org Two"), password));
    // carol is added to her own organisation but never signed in.
    QVERIFY(service.addUser(carol, QStringLiteral("Carol C"), QStringLiteral("Org Three"), password));
    // Both variables go into the environment before start() launches the process, so the service
    // starts with these limits.
    service.environment().insert(QStringLiteral("KORVEX_GRID_T_PER_MWH"), QStringLiteral("0.5"));
    service.environment().insert(QStringLiteral("KORVEX_MAX_BODY_BYTES"), QStringLiteral("65536"));
    QVERIFY2(service.start(), service.output().constData());
    one = std::make_unique<ApiClient>(service.origin());
    two = std::make_unique<ApiClient>(service.origin());
    QCOMPARE(one->login(alice, password), 200);
    QCOMPARE(two->login(bob, password), 200);
}

} // namespace ApiFixture
