#include "serviceprocess.h"
#include "webhookreceiver.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMessageAuthenticationCode>
#include <QSet>
#include <QTcpServer>
#include <QtTest>

// Alert notifications end to end: a real service sends to a real SMTP relay (aiosmtpd with
// STARTTLS on a throwaway certificate) and to a webhook receiver in this process; the faults
// are real too (relay stopped, receiver failing or silent, service killed mid-send).
namespace {

const QString password = QStringLiteral("notify me please");
constexpr int waitMs = 30000;

// How a receiver checks a delivery: the signature over "timestamp.body" under its secret, and
// a timestamp no older than `tolerance` seconds.
bool genuine(const QByteArray &secret, const QByteArray &timestamp, const QByteArray &signature,
             const QByteArray &body, double now, double tolerance = 300)
{
    bool ok = false;
    const qint64 sent = timestamp.toLongLong(&ok);
    if (!ok || qAbs(now - double(sent)) > tolerance || !signature.startsWith("v1="))
        return false;
    const QByteArray expected =
        QMessageAuthenticationCode::hash(timestamp + '.' + body, secret, QCryptographicHash::Sha256).toHex();
    return signature.mid(3) == expected;
}

// The relay alert e-mail goes to: aiosmtpd requiring STARTTLS, on a fixed loopback port so it
// can be stopped and started again where the service expects it.
class SmtpRelay
{
  public:
    bool prepare()
    {
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost, 0))
            return false;
        m_port = probe.serverPort();
        probe.close();
        QDir().mkpath(outbox());
        QProcess openssl;
        openssl.start(QStringLiteral("openssl"),
                      {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                       QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-days"),
                       QStringLiteral("1"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
                       QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1"),
                       QStringLiteral("-keyout"), keyFile(), QStringLiteral("-out"), certificateFile()});
        return openssl.waitForFinished(60000) && openssl.exitCode() == 0;
    }

    bool start()
    {
        m_process = std::make_unique<QProcess>();
        m_process->start(QStringLiteral("/usr/bin/python3"),
                         {QStringLiteral(KORVEX_SOURCE_DIR "/tests/service/smtp_sink.py"),
                          QString::number(m_port), certificateFile(), keyFile(), outbox()});
        return m_process->waitForReadyRead(30000) && m_process->readAll().startsWith("ready");
    }

    void stop()
    {
        if (!m_process)
            return;
        m_process->terminate();
        if (!m_process->waitForFinished(10000))
            m_process->kill();
        m_process.reset();
    }

    ~SmtpRelay() { stop(); }

    QString url() const { return QStringLiteral("smtp://127.0.0.1:%1").arg(m_port); }
    QString certificateFile() const { return m_dir.filePath(QStringLiteral("cert.pem")); }

    // Every message received so far, oldest first.
    QList<QByteArray> messages() const
    {
        QList<QByteArray> all;
        const QDir dir(outbox());
        for (const QString &name : dir.entryList({QStringLiteral("*.eml")}, QDir::Files, QDir::Name)) {
            QFile file(dir.filePath(name));
            if (file.open(QIODevice::ReadOnly))
                all.append(file.readAll());
        }
        return all;
    }

  private:
    QString keyFile() const { return m_dir.filePath(QStringLiteral("key.pem")); }
    QString outbox() const { return m_dir.filePath(QStringLiteral("mail")); }

    QTemporaryDir m_dir;
    quint16 m_port = 0;
    std::unique_ptr<QProcess> m_process;
};

// One header of a mail (unfolded), empty when missing.
QByteArray mailHeader(const QByteArray &mail, const QByteArray &name)
{
    const QByteArray head = mail.left(mail.indexOf("\r\n\r\n"));
    for (const QByteArray &line : head.split('\n')) {
        if (line.toLower().startsWith(name.toLower() + ':'))
            return line.mid(name.size() + 1).trimmed();
    }
    return {};
}

QByteArray mailBody(const QByteArray &mail)
{
    return mail.mid(mail.indexOf("\r\n\r\n") + 4);
}

struct Site
{
    int id = 0;
    QByteArray token;
};

Site createSite(const ApiClient &client, const QString &name)
{
    const QJsonObject body = client
                                 .post(QStringLiteral("sites"),
                                       toJson(QJsonObject{{QStringLiteral("name"), name},
                                                          {QStringLiteral("dc_kw"), 500.0},
                                                          {QStringLiteral("bess_kwh"), 800.0}}))
                                 .json();
    return {body.value(QStringLiteral("id")).toInt(), body.value(QStringLiteral("token")).toString().toLatin1()};
}

