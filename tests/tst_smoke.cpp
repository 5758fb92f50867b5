/*
 * Checks the fake service end to end: with the API base pointed at it, Api::me returns the canned
 * user object, and the fake records exactly one GET me request.
 */
#include "fakeservice.h"

#include "api/api.h"

#include <QtTest>

class SmokeTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void meReachesFakeService()
    {
        FakeService service;
        ApiBaseOverride base(service.apiBase());
        service.reply(QStringLiteral("GET me"), 200, R"({"user":{"org":"Acme"}})");
        const QJsonObject me = Api::me();
        QCOMPARE(me.value(QStringLiteral("user")).toObject().value(QStringLiteral("org")).toString(),
                 QStringLiteral("Acme"));
        QCOMPARE(service.routes(), QStringList{QStringLiteral("GET me")});
    }
};

QTEST_MAIN(SmokeTest)
#include "tst_smoke.moc"
