// The JSON API over HTTP: signing in and out, sessions, and sites: creation, texts, ownership.
#include "apifixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

#include <cmath>

using namespace ApiFixture;

// All slots share one service, started once, and the fixture's signed-in clients one and two.
// Sites made by earlier slots remain, so tests compare counts against a value read just before, or
// look a site up by its id.
class ServiceApiTest : public QObject, protected ApiFixture::SignedIn
{
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase() { startService(); }

    // The address is sent in different capitals from the stored one and still signs in, so address
    // matching ignores case.
    void loginSetsASessionCookieScriptsCannotRead()
    {
        const HttpReply reply =
            httpRequest(service.origin(), "POST", "/api/tessary/auth/login",
                        compactJson(QJsonObject{{QStringLiteral("email"), QStringLiteral("ALICE@One.Example")},
                                           {QStringLiteral("password"), password}}),
                        {{"Content-Type", "application/json"}});
        QCOMPARE(reply.status, 200);
        const QList<QByteArray> cookies = reply.headerValues("Set-Cookie");
        QCOMPARE(cookies.size(), 1);
        // The attributes are split on ';' and trimmed, because the header separates them with
        // spaces that would otherwise spoil the contains checks.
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
        // 32 random bytes are 256 bits. At 6 bits per base64 character that is 42.67, rounded up
        // to 43 characters; with padding there would be 44.
        QCOMPARE(id.size(), 43);
        QCOMPARE(QByteArray::fromBase64(id, QByteArray::Base64UrlEncoding).size(), 32);
    }

