// Ingest over MQTT beside HTTP: the same rows, batches of 1 and of 100, through a real
// korvex-service and a real Mosquitto broker (scripts/mqtt-broker.sh), on loopback. Each round
// alternates HTTP (one kept-alive connection, a request at a time) and MQTT (QoS 1, timed until
// the service has stored the last row), each to a fresh site, so that every row is new.
//   bench_mqtt [ROUNDS] [ROWS]      defaults: 3 rounds, 2000 rows per batch size and way in
#include "mqttdevice.h"
#include "serviceprocess.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>

namespace {

// A site made for one measurement. Its id is used in the MQTT topic and client id. Its token is
// sent as the HTTP Bearer credential and in the MQTT connect.
struct Site
{
    int id = 0;
    QByteArray token;
};

int freePort()
{
    // Port 0 lets the system pick a free loopback port. The listener closes when probe leaves
    // scope, leaving the number for the service's metrics listener.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Rows of one batch: one reading a minute, starting at `firstTs`. A batch of one is a bare
// object, as most devices send it.
QByteArray batchBody(qint64 firstTs, int size)
{
    // With firstTs T and size 3 the rows carry ts T, T+60 and T+120. ac_kw runs from 100 to 149
    // and repeats every 50 rows.
    QJsonArray rows;
    for (int i = 0; i < size; ++i)
        rows.append(QJsonObject{{QStringLiteral("ts"), double(firstTs + i * 60)},
                                {QStringLiteral("ac_kw"), 100.0 + i % 50},
                                {QStringLiteral("soc"), 60.0}});
    return size == 1 ? compactJson(rows.first().toObject()) : compactJson(rows);
}

// POSTs on one kept-alive connection; false when an answer is not 200.
bool postKeptAlive(QTcpSocket *socket, const QString &origin, const QByteArray &token, const QByteArray &body)
{
    const QUrl url(origin);
    // Reconnects only when the socket is not connected, as after the service closed it. The first
    // call of each measurement connects here.
    if (socket->state() != QAbstractSocket::ConnectedState) {
        socket->abort();
        socket->connectToHost(url.host(), quint16(url.port()));
        if (!socket->waitForConnected(5000))
            return false;
    }
    socket->write("POST /api/tessary/ingest HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                  "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) +
                  "\r\n\r\n" + body);
    QByteArray reply;
    qsizetype headEnd = -1;
    qsizetype length = 0;
    // Reads until the head and Content-Length bytes of body are in, with each wait bounded to 10
    // s. The length is the text between the header name and the next CR, trimmed.
    while (headEnd < 0 || reply.size() < headEnd + 4 + length) {
        if (!socket->waitForReadyRead(10000))
            return false;
        reply += socket->readAll();
        if (headEnd < 0 && (headEnd = reply.indexOf("\r\n\r\n")) >= 0) {
            const qsizetype at = reply.toLower().indexOf("content-length:");
            length = reply.mid(at + 15, reply.indexOf('\r', at) - at - 15).trimmed().toLongLong();
        }
    }
    // A Connection: close in the head closes the socket here, so the next call reconnects.
    if (reply.left(headEnd).toLower().contains("connection: close"))
        socket->disconnectFromHost(); // the service's cap of requests on one connection
    // Only an exact HTTP/1.1 200 status line counts as success.
    return reply.startsWith("HTTP/1.1 200");
}

double storedOverMqtt(int metricsPort)
{
    // Fetches the metrics fresh on each call. 27 is the length of the metric name with its
    // trailing space, so the rest of the line is the counter value. A missing line reads as 0.
    const QByteArray metrics = httpRequest(QStringLiteral("http://127.0.0.1:%1").arg(metricsPort), "GET", "/metrics").body;
    for (const QByteArray &line : metrics.split('\n')) {
        if (line.startsWith("korvex_mqtt_readings_total "))
            return line.mid(27).toDouble();
    }
    return 0;
}

// Holds the service, broker and API client for the whole run. metricsPort must be set before the
// service starts, and api only after it.
struct Bench
{
    ServiceProcess service;
    std::unique_ptr<TestBroker> broker;
    std::unique_ptr<ApiClient> api;
    int metricsPort = 0;
    // Rows start six days before now, floored to a whole second. Every measurement uses a new
    // site, so reusing the same timestamps still gives new rows.
    qint64 firstTs = qint64(std::floor(wallClockSeconds())) - 6 * 86400;

    Site newSite()
    {
        // Creates a site through the signed-in API and returns the id and token from its JSON
        // answer.
        const QJsonObject body = api->post(QStringLiteral("sites"),
                                           compactJson(QJsonObject{{QStringLiteral("name"), QStringLiteral("Bench")},
                                                              {QStringLiteral("dc_kw"), 500.0},
                                                              {QStringLiteral("bess_kwh"), 100.0}}))
                                     .json();
        return {body.value(QStringLiteral("id")).toInt(), body.value(QStringLiteral("token")).toString().toLatin1()};
    }

