// The notification policy (refusals, the command line, storms) and two instances sharing the
// sending, against real services.
#include "notifyfixture.h"

#include <QSet>
#include <QtTest>

using namespace NotifyFixture;

// A service with the defaults that matter here: no private or plain-http webhooks, and a long
// storm window.
class ServiceNotifyPolicyTest : public QObject
{
    Q_OBJECT

  private:
    // Receives the storm messages. It is never reset here, so counts add up over the class.
    WebhookReceiver receiver;
    ServiceProcess service;
    std::unique_ptr<ApiClient> client;

    // Moves the one client to the restarted service's new origin and keeps its session.
    void followRestart()
    {
        const QByteArray session = client->sessionId();
        client = std::make_unique<ApiClient>(service.origin());
        client->setSessionId(session);
    }

  private Q_SLOTS:
    // Private webhooks stay disallowed until the storm test, so the refusals and the command line
    // run under the default policy. The storm window is one hour.
    void initTestCase()
    {
        QVERIFY(receiver.start());
        QVERIFY(service.addUser(QStringLiteral("ops@policy.example"), QStringLiteral("Ops"), QStringLiteral("Policy"),
                                password));
        service.environment().insert(QStringLiteral("KORVEX_NOTIFY_WINDOW_S"), QStringLiteral("3600"));
        // The clock is moved on by an hour below: no site may fall silent meanwhile.
        service.environment().insert(QStringLiteral("KORVEX_OFFLINE_S"), QStringLiteral("86400"));
        QVERIFY2(service.start(), service.output().constData());
        client = std::make_unique<ApiClient>(service.origin());
        QCOMPARE(client->login(QStringLiteral("ops@policy.example"), password), 200);
    }

