/*
 * Starts a real service process with two operators in separate organisations and tight limits:
 * four workers, a two-second request timeout and backoff cap, five requests per kept-alive
 * connection. It then signs alice in and creates one Solar site, keeping its id and device token
 * for the tests.
 */
#include "frontfixture.h"

#include <QtTest>

namespace FrontFixture {

void SignedInService::startService()
{
    QVERIFY(service.addUser(alice, QStringLiteral("Alice"), QStringLiteral("Front Org"), password));
    QVERIFY(service.addUser(bob, QStringLiteral("Bob"), QStringLiteral("Other Org"), password));
    service.environment().insert(QStringLiteral("KORVEX_WORKERS"), QStringLiteral("4"));
    service.environment().insert(QStringLiteral("KORVEX_REQUEST_TIMEOUT_S"), QStringLiteral("2"));
    service.environment().insert(QStringLiteral("KORVEX_KEEPALIVE_REQUESTS"), QStringLiteral("5"));
    service.environment().insert(QStringLiteral("KORVEX_LOGIN_BACKOFF_MAX_S"), QStringLiteral("2"));
    QVERIFY2(service.start(), service.output().constData());
    client = std::make_unique<ApiClient>(service.origin());
    QCOMPARE(client->login(alice, password), 200);
    const QJsonObject site =
        client->post(QStringLiteral("sites"), R"({"name":"Front site","kind":"Solar"})").json();
    // The device token is what raw ingest batches authenticate with; a site id of 0 means creation
    // failed.
    siteId = site.value(QStringLiteral("id")).toInt();
    token = site.value(QStringLiteral("token")).toString().toLatin1();
    QVERIFY(siteId > 0);
}

} // namespace FrontFixture
