/*
 * Integration tests that publish device readings to a broker and check that the service stores
 * them and serves them through its API. Each test publishes with MqttDevice, then polls the
 * service's metrics text (message counts by outcome, the readings counter and the connected gauge)
 * until the expected counts appear, and only then checks sites, series, alerts and the export.
 * initTestCase must run first: it starts the suite's broker and service, signs the shared client
 * in and waits for the broker connection. The counters are cumulative across tests, so each test
 * reads a baseline before publishing and compares differences.
 */
#include "mqttdevice.h"
#include "serviceprocess.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QTcpServer>
#include <QtTest>

#include <atomic>
#include <cmath>
#include <thread>

// Devices that publish their readings to a real Mosquitto broker (started and stopped here by
// scripts/mqtt-broker.sh): the same ingest as HTTP, per-site sign-in and topics, and no reading
// lost when the service is killed.
namespace {

// Credentials of the user added in initTestCase, used again to sign in after the service is
// restarted in nothingAcknowledgedIsLostWhenKilled.
const QString password = QStringLiteral("broker password");
const QString email = QStringLiteral("ops@mqtt.example");

// A site as returned by POST sites; devices sign in to the broker as "site-<id>" with the token as
// password.
struct Site
{
    int id = 0;
    QByteArray token;
    // For id 7 this gives "korvex/sites/7/readings".
    QString topic() const { return QStringLiteral("korvex/sites/%1/readings").arg(id); }
};

// Listening on port 0 lets the system pick an unused port; the probe closes when it goes out of
// scope, so the port can be handed to a service's metrics listener.
int freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// One sample of the metrics text ("name{labels} value"); 0 when it is not there.
double sample(const QByteArray &metrics, const QByteArray &series)
{
    // The series must be followed by a space, so "korvex_mqtt_connected" does not match a longer
    // name that starts with it; for the line "korvex_mqtt_readings_total 12" the result is 12, and
    // the first matching line wins.
    for (const QByteArray &line : metrics.split('\n')) {
        if (line.startsWith(series + ' '))
            return line.mid(series.size() + 1).toDouble();
    }
    // A series that has not been emitted yet reads as 0, which gives a baseline of zero before the
    // first message.
    return 0;
}

// Every reading of the organisation in the export, as "site/ts".
QStringList exportedReadings(const ApiClient &client)
{
    QStringList readings;
    // A body that is not a JSON object yields an empty object, so the list comes back empty.
    const QJsonObject document = QJsonDocument::fromJson(client.get(QStringLiteral("export")).body).object();
    for (const QJsonValue &value : document.value(QStringLiteral("readings")).toArray()) {
        const QJsonObject reading = value.toObject();
        // The ts is truncated to whole seconds, so site 3 at ts 120 becomes "3/120"; values are
        // left out, so comparisons see only which site got a reading at which time.
        readings.append(QStringLiteral("%1/%2")
                            .arg(reading.value(QStringLiteral("site_id")).toInt())
                            .arg(qint64(reading.value(QStringLiteral("ts")).toDouble())));
    }
    return readings;
}

} // namespace

class ServiceMqttTest : public QObject
{
    Q_OBJECT

  private:
    // Declared before broker, so the broker is destroyed before its directory is removed.
    QTemporaryDir brokerDir;
    std::unique_ptr<TestBroker> broker;
    // Only used for the key file shared by the two instances in instancesShareTheSubscription.
    QTemporaryDir keyDir;
    ServiceProcess service;
    // Metrics port of the suite's service, chosen once and kept for the restart in
    // nothingAcknowledgedIsLostWhenKilled.
    int metricsPort = 0;
    // Held by pointer so it can be replaced with a client for the restarted service's origin.
    std::unique_ptr<ApiClient> client;

    // Copies a broker's environment into a process and sets its metrics address; it must run
    // before start, and other points the process at a broker other than the suite's.
    void useBroker(ServiceProcess &process, int port, const TestBroker *other = nullptr)
    {
        const QMap<QString, QString> settings = (other ? other : broker.get())->environment();
        for (auto it = settings.cbegin(); it != settings.cend(); ++it)
            process.environment().insert(it.key(), it.value());
        process.environment().insert(QStringLiteral("KORVEX_METRICS_LISTEN"), QStringLiteral("127.0.0.1:%1").arg(port));
    }

