// Figures of a real korvex-service on loopback: builds a fleet through the API (the data
// generator), then times the console's endpoints with fresh connections, one client and eight;
// or times ingest against raw SQLite with the same rows, settings and batch sizes, alternately.
//
//   bench_service fleet SITES DAYS STEP_S [REQUESTS] [--demo] [--end-of-day] [--alerts N] [--live]
//                 [--changed N] [--direct]
//   bench_service ingest READINGS [ROUNDS] [SIZES]
//
// fleet: SITES sites with DAYS days of readings every STEP_S seconds (posted in batches of
// 1000), on top of the demo fleet with --demo; with --direct the sites are made through the API
// and their readings stored by the service's ingest in this process, the service stopped
// meanwhile (directfleet.h: data set D in minutes, on PostgreSQL too); --end-of-day runs the service's clock at 23:55
// UTC (KORVEX_CLOCK_OFFSET_S); --alerts N stores N cleared alerts first (written into the
// database before the service starts, as a long history would have left them). Prints the
// first request of each endpoint (untimed otherwise: it makes what the service keeps from
// nothing), then p50 and p99 per endpoint (ms), p50 with 8 clients, and the export's first
// byte, size and the service's peak RSS while it streams. --live keeps posting a reading every
// 100 ms while the endpoints are timed, so the shared analysis is made again all along;
// --changed N has N sites post a reading before each timed analytics, insights and ask
// request, so that each makes it again with N sites changed.
// ingest: READINGS readings posted to the service at batches of 1, 100 and 1000 (or the
// comma-separated SIZES), once with a fresh connection per batch and once more over one
// kept-alive connection, and the same rows inserted by a bare SQLite program (WAL,
// synchronous=FULL, one transaction per batch), alternately in turns of 25 batches each, ROUNDS
// times; prints readings/s of each, the ratios to raw SQLite, and the CPU time per batch of the
// service and of raw SQLite. With KORVEX_TEST_POSTGRES=<cluster dir> the service runs on
// PostgreSQL instead (batches 100 and 1000 unless SIZES), with 1 and with 8 devices on 8 sites
// (8 threads), kept-alive, against libpq COPY of the same rows into the same tables, alternately;
// prints readings/s of each, the ratio, and 8 devices / 1 device (bench_service_pgingest.cpp).

#include "benchclient.h"
#include "directfleet.h"
#include "storage/database.h"
#include "servicedefaults.h"
#include "sqlalonerows.h"
#include "storage/sqltext.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QUrl>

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
#include <thread>
#include <vector>

