// Figures of a real korvex-service on loopback: builds a fleet through the API (the data
// generator), then times the console's endpoints with fresh connections, one client and eight;
// or times ingest against raw SQLite with the same rows, settings and batch sizes, alternately.
//
//   bench_service fleet SITES DAYS STEP_S [REQUESTS] [--demo] [--end-of-day] [--alerts N] [--live]
//                 [--changed N]
//   bench_service ingest READINGS [ROUNDS] [SIZES]
//
// fleet: SITES sites with DAYS days of readings every STEP_S seconds (posted in batches of
// 1000), on top of the demo fleet with --demo; --end-of-day runs the service's clock at 23:55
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
// service and of raw SQLite.

#include "servicedefaults.h"
#include "serviceprocess.h"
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
#include <thread>
#include <vector>

namespace {

struct Timed
{
    int status = 0;
    double firstByteMs = 0;
    double totalMs = 0;
    qint64 bytes = 0;
    QByteArray body; // without the head; chunked bodies left as sent
};

int portOf(const QString &origin)
{
    return origin.section(QLatin1Char(':'), -1).toInt();
}

// One request on a fresh connection, read to the end.
Timed request(int port, const QByteArray &method, const QByteArray &path, const QByteArray &headers = {},
              const QByteArray &body = {}, bool keepBody = true)
{
    Timed t;
    QElapsedTimer clock;
    clock.start();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return t;
    }
    QByteArray head = method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers;
    if (method == "POST")
        head +=
            "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
    head += "\r\n" + body;
    for (qsizetype sent = 0; sent < head.size();) {
        const ssize_t n = ::send(fd, head.constData() + sent, size_t(head.size() - sent), MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += n;
    }
    QByteArray received;
    char buffer[65536];
    bool first = true;
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        if (first)
            t.firstByteMs = double(clock.nsecsElapsed()) / 1e6;
        first = false;
        t.bytes += n;
        if (keepBody || received.size() < 4096)
            received.append(buffer, n);
    }
    ::close(fd);
    t.totalMs = double(clock.nsecsElapsed()) / 1e6;
    const qsizetype split = received.indexOf("\r\n\r\n");
    if (split > 0) {
        t.status = received.mid(9, 3).toInt();
        t.body = received.mid(split + 4);
    }
    return t;
}

// One device's connection, kept open between batches as an HTTP/1.1 client keeps it, and
// opened again whenever the service has closed it (after its keep-alive cap or idle time).
class KeptAliveClient
{
  public:
    explicit KeptAliveClient(int port)
        : m_port(port)
    {}
    ~KeptAliveClient() { disconnect(); }

    // The status of a POST (0: no answer).
    int post(const QByteArray &path, const QByteArray &headers, const QByteArray &body)
    {
        const QByteArray message =
            "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
            "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) +
            "\r\n\r\n" + body;
        const bool reused = m_fd >= 0;
        int status = exchange(message);
        if (status == 0 && reused) // closed by the service while idle: once more on a new one
            status = exchange(message);
        return status;
    }

  private:
    int exchange(const QByteArray &message)
    {
        if (m_fd < 0 && !connectToService())
            return 0;
        for (qsizetype sent = 0; sent < message.size();) {
            const ssize_t n =
                ::send(m_fd, message.constData() + sent, size_t(message.size() - sent), MSG_NOSIGNAL);
            if (n <= 0)
                return disconnect();
            sent += n;
        }
        QByteArray received;
        char buffer[16384];
        qsizetype headEnd = -1;
        qsizetype length = 0;
        while (headEnd < 0 || received.size() < headEnd + 4 + length) {
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return disconnect();
            received.append(buffer, n);
            if (headEnd < 0 && (headEnd = received.indexOf("\r\n\r\n")) >= 0)
                length = headerValue(received.left(headEnd), "content-length").toLongLong();
        }
        if (headerValue(received.left(headEnd), "connection").toLower() == "close")
            disconnect();
        return received.mid(9, 3).toInt();
    }