    // The bodies are built by pasting the address into JSON text. The webhook rows ask for
    // "critical" and the e-mail rows for "warning".
    void refusals_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("status");
        const auto hook = [](const char *url) {
            return QByteArray(R"({"kind":"webhook","min_severity":"critical","url":")") + url + "\"}";
        };
        const auto email = [](const char *to) {
            return QByteArray(R"({"kind":"email","min_severity":"warning","to":")") + to + "\"}";
        };
        QTest::newRow("private address") << hook("https://10.1.2.3/hook") << 400;
        QTest::newRow("shared address") << hook("https://100.64.0.1/hook") << 400;
        QTest::newRow("link-local metadata") << hook("https://169.254.169.254/latest") << 400;
        QTest::newRow("loopback") << hook("https://127.0.0.1:9/hook") << 400;
        QTest::newRow("localhost") << hook("https://localhost/hook") << 400;
        QTest::newRow("IPv6 loopback") << hook("https://[::1]/hook") << 400;
        QTest::newRow("IPv6 unique local") << hook("https://[fd00::1]/hook") << 400;
        // An IPv6 form that wraps a private IPv4 address is still refused.
        QTest::newRow("IPv4-mapped private") << hook("https://[::ffff:192.168.1.1]/hook") << 400;
        QTest::newRow("plain http") << hook("http://hooks.example.com/in") << 400;
        QTest::newRow("plain http to loopback") << hook("http://127.0.0.1:9/hook") << 400;
        QTest::newRow("other scheme") << hook("ftp://hooks.example.com/in") << 400;
        QTest::newRow("credentials in URL") << hook("https://user:pw@hooks.example.com/in") << 400;
        // A public host name and a public IPv4 address over https are both accepted.
        QTest::newRow("public https") << hook("https://hooks.example.com/in") << 201;
        QTest::newRow("public address") << hook("https://8.8.8.8/in") << 201;
        QTest::newRow("bad e-mail") << email("not-an-address") << 400;
        QTest::newRow("e-mail with a name") << email("Ops <ops@example.com>") << 400;
        // The escaped \r\n in the JSON text decodes to a real CR LF in the address, which must be
        // refused.
        QTest::newRow("e-mail with a header") << email("ops@example.com\\r\\nBcc: all@example.com") << 400;
        QTest::newRow("two e-mails") << email("a@example.com,b@example.com") << 400;
        QTest::newRow("good e-mail") << email("ops@example.com") << 201;
        QTest::newRow("unknown kind") << QByteArray(R"({"kind":"sms","to":"123"})") << 400;
        QTest::newRow("unknown severity")
            << QByteArray(R"({"kind":"email","to":"ops@example.com","min_severity":"urgent"})") << 400;
        QTest::newRow("unknown event")
            << QByteArray(R"({"kind":"email","to":"ops@example.com","events":["exploded"]})") << 400;
        // A JSON array instead of an object is refused.
        QTest::newRow("not an object") << QByteArray("[1]") << 400;
    }

    void refusals()
    {
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        const HttpReply reply = client->post(QStringLiteral("notifications"), request);
        QCOMPARE(reply.status, status);
        // A webhook reply carries a secret and an e-mail reply does not. Accepted channels are
        // removed at once, which keeps the count exact for the command-line test.
        if (status == 201) {
            QVERIFY(reply.json().value(QStringLiteral("id")).toDouble() > 0);
            QCOMPARE(reply.json().contains(QStringLiteral("secret")), request.contains("webhook"));
            QCOMPARE(removeChannel(*client,
                                   qint64(reply.json().value(QStringLiteral("id")).toDouble())).status, 200);
        } else {
            // Every refusal carries a non-empty error text.
            QVERIFY(!reply.json().value(QStringLiteral("error")).toString().isEmpty());
        }
    }

    // The command line manages the same channels as the API.
    void commandLine()
    {
        // Runs the service program's notify subcommand against the running service's data
        // directory, so both work on the same channels.
        const auto notify = [this](const QStringList &arguments) {
            return service.run(QStringList{QStringLiteral("notify")} + arguments +
                               QStringList{QStringLiteral("--data"), service.dataDir()});
        };
        const RunResult added = notify({QStringLiteral("add"), QStringLiteral("--org"), QStringLiteral("Policy"),
                                        QStringLiteral("--kind"), QStringLiteral("email"), QStringLiteral("--to"),
                                        QStringLiteral("cli@policy.example"), QStringLiteral("--min-severity"),
                                        QStringLiteral("critical")});
        QCOMPARE(added.exitCode, 0);
        // The add command prints the new channel as JSON on standard output.
        const qint64 id = qint64(QJsonDocument::fromJson(added.out).object().value(QStringLiteral("id")).toDouble());
        QVERIFY2(id > 0, added.out.constData());

        const QJsonArray listed =
            client->get(QStringLiteral("notifications")).json().value(QStringLiteral("channels")).toArray();
        QCOMPARE(listed.size(), 1);
        QCOMPARE(listed.first().toObject().value(QStringLiteral("to")).toString(), QStringLiteral("cli@policy.example"));
        QCOMPARE(listed.first().toObject().value(QStringLiteral("min_severity")).toString(), QStringLiteral("critical"));
        QVERIFY(notify({QStringLiteral("list"), QStringLiteral("--org"), QStringLiteral("Policy")})
                    .out.contains("cli@policy.example"));

        const QString idText = QString::number(id);
        // A test sent from the command line leaves exactly one delivery, visible through the API.
        QCOMPARE(notify({QStringLiteral("test"), QStringLiteral("--org"), QStringLiteral("Policy"),
                         QStringLiteral("--id"), idText}).exitCode, 0);
        QCOMPARE(deliveriesOf(*client, id).size(), 1);
        // Removal under another organisation fails with exit code 1 and leaves the channel in
        // place. The second removal under Policy fails because the channel is already gone.
        QCOMPARE(notify({QStringLiteral("remove"), QStringLiteral("--org"), QStringLiteral("Other"),
                         QStringLiteral("--id"), idText}).exitCode, 1);
        QCOMPARE(notify({QStringLiteral("remove"), QStringLiteral("--org"), QStringLiteral("Policy"),
                         QStringLiteral("--id"), idText}).exitCode, 0);
        QCOMPARE(notify({QStringLiteral("remove"), QStringLiteral("--org"), QStringLiteral("Policy"),
                         QStringLiteral("--id"), idText}).exitCode, 1);
        const RunResult refused = notify({QStringLiteral("add"), QStringLiteral("--org"), QStringLiteral("Policy"),
                                          QStringLiteral("--kind"), QStringLiteral("webhook"), QStringLiteral("--url"),
                                          QStringLiteral("https://192.168.0.10/hook")});
        // The command line applies the same private-address refusal as the API and says "private"
        // on standard error.
        QCOMPARE(refused.exitCode, 1);
        QVERIFY(refused.err.contains("private"));
    }

    // 1,000 alert events within the window: the first goes out at once, the rest wait for the
    // window to pass (the service's clock is moved on instead of sleeping) and go as one message.
    void stormGoesOutAsOneMessagePerWindow()
    {
        // Plain http to loopback is allowed only with both settings: a restart with them on.
        service.stop();
        // The setting stays in the environment for the clock-offset restart below as well.
        service.environment().insert(QStringLiteral("KORVEX_ALLOW_PRIVATE_WEBHOOKS"), QStringLiteral("1"));
        QVERIFY2(service.start(), service.output().constData());
        followRestart();
        const HttpReply created = client->post(
            QStringLiteral("notifications"),
            compactJson(QJsonObject{{QStringLiteral("kind"), QStringLiteral("webhook")},
                               {QStringLiteral("url"), receiver.url()},
                               {QStringLiteral("min_severity"), QStringLiteral("info")}}));
        QCOMPARE(created.status, 201);
        const Site site = createSite(*client, QStringLiteral("Storm Site"));
        constexpr int events = 1000; // raised and cleared, alternately
        for (int i = 0; i < events; ++i) {
            // Even steps post 2 % and odd steps 60 %, so the 1000 readings make 500 raises and 500
            // clears, each its own event.
            const QByteArray reading = i % 2 == 0 ? R"({"ac_kw":1,"soc":2})" : R"({"ac_kw":1,"soc":60})";
            QCOMPARE(postReadings(service.origin(), site.token, reading).status, 200);
        }
        // Only the first event goes out at once. It opens the one-hour window, and the other 999
        // wait.
        QTRY_COMPARE_WITH_TIMEOUT(receiver.count(), 1, waitMs);

        service.stop();
        // The clock moves forward 3700 s, which is 100 s past the 3600 s window, so the held
        // events are due as soon as the service is back.
        service.environment().insert(QStringLiteral("KORVEX_CLOCK_OFFSET_S"), QStringLiteral("3700"));
        QVERIFY2(service.start(), service.output().constData());
        followRestart();
        QTRY_COMPARE_WITH_TIMEOUT(receiver.count(), 2, 2 * waitMs);

        QSet<QString> ids;
        int listed = 0;
        // Messages may list several events. Counting across both requests must find 1000 events
        // with 1000 distinct ids, so none is lost or repeated.
        for (const WebhookReceiver::Request &request : receiver.received()) {
            for (const QJsonValue &event : request.json().value(QStringLiteral("events")).toArray()) {
                ids.insert(event.toObject().value(QStringLiteral("id")).toString());
                ++listed;
            }
        }
        QCOMPARE(listed, events);
        QCOMPARE(ids.size(), events);
    }
};

