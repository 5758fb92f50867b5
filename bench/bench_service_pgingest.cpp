// bench_service ingest on PostgreSQL (KORVEX_TEST_POSTGRES set): the service's ingest over
// kept-alive connections against libpq COPY of the same rows into the same tables of the same
// database, alternately, with one device and with 8 devices on 8 sites (a thread each).
#include "benchclient.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QUrl>

#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace ServiceBench {

namespace {

// PgBatch keeps one batch in two forms made from the same generated readings: the JSON array the
// service's ingest takes, and COPY text that RawCopy completes with its site id.
struct PgBatch
{
    QByteArray json; // for the service
    // Each COPY line ends in a newline, and its last column is \N, so the baseline stores pr as
    // NULL.
    QByteArray copy; // COPY text rows without the site: ts, ac_kw, load_kw, soc, batt_temp, soh, poa_w_m2, pr
};

// Readings are one second apart from firstTs; for example, firstTs 1000 with size 3 gives ts 1000,
// 1001 and 1002. Each reading's COPY values are parsed back out of its own JSON, so both sides
// carry the same numbers.
PgBatch makePgBatch(double firstTs, int size)
{
    PgBatch batch;
    batch.json = "[";
    for (int i = 0; i < size; ++i) {
        const double ts = firstTs + i;
        const QByteArray json = readingJson(ts, 800, true, 3);
        const QJsonObject r = QJsonDocument::fromJson(json).object();
        // Seventeen significant digits are enough for a double to round-trip, so COPY stores the
        // value the JSON parsed to.
        const auto v = [&r](const char *name) { return QByteArray::number(r.value(QLatin1String(name)).toDouble(), 'g', 17); };
        batch.copy += QByteArray::number(ts, 'f', 0) + '\t' + v("ac_kw") + '\t' + v("load_kw") + '\t' + v("soc") +
                      '\t' + v("batt_temp") + '\t' + v("soh") + '\t' + v("poa_w_m2") + "\t\\N\n";
        // The JSON text goes in as readingJson produced it, not written again from r.
        batch.json += (i ? "," : "") + json;
    }
    batch.json += ']';
    return batch;
}

// The baseline: COPY of a batch's rows into the service's own readings table, for a site of
// its own, one COPY (its own transaction) per batch.
class RawCopy
{
  public:
    // Builds a libpq keyword/value connection string from the test database's URL: host, port,
    // user, and the database name from the path without its leading slash. The password is the
    // first line of the password file, trimmed. m_site is the site id and a tab, the first COPY
    // column of every row.
    RawCopy(const TestDatabase &database, qint64 siteId)
        : m_site(QByteArray::number(siteId) + '\t')
    {
        const QUrl url(database.url());
        QFile passwordFile(database.passwordFile());
        passwordFile.open(QIODevice::ReadOnly);
        const QByteArray info = "host=" + url.host().toUtf8() + " port=" + QByteArray::number(url.port()) +
                                " user=" + url.userName().toUtf8() + " dbname=" + url.path().mid(1).toUtf8() +
                                " password=" + passwordFile.readLine().trimmed();
        m_conn = PQconnectdb(info.constData());
    }
    ~RawCopy() { PQfinish(m_conn); }
    RawCopy(const RawCopy &) = delete;
    RawCopy &operator=(const RawCopy &) = delete;

    // Starts COPY FROM STDIN, and sends rows only when the server answers PGRES_COPY_IN. Returns
    // true only when the COPY ends with PGRES_COMMAND_OK; otherwise it returns false.
    bool insert(const PgBatch &batch)
    {
        PGresult *start = PQexec(m_conn, "COPY readings (site_id, ts, ac_kw, load_kw, soc, batt_temp, soh, "
                                         "poa_w_m2, pr) FROM STDIN");
        const bool copying = PQresultStatus(start) == PGRES_COPY_IN;
        PQclear(start);
        if (!copying)
            return false;
        QByteArray rows;
        rows.reserve(batch.copy.size() + 16 * 1000);
        // Splitting leaves an empty piece after the final newline. Skipping it keeps that piece
        // from becoming a row of only the site id.
        for (const QByteArray &line : batch.copy.split('\n')) {
            if (!line.isEmpty())
                rows += m_site + line + '\n';
        }
        PQputCopyData(m_conn, rows.constData(), int(rows.size()));
        PQputCopyEnd(m_conn, nullptr);
        // After PQputCopyEnd, the first result carries the COPY's outcome. The rest are drained
        // until null so the connection can take its next command.
        PGresult *end = PQgetResult(m_conn);
        const bool ok = PQresultStatus(end) == PGRES_COMMAND_OK;
        PQclear(end);
        while (PGresult *rest = PQgetResult(m_conn))
            PQclear(rest);
        return ok;
    }

  private:
    QByteArray m_site;
    PGconn *m_conn = nullptr;
};

// Device pairs the two sides of one device: they write to two different sites of the same readings
// table.
struct Device
{
    QByteArray auth;      // the service's site
    qint64 rawSite = 0;   // the baseline's site
};

// Creates two sites through the API: one named name for the service, and one named "raw name" for
// COPY. The header line ends in CRLF because KeptAliveClient::post inserts headers as given.
Device newDevice(ApiClient *client, const QString &name)
{
    const QJsonObject site = client->post(QStringLiteral("sites"), "{\"name\":\"" + name.toUtf8() + "\"}").json();
    const QJsonObject raw = client->post(QStringLiteral("sites"), "{\"name\":\"raw " + name.toUtf8() + "\"}").json();
    return {"Authorization: Bearer " + site.value(QStringLiteral("token")).toString().toLatin1() + "\r\n",
            raw.value(QStringLiteral("id")).toInteger()};
}

} // namespace

