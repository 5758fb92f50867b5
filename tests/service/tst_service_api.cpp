#include "serviceprocess.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

#include <cmath>

namespace {

const QString alice = QStringLiteral("alice@one.example");
const QString bob = QStringLiteral("bob@two.example");
const QString carol = QStringLiteral("carol@three.example");
const QString password = QStringLiteral("correct horse battery");

struct NewSite
{
    int id = 0;
    QByteArray token;
};

NewSite createSite(const ApiClient &client, const QString &name, double dcKw = 1000, double bessKwh = 500)
{
    const HttpReply reply = client.post(
        QStringLiteral("sites"), toJson(QJsonObject{{QStringLiteral("name"), name},
                                                    {QStringLiteral("location"), QStringLiteral("Testville")},
                                                    {QStringLiteral("kind"), QStringLiteral("Solar + BESS")},
                                                    {QStringLiteral("dc_kw"), dcKw},
                                                    {QStringLiteral("bess_kwh"), bessKwh}}));
    const QJsonObject body = reply.json();
    return {body.value(QStringLiteral("id")).toInt(),
            body.value(QStringLiteral("token")).toString().toLatin1()};
}

QJsonObject siteRecord(const ApiClient &client, int id)
{
    return client.get(QStringLiteral("sites/%1").arg(id)).json();
}

int seriesCount(const ApiClient &client, int id, int hours)
{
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

} // namespace

class ServiceApiTest : public QObject
{
    Q_OBJECT

  private:
    ServiceProcess service;
    std::unique_ptr<ApiClient> one; // alice, organisation "Org One"
    std::unique_ptr<ApiClient> two; // bob, organisation "Org Two"

  private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(service.addUser(alice, QStringLiteral("Alice A"), QStringLiteral("Org One"), password));
        QVERIFY(service.addUser(bob, QStringLiteral("Bob B"), QStringLiteral("Org Two"), password));
        QVERIFY(service.addUser(carol, QStringLiteral("Carol C"), QStringLiteral("Org Three"), password));
        service.environment().insert(QStringLiteral("KORVEX_GRID_T_PER_MWH"), QStringLiteral("0.5"));
        service.environment().insert(QStringLiteral("KORVEX_MAX_BODY_BYTES"), QStringLiteral("65536"));
        QVERIFY2(service.start(), service.output().constData());
        one = std::make_unique<ApiClient>(service.origin());
        two = std::make_unique<ApiClient>(service.origin());
        QCOMPARE(one->login(alice, password), 200);
        QCOMPARE(two->login(bob, password), 200);
    }

    void loginSetsASessionCookieScriptsCannotRead()
    {
        const HttpReply reply =
            httpRequest(service.origin(), "POST", "/api/tessary/auth/login",
                        toJson(QJsonObject{{QStringLiteral("email"), QStringLiteral("ALICE@One.Example")},
                                           {QStringLiteral("password"), password}}),
                        {{"Content-Type", "application/json"}});
        QCOMPARE(reply.status, 200);
        const QList<QByteArray> cookies = reply.headerValues("Set-Cookie");
        QCOMPARE(cookies.size(), 1);
        const QList<QByteArray> attributes = cookies.first().split(';');
        QList<QByteArray> trimmed;
        for (const QByteArray &a : attributes)
            trimmed.append(a.trimmed());
        QVERIFY(trimmed.contains("HttpOnly"));
        QVERIFY(trimmed.contains("SameSite=Strict"));
        QVERIFY(trimmed.contains("Path=/api/tessary"));
        QVERIFY2(!trimmed.contains("Secure"), "no Secure flag over plain loopback http");
        // 256 random bits, base64url without padding.
        const QByteArray id = sessionCookieValue(reply);
        QCOMPARE(id.size(), 43);
        QCOMPARE(QByteArray::fromBase64(id, QByteArray::Base64UrlEncoding).size(), 32);
    }

    void refusedSignInsLookAlike_data()
    {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("password");
        QTest::newRow("wrong password") << alice << QStringLiteral("wrong horse");
        QTest::newRow("unknown address") << QStringLiteral("nobody@one.example") << password;
        QTest::newRow("empty password") << alice << QString();
        QTest::newRow("unknown address in capitals")
            << QStringLiteral("NOBODY@ONE.EXAMPLE") << QStringLiteral("x");
    }

    void refusedSignInsLookAlike()
    {
        QFETCH(QString, email);
        QFETCH(QString, password);
        const auto attempt = [this](const QString &e, const QString &p) {
            return httpRequest(
                service.origin(), "POST", "/api/tessary/auth/login",
                toJson(QJsonObject{{QStringLiteral("email"), e}, {QStringLiteral("password"), p}}),
                {{"Content-Type", "application/json"}});
        };
        // The reference refusal is for a different, existing account.
        const HttpReply reference = attempt(carol, QStringLiteral("not carol's"));
        const HttpReply reply = attempt(email, password);
        QCOMPARE(reply.status, 401);
        QCOMPARE(reply.status, reference.status);
        QCOMPARE(reply.body, reference.body);
        QVERIFY(reply.headerValues("Set-Cookie").isEmpty());
        QVERIFY(reply.json().contains(QStringLiteral("error")));
    }

