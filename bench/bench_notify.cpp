// Delay from a reading to the webhook it causes: a real korvex-service on loopback, a receiver
// in this process, readings that raise and clear a low-charge alert one after another. Prints
// the median and the 99th percentile over N events; the target is under 5 s.
//   bench_notify [EVENTS]      (default 200)
#include "serviceprocess.h"
#include "webhookreceiver.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {

// Monotonic nanoseconds; the delay is this stamp subtracted from the receiver's receivedAtNs, so
// both must be read on the same steady clock in this one process.
qint64 steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
    return values[index];
}

// Returns 1 so that main can exit with `return fail(...)` after the message.
int fail(const char *what)
{
    std::fprintf(stderr, "bench_notify: %s\n", what);
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // A non-numeric or negative argument makes atoi give 0 or less, which is raised to 1, so at
    // least one event is timed.
    const int events = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;

    WebhookReceiver receiver;
    if (!receiver.start())
        return fail("cannot listen");
    ServiceProcess service;
    const QString password = QStringLiteral("bench the notifications");
    if (!service.addUser(QStringLiteral("ops@bench.example"), QStringLiteral("Ops"), QStringLiteral("Bench"), password))
        return fail("cannot add the user");
    // Both variables are inserted before start() so the launched service gets them in its
    // environment.
    service.environment().insert(QStringLiteral("KORVEX_ALLOW_PRIVATE_WEBHOOKS"), QStringLiteral("1"));
    service.environment().insert(QStringLiteral("KORVEX_NOTIFY_WINDOW_S"), QStringLiteral("0"));
    if (!service.start())
        return fail(service.output().constData());
    ApiClient client(service.origin());
    if (client.login(QStringLiteral("ops@bench.example"), password) != 200)
        return fail("cannot sign in");
    if (client.post(QStringLiteral("notifications"),
                    compactJson(QJsonObject{{QStringLiteral("kind"), QStringLiteral("webhook")},
                                       {QStringLiteral("url"), receiver.url()},
                                       {QStringLiteral("min_severity"), QStringLiteral("info")}}))
            .status != 201)
        return fail("cannot add the webhook");
    const QJsonObject site = client
                                 .post(QStringLiteral("sites"),
                                       compactJson(QJsonObject{{QStringLiteral("name"), QStringLiteral("Bench Site")},
                                                          {QStringLiteral("dc_kw"), 100.0},
                                                          {QStringLiteral("bess_kwh"), 200.0}}))
                                 .json();
    // This site's token authorises each reading posted in the loop.
    const QByteArray token = site.value(QStringLiteral("token")).toString().toLatin1();

    std::vector<double> delays;
    for (int i = 0; i < events; ++i) {
        // Even events send a charge of 2 and odd events 60, so the alert is raised, cleared,
        // raised again, and each reading causes exactly one change.
        const QByteArray reading = i % 2 == 0 ? R"({"ac_kw":1,"soc":2})" : R"({"ac_kw":1,"soc":60})";
        const qint64 sent = steadyNs();
        if (postReadings(service.origin(), token, reading).status != 200)
            return fail("a reading was refused");
        // Each reading raises or clears the alert: one event, one delivery, waited for in turn.
        if (!QTest::qWaitFor([&] { return receiver.count() > i; }, 60000))
            return fail("a delivery did not arrive within 60 s");
        // Delivery i is paired with reading i by position, which holds because each reading waits
        // for its own delivery; the result is in seconds.
        delays.push_back(double(receiver.received().at(i).receivedAtNs - sent) / 1e9);
    }
    // The maximum is safe to take because at least one delay was recorded.
    std::printf("reading to webhook over %d events: p50 %.3f s, p99 %.3f s, max %.3f s (target < 5 s)\n", events,
                percentile(delays, 0.5), percentile(delays, 0.99), *std::max_element(delays.begin(), delays.end()));
    return 0;
}