    static QByteArray headerValue(const QByteArray &head, const QByteArray &name)
    {
        for (const QByteArray &line : head.split('\n')) {
            const qsizetype colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().toLower() == name)
                return line.mid(colon + 1).trimmed();
        }
        return {};
    }

    bool connectToService()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(quint16(m_port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
            return true;
        disconnect();
        return false;
    }

    int disconnect()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        return 0;
    }

    int m_port;
    int m_fd = -1;
};

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

// A plausible reading of a site at `ts`: sun, output, load, battery.
QByteArray readingJson(double ts, double dcKw, bool battery, int siteIndex)
{
    const double hour = std::fmod(ts, 86400.0) / 3600.0;
    const double sun = std::max(0.0, std::sin(M_PI * (hour - 6) / 12));
    const double poa = 1000 * sun * (0.9 + 0.1 * std::sin(ts / 700 + siteIndex));
    QByteArray r = "{\"ts\":" + QByteArray::number(ts, 'f', 0) +
                   ",\"ac_kw\":" + QByteArray::number(dcKw * poa / 1000 * 0.82, 'f', 3) +
                   ",\"load_kw\":" + QByteArray::number(dcKw * 0.3, 'f', 3) +
                   ",\"poa_w_m2\":" + QByteArray::number(poa, 'f', 1);
    if (battery) {
        r += ",\"soc\":" + QByteArray::number(50 + 40 * std::sin(M_PI * (hour - 9) / 12), 'f', 2) +
             ",\"batt_temp\":" + QByteArray::number(24 + 12 * sun + (siteIndex % 10), 'f', 2) +
             ",\"soh\":" + QByteArray::number(99 - std::fmod(ts / 86400.0, 1000) * 0.001, 'f', 4);
    }
    return r + '}';
}

struct Fleet
{
    QString dataDir;
    double clockOffset = 0; // the service's clock runs this far ahead of the real one
    QByteArray cookie;
    QList<int> siteIds;
    QByteArray lastSiteAuth;     // the device token header of the last site generated
    double lastTs = 0;           // its newest reading
    bool live = false;           // keep posting readings while the endpoints are timed
    QList<QByteArray> siteAuths; // every generated site's device token header
    int changedPerRequest = 0;   // sites that post a reading before each timed analysis request
};

// Creates the sites and posts their readings up to the service's `now`; readings per second.
double generate(int port, Fleet *fleet, int sites, int days, int step, double now)
{
    QElapsedTimer clock;
    clock.start();
    qint64 posted = 0;
    const double end = std::floor(now / step) * step;
    for (int i = 0; i < sites; ++i) {
        const bool battery = i % 2 == 0;
        const QByteArray site = "{\"name\":\"Bench " + QByteArray::number(i) +
                                "\",\"dc_kw\":" + QByteArray::number(500 + i % 7 * 100) +
                                ",\"bess_kwh\":" + (battery ? "800" : "0") + '}';
        const Timed created = request(port, "POST", "/api/tessary/sites", fleet->cookie, site);
        const QJsonObject reply = QJsonDocument::fromJson(created.body).object();
        const QByteArray auth =
            "Authorization: Bearer " + reply.value(QStringLiteral("token")).toString().toLatin1() + "\r\n";
        fleet->siteIds.append(reply.value(QStringLiteral("id")).toInt());
        fleet->lastSiteAuth = auth;
        fleet->siteAuths.append(auth);
        fleet->lastTs = end;
        QByteArray batch;
        int inBatch = 0;
        for (double ts = end - days * 86400.0 + step; ts <= end; ts += step) {
            batch += (inBatch == 0 ? "[" : ",") + readingJson(ts, 500 + i % 7 * 100, battery, i);
            if (++inBatch == 1000 || ts + step > end) {
                request(port, "POST", "/api/tessary/ingest", auth, batch + ']', false);
                posted += inBatch;
                batch.clear();
                inBatch = 0;
            }
        }
    }
    return posted > 0 ? double(posted) / (double(clock.elapsed()) / 1000.0) : 0;
}