HttpReply removeChannel(const ApiClient &client, qint64 id)
{
    return httpRequest(client.origin(), "DELETE", "/api/tessary/notifications/" + QByteArray::number(id), {},
                       {{"Cookie", "korvex_session=" + client.sessionId()}});
}

QJsonArray deliveriesOf(const ApiClient &client, qint64 channelId)
{
    return client.get(QStringLiteral("notifications/%1/deliveries").arg(channelId))
        .json()
        .value(QStringLiteral("deliveries"))
        .toArray();
}

int mostAttempts(const QJsonArray &deliveries)
{
    int most = 0;
    for (const QJsonValue &d : deliveries)
        most = std::max(most, d.toObject().value(QStringLiteral("attempts")).toInt());
    return most;
}

bool allSent(const QJsonArray &deliveries)
{
    return !deliveries.isEmpty() && std::all_of(deliveries.begin(), deliveries.end(), [](const QJsonValue &d) {
        return d.toObject().value(QStringLiteral("state")).toString() == QLatin1String("sent");
    });
}

// The value of one series in a /metrics text; -1 when it is missing.
double metricValue(const QByteArray &text, const QByteArray &series)
{
    for (const QByteArray &line : text.split('\n')) {
        if (line.startsWith(series + ' '))
            return line.mid(series.size() + 1).toDouble();
    }
    return -1;
}

QJsonObject firstEvent(const WebhookReceiver::Request &request)
{
    return request.json().value(QStringLiteral("events")).toArray().first().toObject();
}

} // namespace

class ServiceNotifyTest : public QObject
{
    Q_OBJECT

  private:
    SmtpRelay relay;
    WebhookReceiver receiver;
    ServiceProcess service; // sends at once (no storm window), retries quickly
    std::unique_ptr<ApiClient> hooks;   // organisation Hooks
    std::unique_ptr<ApiClient> mail;    // organisation Mail
    std::unique_ptr<ApiClient> outsider; // organisation Outside
    int metricsPort = 0;

    struct Channel
    {
        qint64 id = 0;
        QByteArray secret;
    };

    Channel addChannel(const ApiClient &client, const QJsonObject &request)
    {
        const HttpReply reply = client.post(QStringLiteral("notifications"), toJson(request));
        if (reply.status != 201)
            qWarning() << reply.status << reply.body;
        return {qint64(reply.json().value(QStringLiteral("id")).toDouble()),
                reply.json().value(QStringLiteral("secret")).toString().toLatin1()};
    }

    Channel addWebhook(const QJsonArray &events = {QStringLiteral("raised"), QStringLiteral("cleared")})
    {
        return addChannel(*hooks, QJsonObject{{QStringLiteral("kind"), QStringLiteral("webhook")},
                                              {QStringLiteral("url"), receiver.url()},
                                              {QStringLiteral("min_severity"), QStringLiteral("info")},
                                              {QStringLiteral("events"), events}});
    }

    void post(const Site &site, const QByteArray &reading)
    {
        QCOMPARE(postReadings(service.origin(), site.token, reading).status, 200);
    }

    // A restarted service listens on a port of its own: the clients follow it, sessions kept.
    void followRestart()
    {
        for (std::unique_ptr<ApiClient> *client : {&hooks, &mail, &outsider}) {
            const QByteArray session = (*client)->sessionId();
            *client = std::make_unique<ApiClient>(service.origin());
            (*client)->setSessionId(session);
        }
    }

    QByteArray metrics() const
    {
        return httpRequest(QStringLiteral("http://127.0.0.1:%1").arg(metricsPort), "GET", "/metrics").body;
    }

  private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(relay.prepare());
        QVERIFY(relay.start());
        QVERIFY(receiver.start());
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        metricsPort = probe.serverPort();
        probe.close();

