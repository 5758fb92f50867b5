// Alert notifications end to end: a real service sends to a real SMTP relay (aiosmtpd with
// STARTTLS on a throwaway certificate) and to a webhook receiver in this process; the faults
// are real too (relay stopped, receiver failing or silent, service killed mid-send).
#include "notifyfixture.h"

#include <QSet>
#include <QtTest>

using namespace NotifyFixture;

// One service process serves every test in this class. Three clients log in as users of the
// organisations Hooks, Mail and Outside, and each test removes the channels it adds so later
// listings start empty.
class ServiceNotifyTest : public QObject
{
    Q_OBJECT

  private:
    // Keeps every message it receives across tests, so tests count from the size before they
    // start.
    SmtpRelay relay;
    // Cleared by init before every test. reset can also be given a list of answers for the next
    // requests.
    WebhookReceiver receiver;
    ServiceProcess service; // sends at once (no storm window), retries quickly
    std::unique_ptr<ApiClient> hooks;   // organisation Hooks
    std::unique_ptr<ApiClient> mail;    // organisation Mail
    std::unique_ptr<ApiClient> outsider; // organisation Outside
    // Chosen in initTestCase by binding a probe socket to port 0 and then releasing it, so the
    // metrics listener gets a port that was free a moment before.
    int metricsPort = 0;

    // The id and secret from the creation reply. The secret is empty for e-mail channels.
    struct Channel
    {
        qint64 id = 0;
        QByteArray secret;
    };

    // On a status other than 201 the reply is only logged. The id then reads 0 because the field
    // is missing, which is why callers check id > 0.
    Channel addChannel(const ApiClient &client, const QJsonObject &request)
    {
        const HttpReply reply = client.post(QStringLiteral("notifications"), compactJson(request));
        if (reply.status != 201)
            qWarning() << reply.status << reply.body;
        return {qint64(reply.json().value(QStringLiteral("id")).toDouble()),
                reply.json().value(QStringLiteral("secret")).toString().toLatin1()};
    }

