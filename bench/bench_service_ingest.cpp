// bench_service ingest: readings posted to the service against the same rows inserted by a bare
// SQLite program, alternately (see bench_service.cpp for the arguments).
#include "benchclient.h"
#include "servicedefaults.h"
#include "storage/sqltext.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

namespace ServiceBench {

namespace {

// CPU seconds the process has used (user and system), from /proc/PID/stat.
double processCpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    // The fields after the command name, which may hold spaces, start at the last ')'.
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return 0;
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

// CPU seconds this thread has used.
double threadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// The rows of one batch, as JSON for the service and as values for SQLite.
struct Batch
{
    QByteArray json;
    std::vector<std::array<double, 8>> rows; // ts, ac_kw, load_kw, soc, batt_temp, soh, poa_w_m2, pr
};

Batch makeBatch(double firstTs, int size)
{
    Batch batch;
    batch.json = "[";
    for (int i = 0; i < size; ++i) {
        const double ts = firstTs + i;
        const QJsonObject r = QJsonDocument::fromJson(readingJson(ts, 800, true, 3)).object();
        const auto v = [&r](const char *name) { return r.value(QLatin1String(name)).toDouble(); };
        batch.rows.push_back({ts, v("ac_kw"), v("load_kw"), v("soc"), v("batt_temp"), v("soh"), v("poa_w_m2"),
                              v("ac_kw") / 800 / std::max(v("poa_w_m2"), 1.0) * 1000});
        batch.json += (i ? "," : "") + readingJson(ts, 800, true, 3);
    }
    batch.json += ']';
    return batch;
}

// The baseline: the service's readings table (its foreign key to the sites too), in a bare
// SQLite file with the service's settings.
class RawSqlite
{
  public:
    explicit RawSqlite(const QString &file)
    {
        sqlite3_open(QFile::encodeName(file).constData(), &m_db);
        sqlite3_exec(
            m_db,
            "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON;"
            "CREATE TABLE sites (id INTEGER PRIMARY KEY); INSERT INTO sites (id) VALUES (1);"
            "CREATE TABLE readings (id INTEGER PRIMARY KEY, site_id INTEGER NOT NULL REFERENCES sites(id),"
            " ts REAL NOT NULL,"
            " ac_kw REAL NOT NULL, load_kw REAL, soc REAL, batt_temp REAL, soh REAL, poa_w_m2 REAL,"
            " pr REAL);"
            "CREATE UNIQUE INDEX readings_site_ts ON readings(site_id, ts);",
            nullptr, nullptr, nullptr);
        sqlite3_prepare_v2(
            m_db,
            "INSERT INTO readings (site_id, ts, ac_kw, load_kw, soc, batt_temp, soh, poa_w_m2, pr)"
            " VALUES (1, ?, ?, ?, ?, ?, ?, ?, ?)",
            -1, &m_insert, nullptr);
    }
    ~RawSqlite()
    {
        sqlite3_finalize(m_insert);
        sqlite3_close(m_db);
    }

    void insert(const Batch &batch)
    {
        sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        for (const auto &row : batch.rows) {
            for (int i = 0; i < 8; ++i)
                sqlite3_bind_double(m_insert, i + 1, row[size_t(i)]);
            sqlite3_step(m_insert);
            sqlite3_reset(m_insert);
        }
        sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr);
    }

  private:
    sqlite3 *m_db = nullptr;
    sqlite3_stmt *m_insert = nullptr;
};

// One device against 8 devices on 8 sites (a thread each), over kept-alive connections,
// alternately in turns of the same number of readings: SQLite keeps one writer, so what goes on
// side by side is the HTTP, the token check and the JSON. Prints readings/s of both and the ratio.
void devicesSideBySide(ApiClient &client, int port, int size, int readings, int rounds, double *ts)
{
    constexpr int devices = 8;
    std::vector<QByteArray> auths; // [0]: the one device; [1..8]: the eight
    std::vector<std::unique_ptr<KeptAliveClient>> clients;
    for (int d = 0; d <= devices; ++d) {
        const QJsonObject site = client
                                     .post(QStringLiteral("sites"), "{\"name\":\"Side by side " +
                                                                        QByteArray::number(size) + " " +
                                                                        QByteArray::number(d) + "\"}")
                                     .json();
        auths.push_back("Authorization: Bearer " + site.value(QStringLiteral("token")).toString().toLatin1() +
                        "\r\n");
        clients.push_back(std::make_unique<KeptAliveClient>(port));
    }
    // Batches a turn, on either side: up to 2,000 readings per device, so that a turn is not
    // mostly its threads starting and the last batches finishing alone.
    const int perTurn = qMax(1, 2000 / size) * devices;
    const int turns = qMax(1, readings / size / perTurn);
    double seconds[2] = {0, 0};
    int failures = 0;
    const auto post = [&failures](KeptAliveClient &device, const QByteArray &auth, const Batch &batch) {
        if (device.post("/api/tessary/ingest", auth, batch.json) != 200)
            ++failures;
    };
    for (int turn = 0; turn < turns * rounds; ++turn) {
        std::vector<Batch> one;
        std::vector<Batch> eight;
        for (auto *batches : {&one, &eight}) {
            for (int b = 0; b < perTurn; ++b, *ts += size)
                batches->push_back(makeBatch(*ts, size));
        }
        seconds[0] += inThreads(1, [&](int) {
            for (const Batch &batch : one)
                post(*clients[0], auths[0], batch);
        });
        // Device d sends batches d, d + 8, …: each site's readings in time order.
        seconds[1] += inThreads(devices, [&](int d) {
            for (size_t b = size_t(d); b < eight.size(); b += devices)
                post(*clients[size_t(d) + 1], auths[size_t(d) + 1], eight[b]);
        });
    }
    const double count = double(qint64(turns) * rounds * perTurn * size);
    std::printf("%-6d 1 device %10.0f r/s, 8 devices %10.0f r/s, 8 devices / 1 device %.2f%s\n", size,
                count / seconds[0], count / seconds[1], seconds[0] / seconds[1],
                failures ? "  (some batches failed)" : "");
    std::fflush(stdout);
}

} // namespace