// Two instances on one PostgreSQL database: only the one that leads sends, so each event
// arrives once; when it dies while sending, the other sends it again under the same id.
class ServiceNotifyInstancesTest : public QObject
{
    Q_OBJECT

  private:
    WebhookReceiver receiver;
    TestDatabase database;
    // Both instances are pointed at the same key file in this directory.
    QTemporaryDir keyDir;
    ServiceProcess first;
    ServiceProcess second;

    // Both instances get the same database, password file, key file and fast timing. Alerts are
    // checked every second, storms are not delayed and retries are quick.
    void share(ServiceProcess &service)
    {
        QMap<QString, QString> &env = service.environment();
        env.insert(QStringLiteral("KORVEX_DATABASE"), database.url());
        env.insert(QStringLiteral("KORVEX_DATABASE_PASSWORD_FILE"), database.passwordFile());
        env.insert(QStringLiteral("KORVEX_KEY_FILE"), keyDir.filePath(QStringLiteral("service.key")));
        env.insert(QStringLiteral("KORVEX_ALERT_INTERVAL_S"), QStringLiteral("1"));
        env.insert(QStringLiteral("KORVEX_ALLOW_PRIVATE_WEBHOOKS"), QStringLiteral("1"));
        env.insert(QStringLiteral("KORVEX_NOTIFY_WINDOW_S"), QStringLiteral("0"));
        env.insert(QStringLiteral("KORVEX_NOTIFY_RETRY_S"), QStringLiteral("0.3"));
        env.insert(QStringLiteral("KORVEX_NOTIFY_RETRY_MAX_S"), QStringLiteral("1"));
    }