    // Every site gets the same capacities; the token is turned into Latin-1 bytes for use as the
    // MQTT password.
    Site createSite(ApiClient &api, const QString &name)
    {
        const QJsonObject body = api.post(QStringLiteral("sites"),
                                          compactJson(QJsonObject{{QStringLiteral("name"), name},
                                                             {QStringLiteral("dc_kw"), 500.0},
                                                             {QStringLiteral("bess_kwh"), 200.0}}))
                                     .json();
        return {body.value(QStringLiteral("id")).toInt(), body.value(QStringLiteral("token")).toString().toLatin1()};
    }

    // A plain GET on the metrics listener, without the signed-in API client.
    static QByteArray metricsOf(int port)
    {
        return httpRequest(QStringLiteral("http://127.0.0.1:%1").arg(port), "GET", "/metrics").body;
    }

    // Waits until the service has taken `messages` messages in all (stored or refused).
    static bool waitForMessages(int port, double messages)
    {
        QDeadlineTimer deadline(30000);
        while (!deadline.hasExpired()) {
            const QByteArray metrics = metricsOf(port);
            double taken = 0;
            for (const char *outcome : {"stored", "malformed", "unknown_site"})
                taken += sample(metrics, QByteArray("korvex_mqtt_messages_total{outcome=\"") + outcome + "\"}");
            if (taken >= messages)
                return taken == messages;
            QThread::msleep(50);
        }
        return false;
    }

    // The same sum read once, used as a baseline before publishing.
    static double messagesTaken(int port)
    {
        const QByteArray metrics = metricsOf(port);
        return sample(metrics, "korvex_mqtt_messages_total{outcome=\"stored\"}") +
               sample(metrics, "korvex_mqtt_messages_total{outcome=\"malformed\"}") +
               sample(metrics, "korvex_mqtt_messages_total{outcome=\"unknown_site\"}");
    }

    // Only waits for at least count readings; callers compare the exact number afterwards.
    static bool waitForReadings(const ApiClient &api, int count)
    {
        QDeadlineTimer deadline(60000);
        while (!deadline.hasExpired()) {
            if (exportedReadings(api).size() >= count)
                return true;
            QThread::msleep(100);
        }
        return false;
    }

  private Q_SLOTS:
    void initTestCase()
    {
        // The broker starts before the service, and the user is added before the service starts.
        broker = std::make_unique<TestBroker>(brokerDir.filePath(QStringLiteral("broker")));
        QVERIFY2(broker->start(), "scripts/mqtt-broker.sh could not start a broker");
        metricsPort = freePort();
        useBroker(service, metricsPort);
        QVERIFY(service.addUser(email, QStringLiteral("Ops"), QStringLiteral("Field"), password));
        QVERIFY2(service.start(), service.output().constData());
        client = std::make_unique<ApiClient>(service.origin());
        QCOMPARE(client->login(email, password), 200);
        QDeadlineTimer deadline(30000);
        // Tests run only after the service reports itself connected to the broker.
        while (sample(metricsOf(metricsPort), "korvex_mqtt_connected") != 1 && !deadline.hasExpired())
            QThread::msleep(50);
        QCOMPARE(sample(metricsOf(metricsPort), "korvex_mqtt_connected"), 1.0);
    }

    // Payloads with "T" for a time stamp a minute before now (T-600: ten minutes before).
    void publishedReadingsAreIngested_data()
    {
        QTest::addColumn<QList<QByteArray>>("messages");
        QTest::addColumn<int>("stored");
        QTest::addColumn<double>("latestAcKw");
        QTest::addColumn<QStringList>("openAlerts");
        QTest::newRow("one reading") << QList<QByteArray>{R"({"ts":T,"ac_kw":42,"soc":5})"} << 1 << 42.0
                                     << QStringList{QStringLiteral("soc_low")};
        QTest::newRow("an array") << QList<QByteArray>{R"([{"ts":T-600,"ac_kw":10},{"ts":T,"ac_kw":20,"soc":50}])"}
                                  << 2 << 20.0 << QStringList();
        // The older reading arrives second: latest must stay at 30, and its soc of 3 must not open
        // an alert.
        QTest::newRow("a late reading")
            << QList<QByteArray>{R"({"ts":T,"ac_kw":30})", R"({"ts":T-600,"ac_kw":5,"soc":3})"} << 2 << 30.0
            << QStringList();
        // Two messages with the same ts must store a single reading.
        QTest::newRow("a repeat") << QList<QByteArray>{R"({"ts":T,"ac_kw":7})", R"({"ts":T,"ac_kw":7})"} << 1 << 7.0
                                  << QStringList();
        // Three messages are counted as taken, but only the last one is stored.
        QTest::newRow("malformed, then good")
            << QList<QByteArray>{R"({"ts":T,"ac_kw":"lots"})", "not json", R"({"ts":T,"ac_kw":9})"} << 1 << 9.0
            << QStringList();
    }