    // Rows a second, or -1 when something failed.
    double http(int rows, int batch)
    {
        // The timer covers every request in sequence on one socket, from first connect to last
        // reply. Rows divided by seconds gives the rate, e.g. 2000 rows in 0.8 s is 2500 rows/s.
        const Site site = newSite();
        QTcpSocket socket;
        QElapsedTimer timer;
        timer.start();
        // The loop steps by batch, so rows must be a multiple of 100 for batches of 100 to send
        // exactly rows rows. main rounds rows to make it so.
        for (int sent = 0; sent < rows; sent += batch) {
            if (!postKeptAlive(&socket, service.origin(), site.token, batchBody(firstTs + sent * 60, batch)))
                return -1;
        }
        return rows / (timer.nsecsElapsed() / 1e9);
    }

    double mqtt(int rows, int batch)
    {
        const Site site = newSite();
        MqttDevice device;
        // connect returns 0 on success. The client id is site-<id>, and the site token is passed
        // with it.
        if (device.connect(broker->port(), "site-" + QByteArray::number(site.id), site.token) != 0)
            return -1;
        const QString topic = QStringLiteral("korvex/sites/%1/readings").arg(site.id);
        // The counter covers the whole service, so its value is taken before publishing and the
        // wait is for growth by rows. Measurements run one after another, so no other MQTT rows
        // mix in.
        const double before = storedOverMqtt(metricsPort);
        QElapsedTimer timer;
        timer.start();
        for (int sent = 0; sent < rows; sent += batch) {
            if (!device.publish(topic, batchBody(firstTs + sent * 60, batch)))
                return -1;
        }
        // Timing ends only when the service reports the rows stored, not when publishing returns.
        // It polls every 2 ms and gives up with -1 after 300000 ms, five minutes.
        while (storedOverMqtt(metricsPort) - before < rows) {
            if (timer.elapsed() > 300000)
                return -1;
            QThread::msleep(2);
        }
        return rows / (timer.nsecsElapsed() / 1e9);
    }
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    // Rounds down to whole hundreds with a floor of 100: 2550 gives 2500, and 50 gives 100.
    const int rows = argc > 2 ? std::max(100, atoi(argv[2]) / 100 * 100) : 2000;

    QTemporaryDir brokerDir;
    Bench bench;
    bench.broker = std::make_unique<TestBroker>(brokerDir.filePath(QStringLiteral("broker")));
    if (!bench.broker->start()) {
        std::fprintf(stderr, "cannot start the broker (scripts/mqtt-broker.sh)\n");
        return 1;
    }
    bench.metricsPort = freePort();
    // The broker's settings are copied into the service's environment so the service connects to
    // that broker. Metrics listen on the port found above.
    const QMap<QString, QString> settings = bench.broker->environment();
    for (auto it = settings.cbegin(); it != settings.cend(); ++it)
        bench.service.environment().insert(it.key(), it.value());
    bench.service.environment().insert(QStringLiteral("KORVEX_METRICS_LISTEN"),
                                       QStringLiteral("127.0.0.1:%1").arg(bench.metricsPort));
    const QString password = QStringLiteral("bench password");
    if (!bench.service.addUser(QStringLiteral("bench@mqtt.example"), QStringLiteral("Bench"), QStringLiteral("Bench"),
                               password) ||
        !bench.service.start()) {
        std::fprintf(stderr, "cannot start korvex-service:\n%s\n", bench.service.output().constData());
        return 1;
    }
    bench.api = std::make_unique<ApiClient>(bench.service.origin());
    if (bench.api->login(QStringLiteral("bench@mqtt.example"), password) != 200)
        return 1;

    std::printf("%d rows per way, batch size and round; rows per second\n", rows);
    std::printf("%-6s %-6s %12s %12s %10s\n", "batch", "round", "HTTP", "MQTT", "HTTP/MQTT");
    // Batch size 1 runs all its rounds first, then batch size 100.
    for (const int batch : {1, 100}) {
        double httpSum = 0;
        double mqttSum = 0;
        for (int round = 1; round <= rounds; ++round) {
            // Alternate which way goes first, so that neither always meets a warmer store.
            const bool httpFirst = round % 2 == 1;
            // On odd rounds HTTP goes before MQTT, and on even rounds after it.
            double http = httpFirst ? bench.http(rows, batch) : 0;
            const double mqtt = bench.mqtt(rows, batch);
            if (!httpFirst)
                http = bench.http(rows, batch);
            // A failed way returns -1, and any such failure ends the bench with status 1.
            if (http <= 0 || mqtt <= 0) {
                std::fprintf(stderr, "a way failed (HTTP %.0f, MQTT %.0f)\n", http, mqtt);
                return 1;
            }
            httpSum += http;
            mqttSum += mqtt;
            std::printf("%-6d %-6d %12.0f %12.0f %10.2f\n", batch, round, http, mqtt, http / mqtt);
        }
        // The mean ratio is httpSum / mqttSum. It equals the ratio of the two means, since both
        // divide by rounds: means of 3000 and 2800 give 1.07.
        std::printf("%-6d %-6s %12.0f %12.0f %10.2f%s\n", batch, "mean", httpSum / rounds, mqttSum / rounds,
                    httpSum / mqttSum, batch == 100 ? "   (target: at most 1.20)" : "");
    }
    return 0;
}
