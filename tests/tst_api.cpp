/*
 * Tests the shared transport under Api against a local FakeService, whose base URL ApiBaseOverride
 * puts in place for the scope of each test. A request is built with Api::makeRequest, sent on the
 * one manager from Api::network(), and blocked on with Api::waitForReply, which hands back the
 * body and writes the HTTP status through an optional pointer. Because that manager lives for the
 * whole process, state it keeps, such as cookies, carries from one test to the next. The
 * nested-wait test starts a second call from a timer while the first is still waiting, so one wait
 * runs inside the other.
 */
#include "fakeservice.h"
#include "testhelpers.h"

#include "api/api.h"
#include "buildconfig.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>
#include <QtTest>

#include <functional>

// The console's transport: the base URL, one network manager, requests and nested waits.
class ApiTest : public QObject
{
    Q_OBJECT
  private Q_SLOTS:
    void baseUrlIsTheBuildOriginUnderApiTessary();
    void networkIsOneSharedManager();
    void makeRequestBuildsUrlAndIdentity_data();
    void makeRequestBuildsUrlAndIdentity();
    void waitForReplyHandsBackStatusAndBody_data();
    void waitForReplyHandsBackStatusAndBody();
    void waitForReplyWithoutStatusPointer();
    void waitForReplyOnUnreachableService();
    void nestedWaitsReturnInReverseOrder();
    void signInCookiesTravelWithLaterRequests();
};

// The base is the build's origin joined to the API path without a trailing slash, which the
// makeRequest rows rely on when they expect "me" to become the base plus "/me".
void ApiTest::baseUrlIsTheBuildOriginUnderApiTessary()
{
    QCOMPARE(Api::baseUrl, QString::fromLatin1(BuildConfig::serviceOrigin) + "/api/tessary");
    QVERIFY(!Api::baseUrl.endsWith('/'));
}

// The same pointer comes back from both calls, and the manager has no QObject parent, so no window
// or test object takes it down when deleted.
void ApiTest::networkIsOneSharedManager()
{
    QNetworkAccessManager *manager = Api::network();
    QVERIFY(manager);
    QCOMPARE(Api::network(), manager);
    QCOMPARE(manager->parent(), nullptr);
}

void ApiTest::makeRequestBuildsUrlAndIdentity_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("url");

    // Each row pairs a relative path with the full URL expected under the overridden base; the
    // last row shows the query after '?' passed through as given.
    QTest::newRow("plain") << "me"
                           << "https://ops.example.com/api/tessary/me";
    QTest::newRow("nested") << "alerts/17/ack"
                            << "https://ops.example.com/api/tessary/alerts/17/ack";
    QTest::newRow("query kept") << "sites/12/series?hours=168"
                                << "https://ops.example.com/api/tessary/sites/12/series?hours=168";
}

void ApiTest::makeRequestBuildsUrlAndIdentity()
{
    QFETCH(QString, path);
    QFETCH(QString, url);
    // The override makes the expected URLs independent of the build's real origin.
    ApiBaseOverride base(QStringLiteral("https://ops.example.com/api/tessary"));

    const QNetworkRequest request = Api::makeRequest(path);

    QCOMPARE(request.url().toString(), url);
    // rawHeaderList lists every raw header set on the request, so this shows User-Agent is the
    // only one: no content type, cookie or auth header is added here.
    QCOMPARE(request.rawHeaderList(), QList<QByteArray>{"User-Agent"});
    QCOMPARE(request.rawHeader("User-Agent"), QByteArray("KorvexTessary-Qt/1.0"));
}

void ApiTest::waitForReplyHandsBackStatusAndBody_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");

    // Statuses from success to server error, with and without body: waitForReply hands back the
    // body whatever the status, leaving its meaning to the caller.
    QTest::newRow("200") << 200 << QByteArray(R"({"ok":true})");
    QTest::newRow("204 without body") << 204 << QByteArray();
    QTest::newRow("401 with body") << 401 << QByteArray(R"({"error":"unauthorized"})");
    QTest::newRow("500 with body") << 500 << QByteArray("<h1>Internal error</h1>\n");
}

void ApiTest::waitForReplyHandsBackStatusAndBody()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    FakeService service;
    ApiBaseOverride base(service.apiBase());
    service.reply(QStringLiteral("GET summary"), status, body);

    // QPointer clears itself when the reply is deleted, which is how the test sees deleteLater
    // take effect; a raw pointer would just dangle.
    QPointer<QNetworkReply> reply = Api::network()->get(Api::makeRequest(QStringLiteral("summary")));
    // No HTTP status is -1, so a wait that never wrote the status would fail the compare below.
    int receivedStatus = -1;
    const QByteArray received = Api::waitForReply(reply, &receivedStatus);

    QCOMPARE(receivedStatus, status);
    QCOMPARE(received, body);
    // Handed to deleteLater: still there now, gone once the event loop has run.
    QVERIFY(reply);
    settle();
    QVERIFY(!reply);
}