    void publishedReadingsAreIngested()
    {
        QFETCH(QList<QByteArray>, messages);
        QFETCH(int, stored);
        QFETCH(double, latestAcKw);
        QFETCH(QStringList, openAlerts);
        const Site site = createSite(*client, QStringLiteral("Gateway %1").arg(QTest::currentDataTag()));
        // A site made through the API can publish at once.
        MqttDevice device;
        QCOMPARE(device.connect(broker->port(), "site-" + QByteArray::number(site.id), site.token), 0);

        // t is one minute before now, rounded down to the second; with t = 1000, "T-600" becomes
        // 400.
        const QByteArray t = QByteArray::number(qint64(std::floor(wallClockSeconds())) - 60);
        // Baselines, because the counters keep growing across rows and tests.
        const double takenBefore = messagesTaken(metricsPort);
        const double readingsBefore = sample(metricsOf(metricsPort), "korvex_mqtt_readings_total");
        for (QByteArray message : messages) {
            message.replace("T-600", QByteArray::number(t.toLongLong() - 600)).replace("T", t);
            QVERIFY(device.publish(site.topic(), message));
        }
        // Waits until every message, malformed ones included, is counted before the API is read.
        QVERIFY(waitForMessages(metricsPort, takenBefore + messages.size()));
        // Counts readings, not messages: the "an array" row gives 2 from one message.
        QCOMPARE(sample(metricsOf(metricsPort), "korvex_mqtt_readings_total") - readingsBefore, double(stored));

        const QJsonObject record = client->get(QStringLiteral("sites/%1").arg(site.id)).json();
        QCOMPARE(record.value(QStringLiteral("latest")).toObject().value(QStringLiteral("ac_kw")).toDouble(),
                 latestAcKw);
        const QJsonArray series = client->get(QStringLiteral("sites/%1/series?hours=1").arg(site.id))
                                      .json()
                                      .value(QStringLiteral("series"))
                                      .toArray();
        // Both T and T-600 fall within the last hour, so every stored reading appears.
        QCOMPARE(series.size(), stored);
        // At least one, since sites from earlier rows may be online too.
        QVERIFY(client->get(QStringLiteral("summary")).json().value(QStringLiteral("sites_online")).toInt() >= 1);
        QStringList rules;
        for (const QJsonValue &alert : client->get(QStringLiteral("alerts")).json().value(QStringLiteral("alerts")).toArray()) {
            const QJsonObject object = alert.toObject();
            if (object.value(QStringLiteral("site_id")).toInt() == site.id)
                rules.append(object.value(QStringLiteral("rule")).toString());
        }
        // Only alerts of this row's site count; the comparison is order-sensitive.
        QCOMPARE(rules, openAlerts);
    }

    // Placeholders are replaced in the test, because site ids and tokens exist only once the sites
    // are created.
    void refusedDevicesStoreNothing_data()
    {
        QTest::addColumn<QByteArray>("user");     // "<site>": the victim's user name
        QTest::addColumn<QByteArray>("password"); // "<token>": the victim's token
        QTest::addColumn<bool>("signsIn");
        QTest::newRow("wrong token") << QByteArray("<site>") << QByteArray("invented-token") << false;
        QTest::newRow("token of another site") << QByteArray("<site>") << QByteArray("<other token>") << false;
        QTest::newRow("anonymous") << QByteArray() << QByteArray() << false;
        // Signs in with the other site's own credentials but publishes on the victim's topic.
        QTest::newRow("another site's topic") << QByteArray("<other site>") << QByteArray("<other token>") << true;
    }

