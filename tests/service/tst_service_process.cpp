#include "serviceprocess.h"

#include <QFile>
#include <QJsonArray>
#include <QSslCertificate>
#include <QtTest>

#include <sys/stat.h>

namespace {

const QString email = QStringLiteral("ops@process.example");
const QString password = QStringLiteral("process password");

int createSite(const ApiClient &client, QByteArray *token)
{
    const QJsonObject body =
        client.post(QStringLiteral("sites"), R"({"name":"Process site","dc_kw":100,"bess_kwh":50})").json();
    *token = body.value(QStringLiteral("token")).toString().toLatin1();
    return body.value(QStringLiteral("id")).toInt();
}

} // namespace

class ServiceProcessTest : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    void acceptedReadingSurvivesAKill()
    {
        ServiceProcess service;
        QVERIFY(service.addUser(email, QStringLiteral("Ops"), QStringLiteral("Process Org"), password));
        QVERIFY2(service.start(), service.output().constData());
        ApiClient client(service.origin());
        QCOMPARE(client.login(email, password), 200);
        QByteArray token;
        const int id = createSite(client, &token);

        const QByteArray reading = R"({"ac_kw":123.456,"soc":61.5,"batt_temp":21.25})";
        QCOMPARE(postReadings(service.origin(), token, reading).status, 200);
        service.kill(); // SIGKILL right after the reply
        QVERIFY(!service.isRunning());

        QVERIFY2(service.start(), service.output().constData());
        ApiClient again(service.origin());
        QCOMPARE(again.login(email, password), 200);
        const QJsonObject latest =
            again.get(QStringLiteral("sites/%1").arg(id)).json().value(QStringLiteral("latest")).toObject();
        QCOMPARE(latest.value(QStringLiteral("ac_kw")).toDouble(), 123.456);
        QCOMPARE(latest.value(QStringLiteral("soc")).toDouble(), 61.5);
        QCOMPARE(latest.value(QStringLiteral("batt_temp")).toDouble(), 21.25);
        // The key file outlives the process: the same token still works, and the site still
        // shows it.
        QCOMPARE(postReadings(service.origin(), token, R"({"ac_kw":1})").status, 200);
        QCOMPARE(again.get(QStringLiteral("sites/%1").arg(id))
                     .json()
                     .value(QStringLiteral("site"))
                     .toObject()
                     .value(QStringLiteral("token"))
                     .toString()
                     .toLatin1(),
                 token);
    }

    void dataDirectoryKeepsItsSecretsPrivate()
    {
        ServiceProcess service;
        QVERIFY2(service.start(), service.output().constData());
        struct stat info;
        QCOMPARE(
            ::stat(QFile::encodeName(service.dataDir() + QStringLiteral("/service.key")).constData(), &info),
            0);
        QCOMPARE(info.st_mode & 0777, mode_t(0600));
        QCOMPARE(service.stop(), 0);
    }

    void idleSessionsExpire()
    {
        ServiceProcess service;
        QVERIFY(service.addUser(email, QStringLiteral("Ops"), QStringLiteral("Process Org"), password));
        service.environment().insert(QStringLiteral("KORVEX_SESSION_IDLE_S"), QStringLiteral("2"));
        QVERIFY2(service.start(), service.output().constData());
        ApiClient client(service.origin());
        QCOMPARE(client.login(email, password), 200);
        QCOMPARE(client.get(QStringLiteral("me")).status, 200);
        QTest::qWait(3500);
        QCOMPARE(client.get(QStringLiteral("me")).status, 401);
    }

    void sessionsEndAfterTheirLifetimeEvenWhenBusy()
    {
        ServiceProcess service;
        QVERIFY(service.addUser(email, QStringLiteral("Ops"), QStringLiteral("Process Org"), password));
        service.environment().insert(QStringLiteral("KORVEX_SESSION_MAX_S"), QStringLiteral("3"));
        QVERIFY2(service.start(), service.output().constData());
        ApiClient client(service.origin());
        QCOMPARE(client.login(email, password), 200);
        for (int i = 0; i < 2; ++i) {
            QTest::qWait(1000);
            QCOMPARE(client.get(QStringLiteral("me")).status, 200);
        }
        QTest::qWait(2500);
        QCOMPARE(client.get(QStringLiteral("me")).status, 401);
    }

    void silentSitesRaiseAnOfflineAlertOnTheTimer()
    {
        ServiceProcess service;
        QVERIFY(service.addUser(email, QStringLiteral("Ops"), QStringLiteral("Process Org"), password));
        service.environment().insert(QStringLiteral("KORVEX_OFFLINE_S"), QStringLiteral("2"));
        service.environment().insert(QStringLiteral("KORVEX_ALERT_INTERVAL_S"), QStringLiteral("1"));
        QVERIFY2(service.start(), service.output().constData());
        ApiClient client(service.origin());
        QCOMPARE(client.login(email, password), 200);
        QByteArray token;
        const int id = createSite(client, &token);
        QCOMPARE(postReadings(service.origin(), token, R"({"ac_kw":5})").status, 200);
        QCOMPARE(client.get(QStringLiteral("sites/%1").arg(id))
                     .json()
                     .value(QStringLiteral("site"))
                     .toObject()
                     .value(QStringLiteral("status"))
                     .toString(),
                 QStringLiteral("online"));

        const auto offlineAlerts = [&client] {
            QList<QJsonObject> found;
            for (const QJsonValue &v :
                 client.get(QStringLiteral("alerts")).json().value(QStringLiteral("alerts")).toArray()) {
                if (v.toObject().value(QStringLiteral("rule")).toString() == QLatin1String("offline"))
                    found.append(v.toObject());
            }
            return found;
        };
        QTRY_COMPARE_WITH_TIMEOUT(offlineAlerts().size(), 1, 15000);
        const QJsonObject alert = offlineAlerts().first();
        QCOMPARE(alert.value(QStringLiteral("severity")).toString(), QStringLiteral("critical"));
        QCOMPARE(alert.value(QStringLiteral("open")).toInt(), 1);
        QCOMPARE(client.get(QStringLiteral("sites/%1").arg(id))
                     .json()
                     .value(QStringLiteral("site"))
                     .toObject()
                     .value(QStringLiteral("status"))
                     .toString(),
                 QStringLiteral("offline"));
        // The next reading closes it.
        QCOMPARE(postReadings(service.origin(), token, R"({"ac_kw":5})").status, 200);
        QCOMPARE(offlineAlerts().first().value(QStringLiteral("open")).toInt(), 0);
    }

    void helpDescribesTheCommandLine()
    {
        const RunResult result = ServiceProcess().run({QStringLiteral("--help")});
        QCOMPARE(result.exitCode, 0);
        for (const char *option :
             {"--listen", "--data", "--demo", "--tls-cert", "--tls-key", "keygen", "release"})
            QVERIFY2(result.out.contains(option), option);
    }

    void refusesUnsafeOrBrokenSettings_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("variable");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QByteArray>("message");
        QTest::newRow("plain http on all interfaces")
            << QStringList{QStringLiteral("--listen"), QStringLiteral("0.0.0.0:0")} << QString() << QString()
            << QByteArray("not a loopback address");
        QTest::newRow("plain http on a LAN address from the environment")
            << QStringList() << QStringLiteral("KORVEX_LISTEN") << QStringLiteral("192.168.10.20:8787")
            << QByteArray("not a loopback address");
        QTest::newRow("weak password hashing")
            << QStringList() << QStringLiteral("KORVEX_ARGON2_MEMORY_MIB") << QStringLiteral("8")
            << QByteArray("KORVEX_ARGON2_MEMORY_MIB");
        QTest::newRow("single pass") << QStringList() << QStringLiteral("KORVEX_ARGON2_PASSES")
                                     << QStringLiteral("1") << QByteArray("KORVEX_ARGON2_PASSES");
        QTest::newRow("certificate without key")
            << QStringList{QStringLiteral("--tls-cert"), QStringLiteral("/nonexistent.pem")} << QString()
            << QString() << QByteArray("--tls-key");
        QTest::newRow("unknown option") << QStringList{QStringLiteral("--frobnicate")} << QString()
                                        << QString() << QByteArray("frobnicate");
    }

    void refusesUnsafeOrBrokenSettings()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, variable);
        QFETCH(QString, value);
        QFETCH(QByteArray, message);
        ServiceProcess service;
        if (!variable.isEmpty())
            service.environment().insert(variable, value);
        const RunResult result =
            service.run(QStringList{QStringLiteral("--data"), service.dataDir()} + arguments);
        QCOMPARE(result.exitCode, 2);
        QVERIFY2(result.err.contains(message), result.err.constData());
    }

    void tlsMarksTheCookieSecure()
    {
        ServiceProcess service;
        const QString cert = service.dataDir() + QStringLiteral("/cert.pem");
        const QString key = service.dataDir() + QStringLiteral("/key.pem");
        QProcess openssl;
        openssl.start(QStringLiteral("openssl"),
                      {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                       QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-days"),
                       QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
                       QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1"),
                       QStringLiteral("-keyout"), key, QStringLiteral("-out"), cert});
        if (!openssl.waitForStarted(10000))
            QSKIP("the openssl command is not installed");
        QVERIFY(openssl.waitForFinished(60000));
        QCOMPARE(openssl.exitCode(), 0);
        const QList<QSslCertificate> trusted = QSslCertificate::fromPath(cert);
        QCOMPARE(trusted.size(), 1);

        QVERIFY(service.addUser(email, QStringLiteral("Ops"), QStringLiteral("Process Org"), password));
        QVERIFY2(service.start({QStringLiteral("--tls-cert"), cert, QStringLiteral("--tls-key"), key}),
                 service.output().constData());
        QVERIFY(service.origin().startsWith(QLatin1String("https://127.0.0.1:")));

        const HttpReply reply = httpRequest(
            service.origin(), "POST", "/api/tessary/auth/login",
            toJson(QJsonObject{{QStringLiteral("email"), email}, {QStringLiteral("password"), password}}),
            {{"Content-Type", "application/json"}}, trusted);
        QCOMPARE(reply.status, 200);
        const QList<QByteArray> parts = reply.header("Set-Cookie").split(';');
        QList<QByteArray> attributes;
        for (const QByteArray &part : parts)
            attributes.append(part.trimmed());
        QVERIFY(attributes.contains("Secure"));
        QVERIFY(attributes.contains("HttpOnly"));

        const QByteArray session = sessionCookieValue(reply);
        const HttpReply me = httpRequest(service.origin(), "GET", "/api/tessary/me", {},
                                         {{"Cookie", "korvex_session=" + session}}, trusted);
        QCOMPARE(me.status, 200);
        // Browsers are told to keep to https.
        QVERIFY(me.header("Strict-Transport-Security").startsWith("max-age="));
        // Plain http to the TLS port gets no answer from the API.
        QString plain = service.origin();
        plain.replace(QLatin1String("https://"), QLatin1String("http://"));
        QVERIFY(httpRequest(plain, "GET", "/api/tessary/me").status != 200);
    }

    void secondServiceOnTheSamePortIsRefused()
    {
        ServiceProcess first;
        QVERIFY2(first.start(), first.output().constData());
        const QString address = QString(first.origin()).remove(QStringLiteral("http://"));

        ServiceProcess second;
        const RunResult result =
            second.run({QStringLiteral("--listen"), address, QStringLiteral("--data"), second.dataDir()});
        QVERIFY2(result.exitCode != 0, result.err.constData());
        QVERIFY(result.err.contains("cannot listen"));
        // Every request still reaches the first service, none a silent twin.
        for (int i = 0; i < 4; ++i)
            QCOMPARE(httpRequest(first.origin(), "GET", "/api/tessary/me").status, 401);
    }

    void stopsCleanlyOnTerminate()
    {
        ServiceProcess service;
        QVERIFY2(service.start(), service.output().constData());
        QCOMPARE(httpRequest(service.origin(), "GET", "/api/tessary/me").status, 401);
        QCOMPARE(service.stop(), 0);
        QVERIFY(service.output().contains("stopped"));
    }
};

QTEST_GUILESS_MAIN(ServiceProcessTest)
#include "tst_service_process.moc"
