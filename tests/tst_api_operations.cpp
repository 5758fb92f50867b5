/*
 * Checks each Api service operation against a FakeService: the method, target, headers and body it
 * puts on the wire, and the value it makes of a reply. Every operation is wrapped as a Call
 * returning a QJsonValue, so booleans, objects, arrays, strings and the null of operations without
 * a result all run through the same test functions from data tables. replyValue maps status and
 * body to the expected value, covering bodies that are empty, malformed or of the wrong JSON type,
 * while unreachableServiceGivesFailureValues checks the fallback each operation gives when no
 * connection is made at all. Export is tested on its own because it hands back raw bytes rather
 * than parsed JSON.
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
// Runs one service operation and hands back its value as JSON (null for operations without one).
using Call = std::function<QJsonValue()>;
// Registers the std::function type with Qt's meta-type system so a Call can sit in a QTest data
// column and come back out through QFETCH.
Q_DECLARE_METATYPE(Call)

namespace {

// The text ask hands back when no usable answer arrives; rows compare against it exactly.
const QString unavailable = QStringLiteral("The AI analyser is unavailable right now.");

// Turns expected JSON text into a value: an array stays an array and everything else becomes an
// object, so empty or invalid text, which QJsonDocument parses to a null document, gives an empty
// object.
QJsonValue parse(const QByteArray &json)
{
    const QJsonDocument document = QJsonDocument::fromJson(json);
    return document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
}

// True when no whitespace appears outside string literals: no spaces, no line breaks.
bool isCompactJson(const QByteArray &json)
{
    // Two flags track the scan: inString says a quote has opened a literal, escaped says the
    // previous byte in it was a backslash, so an escaped quote does not close the literal. For
    // {"a":"x y"} the space sits inside a literal and the body still counts as compact.
    bool inString = false;
    bool escaped = false;
    for (const char c : json) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            // Any whitespace outside a literal fails at once; for {"a": 1} the scan stops at the
            // space after the colon.
            return false;
        }
    }
    return true;
}
} // namespace

// The service operations: what each sends on the wire and what it makes of the replies.
class ApiOperationsTest : public QObject
{
    Q_OBJECT
  private Q_SLOTS:
    void requestOnTheWire_data();
    void requestOnTheWire();
    void capacitiesArePostedAsNumbers_data();
    void capacitiesArePostedAsNumbers();
    void replyValue_data();
    void replyValue();
    void unreachableServiceGivesFailureValues_data();
    void unreachableServiceGivesFailureValues();
    void exportHandsBackRawBodyOnlyOnSuccess_data();
    void exportHandsBackRawBodyOnlyOnSuccess();
};

void ApiOperationsTest::requestOnTheWire_data()
{
    // Expected method and target are raw bytes as the fake records them, the target being the path
    // with its query.
    QTest::addColumn<Call>("call");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("body"); // JSON, members in any order; empty for GET

    // Wraps newRow so each row fits on one call: name, operation, method, target and expected
    // body.
    auto row = [](const char *name, Call call, const char *method, const char *target,
                  const QByteArray &body) {
        QTest::newRow(name) << call << QByteArray(method) << QByteArray(target) << body;
    };
    // Strings go out unchanged, quotes and non-ASCII letters included.
    row(
        "login", [] { return QJsonValue(Api::login("ops@korvex.example", "s\u00e4s \"1\"")); }, "POST",
        "/api/tessary/auth/login", "{\"email\":\"ops@korvex.example\",\"password\":\"s\u00e4s \\\"1\\\"\"}");
    // logout has no result, so its lambda returns a null value; though it carries nothing, the
    // POST still sends the empty object "{}".
    row(
        "logout",
        [] {
            Api::logout();
            return QJsonValue();
        },
        "POST", "/api/tessary/auth/logout", "{}");
    row("me", [] { return QJsonValue(Api::me()); }, "GET", "/api/tessary/me", {});
    row("summary", [] { return QJsonValue(Api::summary()); }, "GET", "/api/tessary/summary", {});
    row("sites", [] { return QJsonValue(Api::sites()); }, "GET", "/api/tessary/sites", {});
    row("site 12", [] { return QJsonValue(Api::site(12)); }, "GET", "/api/tessary/sites/12", {});
    // Two series rows differ in both site and hours, so swapping the two numbers between path and
    // query would fail one of them.
    row("series 3 over 24 h", [] { return QJsonValue(Api::series(3, 24)); }, "GET",
        "/api/tessary/sites/3/series?hours=24", {});
    row("series 12 over 168 h", [] { return QJsonValue(Api::series(12, 168)); }, "GET",
        "/api/tessary/sites/12/series?hours=168", {});
    row("alerts", [] { return QJsonValue(Api::alerts()); }, "GET", "/api/tessary/alerts", {});
    row(
        "ack alert 17",
        [] {
            Api::ackAlert(17);
            return QJsonValue();
        },
        "POST", "/api/tessary/alerts/17/ack", "{}");
    row("analytics", [] { return QJsonValue(Api::analytics()); }, "GET", "/api/tessary/analytics", {});
    row("insights", [] { return QJsonValue(Api::insights()); }, "GET", "/api/tessary/ai/insights", {});
    // Markup and the percent sign go out as plain JSON string content, without HTML escaping or
    // URL encoding.
    row(
        "ask", [] { return QJsonValue(Api::ask("Which site <b>underperforms</b> by 10%?")); }, "POST",
        "/api/tessary/ai/ask", R"({"question":"Which site <b>underperforms</b> by 10%?"})");
    // A zero DC capacity and a fractional battery size are both expected as JSON numbers in the
    // body.
    row(
        "create site",
        [] { return QJsonValue(Api::createSite("Nordhavn BESS", "Aarhus, DK", "bess", 0, 2000.5)); }, "POST",
        "/api/tessary/sites",
        R"({"name":"Nordhavn BESS","location":"Aarhus, DK","kind":"bess","dc_kw":0,"bess_kwh":2000.5})");
    // The export bytes become a string only to fit the Call type; this test checks the request,
    // not the value.
    row("export", [] { return QJsonValue(QString::fromUtf8(Api::exportData())); }, "GET",
        "/api/tessary/export", {});
}

void ApiOperationsTest::requestOnTheWire()
{
    QFETCH(Call, call);
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, body);
    FakeService service;
    ApiBaseOverride base(service.apiBase());
    // Answers every route with a "{}" body, so each operation finds a parsable reply whatever it
    // asks for.
    service.setHandler([](const FakeRequest &) {
        FakeResponse ok;
        ok.body = "{}";
        return ok;
    });

    call();

    // Each operation sends exactly one request, and that one is checked below.
    QCOMPARE(service.requests().size(), 1);
    const FakeRequest request = service.requests().constFirst();
    QCOMPARE(request.method, method);
    QCOMPARE(request.target, target);
    QCOMPARE(request.header("user-agent"), QByteArray("KorvexTessary-Qt/1.0"));
    // Neither an authorization nor an accept header is sent by any operation.
    QVERIFY(!request.headers.contains("authorization"));
    QVERIFY(!request.headers.contains("accept"));
    // GETs carry no body and no content type; each POST carries a compact JSON object typed
    // application/json.
    if (method == "GET") {
        QVERIFY(!request.headers.contains("content-type"));
        QVERIFY(request.body.isEmpty());
    } else {
        QCOMPARE(request.header("content-type"), QByteArray("application/json"));
        QVERIFY2(QJsonDocument::fromJson(request.body).isObject(), request.body.constData());
        // isCompactJson rejects a pretty-printed body even when it parses to the same JSON, so
        // serialisation settings are pinned down as well as content.
        QVERIFY2(isCompactJson(request.body), request.body.constData());
        // Compact and equal as JSON: for "{}" that leaves exactly those two bytes.
        QCOMPARE(parse(request.body), parse(body));
    }
}

// Rows span whole numbers, a zero battery, fractions and values in the millions, the last of which
// Qt's default double-to-string conversion would print in exponent form.
void ApiOperationsTest::capacitiesArePostedAsNumbers_data()
{
    QTest::addColumn<double>("dcKw");
    QTest::addColumn<double>("bessKwh");

    QTest::newRow("whole") << 500.0 << 1000.0;
    QTest::newRow("zero battery") << 4800.0 << 0.0;
    QTest::newRow("fractional") << 1250.5 << 0.25;
    QTest::newRow("large whole") << 2000000.0 << 8000000.0;
}

void ApiOperationsTest::capacitiesArePostedAsNumbers()
{
    QFETCH(double, dcKw);
    QFETCH(double, bessKwh);
    FakeService service;
    ApiBaseOverride base(service.apiBase());
    service.reply(QStringLiteral("POST sites"), 201, R"({"id":5})");

    Api::createSite("Site", "Somewhere", "hybrid", dcKw, bessKwh);

    QCOMPARE(service.requests().size(), 1);
    const QByteArray body = service.requests().constFirst().body;
    const QJsonObject posted = QJsonDocument::fromJson(body).object();
    QVERIFY2(posted.value("dc_kw").isDouble(), body.constData());
    QVERIFY2(posted.value("bess_kwh").isDouble(), body.constData());
    QCOMPARE(posted.value("dc_kw").toDouble(), dcKw);
    QCOMPARE(posted.value("bess_kwh").toDouble(), bessKwh);
    // A quote straight after the key would mean the number was written out as a quoted string.
    QVERIFY2(!body.contains(R"("dc_kw":")") && !body.contains(R"("bess_kwh":")"), body.constData());
}

void ApiOperationsTest::replyValue_data()
{
    QTest::addColumn<QString>("route");
    QTest::addColumn<Call>("call");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QJsonValue>("expected");

    // Calls are built once and reused; each row names the single route the fake answers, and
    // replyValue checks that no other route was hit.
    const Call login = [] { return QJsonValue(Api::login("ops@korvex.example", "secret")); };
    const Call me = [] { return QJsonValue(Api::me()); };
    const Call sites = [] { return QJsonValue(Api::sites()); };
    const Call series = [] { return QJsonValue(Api::series(3, 24)); };
    const Call alerts = [] { return QJsonValue(Api::alerts()); };
    const Call ask = [] { return QJsonValue(Api::ask("How is the fleet?")); };
    const Call createSite = [] { return QJsonValue(Api::createSite("A", "B", "solar", 100, 0)); };
    const QString loginRoute = "POST auth/login";

    // login looks at the status only: any 2xx, 299 included and with or without body, gives true,
    // while 401 and 500 give false even with a body claiming success.
    QTest::newRow("login 200") << loginRoute << login << 200 << QByteArray("{}") << QJsonValue(true);
    QTest::newRow("login 204 without body") << loginRoute << login << 204 << QByteArray() << QJsonValue(true);
    QTest::newRow("login 299") << loginRoute << login << 299 << QByteArray() << QJsonValue(true);
    QTest::newRow("login 401 whatever its body")
        << loginRoute << login << 401 << QByteArray(R"({"ok":true})") << QJsonValue(false);
    QTest::newRow("login 500 whatever its body")
        << loginRoute << login << 500 << QByteArray(R"({"ok":true})") << QJsonValue(false);

    const QByteArray user = R"({"user":{"name":"Ana","org":"Helio Fleet"}})";
    // me returns whatever object the body holds, an error object on 401 included; an empty,
    // truncated or top-level array body gives an empty object.
    QTest::newRow("me object") << "GET me" << me << 200 << user << parse(user);
    QTest::newRow("me error object") << "GET me" << me << 401 << QByteArray(R"({"error":"unauthorized"})")
                                     << parse(R"({"error":"unauthorized"})");
    QTest::newRow("me empty body") << "GET me" << me << 200 << QByteArray() << QJsonValue(QJsonObject());
    QTest::newRow("me malformed") << "GET me" << me << 200 << QByteArray(R"({"user":)")
                                  << QJsonValue(QJsonObject());
    QTest::newRow("me bare array") << "GET me" << me << 200 << QByteArray("[1,2]")
                                   << QJsonValue(QJsonObject());
    // An HTML page on 500 does not parse, so summary gives an empty object.
    QTest::newRow("summary error page")
        << "GET summary" << Call([] { return QJsonValue(Api::summary()); }) << 500
        << QByteArray("<html>oops</html>") << QJsonValue(QJsonObject());
    QTest::newRow("site object") << "GET sites/7" << Call([] { return QJsonValue(Api::site(7)); }) << 200
                                 << QByteArray(R"({"site":{"id":7}})") << parse(R"({"site":{"id":7}})");
    QTest::newRow("analytics object")
        << "GET analytics" << Call([] { return QJsonValue(Api::analytics()); }) << 200
        << QByteArray(R"({"pr_24h":0.81})") << parse(R"({"pr_24h":0.81})");
    QTest::newRow("insights object") << "GET ai/insights" << Call([] { return QJsonValue(Api::insights()); })
                                     << 200 << QByteArray(R"({"summary":"ok"})")
                                     << parse(R"({"summary":"ok"})");

    // sites takes the "sites" member only when it is an array; a top-level array, a missing
    // member, or an object or string in its place all give an empty array.
    QTest::newRow("sites member") << "GET sites" << sites << 200
                                  << QByteArray(R"({"sites":[{"id":1},{"id":2}]})")
                                  << parse(R"([{"id":1},{"id":2}])");
    QTest::newRow("sites bare array")
        << "GET sites" << sites << 200 << QByteArray(R"([{"id":1}])") << QJsonValue(QJsonArray());
    QTest::newRow("sites missing member")
        << "GET sites" << sites << 200 << QByteArray(R"({"items":[{"id":1}]})") << QJsonValue(QJsonArray());
    QTest::newRow("sites object member")
        << "GET sites" << sites << 200 << QByteArray(R"({"sites":{"id":1}})") << QJsonValue(QJsonArray());
    QTest::newRow("sites string member")
        << "GET sites" << sites << 200 << QByteArray(R"({"sites":"1,2"})") << QJsonValue(QJsonArray());
    // The member is read even on a 500, so list operations do not gate on the status.
    QTest::newRow("sites error object with member")
        << "GET sites" << sites << 500 << QByteArray(R"({"sites":[{"id":9}]})") << parse(R"([{"id":9}])");
    QTest::newRow("series member") << "GET sites/3/series?hours=24" << series << 200
                                   << QByteArray(R"({"series":[{"ac_kw":1.5}]})")
                                   << parse(R"([{"ac_kw":1.5}])");
    // A null member counts as absent and gives an empty array, as a number member does for alerts
    // below.
    QTest::newRow("series null member") << "GET sites/3/series?hours=24" << series << 200
                                        << QByteArray(R"({"series":null})") << QJsonValue(QJsonArray());
    QTest::newRow("alerts member") << "GET alerts" << alerts << 200 << QByteArray(R"({"alerts":[{"id":17}]})")
                                   << parse(R"([{"id":17}])");
    QTest::newRow("alerts number member")
        << "GET alerts" << alerts << 200 << QByteArray(R"({"alerts":3})") << QJsonValue(QJsonArray());

    // A string answer comes back as sent, an empty string included and on a 503 too; null, a
    // number, a missing member or a non-JSON page give the unavailable text instead.
    QTest::newRow("ask answer") << "POST ai/ask" << ask << 200
                                << QByteArray(R"({"answer":"All sites are fine."})")
                                << QJsonValue("All sites are fine.");
    QTest::newRow("ask null answer") << "POST ai/ask" << ask << 200 << QByteArray(R"({"answer":null})")
                                     << QJsonValue(unavailable);
    QTest::newRow("ask empty answer")
        << "POST ai/ask" << ask << 200 << QByteArray(R"({"answer":""})") << QJsonValue("");
    QTest::newRow("ask number answer")
        << "POST ai/ask" << ask << 200 << QByteArray(R"({"answer":42})") << QJsonValue(unavailable);
    QTest::newRow("ask missing answer")
        << "POST ai/ask" << ask << 200 << QByteArray("{}") << QJsonValue(unavailable);
    QTest::newRow("ask error with answer")
        << "POST ai/ask" << ask << 503 << QByteArray(R"({"answer":"Busy."})") << QJsonValue("Busy.");
    QTest::newRow("ask error page") << "POST ai/ask" << ask << 500 << QByteArray("Internal Server Error")
                                    << QJsonValue(unavailable);

    // createSite returns the body's object whatever the status, errors included, while a top-level
    // array gives an empty object.
    QTest::newRow("create site object")
        << "POST sites" << createSite << 201 << QByteArray(R"({"site":{"id":8},"token":"tk_1"})")
        << parse(R"({"site":{"id":8},"token":"tk_1"})");
    QTest::newRow("create site error object")
        << "POST sites" << createSite << 400 << QByteArray(R"({"error":"name required"})")
        << parse(R"({"error":"name required"})");
    QTest::newRow("create site bare array")
        << "POST sites" << createSite << 201 << QByteArray("[]") << QJsonValue(QJsonObject());
}

void ApiOperationsTest::replyValue()
{
    QFETCH(QString, route);
    QFETCH(Call, call);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QJsonValue, expected);
    FakeService service;
    ApiBaseOverride base(service.apiBase());
    service.reply(route, status, body);

    const QJsonValue value = call();

    // The recorded routes must be exactly the one answered, so the operation used the expected
    // method and path and sent nothing else.
    QCOMPARE(service.routes(), QStringList{route});
    QCOMPARE(value, expected);
}

// Each failure value has the type of that operation's success value: false, an empty object or
// array, the unavailable text or an empty string; logout and ackAlert give nothing.
void ApiOperationsTest::unreachableServiceGivesFailureValues_data()
{
    QTest::addColumn<Call>("call");
    QTest::addColumn<QJsonValue>("expected");

    const QJsonValue nothing;
    QTest::newRow("login") << Call([] { return QJsonValue(Api::login("a@b.example", "pw")); })
                           << QJsonValue(false);
    QTest::newRow("logout") << Call([] {
        Api::logout();
        return QJsonValue();
    }) << nothing;
    QTest::newRow("me") << Call([] { return QJsonValue(Api::me()); }) << QJsonValue(QJsonObject());
    QTest::newRow("summary") << Call([] { return QJsonValue(Api::summary()); }) << QJsonValue(QJsonObject());
    QTest::newRow("sites") << Call([] { return QJsonValue(Api::sites()); }) << QJsonValue(QJsonArray());
    QTest::newRow("site") << Call([] { return QJsonValue(Api::site(4)); }) << QJsonValue(QJsonObject());
    QTest::newRow("series") << Call([] { return QJsonValue(Api::series(4, 24)); })
                            << QJsonValue(QJsonArray());
    QTest::newRow("alerts") << Call([] { return QJsonValue(Api::alerts()); }) << QJsonValue(QJsonArray());
    QTest::newRow("ackAlert") << Call([] {
        Api::ackAlert(9);
        return QJsonValue();
    }) << nothing;
    QTest::newRow("analytics") << Call([] { return QJsonValue(Api::analytics()); })
                               << QJsonValue(QJsonObject());
    QTest::newRow("insights") << Call([] { return QJsonValue(Api::insights()); })
                              << QJsonValue(QJsonObject());
    QTest::newRow("ask") << Call([] { return QJsonValue(Api::ask("Why?")); }) << QJsonValue(unavailable);
    QTest::newRow("createSite") << Call([] { return QJsonValue(Api::createSite("N", "L", "solar", 1, 2)); })
                                << QJsonValue(QJsonObject());
    QTest::newRow("exportData") << Call([] { return QJsonValue(QString::fromUtf8(Api::exportData())); })
                                << QJsonValue(QString());
}

void ApiOperationsTest::unreachableServiceGivesFailureValues()
{
    QFETCH(Call, call);
    QFETCH(QJsonValue, expected);
    // Points every operation at an origin where nothing listens, so no HTTP reply ever arrives.
    ApiBaseOverride base(FakeService::closedOrigin() + "/api/tessary");

    QCOMPARE(call(), expected);
}

void ApiOperationsTest::exportHandsBackRawBodyOnlyOnSuccess_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("expected");

    // The expected value is the body itself: line breaks, indentation and non-ASCII bytes must all
    // survive unchanged.
    const QByteArray pretty = "{\n  \"sites\": [ {\"id\": 1} ],\n  \"note\": \"caf\xc3\xa9\"\n}\n";
    QTest::newRow("pretty JSON byte for byte") << 200 << pretty << pretty;
    // A body that is not JSON at all is handed back as is, since export never parses it.
    QTest::newRow("not JSON") << 200 << QByteArray("id;name\r\n1;Nordhavn\r\n")
                              << QByteArray("id;name\r\n1;Nordhavn\r\n");
    QTest::newRow("empty") << 200 << QByteArray() << QByteArray();
    // Error statuses give an empty result even with a body, unlike the JSON operations, which keep
    // error objects.
    QTest::newRow("401 with body") << 401 << QByteArray(R"({"error":"unauthorized"})") << QByteArray();
    QTest::newRow("500 with body") << 500 << QByteArray("<h1>Internal error</h1>") << QByteArray();
}

void ApiOperationsTest::exportHandsBackRawBodyOnlyOnSuccess()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, expected);
    FakeService service;
    ApiBaseOverride base(service.apiBase());
    FakeResponse response;
    response.status = status;
    response.body = body;
    // A non-JSON content type shows export does not rely on the reply being labelled as JSON.
    response.contentType = "application/octet-stream";
    service.reply(QStringLiteral("GET export"), response);

    const QByteArray exported = Api::exportData();

    QCOMPARE(service.routes(), QStringList{"GET export"});
    QCOMPARE(exported, expected);
}

QTEST_MAIN(ApiOperationsTest)
#include "tst_api_operations.moc"