    void refusedDevicesStoreNothing()
    {
        QFETCH(QByteArray, user);
        QFETCH(QByteArray, password);
        QFETCH(bool, signsIn);
        // Two fresh sites per row, so no reading from an earlier row can satisfy the checks.
        const Site victim = createSite(*client, QStringLiteral("Victim"));
        const Site other = createSite(*client, QStringLiteral("Other"));
        user.replace("<site>", "site-" + QByteArray::number(victim.id))
            .replace("<other site>", "site-" + QByteArray::number(other.id));
        password.replace("<other token>", other.token);

        MqttDevice intruder;
        const int connack = intruder.connect(broker->port(), user, password);
        // A nonzero CONNACK return code means the broker refused the sign-in.
        if (!signsIn) {
            QVERIFY(connack != 0);
        } else {
            QCOMPARE(connack, 0);
            // The broker takes the message (MQTT 3.1.1 has no refusal for it) and drops it.
            QVERIFY(intruder.publish(victim.topic(), R"({"ac_kw":666})"));
        }
        // The victim's own reading comes after whatever the intruder got through.
        MqttDevice device;
        QCOMPARE(device.connect(broker->port(), "site-" + QByteArray::number(victim.id), victim.token), 0);
        // The baseline is read after the intruder's publish, so an intruder message counted late
        // would push the total past takenBefore + 1 and make waitForMessages fail.
        const double takenBefore = messagesTaken(metricsPort);
        QVERIFY(device.publish(victim.topic(), R"({"ac_kw":11})"));
        QVERIFY(waitForMessages(metricsPort, takenBefore + 1));
        const QJsonObject record = client->get(QStringLiteral("sites/%1").arg(victim.id)).json();
        QCOMPARE(record.value(QStringLiteral("latest")).toObject().value(QStringLiteral("ac_kw")).toDouble(), 11.0);
        // The other site's credentials must not have stored anything under the other site either.
        QVERIFY(!client->get(QStringLiteral("sites/%1").arg(other.id)).json().contains(QStringLiteral("latest")));
    }

    // Four devices publish while the service is killed and started again: every message the
    // broker acknowledged is stored, each once.
    void nothingAcknowledgedIsLostWhenKilled()
    {
        // 4 × 150 = 600 messages in all.
        constexpr int publishers = 4;
        constexpr int messagesEach = 150;
        QList<Site> sites;
        for (int i = 0; i < publishers; ++i)
            sites.append(createSite(*client, QStringLiteral("Busy %1").arg(i)));
        // Readings left by earlier tests; the expected export is these plus every accepted
        // reading.
        const QStringList before = exportedReadings(*client);
        // Three days back, one minute apart: each site's 150 readings have distinct time stamps,
        // so every "site/ts" key is unique.
        const qint64 firstTs = qint64(std::floor(wallClockSeconds())) - 3 * 86400;

        // Atomic because publisher threads increment it while the main thread polls it; each
        // thread appends only to its own slot of accepted, which is read after the joins.
        std::atomic<int> acknowledged{0};
        std::vector<QStringList> accepted(publishers);
        std::vector<std::thread> threads;
        // Joins the threads if a check returns early; destroying a joinable std::thread calls
        // std::terminate.
        const auto joinAll = qScopeGuard([&threads] {
            for (std::thread &thread : threads) {
                if (thread.joinable())
                    thread.join();
            }
        });
        for (int p = 0; p < publishers; ++p) {
            threads.emplace_back([&, p] {
                MqttDevice device;
                // A failed sign-in leaves that thread with nothing accepted, which the total check
                // below catches.
                if (device.connect(broker->port(), "site-" + QByteArray::number(sites[p].id), sites[p].token) != 0)
                    return;
                for (int i = 0; i < messagesEach; ++i) {
                    const qint64 ts = firstTs + i * 60;
                    const QByteArray body = QStringLiteral(R"({"ts":%1,"ac_kw":%2})").arg(ts).arg(i).toUtf8();
                    if (device.publish(sites[p].topic(), body)) {
                        accepted[p].append(QStringLiteral("%1/%2").arg(sites[p].id).arg(ts));
                        ++acknowledged;
                    }
                }
            });
        }
        QDeadlineTimer deadline(60000);
        // Kills the service after a quarter (150) of the messages are acknowledged and starts it
        // again after half (300); both waits share one 60-second deadline.
        while (acknowledged < publishers * messagesEach / 4 && !deadline.hasExpired())
            QThread::msleep(10);
        service.kill();
        while (acknowledged < publishers * messagesEach / 2 && !deadline.hasExpired())
            QThread::msleep(10);
        QVERIFY2(service.start(), service.output().constData());
        for (std::thread &thread : threads)
            thread.join();

        int total = 0;
        QStringList expected = before;
        for (const QStringList &one : accepted) {
            total += one.size();
            expected += one;
        }
        // Devices talk only to the broker, so every publish must succeed even while the service is
        // down.
        QCOMPARE(total, publishers * messagesEach);
        // A new client for the restarted service's origin, signed in again.
        client = std::make_unique<ApiClient>(service.origin());
        QCOMPARE(client->login(email, password), 200);
        // The exact size check after the wait catches duplicates, which the set comparison alone
        // would hide.
        QVERIFY(waitForReadings(*client, int(expected.size())));
        QStringList stored = exportedReadings(*client);
        QCOMPARE(stored.size(), expected.size());
        QCOMPARE(QSet<QString>(stored.cbegin(), stored.cend()), QSet<QString>(expected.cbegin(), expected.cend()));
    }