namespace ServiceBench {

namespace {

struct Fleet
{
    QString dataDir;
    QByteArray postgres;    // libpq connection string of the service's database; empty on SQLite
    double clockOffset = 0; // the service's clock runs this far ahead of the real one
    QByteArray cookie;
    QByteArray asConsole; // the session cookie, and gzip taken as the console's requests take it
    QList<int> siteIds;
    QByteArray lastSiteAuth;     // the device token header of the last site generated
    double lastTs = 0;           // its newest reading
    bool live = false;           // keep posting readings while the endpoints are timed
    QList<QByteArray> siteAuths; // every generated site's device token header
    int changedPerRequest = 0;   // sites that post a reading before each timed analysis request
};

// Creates the sites through the API; the service's `now`, with readings up to it.
void createSites(int port, Fleet *fleet, int sites, int step, double now)
{
    fleet->lastTs = std::floor(now / step) * step;
    for (int i = 0; i < sites; ++i) {
        const Timed created = request(port, "POST", "/api/tessary/sites", fleet->cookie, DirectFleet::siteJson(i));
        const QJsonObject reply = QJsonDocument::fromJson(created.body).object();
        const QByteArray auth =
            "Authorization: Bearer " + reply.value(QStringLiteral("token")).toString().toLatin1() + "\r\n";
        fleet->siteIds.append(reply.value(QStringLiteral("id")).toInt());
        fleet->lastSiteAuth = auth;
        fleet->siteAuths.append(auth);
    }
}

// Posts the readings of the sites created; readings per second.
double postReadings(int port, const Fleet &fleet, int days, int step)
{
    QElapsedTimer clock;
    clock.start();
    qint64 posted = 0;
    for (int i = 0; i < fleet.siteAuths.size(); ++i) {
        for (const QByteArray &batch : DirectFleet::readingBatches(i, days * 86400.0, step, fleet.lastTs)) {
            request(port, "POST", "/api/tessary/ingest", fleet.siteAuths.at(i), batch, false);
            posted += batch.count('{');
        }
    }
    return posted > 0 ? double(posted) / (double(clock.elapsed()) / 1000.0) : 0;
}

// Stores the readings of the sites created straight into the stopped service's database, then
// starts it again; readings per second, or 0 on failure.
double storeReadingsDirectly(ServiceProcess &service, const QStringList &arguments, const Fleet &fleet, int days,
                             int step, double now)
{
    QElapsedTimer clock;
    clock.start();
    service.stop();
    const Result<void> opened = DirectFleet::openDatabase(service);
    const Result<qint64> stored =
        opened ? DirectFleet::storeReadings(service, fleet.siteIds, days * 86400.0, step, fleet.lastTs, now)
               : Result<qint64>::failure(opened.error());
    if (!stored) {
        std::fprintf(stderr, "direct generation failed: %s\n", qPrintable(stored.error()));
        return 0;
    }
    Database::closeThreadConnection();
    if (!service.start(arguments)) {
        std::fprintf(stderr, "the service did not start again after the direct generation:\n%s\n",
                     service.output().right(2000).constData());
        return 0;
    }
    return double(stored.value()) / std::max(0.001, double(clock.elapsed()) / 1000.0);
}

// Cleared alerts of the first site, as years of operation would leave them: most acknowledged.
bool storeClearedAlerts(const QString &dataDir, int count, double now)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open(QFile::encodeName(dataDir + QStringLiteral("/korvex.db")).constData(), &db) != SQLITE_OK)
        return false;
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt *insert = nullptr;
    if (sqlite3_prepare_v2(
            db,
            "INSERT INTO alerts (site_id, rule, severity, message, ts, acked, cleared_ts) "
            "VALUES ((SELECT MIN(id) FROM sites), 'batt_temp_high', 'warning', 'Battery temperature "
            "46.0 °C (warning from 45.0 °C)', ?, ?, ?)",
            -1, &insert, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "cleared alerts: %s\n", sqlite3_errmsg(db));
        sqlite3_close(db);
        return false;
    }
    for (int i = 0; i < count; ++i) {
        const double ts = now - 400 * 86400.0 + i * 60.0;
        sqlite3_bind_double(insert, 1, ts);
        sqlite3_bind_int(insert, 2, i % 10 != 0);
        sqlite3_bind_double(insert, 3, ts + 30);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    // The running state counts them again at the next start.
    sqlite3_exec(db, "UPDATE site_state SET built = 0", nullptr, nullptr, nullptr);
    const bool ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

// A libpq connection string to the service's PostgreSQL database; empty on SQLite.
QByteArray postgresConnection(const TestDatabase &database)
{
    if (!database.isPostgres())
        return {};
    const QUrl url(database.url());
    QFile passwordFile(database.passwordFile());
    const QByteArray password = passwordFile.open(QIODevice::ReadOnly) ? passwordFile.readLine().trimmed() : QByteArray();
    return "host=" + url.host().toUtf8() + " port=" + QByteArray::number(url.port()) +
           " user=" + url.userName().toUtf8() + " dbname=" + url.path().mid(1).toUtf8() + " password=" + password;
}

// The baseline of the endpoints: the statements behind each reply, run alone on the service's
// database (sqlite3 on its file, or libpq on its PostgreSQL database) and every row read.
class SqlAlone
{
  public:
    SqlAlone(const Fleet &fleet, int siteId)
        : m_siteId(siteId)
        , m_clockOffset(fleet.clockOffset)
    {
        m_db = fleet.postgres.isEmpty() ? SqlAloneRows::sqlite(fleet.dataDir + QStringLiteral("/korvex.db"))
                                        : SqlAloneRows::postgres(fleet.postgres);
        if (!m_db)
            return; // no baseline then (its columns print nan)
        m_orgId = qint64(m_db->rows(m_db->prepare("SELECT org_id FROM sites WHERE id = ?"), {double(siteId)}));
        m_sitesOfOrg = prepare(SqlText::sitesOfOrgSql().constData());
        m_readingsOfOrg = prepare(SqlText::readingsOfOrgBetweenSql().constData());
        m_fiveMinuteSums = prepare(SqlText::windowSumsSql(false).constData());
        m_hourlySums = prepare(SqlText::windowSumsSql(true).constData());
        // As Store::alertsOfOrg (the newest 100), Store::readings and Store::rollups.
        m_alerts = prepare("SELECT a.id, a.site_id, s.name, a.rule, a.severity, a.message, a.ts, a.acked, "
                           "a.cleared_ts FROM alerts a CROSS JOIN sites s WHERE s.id = a.site_id AND "
                           "s.org_id = ? ORDER BY a.ts DESC, a.id DESC LIMIT 100");
        m_readings = prepare("SELECT ts, ac_kw, load_kw, soc, batt_temp, soh, poa_w_m2, pr FROM readings "
                             "WHERE site_id = ? AND ts >= ? AND ts <= ? ORDER BY ts");
        m_rollups =
            prepare("SELECT bucket, n, ac_kw_sum, load_kw_n, load_kw_sum, soc_n, soc_sum FROM readings_5m "
                    "WHERE site_id = ? AND bucket >= ? AND bucket < ? ORDER BY bucket");
    }

    // Runs the statements of the endpoint `name`; false when it has none here.
    bool run(const QByteArray &name)
    {
        if (!m_db)
            return false;
        const double now = wallClockSeconds() + m_clockOffset;
        if (name == "summary" || name == "sites") {
            rows(m_sitesOfOrg, {double(m_orgId)});
        } else if (name == "analytics" || name == "ai/insights" || name == "ai/ask") {
            // What making the shared analysis again reads (the service answers most requests from
            // the analysis it keeps).
            const double start = now - 86400;
            const double wholeBuckets = std::ceil(start / 300) * 300;
            const double wholeHours = std::ceil(start / 3600) * 3600;
            rows(m_readingsOfOrg, {double(m_orgId), start, wholeBuckets + 900});
            rows(m_fiveMinuteSums, {double(m_orgId), wholeBuckets, wholeHours});
            rows(m_hourlySums, {double(m_orgId), wholeHours, 1e300});
            rows(m_sitesOfOrg, {double(m_orgId)});
        } else if (name == "alerts") {
            rows(m_alerts, {double(m_orgId)});
        } else if (name.startsWith("series")) {
            const int hours = name.contains("168") ? 168 : 24;
            const int step = hours == 168 ? 1800 : 300;
            const double from = now - hours * 3600.0;
            const double wholeFrom = std::ceil(from / step) * step;
            const double wholeTo = std::floor(now / step) * step;
            rows(m_readings, {double(m_siteId), from, wholeFrom});
            rows(m_rollups, {double(m_siteId), wholeFrom, wholeTo});
            rows(m_readings, {double(m_siteId), wholeTo, now});
        } else {
            return false;
        }
        return true;
    }

  private:
    using Statement = int;
    Statement prepare(const char *sql) { return m_db->prepare(sql); }
    void rows(Statement statement, std::initializer_list<double> values) { m_sink += m_db->rows(statement, values); }

    std::unique_ptr<SqlAloneRows> m_db;
    qint64 m_orgId = 0;
    int m_siteId = 0;
    double m_clockOffset = 0;
    double m_sink = 0;
    Statement m_sitesOfOrg = 0;
    Statement m_readingsOfOrg = 0;
    Statement m_fiveMinuteSums = 0;
    Statement m_hourlySums = 0;
    Statement m_alerts = 0;
    Statement m_readings = 0;
    Statement m_rollups = 0;
};

struct Endpoint
{
    const char *name;
    QByteArray method;
    QByteArray path;
    QByteArray body;
};

void timeEndpoints(int port, const Fleet &fleet, int requests)
{
    const QByteArray site = QByteArray::number(fleet.siteIds.value(0));
    const QList<Endpoint> endpoints = {
        {"summary", "GET", "/api/tessary/summary", {}},
        {"sites", "GET", "/api/tessary/sites", {}},
        {"analytics", "GET", "/api/tessary/analytics", {}},
        {"ai/insights", "GET", "/api/tessary/ai/insights", {}},
        {"ai/ask", "POST", "/api/tessary/ai/ask", "{\"question\":\"Which site produced the most energy?\"}"},
        {"alerts", "GET", "/api/tessary/alerts", {}},
        {"series 24 h", "GET", "/api/tessary/sites/" + site + "/series?hours=24", {}},
        {"series 168 h", "GET", "/api/tessary/sites/" + site + "/series?hours=168", {}},
    };
    // The first request of each endpoint after the data arrived makes what the service keeps
    // from nothing (the shared analysis reads the whole window then, as its SQL baseline does):
    // shown here, and left out of the timings below, which measure the service as it runs on.
    std::printf("first request:");
    for (const Endpoint &e : endpoints)
        std::printf(" %s %.1f ms;", e.name, request(port, e.method, e.path, fleet.asConsole, e.body).totalMs);
    std::printf("\n");
    // With --live, one reading every 100 ms invalidates the organisation's analysis all along.
    std::atomic<bool> timing{true};
    std::thread poster;
    if (fleet.live && !fleet.lastSiteAuth.isEmpty()) {
        poster = std::thread([&] {
            double ts = fleet.lastTs;
            while (timing) {
                ts += 1;
                request(port, "POST", "/api/tessary/ingest", fleet.lastSiteAuth,
                        '[' + readingJson(ts, 500, false, 0) + ']', false);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    SqlAlone baseline(fleet, fleet.siteIds.value(0));
    std::printf("%-14s %9s %9s %9s %9s %7s %14s\n", "endpoint", "p50 ms", "p99 ms", "SQL p50", "SQL p99",
                "ratio", "8 clients p50");
    const auto isAnalysis = [](const Endpoint &e) {
        return qstrcmp(e.name, "analytics") == 0 || qstrcmp(e.name, "ai/insights") == 0 ||
               qstrcmp(e.name, "ai/ask") == 0;
    };
    double changedTs = fleet.lastTs;
    for (const Endpoint &e : endpoints) {
        // Each request, then its statements alone, alternately.
        std::vector<double> one;
        std::vector<double> alone;
        for (int i = 0; i < requests; ++i) {
            // With --changed N, N sites post a newer reading first (untimed), so that the request
            // makes the analysis again with N changed sites.
            if (isAnalysis(e) && fleet.changedPerRequest > 0) {
                changedTs += 0.05;
                for (int k = 0; k < fleet.changedPerRequest && k < fleet.siteAuths.size(); ++k)
                    request(port, "POST", "/api/tessary/ingest", fleet.siteAuths.at(k),
                            '[' + readingJson(changedTs, 500, false, k) + ']', false);
            }
            const Timed t = request(port, e.method, e.path, fleet.asConsole, e.body);
            if (t.status != 200)
                std::printf("  %s answered %d\n", e.name, t.status);
            one.push_back(t.totalMs);
            QElapsedTimer clock;
            clock.start();
            if (baseline.run(e.name))
                alone.push_back(double(clock.nsecsElapsed()) / 1e6);
        }
        std::vector<double> many(size_t(requests) * 8 / 2);
        std::atomic<size_t> next{0};
        std::vector<std::thread> clients;
        for (int c = 0; c < 8; ++c) {
            clients.emplace_back([&] {
                for (size_t i = next++; i < many.size(); i = next++)
                    many[i] = request(port, e.method, e.path, fleet.asConsole, e.body).totalMs;
            });
        }
        for (std::thread &client : clients)
            client.join();
        std::printf("%-14s %9.2f %9.2f %9.2f %9.2f %7.2f %14.2f\n", e.name, percentile(one, 0.5),
                    percentile(one, 0.99), alone.empty() ? NAN : percentile(alone, 0.5),
                    alone.empty() ? NAN : percentile(alone, 0.99), percentile(one, 0.5) / percentile(alone, 0.5),
                    percentile(many, 0.5));
        std::fflush(stdout);
    }
    timing = false;
    if (poster.joinable())
        poster.join();
}

} // namespace

int fleetBench(const QStringList &args)
{
    const int sites = args.value(2).toInt();
    const int days = args.value(3).toInt();
    const int step = args.value(4).toInt();
    const int requests =
        args.size() > 5 && !args.at(5).startsWith(QLatin1String("--")) ? args.at(5).toInt() : 100;
    const bool demo = args.contains(QStringLiteral("--demo"));
    const int alerts = args.contains(QStringLiteral("--alerts"))
                           ? args.value(args.indexOf(QStringLiteral("--alerts")) + 1).toInt()
                           : 0;
    if (sites < 0 || days < 1 || step < 1) {
        std::fprintf(stderr, "fleet: SITES must be 0 or more, DAYS and STEP_S 1 or more\n");
        return 2;
    }
    double offset = 0;
    if (args.contains(QStringLiteral("--end-of-day"))) {
        const double real = wallClockSeconds();
        offset = std::floor(real / 86400.0) * 86400.0 + 86400.0 - 300 - real; // 23:55 UTC
        if (offset > 0)
            offset -= 86400.0; // the day before, so no reading is ahead of the real clock
    }

    ServiceProcess service;
    service.environment().insert(QStringLiteral("KORVEX_CLOCK_OFFSET_S"), QString::number(offset, 'f', 3));
    service.environment().insert(QStringLiteral("KORVEX_DEMO_INTERVAL_S"), QStringLiteral("3600"));
    const QString email = QString::fromUtf8(ServiceDefaults::demoEmail);
    const QString password = QString::fromUtf8(ServiceDefaults::demoPassword);
    if (!demo && !service.addUser(email, QStringLiteral("Bench"), QStringLiteral("Bench Org"), password)) {
        std::fprintf(stderr, "could not add the bench's user:\n%s\n", service.output().right(2000).constData());
        return 1;
    }
    if (!service.start(demo ? QStringList{QStringLiteral("--demo")} : QStringList{})) {
        std::fprintf(stderr, "the service did not start:\n%s\n", service.output().constData());
        return 1;
    }
    int port = portOf(service.origin());
    Fleet fleet;
    ApiClient client(service.origin());
    if (const int status = client.login(email, password); status != 200) {
        std::fprintf(stderr, "sign-in answered %d\n", status);
        return 1;
    }
    fleet.cookie = "Cookie: korvex_session=" + client.sessionId() + "\r\n";
    fleet.asConsole = fleet.cookie + "Accept-Encoding: gzip, deflate\r\n";
    const QStringList startArguments = demo ? QStringList{QStringLiteral("--demo")} : QStringList{};
    const bool direct = args.contains(QStringLiteral("--direct"));
    const double now = wallClockSeconds() + offset;
    createSites(port, &fleet, sites, step, now);
    const double rate = direct ? storeReadingsDirectly(service, startArguments, fleet, days, step, now)
                               : postReadings(port, fleet, days, step);
    if (direct && rate <= 0)
        return 1; // storeReadingsDirectly said why
    port = portOf(service.origin());
    std::printf("fleet: %d sites x %d days every %d s%s%s on %s; generated %s at %.0f readings/s\n", sites, days,
                step, demo ? " + demo" : "", offset != 0 ? ", clock at 23:55 UTC" : "",
                service.database().isPostgres() ? "PostgreSQL" : "SQLite", direct ? "in the database" : "through the API",
                rate);
    if (fleet.siteIds.isEmpty()) {
        const QJsonArray all =
            QJsonDocument::fromJson(request(port, "GET", "/api/tessary/sites", fleet.cookie).body)
                .object()
                .value(QStringLiteral("sites"))
                .toArray();
        fleet.siteIds.append(all.first().toObject().value(QStringLiteral("id")).toInt());
    }
    if (alerts > 0 && service.database().isPostgres()) {
        std::fprintf(stderr, "--alerts writes the SQLite file: no cleared alerts stored on PostgreSQL\n");
    } else if (alerts > 0) {
        service.stop();
        if (!storeClearedAlerts(service.dataDir(), alerts, wallClockSeconds() + offset)) {
            std::fprintf(stderr, "could not store the cleared alerts in %s (--alerts needs SQLite)\n",
                         qPrintable(service.dataDir()));
            return 1;
        }
        if (!service.start(startArguments)) {
            std::fprintf(stderr, "the service did not start again after storing the alerts:\n%s\n",
                         service.output().right(2000).constData());
            return 1;
        }
        port = portOf(service.origin());
        std::printf("%d cleared alerts stored\n", alerts);
    }
    fleet.dataDir = service.dataDir();
    fleet.postgres = postgresConnection(service.database());
    fleet.clockOffset = offset;
    fleet.live = args.contains(QStringLiteral("--live"));
    fleet.changedPerRequest = args.contains(QStringLiteral("--changed"))
                                  ? args.value(args.indexOf(QStringLiteral("--changed")) + 1).toInt()
                                  : 0;
    if (fleet.changedPerRequest > 0)
        std::printf("%d sites post a reading before each timed analysis request\n", fleet.changedPerRequest);
    if (fleet.live)
        std::printf("a reading of the last site posted every 100 ms while timing\n");
    timeEndpoints(port, fleet, requests);
    if (const QByteArray log = qgetenv("KORVEX_BENCH_SERVICE_LOG"); !log.isEmpty()) {
        QFile out(QFile::decodeName(log));
        if (out.open(QIODevice::WriteOnly))
            out.write(service.output());
    }

    // The export: first byte, whole body, and the service's peak RSS meanwhile.
    QFile refs(QStringLiteral("/proc/%1/clear_refs").arg(service.pid()));
    const bool peakReset = refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
    refs.close();
    const qint64 rssBefore = processStatusKiB(service.pid(), "VmRSS");
    const Timed exported = request(port, "GET", "/api/tessary/export", fleet.cookie, {}, false);
    const qint64 peak = processStatusKiB(service.pid(), "VmHWM");
    std::printf("export: status %d, first byte %.0f ms, all %.0f ms, %.1f MB; service RSS %.0f MB before, "
                "peak %.0f MB%s\n",
                exported.status, exported.firstByteMs, exported.totalMs, double(exported.bytes) / 1e6,
                double(rssBefore) / 1024, double(peak) / 1024, peakReset ? "" : " (peak since start)");
    return 0;
}

} // namespace ServiceBench

using ServiceBench::fleetBench;
using ServiceBench::ingestBench;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.value(1) == QLatin1String("fleet") && args.size() >= 5)
        return fleetBench(args);
    if (args.value(1) == QLatin1String("ingest") && args.size() >= 3)
        return ingestBench(args);
    std::fprintf(
        stderr,
        "usage: bench_service fleet SITES DAYS STEP_S [REQUESTS] [--demo] [--end-of-day] "
        "[--alerts N] [--live] [--changed N] [--direct]\n       bench_service ingest READINGS [ROUNDS] [SIZES]\n");
    return 2;
}