        for (const char *org : {"Hooks", "Mail", "Outside"})
            QVERIFY(service.addUser(QStringLiteral("ops@%1.example").arg(QLatin1String(org)).toLower(),
                                    QStringLiteral("Ops of %1").arg(QLatin1String(org)), QLatin1String(org),
                                    password));
        QMap<QString, QString> &env = service.environment();
        env.insert(QStringLiteral("KORVEX_SMTP_URL"), relay.url());
        env.insert(QStringLiteral("KORVEX_SMTP_FROM"), QStringLiteral("alerts@korvex.example"));
        env.insert(QStringLiteral("KORVEX_NOTIFY_CA_FILE"), relay.certificateFile());
        env.insert(QStringLiteral("KORVEX_ALLOW_PRIVATE_WEBHOOKS"), QStringLiteral("1"));
        env.insert(QStringLiteral("KORVEX_NOTIFY_WINDOW_S"), QStringLiteral("0"));
        env.insert(QStringLiteral("KORVEX_NOTIFY_RETRY_S"), QStringLiteral("0.3"));
        env.insert(QStringLiteral("KORVEX_NOTIFY_RETRY_MAX_S"), QStringLiteral("1"));
        env.insert(QStringLiteral("KORVEX_NOTIFY_TIMEOUT_S"), QStringLiteral("3"));
        env.insert(QStringLiteral("KORVEX_METRICS_LISTEN"), QStringLiteral("127.0.0.1:%1").arg(metricsPort));
        QVERIFY2(service.start(), service.output().constData());
        hooks = std::make_unique<ApiClient>(service.origin());
        mail = std::make_unique<ApiClient>(service.origin());
        outsider = std::make_unique<ApiClient>(service.origin());
        QCOMPARE(hooks->login(QStringLiteral("ops@hooks.example"), password), 200);
        QCOMPARE(mail->login(QStringLiteral("ops@mail.example"), password), 200);
        QCOMPARE(outsider->login(QStringLiteral("ops@outside.example"), password), 200);
    }

    void init()
    {
        receiver.reset();
    }

    // A low state of charge posted through ingest reaches the receiver signed, and so does its
    // clearing; the channel list never shows the secret.
    void webhookCarriesRaisedAndCleared()
    {
        const Channel channel = addWebhook();
        QVERIFY(channel.id > 0);
        QCOMPARE(channel.secret.size(), 43); // 32 random bytes, base64url

        const Site site = createSite(*hooks, QStringLiteral("Harbour Battery"));
        post(site, R"({"ac_kw":12,"soc":4})");
        QTRY_COMPARE_WITH_TIMEOUT(receiver.count(), 1, waitMs);
        post(site, R"({"ac_kw":12,"soc":55})");
        QTRY_COMPARE_WITH_TIMEOUT(receiver.count(), 2, waitMs);

        const QStringList kinds{QStringLiteral("raised"), QStringLiteral("cleared")};
        const QStringList values{QStringLiteral("4 %"), QStringLiteral("55 %")};
        QSet<QByteArray> ids;
        for (int i = 0; i < 2; ++i) {
            const WebhookReceiver::Request request = receiver.received().at(i);
            QVERIFY(genuine(channel.secret, request.header("korvex-timestamp"), request.header("korvex-signature"),
                            request.body, nowSeconds()));
            const QJsonObject event = firstEvent(request);
            QCOMPARE(request.header("korvex-event-id"), event.value(QStringLiteral("id")).toString().toLatin1());
            QCOMPARE(request.json().value(QStringLiteral("id")).toString().toLatin1(), request.header("korvex-event-id"));
            QCOMPARE(request.header("content-type"), QByteArray("application/json"));
            QCOMPARE(event.value(QStringLiteral("kind")).toString(), kinds.at(i));
            QCOMPARE(event.value(QStringLiteral("rule")).toString(), QStringLiteral("soc_low"));
            QCOMPARE(event.value(QStringLiteral("site_name")).toString(), QStringLiteral("Harbour Battery"));
            QCOMPARE(event.value(QStringLiteral("site_id")).toInt(), site.id);
            QVERIFY2(event.value(QStringLiteral("message")).toString().contains(values.at(i)),
                     request.body.constData());
            QCOMPARE(request.json().value(QStringLiteral("console")).toString(), service.origin());
            ids.insert(request.header("korvex-event-id"));
        }
        QCOMPARE(ids.size(), 2);

        const QJsonArray listed =
            hooks->get(QStringLiteral("notifications")).json().value(QStringLiteral("channels")).toArray();
        QCOMPARE(listed.size(), 1);
        QCOMPARE(listed.first().toObject().value(QStringLiteral("url")).toString(), receiver.url());
        QVERIFY(!hooks->get(QStringLiteral("notifications")).body.contains(channel.secret));
        QVERIFY(!hooks->get(QStringLiteral("notifications")).body.contains("secret"));

        const QJsonArray deliveries = deliveriesOf(*hooks, channel.id);
        QCOMPARE(deliveries.size(), 2);
        for (const QJsonValue &delivery : deliveries) {
            QCOMPARE(delivery.toObject().value(QStringLiteral("state")).toString(), QStringLiteral("sent"));
            QCOMPARE(delivery.toObject().value(QStringLiteral("last_status")).toString(), QStringLiteral("HTTP 200"));
            QVERIFY(ids.contains(delivery.toObject().value(QStringLiteral("event_id")).toString().toLatin1()));
        }
        QCOMPARE(removeChannel(*hooks, channel.id).status, 200);
    }

    // What a receiver's check refuses: a changed body, an old timestamp, another secret.
    void signatureCheck_data()
    {
        QTest::addColumn<QByteArray>("tamper");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("as sent") << QByteArray("none") << true;
        QTest::newRow("tampered body") << QByteArray("body") << false;
        QTest::newRow("old timestamp") << QByteArray("timestamp") << false;
        QTest::newRow("other secret") << QByteArray("secret") << false;
    }

    void signatureCheck()
    {
        QFETCH(QByteArray, tamper);
        QFETCH(bool, accepted);
        const Channel channel = addWebhook();
        QCOMPARE(hooks->post(QStringLiteral("notifications/%1/test").arg(channel.id)).status, 202);
        QTRY_COMPARE_WITH_TIMEOUT(receiver.count(), 1, waitMs);
        WebhookReceiver::Request request = receiver.received().first();
        QCOMPARE(firstEvent(request).value(QStringLiteral("kind")).toString(), QStringLiteral("test"));
        QByteArray secret = channel.secret;
        QByteArray timestamp = request.header("korvex-timestamp");
        if (tamper == "body")
            request.body.replace("test", "tent");
        else if (tamper == "timestamp")
            timestamp = QByteArray::number(timestamp.toLongLong() - 3600);
        else if (tamper == "secret")
            secret = addWebhook().secret;
        QCOMPARE(genuine(secret, timestamp, request.header("korvex-signature"), request.body, nowSeconds()),
                 accepted);
        for (const QJsonValue &c :
             hooks->get(QStringLiteral("notifications")).json().value(QStringLiteral("channels")).toArray())
            QCOMPARE(removeChannel(*hooks, qint64(c.toObject().value(QStringLiteral("id")).toDouble())).status, 200);
    }

    // Acknowledging goes out to channels that ask for it, with who did it; the alerts reply
    // keeps who and when.
    void acknowledgementNamesWho()
    {
        const Channel channel = addWebhook({QStringLiteral("acknowledged")});
        const Site site = createSite(*hooks, QStringLiteral("Ack Site"));
        post(site, R"({"ac_kw":1,"soc":3})");
        qint64 alertId = 0;
        for (const QJsonValue &a : hooks->get(QStringLiteral("alerts")).json().value(QStringLiteral("alerts")).toArray()) {
            if (a.toObject().value(QStringLiteral("site_id")).toInt() == site.id)
                alertId = qint64(a.toObject().value(QStringLiteral("id")).toDouble());
        }
        QVERIFY(alertId > 0);
        const double before = nowSeconds();
        QCOMPARE(hooks->post(QStringLiteral("alerts/%1/ack").arg(alertId)).status, 200);
        QTRY_COMPARE_WITH_TIMEOUT(receiver.count(), 1, waitMs); // the raise was not wanted
        const QJsonObject event = firstEvent(receiver.received().first());
        QCOMPARE(event.value(QStringLiteral("kind")).toString(), QStringLiteral("acknowledged"));
        QCOMPARE(event.value(QStringLiteral("acknowledged_by")).toString(), QStringLiteral("Ops of Hooks"));
        QCOMPARE(qint64(event.value(QStringLiteral("alert_id")).toDouble()), alertId);

        QJsonObject alert;
        for (const QJsonValue &a : hooks->get(QStringLiteral("alerts")).json().value(QStringLiteral("alerts")).toArray()) {
            if (qint64(a.toObject().value(QStringLiteral("id")).toDouble()) == alertId)
                alert = a.toObject();
        }
        QCOMPARE(alert.value(QStringLiteral("acked_by_name")).toString(), QStringLiteral("Ops of Hooks"));
        QVERIFY(alert.value(QStringLiteral("acked_by")).toDouble() > 0);
        QVERIFY(alert.value(QStringLiteral("acked_at")).toDouble() >= before - 1);
        QCOMPARE(removeChannel(*hooks, channel.id).status, 200);
    }

    // A low state of charge becomes one e-mail over STARTTLS with the site, the value and the
    // ids in it; its clearing another.
    void emailForRaisedAndCleared()
    {
        const int before = int(relay.messages().size());
        const Channel channel =
            addChannel(*mail, QJsonObject{{QStringLiteral("kind"), QStringLiteral("email")},
                                          {QStringLiteral("to"), QStringLiteral("oncall@mail.example")},
                                          {QStringLiteral("min_severity"), QStringLiteral("info")}});
        QVERIFY(channel.id > 0);
        QVERIFY(channel.secret.isEmpty());
        const Site site = createSite(*mail, QStringLiteral("Quarry Solar"));
        post(site, R"({"ac_kw":3,"soc":6})");
        QTRY_COMPARE_WITH_TIMEOUT(relay.messages().size(), before + 1, waitMs);
        post(site, R"({"ac_kw":3,"soc":40})");
        QTRY_COMPARE_WITH_TIMEOUT(relay.messages().size(), before + 2, waitMs);

        const QList<QByteArray> received = relay.messages().mid(before);
        const QList<QByteArray> kinds{"raised", "cleared"};
        const QList<QByteArray> values{"State of charge 6 %", "State of charge 40 %"};
        for (int i = 0; i < 2; ++i) {
            const QByteArray &message = received.at(i);
            QCOMPARE(mailHeader(message, "X-Was-Tls"), QByteArray("yes"));
            QCOMPARE(mailHeader(message, "X-Envelope-To"), QByteArray("oncall@mail.example"));
            QCOMPARE(mailHeader(message, "To"), QByteArray("oncall@mail.example"));
            QCOMPARE(mailHeader(message, "From"), QByteArray("alerts@korvex.example"));
            const QByteArray subject = mailHeader(message, "Subject");
            QVERIFY2(subject.startsWith("[Korvex info] Quarry Solar " + kinds.at(i)), subject.constData());
            QVERIFY2(subject.contains(values.at(i)), subject.constData());
            const QByteArray eventId = mailHeader(message, "Korvex-Event-Id");
            QVERIFY(eventId.startsWith("evt_"));
            QVERIFY(mailHeader(message, "Message-ID").startsWith("<" + eventId + "."));
            QVERIFY(!mailHeader(message, "Date").isEmpty());
            const QByteArray body = mailBody(message);
            QVERIFY2(body.contains("Site: Quarry Solar"), body.constData());
            QVERIFY(body.contains(values.at(i)));
            QVERIFY(body.contains(" UTC"));
            QVERIFY(body.contains("Open the console at " + service.origin().toUtf8()));
            QVERIFY(body.contains("Event id: " + eventId));
        }
        QCOMPARE(removeChannel(*mail, channel.id).status, 200);
    }

    // The relay is down: the e-mail waits and is retried; once it is back, every event arrives.
    void relayDownThenUp()
    {
        const Channel channel =
            addChannel(*mail, QJsonObject{{QStringLiteral("kind"), QStringLiteral("email")},
                                          {QStringLiteral("to"), QStringLiteral("night@mail.example")},
                                          {QStringLiteral("min_severity"), QStringLiteral("info")}});
        relay.stop();
        const int before = int(relay.messages().size());
        const Site first = createSite(*mail, QStringLiteral("Dark One"));
        const Site second = createSite(*mail, QStringLiteral("Dark Two"));
        post(first, R"({"ac_kw":1,"soc":2})");
        post(second, R"({"ac_kw":1,"soc":1})");
        // Tried and failed more than once while the relay is away.
        QTRY_VERIFY_WITH_TIMEOUT(mostAttempts(deliveriesOf(*mail, channel.id)) >= 2, waitMs);
        QSet<QString> queued;
        for (const QJsonValue &d : deliveriesOf(*mail, channel.id)) {
            QCOMPARE(d.toObject().value(QStringLiteral("state")).toString(), QStringLiteral("waiting"));
            queued.insert(d.toObject().value(QStringLiteral("event_id")).toString());
        }
        QCOMPARE(queued.size(), 2);
        QVERIFY(metricValue(metrics(), "korvex_notifications_total{kind=\"email\",outcome=\"retried\"}") >= 2);
        QVERIFY(metricValue(metrics(), "korvex_notifications_oldest_undelivered_seconds") > 0);

        QVERIFY(relay.start());
        QTRY_VERIFY_WITH_TIMEOUT(allSent(deliveriesOf(*mail, channel.id)), waitMs);
        QByteArray delivered;
        for (const QByteArray &message : relay.messages().mid(before))
            delivered += mailBody(message);
        for (const QString &id : queued)
            QVERIFY2(delivered.contains(id.toUtf8()), qPrintable(id));
        QVERIFY(delivered.contains("Dark One") && delivered.contains("Dark Two"));
        QCOMPARE(removeChannel(*mail, channel.id).status, 200);
    }

    // A receiver that fails gets the same message again, under the same id.
    void failedDeliveryIsRetried()
    {
        const Channel channel = addWebhook();
        receiver.reset({500, 503});
        const Site site = createSite(*hooks, QStringLiteral("Flaky Receiver"));
        post(site, R"({"ac_kw":1,"soc":5})");
        QTRY_COMPARE_WITH_TIMEOUT(receiver.count(), 3, waitMs);
        const QByteArray id = receiver.received().first().header("korvex-event-id");
        for (const WebhookReceiver::Request &request : receiver.received()) {
            QCOMPARE(request.header("korvex-event-id"), id);
            QVERIFY(genuine(channel.secret, request.header("korvex-timestamp"), request.header("korvex-signature"),
                            request.body, nowSeconds()));
        }
        QTRY_COMPARE_WITH_TIMEOUT(
            deliveriesOf(*hooks, channel.id).first().toObject().value(QStringLiteral("state")).toString(),
            QStringLiteral("sent"), waitMs);
        const QJsonObject delivery = deliveriesOf(*hooks, channel.id).first().toObject();
        QCOMPARE(delivery.value(QStringLiteral("attempts")).toInt(), 3);
        QCOMPARE(delivery.value(QStringLiteral("last_status")).toString(), QStringLiteral("HTTP 200"));
        QVERIFY(metricValue(metrics(), "korvex_notifications_total{kind=\"webhook\",outcome=\"retried\"}") >= 2);
        QVERIFY(metricValue(metrics(), "korvex_notifications_total{kind=\"webhook\",outcome=\"sent\"}") >= 1);
        QCOMPARE(removeChannel(*hooks, channel.id).status, 200);
    }

    // A receiver that never answers: the attempt times out and is retried, and the API keeps
    // answering meanwhile.
    void silentReceiverTimesOut()
    {
        const Channel channel = addWebhook();
        receiver.reset({0});
        const Site site = createSite(*hooks, QStringLiteral("Silent Receiver"));
        post(site, R"({"ac_kw":1,"soc":5})");
        QTRY_COMPARE_WITH_TIMEOUT(receiver.held(), 1, waitMs);
        // The sender waits on the receiver; the workers do not.
        QCOMPARE(hooks->get(QStringLiteral("alerts")).status, 200);
        QCOMPARE(hooks->get(QStringLiteral("notifications")).status, 200);
        QTRY_COMPARE_WITH_TIMEOUT(receiver.count(), 2, waitMs);
        QCOMPARE(receiver.received().at(1).header("korvex-event-id"), receiver.received().at(0).header("korvex-event-id"));
        QTRY_COMPARE_WITH_TIMEOUT(
            deliveriesOf(*hooks, channel.id).first().toObject().value(QStringLiteral("state")).toString(),
            QStringLiteral("sent"), waitMs);
        QCOMPARE(deliveriesOf(*hooks, channel.id).first().toObject().value(QStringLiteral("attempts")).toInt(), 2);
        QCOMPARE(removeChannel(*hooks, channel.id).status, 200);
    }

    // Killed while the receiver holds the message: after the restart it comes again, same id.
    void killedWhileSendingSendsAfterRestart()
    {
        const Channel channel = addWebhook();
        receiver.reset({0});
        const Site site = createSite(*hooks, QStringLiteral("Killed Sender"));
        post(site, R"({"ac_kw":1,"soc":5})");
        QTRY_COMPARE_WITH_TIMEOUT(receiver.held(), 1, waitMs);
        const QByteArray id = receiver.received().first().header("korvex-event-id");
        service.kill();
        QVERIFY2(service.start(), service.output().constData());
        followRestart();
        QTRY_COMPARE_WITH_TIMEOUT(receiver.count(), 2, waitMs);
        QCOMPARE(receiver.received().at(1).header("korvex-event-id"), id);
        QCOMPARE(firstEvent(receiver.received().at(1)).value(QStringLiteral("site_name")).toString(),
                 QStringLiteral("Killed Sender"));
        QTRY_COMPARE_WITH_TIMEOUT(
            deliveriesOf(*hooks, channel.id).first().toObject().value(QStringLiteral("state")).toString(),
            QStringLiteral("sent"), waitMs);
        QCOMPARE(removeChannel(*hooks, channel.id).status, 200);
    }

    // Another organisation's channel is answered like a missing one.
    void otherOrganisationsChannelIsNotFound()
    {
        const Channel channel = addWebhook();
        QCOMPARE(outsider->get(QStringLiteral("notifications/%1/deliveries").arg(channel.id)).status, 404);
        QCOMPARE(outsider->post(QStringLiteral("notifications/%1/test").arg(channel.id)).status, 404);
        QCOMPARE(removeChannel(*outsider, channel.id).status, 404);
        QVERIFY(outsider->get(QStringLiteral("notifications")).json().value(QStringLiteral("channels")).toArray().isEmpty());
        QCOMPARE(deliveriesOf(*hooks, channel.id).size(), 0);
        QCOMPARE(removeChannel(*hooks, channel.id).status, 200);
        QCOMPARE(removeChannel(*hooks, channel.id).status, 404);
    }

    void cleanupTestCase()
    {
        service.stop();
        relay.stop();
    }
};