    // Each row is a refusal that must look exactly like a wrong password for a different, existing
    // account. The capitals row checks that case folding does not make an unknown address answer
    // differently.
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
                compactJson(QJsonObject{{QStringLiteral("email"), e}, {QStringLiteral("password"), p}}),
                {{"Content-Type", "application/json"}});
        };
        // The reference refusal is for a different, existing account.
        const HttpReply reference = attempt(carol, QStringLiteral("not carol's"));
        const HttpReply reply = attempt(email, password);
        QCOMPARE(reply.status, 401);
        // The same status and the same body as the reference mean a caller cannot tell an unknown
        // address from a wrong password.
        QCOMPARE(reply.status, reference.status);
        QCOMPARE(reply.body, reference.body);
        QVERIFY(reply.headerValues("Set-Cookie").isEmpty());
        QVERIFY(reply.json().contains(QStringLiteral("error")));
    }

    // Bodies that are not a JSON object holding a string address and a password get 400, not the
    // 401 of a refused sign-in, and never get a cookie.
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

    // 14 endpoints crossed with 5 cookie forms give 70 rows, and every one must be refused with
    // 401. That includes a path that does not exist, so an unknown route cannot be told apart from
    // a real one before signing in. The forged value has the same 43-character length as a real
    // session id.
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
        // POST requests carry the body "{}", so the refusal cannot come from an empty or
        // unparsable body before the session is checked.
        HeaderList headers{{"Content-Type", "application/json"}};
        if (!cookie.isEmpty())
            headers.append({"Cookie", cookie});
        const HttpReply reply = httpRequest(service.origin(), method, "/api/tessary/" + path,
                                            method == "POST" ? QByteArray("{}") : QByteArray(), headers);
        QCOMPARE(reply.status, 401);
        QVERIFY(reply.json().value(QStringLiteral("error")).isString());
    }

    // Signing in again replaces the session id instead of reusing it, and the replaced id stops
    // working. Setting it back on the client gives 401 even though the new session is still valid.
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
        // An empty value with Max-Age=0 tells the browser to drop the cookie. The 401s that follow
        // show the client can no longer reach routes that need a session.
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

    // On Postgres the scan reads every row of the listed tables as JSON text; otherwise it reads
    // the raw bytes of the SQLite file and its write-ahead log. The site name must appear, proving
    // the scan reaches the data, while the session id, site token and password must not appear
    // anywhere in it.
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
            // More than 4096 bytes shows the files were found and read, so an empty scan cannot
            // pass the absence checks.
            QVERIFY(stored.size() > 4096);
        }
        QVERIFY(stored.contains("Secret keeper")); // the scan does see the data
        QVERIFY(!stored.contains(client.sessionId()));
        QVERIFY(!stored.contains(site.token));
        QVERIFY(!stored.contains(password.toUtf8()));
    }

    // The name and location lose their surrounding spaces, and the token, at least 40 characters,
    // appears in the site's detail but not in the list. The status stays offline until the first
    // reading arrives.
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
        // One reading is enough for the detail to show it as latest and to turn the status online.
        const QJsonObject detail = siteRecord(*one, id);
        QCOMPARE(detail.value(QStringLiteral("latest")).toObject().value(QStringLiteral("ac_kw")).toDouble(),
                 12.5);
        QCOMPARE(detail.value(QStringLiteral("site")).toObject().value(QStringLiteral("status")).toString(),
                 QStringLiteral("online"));
    }

    // Only the name is sent. The location comes back as an empty string, the kind as Solar, and
    // both capacities as 0.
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

    // Each row breaks one rule: a missing, blank or non-string name; a negative capacity; a
    // capacity given as a string or null; a location that is not a string; a body that is an array
    // or not JSON at all.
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
        // The site count is read before and after, to show that a refused body stores nothing.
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
        // Rejected texts are a zero-width space alone, a right-to-left override or a line
        // separator inside a name, plain spaces, a direction isolate in the location, and a
        // zero-width space as the kind. Accents and emoji are accepted.
        QTest::newRow("U+200B only") << "name" << QString(QChar(0x200B)) << 400;
        QTest::newRow("U+202E inside")
            << "name" << QStringLiteral("Park") + QChar(0x202E) + QStringLiteral("kraP") << 400;
        QTest::newRow("U+2028 inside")
            << "name" << QStringLiteral("Park") + QChar(0x2028) + QStringLiteral("Two") << 400;
        QTest::newRow("plain spaces only") << "name" << QStringLiteral("    ") << 400;
        QTest::newRow("U+2067 in the location")
            << "location" << QStringLiteral("Lyon") + QChar(0x2067) + QStringLiteral("x") << 400;
        QTest::newRow("U+200B only as the kind") << "kind" << QString(QChar(0x200B)) << 400;
        // fromUcs4 is used because the battery emoji lies outside the Basic Multilingual Plane and
        // needs two UTF-16 units.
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
        const HttpReply reply = one->post(QStringLiteral("sites"), compactJson(body));
        QCOMPARE(reply.status, status);
        const int after =
            one->get(QStringLiteral("sites")).json().value(QStringLiteral("sites")).toArray().size();
        // The list grows by one only when the text is accepted with 201.
        QCOMPARE(after, before + (status == 201 ? 1 : 0));
        if (status == 400) {
            const QString error = reply.json().value(QStringLiteral("error")).toString();
            // The error begins with the field name and a space, so a client can tell which field
            // was refused.
            QVERIFY2(error.startsWith(field + QLatin1Char(' ')), qPrintable(error));
        } else {
            // An accepted text comes back exactly as sent, without being normalised or stripped.
            QCOMPARE(reply.json().value(QStringLiteral("site")).toObject().value(field).toString(), text);
        }
    }

    // Quotes, percent sequences, SQL fragments, markup, non-ASCII letters and backslashes must
    // each survive unchanged, both in the site's detail and in the list.
    void siteNamesAreStoredExactly_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("quotes") << QStringLiteral("O'Brien's \"Big\" Array");
        // Sequences such as %1, %s and %% would change if the name passed through any placeholder
        // or format-string step on its way in or out.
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
        // The site appears exactly once, so the list holds no duplicate row for it.
        QCOMPARE(found, 1);
    }

    // A reading is posted so the foreign site has data. Its detail and series replies must match
    // those for a missing id byte for byte, its name must not appear in the list, and its own
    // organisation still gets 200.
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

    // Every id that is not a canonical positive integer gets 404. 4294967297 is 2^32 + 1, which
    // would become 1 if cut to 32 bits, so the series row checks that the id is not read as site
    // 1.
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
};

QTEST_GUILESS_MAIN(ServiceApiTest)
#include "tst_service_api.moc"