// Cleared alerts of the first site, as years of operation would leave them: most acknowledged.
bool storeClearedAlerts(const QString &dataDir, int count, double now)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open(QFile::encodeName(dataDir + QStringLiteral("/korvex.db")).constData(), &db) != SQLITE_OK)
        return false;
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt *insert = nullptr;
    sqlite3_prepare_v2(
        db,
        "INSERT INTO alerts (site_id, rule, severity, message, ts, acked, cleared_ts) "
        "VALUES ((SELECT MIN(id) FROM sites), 'batt_temp_high', 'warning', 'Battery temperature "
        "46.0 °C (warning from 45.0 °C)', ?, ?, ?)",
        -1, &insert, nullptr);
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

// The baseline of the endpoints: the statements behind each reply, run alone through sqlite3 on
// the service's database (read-only, beside the running service) and every row read.
class SqlAlone
{
  public:
    SqlAlone(const QString &dataDir, int siteId, double clockOffset)
        : m_siteId(siteId)
        , m_clockOffset(clockOffset)
    {
        const QByteArray file = QFile::encodeName(dataDir + QStringLiteral("/korvex.db"));
        sqlite3_open_v2(file.constData(), &m_db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt *org = prepare("SELECT org_id FROM sites WHERE id = ?");
        sqlite3_bind_int(org, 1, siteId);
        if (sqlite3_step(org) == SQLITE_ROW)
            m_orgId = sqlite3_column_int64(org, 0);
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
    ~SqlAlone()
    {
        for (sqlite3_stmt *statement : m_statements)
            sqlite3_finalize(statement);
        sqlite3_close(m_db);
    }
    SqlAlone(const SqlAlone &) = delete;
    SqlAlone &operator=(const SqlAlone &) = delete;

    // Runs the statements of the endpoint `name`; false when it has none here.
    bool run(const QByteArray &name)
    {
        const double now = nowSeconds() + m_clockOffset;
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
    sqlite3_stmt *prepare(const char *sql)
    {
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK)
            std::fprintf(stderr, "baseline statement failed: %s\n", sqlite3_errmsg(m_db));
        m_statements.push_back(statement);
        return statement;
    }

    // Binds the values (integral ones as integers), steps through every row and reads each column.
    void rows(sqlite3_stmt *statement, std::initializer_list<double> values)
    {
        int index = 1;
        for (double value : values) {
            if (value == std::floor(value) && std::fabs(value) < 1e15)
                sqlite3_bind_int64(statement, index++, sqlite3_int64(value));
            else
                sqlite3_bind_double(statement, index++, value);
        }
        double sink = 0;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            for (int c = 0; c < sqlite3_column_count(statement); ++c) {
                if (sqlite3_column_type(statement, c) == SQLITE_TEXT)
                    sink += sqlite3_column_bytes(statement, c);
                else
                    sink += sqlite3_column_double(statement, c);
            }
        }
        sqlite3_reset(statement);
        m_sink += sink;
    }

    sqlite3 *m_db = nullptr;
    qint64 m_orgId = 0;
    int m_siteId = 0;
    double m_clockOffset = 0;
    double m_sink = 0;
    std::vector<sqlite3_stmt *> m_statements;
    sqlite3_stmt *m_sitesOfOrg = nullptr;
    sqlite3_stmt *m_readingsOfOrg = nullptr;
    sqlite3_stmt *m_fiveMinuteSums = nullptr;
    sqlite3_stmt *m_hourlySums = nullptr;
    sqlite3_stmt *m_alerts = nullptr;
    sqlite3_stmt *m_readings = nullptr;
    sqlite3_stmt *m_rollups = nullptr;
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
        std::printf(" %s %.1f ms;", e.name, request(port, e.method, e.path, fleet.cookie, e.body).totalMs);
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
    SqlAlone baseline(fleet.dataDir, fleet.siteIds.value(0), fleet.clockOffset);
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
            const Timed t = request(port, e.method, e.path, fleet.cookie, e.body);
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
                    many[i] = request(port, e.method, e.path, fleet.cookie, e.body).totalMs;
            });
        }
        for (std::thread &client : clients)
            client.join();
        std::printf("%-14s %9.2f %9.2f %9.2f %9.2f %7.2f %14.2f\n", e.name, percentile(one, 0.5),
                    percentile(one, 0.99), percentile(alone, 0.5), percentile(alone, 0.99),
                    percentile(one, 0.5) / percentile(alone, 0.5), percentile(many, 0.5));
        std::fflush(stdout);
    }
    timing = false;
    if (poster.joinable())
        poster.join();
}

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
    if (sites < 0 || days < 1 || step < 1)
        return 2;
    double offset = 0;
    if (args.contains(QStringLiteral("--end-of-day"))) {
        const double real = nowSeconds();
        offset = std::floor(real / 86400.0) * 86400.0 + 86400.0 - 300 - real; // 23:55 UTC
        if (offset > 0)
            offset -= 86400.0; // the day before, so no reading is ahead of the real clock
    }

    ServiceProcess service;
    service.environment().insert(QStringLiteral("KORVEX_CLOCK_OFFSET_S"), QString::number(offset, 'f', 3));
    service.environment().insert(QStringLiteral("KORVEX_DEMO_INTERVAL_S"), QStringLiteral("3600"));
    const QString email = QString::fromUtf8(ServiceDefaults::demoEmail);
    const QString password = QString::fromUtf8(ServiceDefaults::demoPassword);
    if (!demo && !service.addUser(email, QStringLiteral("Bench"), QStringLiteral("Bench Org"), password))
        return 1;
    if (!service.start(demo ? QStringList{QStringLiteral("--demo")} : QStringList{})) {
        std::fprintf(stderr, "%s\n", service.output().constData());
        return 1;
    }
    int port = portOf(service.origin());
    Fleet fleet;
    ApiClient client(service.origin());
    if (client.login(email, password) != 200)
        return 1;
    fleet.cookie = "Cookie: korvex_session=" + client.sessionId() + "\r\n";
    const double rate = generate(port, &fleet, sites, days, step, nowSeconds() + offset);
    std::printf("fleet: %d sites x %d days every %d s%s%s; generated at %.0f readings/s\n", sites, days, step,
                demo ? " + demo" : "", offset != 0 ? ", clock at 23:55 UTC" : "", rate);
    if (fleet.siteIds.isEmpty()) {
        const QJsonArray all =
            QJsonDocument::fromJson(request(port, "GET", "/api/tessary/sites", fleet.cookie).body)
                .object()
                .value(QStringLiteral("sites"))
                .toArray();
        fleet.siteIds.append(all.first().toObject().value(QStringLiteral("id")).toInt());
    }
    if (alerts > 0) {
        service.stop();
        if (!storeClearedAlerts(service.dataDir(), alerts, nowSeconds() + offset) ||
            !service.start(demo ? QStringList{QStringLiteral("--demo")} : QStringList{}))
            return 1;
        port = portOf(service.origin());
        std::printf("%d cleared alerts stored\n", alerts);
    }
    fleet.dataDir = service.dataDir();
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