void ApiTest::waitForReplyWithoutStatusPointer()
{
    FakeService service;
    ApiBaseOverride base(service.apiBase());
    service.reply(QStringLiteral("GET summary"), 401, R"({"error":"unauthorized"})");

    // A null status pointer is accepted; the body still comes back, here the 401's error object.
    QNetworkReply *reply = Api::network()->get(Api::makeRequest(QStringLiteral("summary")));
    QCOMPARE(Api::waitForReply(reply, nullptr), QByteArray(R"({"error":"unauthorized"})"));
}

void ApiTest::waitForReplyOnUnreachableService()
{
    // closedOrigin has nothing listening, so the request fails before any HTTP reply exists.
    ApiBaseOverride base(FakeService::closedOrigin() + "/api/tessary");

    QNetworkReply *reply = Api::network()->get(Api::makeRequest(QStringLiteral("summary")));
    int status = -1;
    const QByteArray body = Api::waitForReply(reply, &status);

    // With no HTTP reply the status is 0 and the body empty, which keeps an unreachable service
    // apart from every real HTTP error.
    QCOMPARE(status, 0);
    QVERIFY(body.isEmpty());
}

void ApiTest::nestedWaitsReturnInReverseOrder()
{
    FakeService service;
    ApiBaseOverride base(service.apiBase());
    // The outer request is answered first, the inner one (started during the outer wait) later.
    service.reply(QStringLiteral("GET summary"), 200, R"({"call":"outer"})", 50);
    // The outer reply is ready after 50 ms and the inner after 250, so the outer finishes first on
    // the wire, yet its wait sits lower on the stack and can only return once the inner wait has.
    service.reply(QStringLiteral("GET me"), 200, R"({"call":"inner"})", 250);

    QObject context;
    QStringList finished;
    // The manager's finished signal records replies in delivery order, apart from the order in
    // which the calls return; the context object ends the connection when the test returns.
    connect(Api::network(), &QNetworkAccessManager::finished, &context,
            [&finished](QNetworkReply *reply) { finished << reply->url().path().section('/', -1); });
    QStringList returned;
    QJsonObject inner;
    // Fires 10 ms in, inside the event loop of the outer wait, so Api::me runs nested within
    // Api::summary.
    QTimer::singleShot(10, &context, [&] {
        inner = Api::me();
        returned << "me";
    });

    const QJsonObject outer = Api::summary();
    returned << "summary";

    // Delivered summary then me, but returned me then summary: the inner wait unwinds first, and
    // each call still ends up with its own reply's body.
    QCOMPARE(finished, (QStringList{"summary", "me"}));
    QCOMPARE(returned, (QStringList{"me", "summary"}));
    QCOMPARE(outer.value("call").toString(), QString("outer"));
    QCOMPARE(inner.value("call").toString(), QString("inner"));
}

void ApiTest::signInCookiesTravelWithLaterRequests()
{
    FakeService service;
    ApiBaseOverride base(service.apiBase());
    // The manager's cookie store lives for the whole process: a fresh value per run keeps
    // earlier tests' cookies out of the picture.
    const QByteArray session = "korvex_session=" + QByteArray::number(QDateTime::currentMSecsSinceEpoch());
    FakeResponse signedIn;
    signedIn.status = 204;
    signedIn.setCookies = {session + "; Path=/; HttpOnly"};
    service.reply(QStringLiteral("POST auth/login"), signedIn);
    service.reply(QStringLiteral("GET me"), 200, "{}");
    service.reply(QStringLiteral("GET summary"), 200, "{}");
    service.reply(QStringLiteral("POST auth/logout"), 204, "");

    // login succeeds on the 204, whose Set-Cookie the manager stores for every later request in
    // this run.
    QVERIFY(Api::login("ops@korvex.example", "secret"));
    Api::me();
    Api::summary();
    Api::logout();
    Api::me();

    const QList<FakeRequest> requests = service.requests();
    QCOMPARE(service.routes(),
             (QStringList{"POST auth/login", "GET me", "GET summary", "POST auth/logout", "GET me"}));
    // The login request goes out before the cookie exists; each later one carries it, the me after
    // logout included.
    QVERIFY(!requests.at(0).header("cookie").contains(session));
    // Signing out does not empty the cookie store.
    for (int i = 1; i < requests.size(); ++i)
        QVERIFY2(requests.at(i).header("cookie").contains(session), qPrintable(requests.at(i).route));
    // The session travels only as a cookie; no authorization header is ever added.
    QVERIFY(!requests.at(1).headers.contains("authorization"));
}

QTEST_MAIN(ApiTest)
#include "tst_api.moc"
