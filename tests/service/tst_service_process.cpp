/*
 * Runs the built service as a real child process and checks behaviour that only shows end to end:
 * durability across a kill, file permissions, session expiry, the offline-alert timer,
 * command-line refusals, TLS and proxy cookie rules, full-disk handling, port conflicts and
 * shutdown. Each test makes its own ServiceProcess and, where it signs in, adds the user before
 * starting it. It then talks to the service over HTTP through ApiClient, postReadings or
 * httpRequest from the helpers. Settings reach the service through its environment, which the
 * tests fill before each start. For command-line checks, run executes the binary once and hands
 * back its exit code and captured output.
 */
#include "processhelpers.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <QtTest>

using namespace ProcessHelpers;

// Each private slot is one QtTest test function; a slot with a _data suffix builds the table of
// rows that its namesake runs once per row, reading each column back with QFETCH.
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

        // Three fields with distinct fractional values, each read back after the restart below.
        const QByteArray reading = R"({"ac_kw":123.456,"soc":61.5,"batt_temp":21.25})";
        // A 200 here must mean the reading is already stored: the kill that follows gives the
        // service no chance to write anything afterwards.
        QCOMPARE(postReadings(service.origin(), token, reading).status, 200);
        service.kill(); // SIGKILL right after the reply
        QVERIFY(!service.isRunning());

        // The restart reuses the same data, which the sign-in with the old account and the lookup
        // of the reading rely on.
        QVERIFY2(service.start(), service.output().constData());
        ApiClient again(service.origin());
        QCOMPARE(again.login(email, password), 200);
        // The site detail carries a latest object holding the newest reading's fields.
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
        // stat reads the mode of the key file that the service creates in its data directory when
        // it starts.
        struct stat info;
        QCOMPARE(
            ::stat(QFile::encodeName(service.dataDir() + QStringLiteral("/service.key")).constData(), &info),
            0);
        // Masking with 0777 keeps only the permission bits and drops the file-type bits; 0600
        // means read and write for the owner and nothing for group or others.
        QCOMPARE(info.st_mode & 0777, mode_t(0600));
        QCOMPARE(service.stop(), 0);
    }

    // Sessions end on the service's clock, moved forward across restarts (sessions live in the
    // database), so no sleep races a busy machine: margins of minutes dwarf a restart.
    void sessionsEndOnTheServicesClock_data()
    {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<QList<int>>("offsets"); // seconds ahead of the sign-in, one start each
        QTest::addColumn<QList<int>>("statuses");
        // Worked through with a 600 s idle limit: the use at 400 s is within 600 s of the sign-in,
        // and the use at 800 s is 400 s after the last one, so each use must renew the idle time;
        // 1500 s is 700 s after the last use and gets 401.
        QTest::newRow("idle 600 s: used every 400 s it lives, idle 700 s it is gone")
            << "KORVEX_SESSION_IDLE_S" << QList<int>{400, 800, 1500} << QList<int>{200, 200, 401};
        // With a 900 s lifetime the uses at 300, 600 and 800 s pass, and the one at 1000 s is
        // refused although no gap between uses exceeds 300 s.
        QTest::newRow("lifetime 900 s: gone after it however busy")
            << "KORVEX_SESSION_MAX_S" << QList<int>{300, 600, 800, 1000} << QList<int>{200, 200, 200, 401};
    }

    void sessionsEndOnTheServicesClock()
    {
        QFETCH(QString, setting);
        QFETCH(QList<int>, offsets);
        QFETCH(QList<int>, statuses);
        ServiceProcess service;
        QVERIFY(service.addUser(email, QStringLiteral("Ops"), QStringLiteral("Process Org"), password));
        // Only the setting under test is set: 600 s for the idle row and 900 s for the lifetime
        // row, matching the row names.
        service.environment().insert(setting, setting.endsWith(QLatin1String("IDLE_S"))
                                                  ? QStringLiteral("600")
                                                  : QStringLiteral("900"));
        QVERIFY2(service.start(), service.output().constData());
        ApiClient first(service.origin());
        QCOMPARE(first.login(email, password), 200);
        // Each pass restarts the service with that row's clock offset, so it sees the time as that
        // many seconds past the sign-in; the first client's session id is reused so the same
        // session is tried each time.
        for (int i = 0; i < offsets.size(); ++i) {
            service.environment().insert(QStringLiteral("KORVEX_CLOCK_OFFSET_S"),
                                         QString::number(offsets.at(i)));
            QVERIFY2(service.start(), service.output().constData());
            ApiClient later(service.origin());
            later.setSessionId(first.sessionId());
            // The message names the offset, so a failure shows which step broke.
            QVERIFY2(later.get(QStringLiteral("me")).status == statuses.at(i),
                     qPrintable(QStringLiteral("%1 s on").arg(offsets.at(i))));
        }
    }

    void silentSitesRaiseAnOfflineAlertOnTheTimer()
    {
        ServiceProcess service;
        QVERIFY(service.addUser(email, QStringLiteral("Ops"), QStringLiteral("Process Org"), password));
        // A site counts as offline after 2 s without readings and the alert check runs every
        // second, which keeps the wait below short.
        service.environment().insert(QStringLiteral("KORVEX_OFFLINE_S"), QStringLiteral("2"));
        service.environment().insert(QStringLiteral("KORVEX_ALERT_INTERVAL_S"), QStringLiteral("1"));
        QVERIFY2(service.start(), service.output().constData());
        ApiClient client(service.origin());
        QCOMPARE(client.login(email, password), 200);
        QByteArray token;
        const int id = createSite(client, &token);
        // One reading marks the site online before the silence starts.
        QCOMPARE(postReadings(service.origin(), token, R"({"ac_kw":5})").status, 200);
        QCOMPARE(client.get(QStringLiteral("sites/%1").arg(id))
                     .json()
                     .value(QStringLiteral("site"))
                     .toObject()
                     .value(QStringLiteral("status"))
                     .toString(),
                 QStringLiteral("online"));

        // Fetches all alerts and keeps only those whose rule is offline, so alerts from other
        // rules do not change the count.
        const auto offlineAlerts = [&client] {
            QList<QJsonObject> found;
            for (const QJsonValue &v :
                 client.get(QStringLiteral("alerts")).json().value(QStringLiteral("alerts")).toArray()) {
                if (v.toObject().value(QStringLiteral("rule")).toString() == QLatin1String("offline"))
                    found.append(v.toObject());
            }
            return found;
        };
        // Polls until exactly one offline alert is listed, for up to 15 s, which leaves room
        // around the 2 s threshold and 1 s interval on a busy machine.
        QTRY_COMPARE_WITH_TIMEOUT(offlineAlerts().size(), 1, 15000);
        const QJsonObject alert = offlineAlerts().first();
        QCOMPARE(alert.value(QStringLiteral("severity")).toString(), QStringLiteral("critical"));
        // open is 1 while the alert is active; the same alert stays listed with open 0 once a
        // reading closes it, as the last check shows.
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
        // RunResult carries the exit code and the captured standard output and error; the help
        // text is expected on standard output.
        const RunResult result = ServiceProcess().run({QStringLiteral("--help")});
        QCOMPARE(result.exitCode, 0);
        // The options and the keygen and release commands must all be mentioned; a failure prints
        // the missing one.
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
        // Plain http may only listen on loopback: a non-loopback address is refused whether it
        // comes from --listen or, in the next row, from KORVEX_LISTEN.
        QTest::newRow("plain http on all interfaces")
            << QStringList{QStringLiteral("--listen"), QStringLiteral("0.0.0.0:0")} << QString() << QString()
            << QByteArray("not a loopback address");
        QTest::newRow("plain http on a LAN address from the environment")
            << QStringList() << QStringLiteral("KORVEX_LISTEN") << QStringLiteral("192.168.10.20:8787")
            << QByteArray("not a loopback address");
        // The two Argon2 rows, 8 MiB of memory and a single pass, expect the message to name the
        // variable that was refused.
        QTest::newRow("weak password hashing")
            << QStringList() << QStringLiteral("KORVEX_ARGON2_MEMORY_MIB") << QStringLiteral("8")
            << QByteArray("KORVEX_ARGON2_MEMORY_MIB");
        QTest::newRow("single pass") << QStringList() << QStringLiteral("KORVEX_ARGON2_PASSES")
                                     << QStringLiteral("1") << QByteArray("KORVEX_ARGON2_PASSES");
        // The message names --tls-key, the missing counterpart, rather than the certificate path.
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
        // An empty variable column means the row tests arguments only.
        if (!variable.isEmpty())
            service.environment().insert(variable, value);
        // --data points each run at this ServiceProcess's own data directory.
        const RunResult result =
            service.run(QStringList{QStringLiteral("--data"), service.dataDir()} + arguments);
        // Exit code 2 marks refused settings, and standard error must say which one.
        QCOMPARE(result.exitCode, 2);
        QVERIFY2(result.err.contains(message), result.err.constData());
    }

    void tlsMarksTheCookieSecure()
    {
        ServiceProcess service;
        QString cert;
        QString key;
        // makeCertificate writes a certificate and key into the data directory; if it fails the
        // test is skipped, not failed.
        if (!makeCertificate(service.dataDir(), &cert, &key))
            QSKIP("the openssl command is not installed or failed");
        // The generated certificate is passed to each request as the one to accept for the
        // connection.
        const QList<QSslCertificate> trusted = QSslCertificate::fromPath(cert);
        QCOMPARE(trusted.size(), 1);

        QVERIFY(service.addUser(email, QStringLiteral("Ops"), QStringLiteral("Process Org"), password));
        QVERIFY2(service.start({QStringLiteral("--tls-cert"), cert, QStringLiteral("--tls-key"), key}),
                 service.output().constData());
        // With a certificate and key the reported origin is https on loopback.
        QVERIFY(service.origin().startsWith(QLatin1String("https://127.0.0.1:")));

        // A raw request is used here so the certificate to accept can be given and the Set-Cookie
        // attributes inspected.
        const HttpReply reply = httpRequest(
            service.origin(), "POST", "/api/tessary/auth/login",
            compactJson(QJsonObject{{QStringLiteral("email"), email}, {QStringLiteral("password"), password}}),
            {{"Content-Type", "application/json"}}, trusted);
        QCOMPARE(reply.status, 200);
        const QList<QByteArray> attributes = cookieAttributes(reply);
        QVERIFY(attributes.contains("Secure"));
        QVERIFY(attributes.contains("HttpOnly"));

        // The session value is sent back by hand as a korvex_session cookie.
        const QByteArray session = sessionCookieValue(reply);
        const HttpReply me = httpRequest(service.origin(), "GET", "/api/tessary/me", {},
                                         {{"Cookie", "korvex_session=" + session}}, trusted);
        QCOMPARE(me.status, 200);
        // Browsers are told to keep to https.
        QVERIFY(me.header("Strict-Transport-Security").startsWith("max-age="));
        // Plain http to the TLS port gets no answer from the API.
        QString plain = service.origin();
        plain.replace(QLatin1String("https://"), QLatin1String("http://"));
        // Only a 200 fails here; any other outcome passes.
        QVERIFY(httpRequest(plain, "GET", "/api/tessary/me").status != 200);
    }

    // Behind a TLS proxy the session cookie is Secure and browsers are told to keep to https,
    // but only when the scheme comes from a proxy the service trusts, or from its own origin.
    void secureCookieAndHsts_data()
    {
        QTest::addColumn<QString>("trustedProxies");
        QTest::addColumn<QString>("publicOrigin"); // "%1": a free port the service listens on
        QTest::addColumn<QByteArray>("forwardedProto");
        QTest::addColumn<bool>("secure");
        QTest::newRow("plain loopback") << QString() << QString() << QByteArray() << false;
        QTest::newRow("TLS to a trusted proxy") << "127.0.0.1" << QString() << QByteArray("https") << true;
        QTest::newRow("trusted proxy, plain http") << "127.0.0.1" << QString() << QByteArray("http") << false;
        QTest::newRow("untrusted client sends the header")
            << "192.0.2.1" << QString() << QByteArray("https") << false;
        QTest::newRow("untrusted, no proxies at all")
            << QString() << QString() << QByteArray("https") << false;
        // With no proxy, the https public origin alone makes the cookie Secure, even though the
        // test itself connects over plain http.
        QTest::newRow("https public origin") << QString() << "https://127.0.0.1:%1" << QByteArray() << true;
    }

    void secureCookieAndHsts()
    {
        QFETCH(QString, trustedProxies);
        QFETCH(QString, publicOrigin);
        QFETCH(QByteArray, forwardedProto);
        QFETCH(bool, secure);
        ServiceProcess service;
        QVERIFY(service.addUser(email, QStringLiteral("Ops"), QStringLiteral("Process Org"), password));
        if (!trustedProxies.isEmpty())
            service.environment().insert(QStringLiteral("KORVEX_TRUSTED_PROXIES"), trustedProxies);
        QStringList arguments;
        QString origin;
        if (!publicOrigin.isEmpty()) {
            // The port is picked before start because the public origin has to name the same port
            // the service listens on.
            const int port = freePort();
            QVERIFY(port > 0);
            service.environment().insert(QStringLiteral("KORVEX_PUBLIC_ORIGIN"), publicOrigin.arg(port));
            arguments = {QStringLiteral("--listen"), QStringLiteral("127.0.0.1:%1").arg(port)};
            // Requests go to the plain http address; the https origin only tells the service how
            // it is reached.
            origin = QStringLiteral("http://127.0.0.1:%1").arg(port);
        }
        QVERIFY2(service.start(arguments), service.output().constData());
        // Rows without a public origin use the address the service reports.
        if (origin.isEmpty())
            origin = service.origin();

        HeaderList headers{{"Content-Type", "application/json"}};
        // The forwarded scheme is sent on every request, as a proxy would, but only when the row
        // gives one.
        if (!forwardedProto.isEmpty())
            headers.append({"X-Forwarded-Proto", forwardedProto});
        const HttpReply login = httpRequest(
            origin, "POST", "/api/tessary/auth/login",
            compactJson(QJsonObject{{QStringLiteral("email"), email}, {QStringLiteral("password"), password}}),
            headers);
        QCOMPARE(login.status, 200);
        QCOMPARE(cookieAttributes(login).contains("Secure"), secure);
        QVERIFY(cookieAttributes(login).contains("HttpOnly"));

        // The header list is replaced, so the cookie request carries no Content-Type; it is added
        // back only for the logout body.
        headers = {{"Cookie", "korvex_session=" + sessionCookieValue(login)}};
        if (!forwardedProto.isEmpty())
            headers.append({"X-Forwarded-Proto", forwardedProto});
        const HttpReply me = httpRequest(origin, "GET", "/api/tessary/me", {}, headers);
        QCOMPARE(me.status, 200);
        // The Strict-Transport-Security header appears exactly when the cookie is Secure.
        QCOMPARE(me.header("Strict-Transport-Security").startsWith("max-age="), secure);
        const HttpReply logout = httpRequest(origin, "POST", "/api/tessary/auth/logout", "{}",
                                             headers + HeaderList{{"Content-Type", "application/json"}});
        QCOMPARE(logout.status, 200);
        // Logout also sets the cookie, which must carry Secure under the same conditions as at
        // sign-in.
        QCOMPARE(cookieAttributes(logout).contains("Secure"), secure);
    }

    // Storage that takes no writes (a full disk): signed-in reads still answer, writes get 503
    // with Retry-After, /readyz says so, and all recovers once writes are taken again, with no
    // restart.
    void unwritableStorageKeepsReadsAndRefusesWrites()
    {
        ServiceProcess service;
        // UnwritableStorage prepares a way to make the given database refuse writes; skip holds a
        // reason when that cannot be done here.
        UnwritableStorage storage(service.database());
        if (!storage.skip.isEmpty())
            QSKIP(qPrintable(storage.skip));
        // For SQLite the database file goes into the folder the storage helper controls, so fill
        // and release act on the service's own file.
        if (!storage.sqliteFolder().isEmpty()) {
            service.environment().insert(QStringLiteral("KORVEX_DATABASE"), QStringLiteral("sqlite:") +
                                                                                storage.sqliteFolder() +
                                                                                QStringLiteral("/korvex.db"));
        }
        QVERIFY(service.addUser(email, QStringLiteral("Ops"), QStringLiteral("Process Org"), password));
        QVERIFY2(service.start(), service.output().constData());
        ApiClient client(service.origin());
        QCOMPARE(client.login(email, password), 200);
        QByteArray token;
        const int site = createSite(client, &token);
        QVERIFY(site > 0);
        // Readings start a day in the past and move 50 s forward per batch, so each batch carries
        // later time stamps than the one before.
        double ts = wallClockSeconds() - 86400;
        // One accepted batch before filling shows that writes worked to begin with.
        QCOMPARE(postReadings(service.origin(), token, readingBatch(ts)).status, 200);

        QVERIFY(storage.fill());
        // Batches until one is refused: a full disk may still take a few while the journal has room.
        HttpReply refused;
        // Retries for up to 60 s; the loop stops at the first reply that is not 200, which must
        // then be 503.
        QDeadlineTimer deadline(60000);
        do {
            ts += 50;
            refused = postReadings(service.origin(), token, readingBatch(ts));
        } while (refused.status == 200 && !deadline.hasExpired());
        QCOMPARE(refused.status, 503);
        // Retry-After must parse as a positive number; the raw header is printed on failure.
        QVERIFY2(refused.header("Retry-After").toInt() > 0, refused.header("Retry-After").constData());
        const HttpReply newSite = client.post(QStringLiteral("sites"), R"({"name":"Refused site"})");
        QCOMPARE(newSite.status, 503);
        QVERIFY(!newSite.header("Retry-After").isEmpty());
        // /readyz needs no session and reports the refusal as well.
        QCOMPARE(httpRequest(service.origin(), "GET", "/readyz").status, 503);
        // Reads go on; the session's touch, due again after a second, is skipped.
        QTest::qWait(1100);
        QCOMPARE(client.get(QStringLiteral("me")).status, 200);
        QCOMPARE(client.get(QStringLiteral("sites")).status, 200);
        QCOMPARE(client.get(QStringLiteral("sites/%1").arg(site)).status, 200);

        // Recovery must happen without a restart: batches are retried for up to another minute
        // until one is accepted.
        storage.release();
        HttpReply taken;
        deadline.setRemainingTime(60000);
        do {
            ts += 50;
            taken = postReadings(service.origin(), token, readingBatch(ts));
        } while (taken.status != 200 && !deadline.hasExpired());
        QCOMPARE(taken.status, 200);
        QCOMPARE(httpRequest(service.origin(), "GET", "/readyz").status, 200);
        QCOMPARE(client.post(QStringLiteral("sites"), R"({"name":"Taken site"})").status, 201);
        QVERIFY(service.isRunning());
        const QByteArray log = service.output();
        // The refusal is logged once rather than for each refused write, and the recovery is
        // logged too.
        QCOMPARE(log.count("storage takes no writes:"), 1);
        QVERIFY(log.contains("storage takes writes again"));
    }

    void secondServiceOnTheSamePortIsRefused()
    {
        ServiceProcess first;
        QVERIFY2(first.start(), first.output().constData());
        // Strips the scheme to leave host and port, which the second service is told to listen on.
        const QString address = QString(first.origin()).remove(QStringLiteral("http://"));

        ServiceProcess second;
        const RunResult result =
            second.run({QStringLiteral("--listen"), address, QStringLiteral("--data"), second.dataDir()});
        // The second run must fail and say it cannot listen, instead of sharing the port.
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
        // A 401 for /me without a session shows the service is up and answering before it is
        // stopped.
        QCOMPARE(httpRequest(service.origin(), "GET", "/api/tessary/me").status, 401);
        // stop must end the process with exit code 0, and the log must report the stop.
        QCOMPARE(service.stop(), 0);
        QVERIFY(service.output().contains("stopped"));
    }
};

// Runs the tests without a GUI application object; the moc include builds the meta-object code for
// the class declared in this file.
QTEST_GUILESS_MAIN(ServiceProcessTest)
#include "tst_service_process.moc"