int ingestBench(const QStringList &args)
{
    const int readings = args.value(2).toInt();
    const int rounds = qMax(1, args.value(3).toInt());
    std::vector<int> sizes;
    for (const QString &size : args.value(4, QStringLiteral("1,100,1000")).split(QLatin1Char(',')))
        sizes.push_back(size.toInt());
    if (readings < 10 || std::any_of(sizes.cbegin(), sizes.cend(), [](int size) { return size < 1; }))
        return 2;
    ServiceProcess service;
    const QString email = QStringLiteral("bench@korvex.example");
    const QString password = QStringLiteral("bench password");
    if (!service.addUser(email, QStringLiteral("Bench"), QStringLiteral("Bench Org"), password) ||
        !service.start())
        return 1;
    const int port = portOf(service.origin());
    ApiClient client(service.origin());
    if (client.login(email, password) != 200)
        return 1;
    QTemporaryDir rawDir;
    RawSqlite raw(rawDir.filePath(QStringLiteral("raw.db")));

    std::printf("%-6s %12s %12s %12s %11s %10s %13s %13s\n", "batch", "fresh r/s", "kept r/s", "raw r/s",
                "fresh/raw", "kept/raw", "service CPU/b", "raw CPU/b");
    double ts = std::floor(nowSeconds()) - 300 * 86400.0; // one reading a second, never repeated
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
    return 0;
}

} // namespace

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
        "[--alerts N] [--live] [--changed N]\n       bench_service ingest READINGS [ROUNDS] [SIZES]\n");
    return 2;
}