int pgIngestBench(const QStringList &args); // bench_service_pgingest.cpp

int ingestBench(const QStringList &args)
{
    if (TestDatabase::postgresRequested())
        return pgIngestBench(args);
    const std::optional<IngestRun> run = ingestRun(args, QStringLiteral("1,100,1000"));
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
    QTemporaryDir rawDir;
    RawSqlite raw(rawDir.filePath(QStringLiteral("raw.db")));

    std::printf("%-6s %12s %12s %12s %11s %10s %13s %13s\n", "batch", "fresh r/s", "kept r/s", "raw r/s",
                "fresh/raw", "kept/raw", "service CPU/b", "raw CPU/b");
    double ts = std::floor(wallClockSeconds()) - 300 * 86400.0; // one reading a second, never repeated
    const int batchesPerTurn = 25;
    for (int size : sizes) {
        const QJsonObject site =
            client.post(QStringLiteral("sites"), "{\"name\":\"Ingest " + QByteArray::number(size) + "\"}")
                .json();
        const QByteArray auth =
            "Authorization: Bearer " + site.value(QStringLiteral("token")).toString().toLatin1() + "\r\n";
        const int batches = qMax(1, (size == 1 ? readings / 50 : readings) / size);
        // One turn: batches for fresh connections, then as many, later in time, for the
        // kept-alive connection, so that every batch follows the site's newest reading.
        const auto makeTurn = [&ts, size](int turnBatches) {
            std::pair<std::vector<Batch>, std::vector<Batch>> turn;
            for (auto *batches : {&turn.first, &turn.second}) {
                for (int b = 0; b < turnBatches; ++b, ts += size)
                    batches->push_back(makeBatch(ts, size));
            }
            return turn;
        };
        double freshSeconds = 0;
        double keptSeconds = 0;
        double rawSeconds = 0;
        double rawCpuSeconds = 0;
        const double serviceCpuBefore = processCpuSeconds(service.pid());
        KeptAliveClient device(port);
        for (int round = 0; round < rounds; ++round) {
            // Turns short enough that all three meet the same disk (its latency drifts over
            // seconds on a shared machine), long enough that each runs with warm caches.
            for (int done = 0; done < batches; done += batchesPerTurn) {
                const auto [fresh, kept] = makeTurn(std::min(batchesPerTurn, batches - done));
                QElapsedTimer clock;
                clock.start();
                for (const Batch &batch : fresh) {
                    const Timed t = request(port, "POST", "/api/tessary/ingest", auth, batch.json, false);
                    if (t.status != 200)
                        std::printf("  ingest answered %d\n", t.status);
                }
                freshSeconds += double(clock.nsecsElapsed()) / 1e9;
                clock.restart();
                for (const Batch &batch : kept) {
                    const int status = device.post("/api/tessary/ingest", auth, batch.json);
                    if (status != 200)
                        std::printf("  ingest answered %d\n", status);
                }
                keptSeconds += double(clock.nsecsElapsed()) / 1e9;
                const double rawCpuBefore = threadCpuSeconds();
                clock.restart();
                for (const auto *batches : {&fresh, &kept}) {
                    for (const Batch &batch : *batches)
                        raw.insert(batch);
                }
                rawSeconds += double(clock.nsecsElapsed()) / 1e9 / 2;
                rawCpuSeconds += (threadCpuSeconds() - rawCpuBefore) / 2;
            }
        }
        const double serviceCpuSeconds = (processCpuSeconds(service.pid()) - serviceCpuBefore) / 2;
        const double count = double(qint64(batches) * size * rounds);
        const double freshRate = count / freshSeconds;
        const double keptRate = count / keptSeconds;
        const double rawRate = count / rawSeconds;
        const double batchesRun = double(qint64(batches) * rounds);
        std::printf("%-6d %12.0f %12.0f %12.0f %11.2f %10.2f %10.3f ms %10.3f ms\n", size, freshRate,
                    keptRate, rawRate, freshRate / rawRate, keptRate / rawRate,
                    serviceCpuSeconds * 1000 / batchesRun, rawCpuSeconds * 1000 / batchesRun);
        std::fflush(stdout);
    }
    std::printf("\nKept-alive, one device against 8 devices on 8 sites, alternately\n");
    for (int size : sizes) {
        if (size >= 100)
            devicesSideBySide(client, port, size, readings, rounds, &ts);
    }
    return 0;
}

} // namespace ServiceBench
