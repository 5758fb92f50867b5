// The export, the downloads folder, body limits and the request log over HTTP.
#include "apifixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

#include <cmath>

using namespace ApiFixture;

class ServiceExportTest : public QObject, protected ApiFixture::SignedIn
{
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase() { startService(); }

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
        const double now = std::floor(wallClockSeconds());
        QJsonObject hot = reading(now - 10, 42);
        hot.insert(QStringLiteral("batt_temp"), 47.0);
        QCOMPARE(
            postReadings(service.origin(), site.token,
                         compactJson(QJsonArray{reading(now - 8 * 86400, 1), reading(now - 6 * 86400, 2), hot}))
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

QTEST_GUILESS_MAIN(ServiceExportTest)
#include "tst_service_export.moc"