int pgIngestBench(const QStringList &args)
{
    // Without a SIZES argument, batches of 100 and 1000 readings are run.
    const std::optional<IngestRun> run = ingestRun(args, QStringLiteral("100,1000"));
    if (!run)
        return 2;
    const int readings = run->readings;
    const int rounds = run->rounds;
    const std::vector<int> &sizes = run->sizes;
    ServiceProcess service;
    std::optional<ApiClient> signedIn;
    if (!startSignedIn(&service, &signedIn))
        return 1;
    ApiClient &client = *signedIn;
    const int port = portOf(service.origin());

    std::printf("PostgreSQL: service ingest (kept-alive) against libpq COPY of the same rows\n");
    std::printf("%-6s %8s %12s %12s %8s\n", "batch", "devices", "service r/s", "COPY r/s", "ratio");
    // A shared ts starts on a whole second 300 days back and moves on by size with every batch
    // made, the untimed ones included. No batch repeats an earlier timestamp.
    double ts = std::floor(wallClockSeconds()) - 300 * 86400.0; // one reading a second, never repeated
    for (int size : sizes) {
        // Holds the one-device rates of this size for the ratio printed after the eight-device
        // run. This relies on 1 coming before 8 in the loop.
        double oneDevice[2] = {0, 0};
        for (int devices : {1, 8}) {
            std::vector<Device> sites;
            for (int d = 0; d < devices; ++d)
                sites.push_back(newDevice(&client, QStringLiteral("Ingest %1 %2/%3").arg(size).arg(d).arg(devices)));
            std::vector<std::unique_ptr<KeptAliveClient>> clients;
            std::vector<std::unique_ptr<RawCopy>> copies;
            for (int d = 0; d < devices; ++d) {
                clients.push_back(std::make_unique<KeptAliveClient>(port));
                copies.push_back(std::make_unique<RawCopy>(service.database(), sites[size_t(d)].rawSite));
            }
            // For example, readings 100000, size 1000 and 8 devices give 100000/1000/8 = 12
            // batches per device. Then turn = min(12, 2000/1000) = 2, so there are 6 turns a
            // round.
            const int batchesPerDevice = qMax(1, readings / size / devices);
            const int turn = qMax(1, qMin(batchesPerDevice, 2000 / size)); // batches per device per turn
            double serviceSeconds = 0;
            double copySeconds = 0;
            std::atomic<int> failures{0};
            // One turn of each side: seconds of the service's, then of COPY's.
            const auto runTurn = [&](int n) {
                // Every device sends these same batches, with the same timestamps, each to its own
                // site.
                std::vector<PgBatch> batches;
                for (int b = 0; b < n; ++b, ts += size)
                    batches.push_back(makePgBatch(ts, size));
                // inThreads returns the time until the last device has finished. The service side
                // runs to completion before COPY starts, so the two never overlap.
                const double service = inThreads(devices, [&](int d) {
                    for (const PgBatch &batch : batches) {
                        if (clients[size_t(d)]->post("/api/tessary/ingest", sites[size_t(d)].auth, batch.json) != 200)
                            ++failures;
                    }
                });
                const double copy = inThreads(devices, [&](int d) {
                    for (const PgBatch &batch : batches) {
                        if (!copies[size_t(d)]->insert(batch))
                            ++failures;
                    }
                });
                return std::make_pair(service, copy);
            };
            // Untimed: every batch thread of the service prepares its statements on its
            // connection once, as COPY's connections were opened before the clock.
            runTurn(qMax(1, 16 / devices));
            for (int round = 0; round < rounds; ++round) {
                for (int done = 0; done < batchesPerDevice; done += turn) {
                    const auto [service, copy] = runTurn(std::min(turn, batchesPerDevice - done));
                    serviceSeconds += service;
                    copySeconds += copy;
                }
            }
            // The readings each side stored in timed turns, counted in qint64 so the product does
            // not overflow int.
            const double count = double(qint64(batchesPerDevice) * size * devices * rounds);
            const double serviceRate = count / serviceSeconds;
            const double copyRate = count / copySeconds;
            // A ratio above 1 means the service outpaced COPY. The failure note covers both sides
            // and the untimed turn.
            std::printf("%-6d %8d %12.0f %12.0f %8.2f%s\n", size, devices, serviceRate, copyRate,
                        serviceRate / copyRate, failures ? "  (some batches failed)" : "");
            if (devices == 1) {
                oneDevice[0] = serviceRate;
                oneDevice[1] = copyRate;
            } else {
                std::printf("%-6d 8 devices / 1 device: service %.2f, COPY %.2f\n", size,
                            serviceRate / oneDevice[0], copyRate / oneDevice[1]);
            }
            std::fflush(stdout);
        }
    }
    return 0;
}

} // namespace ServiceBench