    // Two instances on one PostgreSQL database share the subscription: each message is taken by
    // one of them.
    void instancesShareTheSubscription()
    {
        // Skipped unless the suite runs against PostgreSQL.
        if (!service.database().isPostgres())
            QSKIP("needs the PostgreSQL test cluster (KORVEX_TEST_POSTGRES)");
        // A broker of their own: the suite's service holds a persistent session in the same
        // share group, and the broker keeps queueing its share of messages for it.
        QTemporaryDir ownDir;
        TestBroker own(ownDir.filePath(QStringLiteral("broker")));
        QVERIFY(own.start());
        // One database and one key file, so both instances work on the same data.
        TestDatabase shared;
        const QString keyFile = keyDir.filePath(QStringLiteral("service.key"));
        ServiceProcess first;
        ServiceProcess second;
        // One metrics port per instance, so each instance's counters are read separately.
        const int ports[] = {freePort(), freePort()};
        int index = 0;
        for (ServiceProcess *process : {&first, &second}) {
            process->environment().insert(QStringLiteral("KORVEX_DATABASE"), shared.url());
            process->environment().insert(QStringLiteral("KORVEX_DATABASE_PASSWORD_FILE"), shared.passwordFile());
            process->environment().insert(QStringLiteral("KORVEX_KEY_FILE"), keyFile);
            // index++ gives ports[0] to first and ports[1] to second.
            useBroker(*process, ports[index++], &own);
        }
        QVERIFY(first.addUser(QStringLiteral("ops@two.example"), QStringLiteral("Ops"), QStringLiteral("Two"), password));
        QVERIFY2(first.start(), first.output().constData());
        QVERIFY2(second.start(), second.output().constData());
        ApiClient api(first.origin());
        QCOMPARE(api.login(QStringLiteral("ops@two.example"), password), 200);
        const Site site = createSite(api, QStringLiteral("Shared"));
        for (const int port : ports) {
            QDeadlineTimer deadline(30000);
            while (sample(metricsOf(port), "korvex_mqtt_connected") != 1 && !deadline.hasExpired())
                QThread::msleep(50);
        }

        // 200 messages one minute apart, starting two days ago.
        constexpr int messages = 200;
        MqttDevice device;
        QCOMPARE(device.connect(own.port(), "site-" + QByteArray::number(site.id), site.token), 0);
        const qint64 firstTs = qint64(std::floor(wallClockSeconds())) - 2 * 86400;
        for (int i = 0; i < messages; ++i)
            QVERIFY(device.publish(site.topic(), QStringLiteral(R"({"ts":%1,"ac_kw":1})").arg(firstTs + i * 60).toUtf8()));
        QVERIFY(waitForReadings(api, messages));
        QDeadlineTimer deadline(30000);
        // Readings can show up in the export before both instances' counters are read, so the
        // counters are awaited separately.
        while (messagesTaken(ports[0]) + messagesTaken(ports[1]) < messages && !deadline.hasExpired())
            QThread::msleep(50);
        // The sum equal to exactly 200 means no message was taken by both instances.
        QCOMPARE(messagesTaken(ports[0]) + messagesTaken(ports[1]), double(messages));
        QCOMPARE(sample(metricsOf(ports[0]), "korvex_mqtt_readings_total") +
                     sample(metricsOf(ports[1]), "korvex_mqtt_readings_total"),
                 double(messages));
        QCOMPARE(exportedReadings(api).size(), messages);
        // Each instance must have taken some messages, so the subscription really was shared.
        QVERIFY(messagesTaken(ports[0]) > 0 && messagesTaken(ports[1]) > 0);
    }
};

QTEST_GUILESS_MAIN(ServiceMqttTest)
#include "tst_service_mqtt.moc"