    // Points the channel at the in-process receiver with min_severity "info". The default events
    // are raised and cleared. The acknowledgement test passes its own list instead.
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
        // The session id is read before each client is replaced and set on the new one. The
        // clients then reach the new port without logging in again.
        for (std::unique_ptr<ApiClient> *client : {&hooks, &mail, &outsider}) {
            const QByteArray session = (*client)->sessionId();
            *client = std::make_unique<ApiClient>(service.origin());
            (*client)->setSessionId(session);
        }
    }

    QByteArray metrics() const
    {
        // Metrics come from a separate listener, not from the API origin.
        return httpRequest(QStringLiteral("http://127.0.0.1:%1").arg(metricsPort), "GET", "/metrics").body;
    }

  private Q_SLOTS:
    // The order matters. The relay and receiver must run, and the users and environment must be in
    // place, before service.start(). Only then can the clients log in against the origin the
    // service reports.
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
        // Lets the service trust the relay's throwaway certificate during STARTTLS.
        env.insert(QStringLiteral("KORVEX_NOTIFY_CA_FILE"), relay.certificateFile());
        // The receiver listens on loopback, which the policy test shows is refused unless private
        // webhooks are allowed.
        env.insert(QStringLiteral("KORVEX_ALLOW_PRIVATE_WEBHOOKS"), QStringLiteral("1"));
        // A window of 0 sends each event at once. Retries start after 0.3 s and are capped at 1 s,
        // and an attempt gives up after 3 s, so the retry tests finish well within waitMs.
        env.insert(QStringLiteral("KORVEX_NOTIFY_WINDOW_S"), QStringLiteral("0"));
        env.insert(QStringLiteral("KORVEX_NOTIFY_RETRY_S"), QStringLiteral("0.3"));
        env.insert(QStringLiteral("KORVEX_NOTIFY_RETRY_MAX_S"), QStringLiteral("1"));
        env.insert(QStringLiteral("KORVEX_NOTIFY_TIMEOUT_S"), QStringLiteral("3"));
        env.insert(QStringLiteral("KORVEX_METRICS_LISTEN"), QStringLiteral("127.0.0.1:%1").arg(metricsPort));
        // On failure, the service's output is printed as the message.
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
        // The received and held counts restart at 0, and the receiver goes back to answering
        // normally.
        receiver.reset();
    }

    // A low state of charge posted through ingest reaches the receiver signed, and so does its
    // clearing; the channel list never shows the secret.
    void webhookCarriesRaisedAndCleared()
    {
        const Channel channel = addWebhook();
        QVERIFY(channel.id > 0);
        // 32 bytes in unpadded base64url take ceil(32 × 4 / 3) = 43 characters.
        QCOMPARE(channel.secret.size(), 43); // 32 random bytes, base64url

        const Site site = createSite(*hooks, QStringLiteral("Harbour Battery"));
        // A state of charge of 4 raises soc_low, and 55 clears it. Each becomes one webhook
        // request.
        post(site, R"({"ac_kw":12,"soc":4})");
        QTRY_COMPARE_WITH_TIMEOUT(receiver.count(), 1, waitMs);
        post(site, R"({"ac_kw":12,"soc":55})");
        QTRY_COMPARE_WITH_TIMEOUT(receiver.count(), 2, waitMs);

        const QStringList kinds{QStringLiteral("raised"), QStringLiteral("cleared")};
        const QStringList values{QStringLiteral("4 %"), QStringLiteral("55 %")};
        QSet<QByteArray> ids;
        // For both requests, the signature must verify against the channel secret, the timestamp
        // header, the exact body and the current wall clock. The event-id header must equal both
        // the first event's id and the top-level id.
        for (int i = 0; i < 2; ++i) {
            const WebhookReceiver::Request request = receiver.received().at(i);
            QVERIFY(genuine(channel.secret, request.header("korvex-timestamp"), request.header("korvex-signature"),
                            request.body, wallClockSeconds()));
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
        // Two distinct ids show that the raise and the clear were not sent under one id.
        QCOMPARE(ids.size(), 2);

        const QJsonArray listed =
            hooks->get(QStringLiteral("notifications")).json().value(QStringLiteral("channels")).toArray();
        QCOMPARE(listed.size(), 1);
        QCOMPARE(listed.first().toObject().value(QStringLiteral("url")).toString(), receiver.url());
        // The check covers both the secret's value and the word itself anywhere in the listing.
        QVERIFY(!hooks->get(QStringLiteral("notifications")).body.contains(channel.secret));
        QVERIFY(!hooks->get(QStringLiteral("notifications")).body.contains("secret"));

        // The receiver holds the second request before the sender has recorded its answer.
        QTRY_VERIFY_WITH_TIMEOUT(allSent(deliveriesOf(*hooks, channel.id)), waitMs);
        // One delivery per event, each marked sent with the HTTP 200 answer and carrying one of
        // the two ids seen at the receiver.
        const QJsonArray deliveries = deliveriesOf(*hooks, channel.id);
        QCOMPARE(deliveries.size(), 2);
        for (const QJsonValue &delivery : deliveries) {
            QCOMPARE(delivery.toObject().value(QStringLiteral("state")).toString(), QStringLiteral("sent"));
            QCOMPARE(delivery.toObject().value(QStringLiteral("last_status")).toString(), QStringLiteral("HTTP 200"));
            QVERIFY(ids.contains(delivery.toObject().value(QStringLiteral("event_id")).toString().toLatin1()));
        }
        // Removed so that later tests in this class see only their own channels.
        QCOMPARE(removeChannel(*hooks, channel.id).status, 200);
    }

    // What a receiver's check refuses: a changed body, an old timestamp, another secret.
    void signatureCheck_data()
    {
        // Names the input to change after receiving: "none", "body", "timestamp" or "secret".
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
        // The test endpoint answers 202, and a single event of kind "test" reaches the receiver.
        QCOMPARE(hooks->post(QStringLiteral("notifications/%1/test").arg(channel.id)).status, 202);
        QTRY_COMPARE_WITH_TIMEOUT(receiver.count(), 1, waitMs);
        WebhookReceiver::Request request = receiver.received().first();
        QCOMPARE(firstEvent(request).value(QStringLiteral("kind")).toString(), QStringLiteral("test"));
        QByteArray secret = channel.secret;
        QByteArray timestamp = request.header("korvex-timestamp");
        // Replacing "test" with "tent" changes the body's bytes but not its length, so only the
        // signature can catch it.
        if (tamper == "body")
            request.body.replace("test", "tent");
        else if (tamper == "timestamp")
            timestamp = QByteArray::number(timestamp.toLongLong() - 3600);
        else if (tamper == "secret")
            secret = addWebhook().secret;
        QCOMPARE(genuine(secret, timestamp, request.header("korvex-signature"), request.body, wallClockSeconds()),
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
        // Finds the alert raised for this site by site_id. If several match, the last one wins.
        for (const QJsonValue &a : hooks->get(QStringLiteral("alerts")).json().value(QStringLiteral("alerts")).toArray()) {
            if (a.toObject().value(QStringLiteral("site_id")).toInt() == site.id)
                alertId = qint64(a.toObject().value(QStringLiteral("id")).toDouble());
        }
        QVERIFY(alertId > 0);
        // acked_at must be no earlier than one second before this moment.
        const double before = wallClockSeconds();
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
        // The relay keeps earlier messages, so the new ones are taken with mid(before).
        const int before = int(relay.messages().size());
        const Channel channel =
            addChannel(*mail, QJsonObject{{QStringLiteral("kind"), QStringLiteral("email")},
                                          {QStringLiteral("to"), QStringLiteral("oncall@mail.example")},
                                          {QStringLiteral("min_severity"), QStringLiteral("info")}});
        QVERIFY(channel.id > 0);
        // E-mail channels get no secret.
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
            // The stored message must show it arrived over TLS and was addressed, in both the
            // envelope and the To header, to the channel's address.
            QCOMPARE(mailHeader(message, "X-Was-Tls"), QByteArray("yes"));
            QCOMPARE(mailHeader(message, "X-Envelope-To"), QByteArray("oncall@mail.example"));
            QCOMPARE(mailHeader(message, "To"), QByteArray("oncall@mail.example"));
            QCOMPARE(mailHeader(message, "From"), QByteArray("alerts@korvex.example"));
            const QByteArray subject = mailHeader(message, "Subject");
            // The subject starts with the bracketed severity tag, then the site name and the event
            // kind. It also contains the state of charge, for example "State of charge 6 %".
            QVERIFY2(subject.startsWith("[Korvex info] Quarry Solar " + kinds.at(i)), subject.constData());
            QVERIFY2(subject.contains(values.at(i)), subject.constData());
            const QByteArray eventId = mailHeader(message, "Korvex-Event-Id");
            QVERIFY(eventId.startsWith("evt_"));
            // The Message-ID begins with "<", the event id and a dot, which ties each mail to its
            // event.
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
        // The relay stops after the channel is created, so only the sending fails.
        relay.stop();
        // Counted after the stop: every message after this point is one sent once the relay is
        // back.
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
        // One waiting delivery per site, with distinct event ids.
        QCOMPARE(queued.size(), 2);
        // The retried counter and the age of the oldest undelivered item show the outage in the
        // metrics as well.
        QVERIFY(metricValue(metrics(), "korvex_notifications_total{kind=\"email\",outcome=\"retried\"}") >= 2);
        QVERIFY(metricValue(metrics(), "korvex_notifications_oldest_undelivered_seconds") > 0);

        QVERIFY(relay.start());
        QTRY_VERIFY_WITH_TIMEOUT(allSent(deliveriesOf(*mail, channel.id)), waitMs);
        // The bodies are joined before searching, so the test does not depend on how the events
        // are split across the mails.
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
        // The first two attempts are answered 500 and 503. The third gets 200, which matches three
        // requests and attempts == 3.
        receiver.reset({500, 503});
        const Site site = createSite(*hooks, QStringLiteral("Flaky Receiver"));
        post(site, R"({"ac_kw":1,"soc":5})");
        QTRY_COMPARE_WITH_TIMEOUT(receiver.count(), 3, waitMs);
        const QByteArray id = receiver.received().first().header("korvex-event-id");
        for (const WebhookReceiver::Request &request : receiver.received()) {
            QCOMPARE(request.header("korvex-event-id"), id);
            QVERIFY(genuine(channel.secret, request.header("korvex-timestamp"), request.header("korvex-signature"),
                            request.body, wallClockSeconds()));
        }
        QTRY_COMPARE_WITH_TIMEOUT(
            deliveriesOf(*hooks, channel.id).first().toObject().value(QStringLiteral("state")).toString(),
            QStringLiteral("sent"), waitMs);
        const QJsonObject delivery = deliveriesOf(*hooks, channel.id).first().toObject();
        QCOMPARE(delivery.value(QStringLiteral("attempts")).toInt(), 3);
        QCOMPARE(delivery.value(QStringLiteral("last_status")).toString(), QStringLiteral("HTTP 200"));
        // The counters add up over the whole process, so the checks use "at least" rather than
        // exact values.
        QVERIFY(metricValue(metrics(), "korvex_notifications_total{kind=\"webhook\",outcome=\"retried\"}") >= 2);
        QVERIFY(metricValue(metrics(), "korvex_notifications_total{kind=\"webhook\",outcome=\"sent\"}") >= 1);
        QCOMPARE(removeChannel(*hooks, channel.id).status, 200);
    }

    // A receiver that never answers: the attempt times out and is retried, and the API keeps
    // answering meanwhile.
    void silentReceiverTimesOut()
    {
        const Channel channel = addWebhook();
        // With 0 the receiver holds the request without answering. held() counts such requests,
        // and the next one is answered normally.
        receiver.reset({0});
        const Site site = createSite(*hooks, QStringLiteral("Silent Receiver"));
        post(site, R"({"ac_kw":1,"soc":5})");
        QTRY_COMPARE_WITH_TIMEOUT(receiver.held(), 1, waitMs);
        // The sender waits on the receiver; the workers do not.
        QCOMPARE(hooks->get(QStringLiteral("alerts")).status, 200);
        QCOMPARE(hooks->get(QStringLiteral("notifications")).status, 200);
        QTRY_COMPARE_WITH_TIMEOUT(receiver.count(), 2, waitMs);
        // The attempt that timed out after 3 s and the retry carry the same event id.
        QCOMPARE(receiver.received().at(1).header("korvex-event-id"), receiver.received().at(0).header("korvex-event-id"));
        QTRY_COMPARE_WITH_TIMEOUT(
            deliveriesOf(*hooks, channel.id).first().toObject().value(QStringLiteral("state")).toString(),
            QStringLiteral("sent"), waitMs);
        // The held attempt and the answered retry make two attempts.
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
        // A kill, not an orderly stop, so the delivery is still unfinished in the stored state
        // when the service starts again.
        service.kill();
        QVERIFY2(service.start(), service.output().constData());
        // The restarted service reports a new origin. The clients move to it and keep their
        // sessions.
        followRestart();
        QTRY_COMPARE_WITH_TIMEOUT(receiver.count(), 2, waitMs);
        // The first request was counted while held, so the resend is the second received, with the
        // same id.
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
        // For the outsider, reading deliveries, sending a test and removing all answer 404. This
        // is the same answer the owner gets below for a channel already removed.
        QCOMPARE(outsider->get(QStringLiteral("notifications/%1/deliveries").arg(channel.id)).status, 404);
        QCOMPARE(outsider->post(QStringLiteral("notifications/%1/test").arg(channel.id)).status, 404);
        QCOMPARE(removeChannel(*outsider, channel.id).status, 404);
        QVERIFY(outsider->get(QStringLiteral("notifications")).json().value(QStringLiteral("channels")).toArray().isEmpty());
        // No reading was posted, so the channel has no deliveries.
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

QTEST_GUILESS_MAIN(ServiceNotifyTest)
#include "tst_service_notify.moc"