  private Q_SLOTS:
    void initTestCase()
    {
        // The class needs the PostgreSQL cluster named by the environment variable. Without it
        // every test here is skipped.
        if (!database.isPostgres())
            QSKIP("needs the PostgreSQL test cluster (KORVEX_TEST_POSTGRES)");
        QVERIFY(receiver.start());
        share(first);
        share(second);
        QVERIFY(first.addUser(QStringLiteral("ops@pair.example"), QStringLiteral("Ops"), QStringLiteral("Pair"),
                              password));
        QVERIFY2(first.start(), first.output().constData());
        // The second instance starts only after the first logs that it leads, so the first is the
        // sender from the outset.
        QTRY_VERIFY_WITH_TIMEOUT(first.output().contains("now runs the fleet-wide timers"), waitMs);
        QVERIFY2(second.start(), second.output().constData());
    }

    void eachEventOnceThenAtLeastOnceAfterTheSenderDies()
    {
        ApiClient one(first.origin());
        QCOMPARE(one.login(QStringLiteral("ops@pair.example"), password), 200);
        const HttpReply created = one.post(QStringLiteral("notifications"),
                                           compactJson(QJsonObject{{QStringLiteral("kind"), QStringLiteral("webhook")},
                                                              {QStringLiteral("url"), receiver.url()},
                                                              {QStringLiteral("min_severity"), QStringLiteral("info")}}));
        QCOMPARE(created.status, 201);
        const Site site = createSite(one, QStringLiteral("Pair Site"));
        // Readings through both instances: 20 events, written by either.
        constexpr int events = 20;
        for (int i = 0; i < events; ++i) {
            // i % 4 < 2 sends readings 0 and 1 through the first instance and 2 and 3 through the
            // second, and so on, so both instances write events.
            const QString origin = i % 4 < 2 ? first.origin() : second.origin();
            const QByteArray reading = i % 2 == 0 ? R"({"ac_kw":1,"soc":2})" : R"({"ac_kw":1,"soc":60})";
            QCOMPARE(postReadings(origin, site.token, reading).status, 200);
        }
        const auto eventIds = [this] {
            QStringList ids;
            for (const WebhookReceiver::Request &request : receiver.received()) {
                for (const QJsonValue &event : request.json().value(QStringLiteral("events")).toArray())
                    ids.append(event.toObject().value(QStringLiteral("id")).toString());
            }
            return ids;
        };
        // Each of the 20 events must arrive exactly once, even though half were written by the
        // instance that does not send.
        QTRY_COMPARE_WITH_TIMEOUT(eventIds().size(), events, waitMs);
        const QStringList received = eventIds();
        QCOMPARE(QSet<QString>(received.cbegin(), received.cend()).size(), events);
        // The second instance never took the lead while the first was alive.
        QVERIFY(!second.output().contains("now runs the fleet-wide timers"));

        // The leader dies while the receiver holds a message; the other instance takes over.
        receiver.reset({0});
        QCOMPARE(postReadings(second.origin(), site.token, R"({"ac_kw":1,"soc":3})").status, 200);
        QTRY_COMPARE_WITH_TIMEOUT(receiver.held(), 1, waitMs);
        const QByteArray id = receiver.received().first().header("korvex-event-id");
        // The second instance takes the lead and sends the held event again. It arrives as the
        // second request with the same id.
        first.kill();
        QTRY_COMPARE_WITH_TIMEOUT(receiver.count(), 2, waitMs);
        QCOMPARE(receiver.received().at(1).header("korvex-event-id"), id);
        QVERIFY(second.output().contains("now runs the fleet-wide timers"));
    }
};

// Both test classes run in one process. Each object is destroyed before the next is built, and the
// exit statuses are ORed, so any failure gives a non-zero result.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int status = 0;
    {
        ServiceNotifyPolicyTest test;
        status |= QTest::qExec(&test, argc, argv);
    }
    {
        ServiceNotifyInstancesTest test;
        status |= QTest::qExec(&test, argc, argv);
    }
    return status;
}

#include "tst_service_notify_policy.moc"