// A service with the defaults that matter here: no private or plain-http webhooks, and a long
// storm window.
class ServiceNotifyPolicyTest : public QObject
{
    Q_OBJECT

  private:
    WebhookReceiver receiver;
    ServiceProcess service;
    std::unique_ptr<ApiClient> client;

    void followRestart()
    {
        const QByteArray session = client->sessionId();
        client = std::make_unique<ApiClient>(service.origin());
        client->setSessionId(session);
    }

  private Q_SLOTS:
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
        QTest::newRow("IPv4-mapped private") << hook("https://[::ffff:192.168.1.1]/hook") << 400;
        QTest::newRow("plain http") << hook("http://hooks.example.com/in") << 400;
        QTest::newRow("plain http to loopback") << hook("http://127.0.0.1:9/hook") << 400;
        QTest::newRow("other scheme") << hook("ftp://hooks.example.com/in") << 400;
        QTest::newRow("credentials in URL") << hook("https://user:pw@hooks.example.com/in") << 400;
        QTest::newRow("public https") << hook("https://hooks.example.com/in") << 201;
        QTest::newRow("public address") << hook("https://8.8.8.8/in") << 201;
        QTest::newRow("bad e-mail") << email("not-an-address") << 400;
        QTest::newRow("e-mail with a name") << email("Ops <ops@example.com>") << 400;
        QTest::newRow("e-mail with a header") << email("ops@example.com\\r\\nBcc: all@example.com") << 400;
        QTest::newRow("two e-mails") << email("a@example.com,b@example.com") << 400;
        QTest::newRow("good e-mail") << email("ops@example.com") << 201;
        QTest::newRow("unknown kind") << QByteArray(R"({"kind":"sms","to":"123"})") << 400;
        QTest::newRow("unknown severity")
            << QByteArray(R"({"kind":"email","to":"ops@example.com","min_severity":"urgent"})") << 400;
        QTest::newRow("unknown event")
            << QByteArray(R"({"kind":"email","to":"ops@example.com","events":["exploded"]})") << 400;
        QTest::newRow("not an object") << QByteArray("[1]") << 400;
    }

    void refusals()
    {
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        const HttpReply reply = client->post(QStringLiteral("notifications"), request);
        QCOMPARE(reply.status, status);
        if (status == 201) {
            QVERIFY(reply.json().value(QStringLiteral("id")).toDouble() > 0);
            QCOMPARE(reply.json().contains(QStringLiteral("secret")), request.contains("webhook"));
            QCOMPARE(removeChannel(*client,
                                   qint64(reply.json().value(QStringLiteral("id")).toDouble())).status, 200);
        } else {
            QVERIFY(!reply.json().value(QStringLiteral("error")).toString().isEmpty());
        }
    }

    // The command line manages the same channels as the API.
    void commandLine()
    {
        const auto notify = [this](const QStringList &arguments) {
            return service.run(QStringList{QStringLiteral("notify")} + arguments +
                               QStringList{QStringLiteral("--data"), service.dataDir()});
        };
        const RunResult added = notify({QStringLiteral("add"), QStringLiteral("--org"), QStringLiteral("Policy"),
                                        QStringLiteral("--kind"), QStringLiteral("email"), QStringLiteral("--to"),
                                        QStringLiteral("cli@policy.example"), QStringLiteral("--min-severity"),
                                        QStringLiteral("critical")});
        QCOMPARE(added.exitCode, 0);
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
        QCOMPARE(notify({QStringLiteral("test"), QStringLiteral("--org"), QStringLiteral("Policy"),
                         QStringLiteral("--id"), idText}).exitCode, 0);
        QCOMPARE(deliveriesOf(*client, id).size(), 1);
        QCOMPARE(notify({QStringLiteral("remove"), QStringLiteral("--org"), QStringLiteral("Other"),
                         QStringLiteral("--id"), idText}).exitCode, 1);
        QCOMPARE(notify({QStringLiteral("remove"), QStringLiteral("--org"), QStringLiteral("Policy"),
                         QStringLiteral("--id"), idText}).exitCode, 0);
        QCOMPARE(notify({QStringLiteral("remove"), QStringLiteral("--org"), QStringLiteral("Policy"),
                         QStringLiteral("--id"), idText}).exitCode, 1);
        const RunResult refused = notify({QStringLiteral("add"), QStringLiteral("--org"), QStringLiteral("Policy"),
                                          QStringLiteral("--kind"), QStringLiteral("webhook"), QStringLiteral("--url"),
                                          QStringLiteral("https://192.168.0.10/hook")});
        QCOMPARE(refused.exitCode, 1);
        QVERIFY(refused.err.contains("private"));
    }

    // 1,000 alert events within the window: the first goes out at once, the rest wait for the
    // window to pass (the service's clock is moved on instead of sleeping) and go as one message.
    void stormGoesOutAsOneMessagePerWindow()
    {
        // Plain http to loopback is allowed only with both settings: a restart with them on.
        service.stop();
        service.environment().insert(QStringLiteral("KORVEX_ALLOW_PRIVATE_WEBHOOKS"), QStringLiteral("1"));
        QVERIFY2(service.start(), service.output().constData());
        followRestart();
        const HttpReply created = client->post(
            QStringLiteral("notifications"),
            toJson(QJsonObject{{QStringLiteral("kind"), QStringLiteral("webhook")},
                               {QStringLiteral("url"), receiver.url()},
                               {QStringLiteral("min_severity"), QStringLiteral("info")}}));
        QCOMPARE(created.status, 201);
        const Site site = createSite(*client, QStringLiteral("Storm Site"));
        constexpr int events = 1000; // raised and cleared, alternately
        for (int i = 0; i < events; ++i) {
            const QByteArray reading = i % 2 == 0 ? R"({"ac_kw":1,"soc":2})" : R"({"ac_kw":1,"soc":60})";
            QCOMPARE(postReadings(service.origin(), site.token, reading).status, 200);
        }
        QTRY_COMPARE_WITH_TIMEOUT(receiver.count(), 1, waitMs);

        service.stop();
        service.environment().insert(QStringLiteral("KORVEX_CLOCK_OFFSET_S"), QStringLiteral("3700"));
        QVERIFY2(service.start(), service.output().constData());
        followRestart();
        QTRY_COMPARE_WITH_TIMEOUT(receiver.count(), 2, 2 * waitMs);

        QSet<QString> ids;
        int listed = 0;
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
    QTemporaryDir keyDir;
    ServiceProcess first;
    ServiceProcess second;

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
        if (!database.isPostgres())
            QSKIP("needs the PostgreSQL test cluster (KORVEX_TEST_POSTGRES)");
        QVERIFY(receiver.start());
        share(first);
        share(second);
        QVERIFY(first.addUser(QStringLiteral("ops@pair.example"), QStringLiteral("Ops"), QStringLiteral("Pair"),
                              password));
        QVERIFY2(first.start(), first.output().constData());
        QTRY_VERIFY_WITH_TIMEOUT(first.output().contains("now runs the fleet-wide timers"), waitMs);
        QVERIFY2(second.start(), second.output().constData());
    }

    void eachEventOnceThenAtLeastOnceAfterTheSenderDies()
    {
        ApiClient one(first.origin());
        QCOMPARE(one.login(QStringLiteral("ops@pair.example"), password), 200);
        const HttpReply created = one.post(QStringLiteral("notifications"),
                                           toJson(QJsonObject{{QStringLiteral("kind"), QStringLiteral("webhook")},
                                                              {QStringLiteral("url"), receiver.url()},
                                                              {QStringLiteral("min_severity"), QStringLiteral("info")}}));
        QCOMPARE(created.status, 201);
        const Site site = createSite(one, QStringLiteral("Pair Site"));
        // Readings through both instances: 20 events, written by either.
        constexpr int events = 20;
        for (int i = 0; i < events; ++i) {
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
        QTRY_COMPARE_WITH_TIMEOUT(eventIds().size(), events, waitMs);
        const QStringList received = eventIds();
        QCOMPARE(QSet<QString>(received.cbegin(), received.cend()).size(), events);
        QVERIFY(!second.output().contains("now runs the fleet-wide timers"));

        // The leader dies while the receiver holds a message; the other instance takes over.
        receiver.reset({0});
        QCOMPARE(postReadings(second.origin(), site.token, R"({"ac_kw":1,"soc":3})").status, 200);
        QTRY_COMPARE_WITH_TIMEOUT(receiver.held(), 1, waitMs);
        const QByteArray id = receiver.received().first().header("korvex-event-id");
        first.kill();
        QTRY_COMPARE_WITH_TIMEOUT(receiver.count(), 2, waitMs);
        QCOMPARE(receiver.received().at(1).header("korvex-event-id"), id);
        QVERIFY(second.output().contains("now runs the fleet-wide timers"));
    }
};

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int status = 0;
    {
        ServiceNotifyTest test;
        status |= QTest::qExec(&test, argc, argv);
    }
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

#include "tst_service_notify.moc"