    void malformedSignInIsABadRequest_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("array") << QByteArray(R"([{"email":"alice@one.example"}])");
        QTest::newRow("number as email") << QByteArray(R"({"email":5,"password":"x"})");
        QTest::newRow("no password") << QByteArray(R"({"email":"alice@one.example"})");
        QTest::newRow("not json") << QByteArray("email=alice&password=x");
    }

    void malformedSignInIsABadRequest()
    {
        QFETCH(QByteArray, body);
        const HttpReply reply = httpRequest(service.origin(), "POST", "/api/tessary/auth/login", body,
                                            {{"Content-Type", "application/json"}});
        QCOMPARE(reply.status, 400);
        QVERIFY(reply.json().contains(QStringLiteral("error")));
        QVERIFY(reply.headerValues("Set-Cookie").isEmpty());
    }

    void everyEndpointNeedsASession_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("cookie");
        const QList<QPair<QByteArray, QByteArray>> endpoints{
            {"GET", "me"},           {"GET", "summary"},       {"GET", "sites"},
            {"POST", "sites"},       {"GET", "sites/1"},       {"GET", "sites/1/series?hours=24"},
            {"GET", "alerts"},       {"POST", "alerts/1/ack"}, {"GET", "export"},
            {"POST", "auth/logout"}, {"GET", "analytics"},     {"GET", "ai/insights"},
            {"POST", "ai/ask"},      {"GET", "no/such/thing"},
        };
        const QList<QPair<const char *, QByteArray>> cookies{
            {"no cookie", QByteArray()},
            {"forged", "korvex_session=" + QByteArray(43, 'A')},
            {"random", "korvex_session=" + QByteArray("Zm9yZ2VkLXNlc3Npb24taWQtdGhhdC1sb29rcy1yZWFs")},
            {"empty value", "korvex_session="},
            {"other cookie name", "session=whatever"},
        };
        for (const auto &endpoint : endpoints) {
            for (const auto &cookie : cookies) {
                QTest::addRow("%s %s, %s", endpoint.first.constData(), endpoint.second.constData(),
                              cookie.first)
                    << endpoint.first << endpoint.second << cookie.second;
            }
        }
    }

    void everyEndpointNeedsASession()
    {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, cookie);
        HeaderList headers{{"Content-Type", "application/json"}};
        if (!cookie.isEmpty())
            headers.append({"Cookie", cookie});
        const HttpReply reply = httpRequest(service.origin(), method, "/api/tessary/" + path,
                                            method == "POST" ? QByteArray("{}") : QByteArray(), headers);
        QCOMPARE(reply.status, 401);
        QVERIFY(reply.json().value(QStringLiteral("error")).isString());
    }

    void everySignInGetsANewSessionId()
    {
        ApiClient client(service.origin());
        QCOMPARE(client.login(alice, password), 200);
        const QByteArray first = client.sessionId();
        // The second sign-in comes from a client that still holds the first session.
        QCOMPARE(client.login(alice, password), 200);
        const QByteArray second = client.sessionId();
        QVERIFY(!second.isEmpty());
        QVERIFY(first != second);
        QCOMPARE(client.get(QStringLiteral("me")).status, 200);
        client.setSessionId(first);
        QCOMPARE(client.get(QStringLiteral("me")).status, 401);
    }

    void signOutEndsTheSession()
    {
        ApiClient client(service.origin());
        QCOMPARE(client.login(alice, password), 200);
        QCOMPARE(client.get(QStringLiteral("me")).status, 200);
        const HttpReply reply = client.post(QStringLiteral("auth/logout"));
        QCOMPARE(reply.status, 200);
        const QByteArray cookie = reply.header("Set-Cookie");
        QVERIFY(cookie.startsWith("korvex_session=;"));
        QVERIFY(cookie.contains("Max-Age=0"));
        QCOMPARE(client.get(QStringLiteral("me")).status, 401);
        QCOMPARE(client.get(QStringLiteral("sites")).status, 401);
    }

    void meNamesTheOperatorAndOrganisation()
    {
        const QJsonObject user =
            one->get(QStringLiteral("me")).json().value(QStringLiteral("user")).toObject();
        QCOMPARE(user.value(QStringLiteral("email")).toString(), alice);
        QCOMPARE(user.value(QStringLiteral("name")).toString(), QStringLiteral("Alice A"));
        QCOMPARE(user.value(QStringLiteral("org")).toString(), QStringLiteral("Org One"));
        const QJsonObject other =
            two->get(QStringLiteral("me")).json().value(QStringLiteral("user")).toObject();
        QCOMPARE(other.value(QStringLiteral("org")).toString(), QStringLiteral("Org Two"));
    }

    void secretsAreNotStoredInTheClear()
    {
        ApiClient client(service.origin());
        QCOMPARE(client.login(alice, password), 200);
        const NewSite site = createSite(client, QStringLiteral("Secret keeper"));
        QVERIFY(!site.token.isEmpty());
        QByteArray stored;
        if (service.database().isPostgres()) {
            // Every row of every table that holds accounts, sessions and sites, as text.
            for (const char *table : {"users", "sessions", "sites", "site_state", "meta", "login_failures"})
                stored += service.database()
                              .value(QStringLiteral("SELECT string_agg(row_to_json(t)::text, ' ') FROM %1 t")
                                         .arg(QLatin1String(table)))
                              .toString()
                              .toUtf8();
        } else {
            for (const QString &name : {QStringLiteral("korvex.db"), QStringLiteral("korvex.db-wal")}) {
                QFile file(QDir(service.dataDir()).filePath(name));
                if (file.open(QIODevice::ReadOnly))
                    stored += file.readAll();
            }
            QVERIFY(stored.size() > 4096);
        }
        QVERIFY(stored.contains("Secret keeper")); // the scan does see the data
        QVERIFY(!stored.contains(client.sessionId()));
        QVERIFY(!stored.contains(site.token));
        QVERIFY(!stored.contains(password.toUtf8()));
    }

    void createdSiteHandsOutItsTokenAndIngestUrl()
    {
        const HttpReply reply = one->post(
            QStringLiteral("sites"),
            R"({"name":"  Harbour Array  ","location":" Kiel ","kind":"Solar + BESS","dc_kw":2500,"bess_kwh":4000})");
        const QJsonObject body = reply.json();
        QVERIFY(reply.status >= 200 && reply.status < 300);
        QCOMPARE(body.value(QStringLiteral("ok")), QJsonValue(true));
        QCOMPARE(body.value(QStringLiteral("ingest_url")).toString(),
                 service.origin() + QStringLiteral("/api/tessary/ingest"));
        const QString token = body.value(QStringLiteral("token")).toString();
        QVERIFY(token.size() >= 40);
        const int id = body.value(QStringLiteral("id")).toInt();
        QVERIFY(id > 0);

        const QJsonObject site = siteRecord(*one, id).value(QStringLiteral("site")).toObject();
        QCOMPARE(site.value(QStringLiteral("name")).toString(), QStringLiteral("Harbour Array"));
        QCOMPARE(site.value(QStringLiteral("location")).toString(), QStringLiteral("Kiel"));
        QCOMPARE(site.value(QStringLiteral("kind")).toString(), QStringLiteral("Solar + BESS"));
        QCOMPARE(site.value(QStringLiteral("dc_kw")).toDouble(), 2500.0);
        QCOMPARE(site.value(QStringLiteral("bess_kwh")).toDouble(), 4000.0);
        QCOMPARE(site.value(QStringLiteral("token")).toString(), token);
        QCOMPARE(site.value(QStringLiteral("status")).toString(), QStringLiteral("offline"));

        bool listed = false;
        for (const QJsonValue &entry :
             one->get(QStringLiteral("sites")).json().value(QStringLiteral("sites")).toArray()) {
            const QJsonObject s = entry.toObject();
            if (s.value(QStringLiteral("id")).toInt() != id)
                continue;
            listed = true;
            QVERIFY(!s.contains(QStringLiteral("token")));
            QVERIFY2(!s.contains(QStringLiteral("latest")), "no readings yet, so no latest");
        }
        QVERIFY(listed);

        // The token works at the URL handed out.
        QCOMPARE(postReadings(service.origin(), token.toLatin1(), R"({"ac_kw":12.5,"load_kw":3})").status,
                 200);
        const QJsonObject detail = siteRecord(*one, id);
        QCOMPARE(detail.value(QStringLiteral("latest")).toObject().value(QStringLiteral("ac_kw")).toDouble(),
                 12.5);
        QCOMPARE(detail.value(QStringLiteral("site")).toObject().value(QStringLiteral("status")).toString(),
                 QStringLiteral("online"));
    }

    void aNameIsAllANewSiteNeeds()
    {
        const HttpReply reply = one->post(QStringLiteral("sites"), R"({"name":"Bare site"})");
        QCOMPARE(reply.json().value(QStringLiteral("ok")), QJsonValue(true));
        const QJsonObject site = siteRecord(*one, reply.json().value(QStringLiteral("id")).toInt())
                                     .value(QStringLiteral("site"))
                                     .toObject();
        QCOMPARE(site.value(QStringLiteral("name")).toString(), QStringLiteral("Bare site"));
        QCOMPARE(site.value(QStringLiteral("location")), QJsonValue(QString()));
        QCOMPARE(site.value(QStringLiteral("kind")).toString(), QStringLiteral("Solar"));
        QCOMPARE(site.value(QStringLiteral("dc_kw")), QJsonValue(0));
        QCOMPARE(site.value(QStringLiteral("bess_kwh")), QJsonValue(0));
    }

    void badNewSitesAreRefused_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("no name") << QByteArray(R"({"location":"x","dc_kw":1,"bess_kwh":1})");
        QTest::newRow("blank name") << QByteArray(R"({"name":"   ","dc_kw":1,"bess_kwh":1})");
        QTest::newRow("name not a string") << QByteArray(R"({"name":42,"dc_kw":1,"bess_kwh":1})");
        QTest::newRow("negative dc") << QByteArray(R"({"name":"n","dc_kw":-1,"bess_kwh":1})");
        QTest::newRow("negative battery") << QByteArray(R"({"name":"n","dc_kw":1,"bess_kwh":-0.5})");
        QTest::newRow("dc as string") << QByteArray(R"({"name":"n","dc_kw":"2500","bess_kwh":1})");
        QTest::newRow("battery null") << QByteArray(R"({"name":"n","dc_kw":1,"bess_kwh":null})");
        QTest::newRow("location not a string") << QByteArray(R"({"name":"n","location":[1]})");
        QTest::newRow("array body") << QByteArray(R"([{"name":"n"}])");
        QTest::newRow("not json") << QByteArray("name=n");
    }

    void badNewSitesAreRefused()
    {
        QFETCH(QByteArray, body);
        const int before =
            one->get(QStringLiteral("sites")).json().value(QStringLiteral("sites")).toArray().size();
        const HttpReply reply = one->post(QStringLiteral("sites"), body);
        QCOMPARE(reply.status, 400);
        QVERIFY(!reply.json().value(QStringLiteral("error")).toString().isEmpty());
        QVERIFY(!reply.json().value(QStringLiteral("ok")).toBool());
        QCOMPARE(one->get(QStringLiteral("sites")).json().value(QStringLiteral("sites")).toArray().size(),
                 before);
    }

    // Texts that would look empty, or turn or break the lines shown after them, in every list.
    void siteTextsNeedVisibleCharacters_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("status");
        QTest::newRow("U+200B only") << "name" << QString(QChar(0x200B)) << 400;
        QTest::newRow("U+202E inside")
            << "name" << QStringLiteral("Park") + QChar(0x202E) + QStringLiteral("kraP") << 400;
        QTest::newRow("U+2028 inside")
            << "name" << QStringLiteral("Park") + QChar(0x2028) + QStringLiteral("Two") << 400;
        QTest::newRow("plain spaces only") << "name" << QStringLiteral("    ") << 400;
        QTest::newRow("U+2067 in the location")
            << "location" << QStringLiteral("Lyon") + QChar(0x2067) + QStringLiteral("x") << 400;
        QTest::newRow("U+200B only as the kind") << "kind" << QString(QChar(0x200B)) << 400;
        QTest::newRow("accents and emoji") << "name" << QString::fromUcs4(U"Sønderby Süd ☀🔋") << 201;
    }

    void siteTextsNeedVisibleCharacters()
    {
        QFETCH(QString, field);
        QFETCH(QString, text);
        QFETCH(int, status);
        QJsonObject body{{QStringLiteral("name"), QStringLiteral("Visible")}};
        body.insert(field, text);
        const int before =
            one->get(QStringLiteral("sites")).json().value(QStringLiteral("sites")).toArray().size();
        const HttpReply reply = one->post(QStringLiteral("sites"), toJson(body));
        QCOMPARE(reply.status, status);
        const int after =
            one->get(QStringLiteral("sites")).json().value(QStringLiteral("sites")).toArray().size();
        QCOMPARE(after, before + (status == 201 ? 1 : 0));
        if (status == 400) {
            const QString error = reply.json().value(QStringLiteral("error")).toString();
            QVERIFY2(error.startsWith(field + QLatin1Char(' ')), qPrintable(error));
        } else {
            QCOMPARE(reply.json().value(QStringLiteral("site")).toObject().value(field).toString(), text);
        }
    }

    void siteNamesAreStoredExactly_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("quotes") << QStringLiteral("O'Brien's \"Big\" Array");
        QTest::newRow("percent signs") << QStringLiteral("100% solar %1 %s %2F %%");
        QTest::newRow("sql") << QStringLiteral("x'); DROP TABLE sites; --");
        QTest::newRow("sql or") << QStringLiteral("' OR '1'='1");
        QTest::newRow("markup") << QStringLiteral("<b>bold</b> & <script>alert(1)</script>");
        QTest::newRow("unicode") << QStringLiteral("Ærø Sønderby — Süd ☀");
        QTest::newRow("backslashes") << QStringLiteral("C:\\sites\\new\\n");
    }

    void siteNamesAreStoredExactly()
    {
        QFETCH(QString, name);
        const NewSite site = createSite(*one, name);
        QVERIFY(site.id > 0);
        QCOMPARE(siteRecord(*one, site.id)
                     .value(QStringLiteral("site"))
                     .toObject()
                     .value(QStringLiteral("name"))
                     .toString(),
                 name);
        int found = 0;
        for (const QJsonValue &entry :
             one->get(QStringLiteral("sites")).json().value(QStringLiteral("sites")).toArray()) {
            if (entry.toObject().value(QStringLiteral("id")).toInt() == site.id) {
                QCOMPARE(entry.toObject().value(QStringLiteral("name")).toString(), name);
                ++found;
            }
        }
        QCOMPARE(found, 1);
    }

    void anotherOrganisationsSiteIsNotFound()
    {
        const NewSite theirs = createSite(*two, QStringLiteral("Bob's private site"));
        QVERIFY(theirs.id > 0);
        QCOMPARE(postReadings(service.origin(), theirs.token, R"({"ac_kw":5})").status, 200);

        const HttpReply missing = one->get(QStringLiteral("sites/999999"));
        QCOMPARE(missing.status, 404);
        const HttpReply foreign = one->get(QStringLiteral("sites/%1").arg(theirs.id));
        QCOMPARE(foreign.status, 404);
        QCOMPARE(foreign.body, missing.body);

        const HttpReply foreignSeries = one->get(QStringLiteral("sites/%1/series?hours=24").arg(theirs.id));
        QCOMPARE(foreignSeries.status, 404);
        QCOMPARE(foreignSeries.body, one->get(QStringLiteral("sites/999999/series?hours=24")).body);

        const QByteArray list = one->get(QStringLiteral("sites")).body;
        QVERIFY(!list.contains("Bob's private site"));
        QCOMPARE(two->get(QStringLiteral("sites/%1").arg(theirs.id)).status, 200);
    }

    void malformedSiteIdsAreNotFound_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("zero") << QStringLiteral("sites/0");
        QTest::newRow("leading zero") << QStringLiteral("sites/01");
        QTest::newRow("letters") << QStringLiteral("sites/abc");
        QTest::newRow("negative") << QStringLiteral("sites/-1");
        QTest::newRow("beyond 32 bits") << QStringLiteral("sites/99999999999");
        QTest::newRow("series beyond 32 bits") << QStringLiteral("sites/4294967297/series?hours=24");
    }

    void malformedSiteIdsAreNotFound()
    {
        QFETCH(QString, path);
        const HttpReply reply = one->get(path);
        QCOMPARE(reply.status, 404);
        QVERIFY(reply.json().contains(QStringLiteral("error")));
    }

    void ingestTakesOneReadingOrABatch()
    {
        const NewSite site = createSite(*one, QStringLiteral("Batch site"));
        const double before = nowSeconds();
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
        QVERIFY(latest.value(QStringLiteral("ts")).toDouble() <= nowSeconds() + 1);

        const double t = std::floor(nowSeconds()) + 1;
        QJsonArray batch{reading(t - 30, 20), reading(t, 40), reading(t - 60, 30)};
        reply = postReadings(service.origin(), site.token, toJson(batch));
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.json().value(QStringLiteral("accepted")).toInt(), 3);
        latest = siteRecord(*one, site.id).value(QStringLiteral("latest")).toObject();
        QCOMPARE(latest.value(QStringLiteral("ts")).toDouble(), t);
        QCOMPARE(latest.value(QStringLiteral("ac_kw")).toDouble(), 40.0);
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
        const QByteArray future = QByteArray::number(qint64(nowSeconds()) + 3600);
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
        QTest::newRow("reading not an object") << QByteArray(R"([{"ac_kw":1},5])") << QString() << 1;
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
        const double t = std::floor(nowSeconds()) - 120;
        QCOMPARE(postReadings(service.origin(), site.token, toJson(reading(t, 77))).status, 200);
        const QJsonObject before = siteRecord(*one, site.id);

        const HttpReply reply = postReadings(service.origin(), site.token, body);
        QCOMPARE(reply.status, 400);
        const QJsonObject error = reply.json();
        QVERIFY(!error.value(QStringLiteral("error")).toString().isEmpty());
        QCOMPARE(error.value(QStringLiteral("field")).toString(), field);
        QCOMPARE(error.value(QStringLiteral("index")).toInt(-1), index);
        if (!field.isEmpty())
            QVERIFY(error.value(QStringLiteral("error")).toString().contains(field));

        // Nothing of the batch was kept, not even its good readings.
        QCOMPARE(siteRecord(*one, site.id), before);
        QCOMPARE(seriesCount(*one, site.id, 1), 1);
    }

    void ingestNeedsTheSitesToken_data()
    {
        QTest::addColumn<QByteArray>("authorization"); // "<token>" stands for the site's token
        QTest::newRow("none") << QByteArray();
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
        authorization.replace("<token-1>", site.token.left(site.token.size() - 1));
        authorization.replace("<token>", site.token);
        HeaderList headers{{"Content-Type", "application/json"}};
        if (!authorization.isEmpty())
            headers.append({"Authorization", authorization});
        const HttpReply reply =
            httpRequest(service.origin(), "POST", "/api/tessary/ingest", R"({"ac_kw":1})", headers);
        QCOMPARE(reply.status, 401);
        QVERIFY(reply.json().contains(QStringLiteral("error")));
        QVERIFY(!siteRecord(*one, site.id).contains(QStringLiteral("latest")));

        // The scheme's name is case-insensitive; the token is not.
        const HttpReply good =
            httpRequest(service.origin(), "POST", "/api/tessary/ingest", R"({"ac_kw":1})",
                        {{"Authorization", "bearer " + site.token}, {"Content-Type", "application/json"}});
        QCOMPARE(good.status, 200);
    }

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
        QTest::newRow("sent by the device")
            << QByteArray(R"({"ac_kw":640,"poa_w_m2":800,"pr":0.77})") << 0.77;
        QTest::newRow("night") << QByteArray(R"({"ac_kw":0,"poa_w_m2":0})") << -1.0;
        QTest::newRow("no irradiance") << QByteArray(R"({"ac_kw":640})") << -1.0;
    }

    void performanceRatioIsDerivedFromIrradiance()
    {
        QFETCH(QByteArray, body);
        QFETCH(double, pr);
        const NewSite site = createSite(*one, QStringLiteral("PR site"), 1000, 0);
        QCOMPARE(postReadings(service.origin(), site.token, body).status, 200);
        const QJsonObject latest = siteRecord(*one, site.id).value(QStringLiteral("latest")).toObject();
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
        const double base = std::floor((nowSeconds() - 900) / 300) * 300;
        QJsonArray batch;
        for (int minute = 0; minute < 5; ++minute) {
            for (int step = 0; step < 6; ++step) {
                QJsonObject r = reading(base + 60 * minute + 10 * step, 100 * minute + step);
                r.insert(QStringLiteral("load_kw"), 10.0 * minute);
                r.insert(QStringLiteral("soc"), 50.0 + minute);
                batch.append(r);
            }
        }
        batch.append(reading(base - 7200, 1));
        QCOMPARE(postReadings(service.origin(), site.token, toJson(batch)).status, 200);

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
        QCOMPARE(day.at(0).toObject().value(QStringLiteral("ts")).toDouble(), base - 7200);
        QCOMPARE(day.at(1).toObject().value(QStringLiteral("ts")).toDouble(), base);
        QCOMPARE(day.at(1).toObject().value(QStringLiteral("ac_kw")).toDouble(), 202.5);

        // A week: half-hour buckets, ascending.
        const QJsonArray week = one->get(QStringLiteral("sites/%1/series?hours=168").arg(site.id))
                                    .json()
                                    .value(QStringLiteral("series"))
                                    .toArray();
        QVERIFY(week.size() >= 2 && week.size() <= 3);
        QVERIFY(week.first().toObject().value(QStringLiteral("ts")).toDouble() <
                week.last().toObject().value(QStringLiteral("ts")).toDouble());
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
        QTest::newRow("missing") << QString();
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
        QCOMPARE(one->get(QStringLiteral("sites/%1/series?hours=168").arg(site.id)).status, 200);
        QCOMPARE(one->get(QStringLiteral("sites/%1/series?hours=1").arg(site.id)).status, 200);
    }

    void summaryFiguresMatchAHandComputation()
    {
        const double now = std::floor(nowSeconds());
        const double midnight = std::floor(now / 86400) * 86400;
        if (now - midnight < 120)
            QSKIP("the UTC day began less than two minutes ago: too little of it to hold the readings");
        const double span = qMin(1200.0, now - midnight - 60);

        ApiClient client(service.origin());
        QCOMPARE(client.login(carol, password), 200);
        const NewSite a = createSite(client, QStringLiteral("A"), 2000, 1000);
        const NewSite b = createSite(client, QStringLiteral("B"), 1000, 0);
        const NewSite c = createSite(client, QStringLiteral("C"), 800, 500);

        // A: 100 → 300 → 200 kW, half a span apart, SoH 95 at the end.
        QJsonObject a2 = reading(now - 1, 200);
        a2.insert(QStringLiteral("soh"), 95.0);
        QCOMPARE(postReadings(service.origin(), a.token,
                              toJson(QJsonArray{reading(now - span, 100), reading(now - span / 2, 300), a2}))
                     .status,
                 200);
        // B (no battery): 50 → 70 kW over 50 s.
        QCOMPARE(postReadings(service.origin(), b.token,
                              toJson(QJsonArray{reading(now - 100, 50), reading(now - 50, 70)}))
                     .status,
                 200);
        // C: one reading 40 minutes old, so offline; its SoH still counts.
        QJsonObject c1 = reading(now - 2400, 999);
        c1.insert(QStringLiteral("soh"), 80.0);
        QCOMPARE(postReadings(service.origin(), c.token, toJson(c1)).status, 200);

        const double energyA = (span / 2) * (100 + 300) / 2 + (span / 2 - 1) * (300 + 200) / 2; // kW·s
        const double energyB = 50.0 * (50 + 70) / 2;
        const double energyMwh = (energyA + energyB) / 3600.0 / 1000.0;

        const QJsonObject summary = client.get(QStringLiteral("summary")).json();
        QCOMPARE(summary.value(QStringLiteral("power_kw")).toDouble(), 270.0);
        QCOMPARE(summary.value(QStringLiteral("sites_online")).toInt(), 2);
        QCOMPARE(summary.value(QStringLiteral("sites_total")).toInt(), 3);
        QCOMPARE(summary.value(QStringLiteral("avg_soh")).toDouble(), 87.5);
        QVERIFY(qAbs(summary.value(QStringLiteral("energy_today_mwh")).toDouble() - energyMwh) < 1e-9);
        QVERIFY(qAbs(summary.value(QStringLiteral("co2_avoided_t")).toDouble() - energyMwh * 0.5) < 1e-9);
        // C's silence is the one open alert.
        QCOMPARE(summary.value(QStringLiteral("active_alerts")).toInt(), 1);
        const QJsonArray alerts =
            client.get(QStringLiteral("alerts")).json().value(QStringLiteral("alerts")).toArray();
        QCOMPARE(alerts.size(), 1);
        QCOMPARE(alerts.first().toObject().value(QStringLiteral("site_name")).toString(),
                 QStringLiteral("C"));
        QCOMPARE(alerts.first().toObject().value(QStringLiteral("rule")).toString(),
                 QStringLiteral("offline"));
    }

    void exportCompressionFollowsAcceptEncoding_data()
    {
        QTest::addColumn<QByteArray>("acceptEncoding");
        QTest::addColumn<QByteArray>("expectedEncoding");
        // Brotli at the library's quality takes seconds per megabyte: an export would stall.
        QTest::newRow("br offered with gzip") << QByteArray("gzip, deflate, br") << QByteArray("gzip");
        QTest::newRow("br alone") << QByteArray("br") << QByteArray();
        QTest::newRow("gzip alone") << QByteArray("gzip") << QByteArray("gzip");
        // A weight of zero, however it is written, refuses the coding.
        QTest::newRow("gzip;q=0") << QByteArray("gzip;q=0") << QByteArray();
        QTest::newRow("gzip;q=0.0") << QByteArray("gzip;q=0.0") << QByteArray();
        QTest::newRow("gzip; q=0.000") << QByteArray("gzip; q=0.000") << QByteArray();
        QTest::newRow("gzip;Q=0.0, br") << QByteArray("gzip;Q=0.0, br") << QByteArray();
        QTest::newRow("gzip;q=0.5") << QByteArray("gzip;q=0.5") << QByteArray("gzip");
        QTest::newRow("x-gzip;q=0.001") << QByteArray("x-gzip;q=0.001") << QByteArray("gzip");
    }

    void exportCompressionFollowsAcceptEncoding()
    {
        QFETCH(QByteArray, acceptEncoding);
        QFETCH(QByteArray, expectedEncoding);
        const HttpReply reply = httpRequest(
            service.origin(), "GET", "/api/tessary/export", {},
            {{"Cookie", "korvex_session=" + two->sessionId()}, {"Accept-Encoding", acceptEncoding}});
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.header("Content-Encoding"), expectedEncoding);
    }

    void exportIsPrettyJsonWithoutTokens()
    {
        ApiClient client(service.origin());
        QVERIFY(service.addUser(QStringLiteral("dora@four.example"), QStringLiteral("Dora"),
                                QStringLiteral("Org Four"), password));
        QCOMPARE(client.login(QStringLiteral("dora@four.example"), password), 200);
        const NewSite site = createSite(client, QStringLiteral("Exported site"));
        const double now = std::floor(nowSeconds());
        QJsonObject hot = reading(now - 10, 42);
        hot.insert(QStringLiteral("batt_temp"), 47.0);
        QCOMPARE(
            postReadings(service.origin(), site.token,
                         toJson(QJsonArray{reading(now - 8 * 86400, 1), reading(now - 6 * 86400, 2), hot}))
                .status,
            200);
        const NewSite foreign = createSite(*two, QStringLiteral("Not exported"));
        QCOMPARE(postReadings(service.origin(), foreign.token, R"({"ac_kw":9})").status, 200);

        const HttpReply reply = client.get(QStringLiteral("export"));
        QCOMPARE(reply.status, 200);
        QVERIFY(reply.body.startsWith("{\n    \""));
        QVERIFY(reply.body.endsWith("}\n"));
        QJsonParseError error;
        const QJsonObject document = QJsonDocument::fromJson(reply.body, &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);
        QVERIFY(!reply.body.contains(site.token));
        QVERIFY(!reply.body.contains("\"token\""));
        QVERIFY(!reply.body.contains("Not exported"));

        const QJsonArray sites = document.value(QStringLiteral("sites")).toArray();
        QCOMPARE(sites.size(), 1);
        QCOMPARE(sites.first().toObject().value(QStringLiteral("name")).toString(),
                 QStringLiteral("Exported site"));
        const QJsonArray alerts = document.value(QStringLiteral("alerts")).toArray();
        QCOMPARE(alerts.size(), 1);
        QCOMPARE(alerts.first().toObject().value(QStringLiteral("severity")).toString(),
                 QStringLiteral("warning"));
        QList<double> stamps;
        for (const QJsonValue &r : document.value(QStringLiteral("readings")).toArray()) {
            QCOMPARE(r.toObject().value(QStringLiteral("site_id")).toInt(), site.id);
            stamps.append(r.toObject().value(QStringLiteral("ts")).toDouble());
        }
        QCOMPARE(stamps, (QList<double>{now - 6 * 86400, now - 10})); // the 8-day-old one is left out
    }

    void downloadsServeTheReleasesFolder()
    {
        QDir releases(QDir(service.dataDir()).filePath(QStringLiteral("releases")));
        QVERIFY(releases.exists());
        const QByteArray manifest = R"({"version":"9.9.9","url":"x","notes":"n"})";
        QByteArray binary(70000, '\0');
        for (int i = 0; i < binary.size(); ++i)
            binary[i] = char(i * 31);
        for (const auto &file : {qMakePair(QStringLiteral("linux-qt.json"), manifest),
                                 qMakePair(QStringLiteral("KorvexTessaryQt-9.9.9"), binary)}) {
            QFile out(releases.filePath(file.first));
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write(file.second);
        }
        const HttpReply json = httpRequest(service.origin(), "GET", "/downloads/linux-qt.json");
        QCOMPARE(json.status, 200);
        QCOMPARE(json.body, manifest);
        QVERIFY(json.header("Content-Type").startsWith("application/json"));
        const HttpReply exe = httpRequest(service.origin(), "GET", "/downloads/KorvexTessaryQt-9.9.9");
        QCOMPARE(exe.status, 200);
        QCOMPARE(exe.body, binary);
        QCOMPARE(httpRequest(service.origin(), "GET", "/downloads/windows-qt.json").status, 404);
    }

    void downloadNamesCannotLeaveTheReleasesFolder_data()
    {
        QTest::addColumn<QByteArray>("target");
        QTest::newRow("dot dot") << QByteArray("/downloads/../service.key");
        QTest::newRow("encoded slash") << QByteArray("/downloads/..%2Fservice.key");
        QTest::newRow("encoded dots") << QByteArray("/downloads/%2e%2e%2fservice.key");
        QTest::newRow("double encoded") << QByteArray("/downloads/%252e%252e%252fservice.key");
        QTest::newRow("two levels") << QByteArray("/downloads/x/../../service.key");
        QTest::newRow("absolute") << QByteArray("/downloads/%2Fetc%2Fpasswd");
        QTest::newRow("backslash") << QByteArray("/downloads/..%5Cservice.key");
        QTest::newRow("hidden file") << QByteArray("/downloads/.secret");
        QTest::newRow("nul byte") << QByteArray("/downloads/linux-qt.json%00.exe");
        QTest::newRow("symbolic link") << QByteArray("/downloads/key-link");
        QTest::newRow("folder") << QByteArray("/downloads/subfolder");
        QTest::newRow("empty name") << QByteArray("/downloads/");
    }

    void downloadNamesCannotLeaveTheReleasesFolder()
    {
        QFETCH(QByteArray, target);
        const QDir data(service.dataDir());
        QFile key(data.filePath(QStringLiteral("service.key")));
        QVERIFY(key.open(QIODevice::ReadOnly));
        const QByteArray secret = key.readAll().trimmed();
        QVERIFY(!secret.isEmpty());
        QFile::link(data.filePath(QStringLiteral("service.key")),
                    data.filePath(QStringLiteral("releases/key-link")));
        QDir(data.filePath(QStringLiteral("releases"))).mkpath(QStringLiteral("subfolder"));
        QFile secretFile(data.filePath(QStringLiteral("releases/.secret")));
        QVERIFY(secretFile.open(QIODevice::WriteOnly));
        secretFile.write(secret);
        secretFile.close();

        const HttpReply reply = httpRequest(service.origin(), "GET", target);
        QVERIFY2(reply.status == 404 || reply.status == 400, QByteArray::number(reply.status).constData());
        QVERIFY(!reply.body.contains(secret));
    }

    void oversizedBodiesAreRefused_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::newRow("sign-in") << QByteArray("/api/tessary/auth/login");
        QTest::newRow("ingest") << QByteArray("/api/tessary/ingest");
        QTest::newRow("new site") << QByteArray("/api/tessary/sites");
    }

    void oversizedBodiesAreRefused()
    {
        QFETCH(QByteArray, path);
        // The limit of this service is 64 KiB.
        const QByteArray big = "[" + QByteArray(70000, ' ') + "]";
        const HttpReply reply =
            httpRequest(service.origin(), "POST", path, big, {{"Content-Type", "application/json"}});
        QCOMPARE(reply.status, 413);
        QVERIFY(reply.json().contains(QStringLiteral("error")));
        const QByteArray fits = "[" + QByteArray(60000, ' ') + "]";
        QVERIFY(httpRequest(service.origin(), "POST", path, fits, {{"Content-Type", "application/json"}})
                    .status != 413);
    }

    void logHasOneLinePerRequestAndNoSecrets()
    {
        ApiClient client(service.origin());
        QCOMPARE(client.login(alice, password), 200);
        const NewSite site = createSite(client, QStringLiteral("Logged site"));
        QCOMPARE(postReadings(service.origin(), site.token, R"({"ac_kw":1})").status, 200);
        QCOMPARE(client.get(QStringLiteral("sites/%1/series?hours=24").arg(site.id)).status, 200);
        QCOMPARE(httpRequest(service.origin(), "GET", "/api/tessary/me").status, 401);
        // The last request's line, and with it every earlier one, has reached the log.
        QTRY_VERIFY_WITH_TIMEOUT(service.output().contains("GET /api/tessary/me 401"), 20000);

        const QByteArray log = service.output();
        QVERIFY(log.contains("POST /api/tessary/auth/login 200"));
        QVERIFY(log.contains("POST /api/tessary/ingest 200"));
        QVERIFY(log.contains(QStringLiteral("GET /api/tessary/sites/%1/series 200").arg(site.id).toUtf8()));
        QVERIFY(log.contains("GET /api/tessary/me 401"));
        QVERIFY(log.contains(" ms\n"));
        QVERIFY(!log.contains(password.toUtf8()));
        QVERIFY(!log.contains(client.sessionId()));
        QVERIFY(!log.contains(site.token));
        QVERIFY(!log.contains("hours=24"));
    }
};

QTEST_GUILESS_MAIN(ServiceApiTest)
#include "tst_service_api.moc"
