// The service's HTTP front under load, against a real korvex-service on a loopback port. Each
// case runs the measured load and its baseline (the same probes on a quiet service) in one run
// and prints both and their ratio:
//   1. GET me over one kept-alive connection, requests per second (baseline: GET /healthz);
//   2. GET summary on new connections while 64 idle and 16 one-byte-a-second connections are
//      held open: p50 / p99 (baseline: no such connections);
//   3. GET me of a signed-in operator while 16 clients guess passwords: p50 / p99;
//   4. a gzip body that inflates to 1000 MiB, to auth/login and to ingest: time to the answer and
//      growth of the service's memory;
//   5. a download asked for with 1,000 ranges: reply size against the file size.
//
//   bench_front [seconds per case]    (default 30)

#include "serviceprocess.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QUrl>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds, as a fraction, from start to now on the steady clock, so changes to the wall clock
// cannot distort any timing.
double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A blocking loopback connection.
class Connection
{
  public:
    // Connects at once. On failure the descriptor is closed and m_fd set to -1, which ok() reports
    // and the destructor skips. The 10-second receive timeout bounds every recv, so a silent
    // service ends a read as a failure instead of blocking the bench. TCP_NODELAY sends each small
    // request without waiting to coalesce it.
    explicit Connection(int port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(quint16(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval timeout{10, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        int yes = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
        if (::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~Connection()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    bool ok() const { return m_fd >= 0; }

    // Loops because send may take only part of the buffer. MSG_NOSIGNAL turns a write to a closed
    // peer into a failed return instead of a SIGPIPE that would end the process. An empty string
    // returns true without sending.
    bool send(const std::string &bytes)
    {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += size_t(n);
        }
        return true;
    }

    // One reply with a Content-Length; its status and body size (status 0: none).
    std::pair<int, size_t> reply()
    {
        // Reads until the whole head has arrived. Bytes past it stay in m_buffer for the body and
        // for the next reply on a kept-alive connection.
        while (m_buffer.find("\r\n\r\n") == std::string::npos) {
            if (!fill())
                return {0, 0};
        }
        const size_t split = m_buffer.find("\r\n\r\n");
        const std::string head = m_buffer.substr(0, split);
        // The status is the number after the first space of the status line, e.g. 200 from
        // "HTTP/1.1 200 OK".
        const int status = std::atoi(head.c_str() + head.find(' ') + 1);
        size_t length = 0;
        // The header is searched in a lowercase copy, which keeps the same offsets. The digits are
        // then read from the original head 15 characters past the match, the length of
        // "content-length:", and atoll skips the space after the colon. A reply without the header
        // counts as having an empty body.
        std::string lower = head;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
        const size_t at = lower.find("content-length:");
        if (at != std::string::npos)
            length = size_t(std::atoll(head.c_str() + at + 15));
        // Waits for the full body, then drops head, blank line and body from the buffer, so any
        // following reply starts at offset 0.
        while (m_buffer.size() < split + 4 + length) {
            if (!fill())
                return {0, 0};
        }
        m_buffer.erase(0, split + 4 + length);
        return {status, length};
    }

  private:
    // Appends up to 64 KiB per call. Zero (peer closed) or an error, including the receive
    // timeout, returns false.
    bool fill()
    {
        char chunk[65536];
        const ssize_t n = ::recv(m_fd, chunk, sizeof(chunk), 0);
        if (n <= 0)
            return false;
        m_buffer.append(chunk, size_t(n));
        return true;
    }

    int m_fd = -1;
    std::string m_buffer;
};

// Builds a bare GET. The session, when given, goes in the korvex_session cookie, and close=false
// leaves the connection open for reuse.
std::string get(const std::string &path, const QByteArray &session = {}, bool close = true)
{
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!session.isEmpty())
        request += "Cookie: korvex_session=" + session.toStdString() + "\r\n";
    if (close)
        request += "Connection: close\r\n";
    return request + "\r\n";
}

// Requests per second over kept-alive connections: a new one only when the service closes one
// at its KORVEX_KEEPALIVE_REQUESTS cap.
double keepAliveRate(int port, const std::string &request, double seconds)
{
    // One reconnect is allowed after a failed send or a non-200 reply, and a second failure in a
    // row ends the case with 0. The rate divides completed requests by the whole elapsed time,
    // reconnects included: 45000 done in 30 s gives 1500 req/s.
    auto connection = std::make_unique<Connection>(port);
    int done = 0;
    bool retried = false;
    const Clock::time_point start = Clock::now();
    while (msSince(start) < seconds * 1000) {
        if (!connection->send(request) || connection->reply().first != 200) {
            if (retried)
                return 0;
            connection = std::make_unique<Connection>(port);
            retried = true;
            continue;
        }
        retried = false;
        ++done;
    }
    return done / (msSince(start) / 1000);
}

// Result of one probe run, in milliseconds. failed counts probes without a 200, and count counts
// all probes, failed ones included.
struct Latencies
{
    double p50 = 0;
    double p99 = 0;
    int failed = 0;
    int count = 0;
};

// One request on a new connection every `everyMs`, for `seconds`.
Latencies probe(int port, const std::string &request, double seconds, int everyMs = 20)
{
    std::vector<double> times;
    Latencies result;
    const Clock::time_point start = Clock::now();
    while (msSince(start) < seconds * 1000) {
        // Each probe's time covers connect, send and reply. Failed probes are still timed, and the
        // sleep that follows is outside the measure.
        const Clock::time_point one = Clock::now();
        Connection connection(port);
        if (!connection.ok() || !connection.send(request) || connection.reply().first != 200)
            ++result.failed;
        times.push_back(msSince(one));
        std::this_thread::sleep_for(std::chrono::milliseconds(everyMs));
    }
    std::sort(times.begin(), times.end());
    result.count = int(times.size());
    if (!times.empty()) {
        // Percentiles by index into the sorted times: with 1000 probes p50 is times[500] and p99
        // times[990]. With 50 probes, 50*99/100 = 49 is the last element, and min keeps the index
        // in range.
        result.p50 = times[times.size() / 2];
        result.p99 = times[std::min(times.size() - 1, times.size() * 99 / 100)];
    }
    return result;
}

void printLatencies(const char *what, const Latencies &load, const Latencies &quiet)
{
    std::printf("%-52s p50 %7.2f ms  p99 %7.2f ms  (%d probes, %d failed)\n", what, load.p50, load.p99,
                load.count, load.failed);
    std::printf("%-52s p50 %7.2f ms  p99 %7.2f ms  (%d probes, %d failed)\n", "  baseline, quiet service",
                quiet.p50, quiet.p99, quiet.count, quiet.failed);
    // A zero baseline p99 prints a ratio of 0 instead of dividing by zero.
    std::printf("%-52s p99 ×%.2f\n", "  ratio", quiet.p99 > 0 ? load.p99 / quiet.p99 : 0.0);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // A too small argument becomes 0.2 s, and so does text that is not a number, since atof
    // returns 0 for it.
    const double seconds = argc > 1 ? std::max(0.2, std::atof(argv[1])) : 30;
    const QString email = QStringLiteral("bench@front.example");
    const QString password = QStringLiteral("bench front password");

    ServiceProcess service;
    // The service's own password cost, so guessing costs what it costs in production.
    service.environment().insert(QStringLiteral("KORVEX_ARGON2_MEMORY_MIB"), QStringLiteral("64"));
    service.environment().insert(QStringLiteral("KORVEX_ARGON2_PASSES"), QStringLiteral("3"));
    if (!service.addUser(email, QStringLiteral("Bench"), QStringLiteral("Bench Org"), password) ||
        !service.addUser(QStringLiteral("guessed@front.example"), QStringLiteral("G"),
                         QStringLiteral("G Org"), password) ||
        !service.start()) {
        std::fprintf(stderr, "cannot start korvex-service\n%s", service.output().constData());
        return 1;
    }
    // Raw sockets need the bare port, and the session id from the API client's login.
    const int port = QUrl(service.origin()).port();
    ApiClient client(service.origin());
    if (client.login(email, password) != 200) {
        std::fprintf(stderr, "cannot sign in\n");
        return 1;
    }
    const QByteArray session = client.sessionId();
    client.post(QStringLiteral("sites"), R"({"name":"Bench site"})");

    std::printf("korvex-service front, %.1f s per case\n\n", seconds);

    // 1. Keep-alive rate.
    const double me = keepAliveRate(port, get("/api/tessary/me", session, false), seconds);
    // Measured second on the same service with the same method. The printed ratio is me over
    // health, so a value below 1 means GET me is slower than the health check.
    const double health = keepAliveRate(port, get("/healthz", {}, false), seconds);
    std::printf("%-52s %9.0f req/s\n", "1. GET me, one kept-alive connection", me);
    std::printf("%-52s %9.0f req/s\n", "  baseline, GET /healthz (no session, no database)", health);
    std::printf("%-52s ×%.2f\n\n", "  ratio", health > 0 ? me / health : 0.0);

    // 2. Idle and trickling connections.
    const std::string summary = get("/api/tessary/summary", session);
    // The quiet baseline is probed before any held connection exists.
    const Latencies quietSummary = probe(port, summary, seconds);
    std::vector<std::unique_ptr<Connection>> held;
    // Indices 0 to 63 never send anything, and 64 to 79 are the trickling ones.
    for (int i = 0; i < 64 + 16; ++i)
        held.push_back(std::make_unique<Connection>(port));
    std::atomic<bool> trickling{true};
    // Sends one byte of the request to each trickling connection per round, about one a second.
    // Once the text is used up it keeps repeating the final space of the X-Slow header, so the
    // head never ends. The one-second wait is split into 100 ms steps so the thread sees the flag
    // soon after the probe ends.
    std::thread trickle([&held, &trickling] {
        const std::string request = "GET /api/tessary/summary HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
        size_t at = 0;
        while (trickling) {
            for (size_t i = 64; i < held.size(); ++i)
                held[i]->send(std::string(1, request[std::min(at, request.size() - 1)]));
            ++at;
            for (int i = 0; i < 10 && trickling; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    const Latencies loadedSummary = probe(port, summary, seconds);
    // The thread must be stopped and joined before held is cleared, since it reads the vector.
    // Clearing closes all 80 connections before case 3.
    trickling = false;
    trickle.join();
    held.clear();
    printLatencies("2. GET summary, 64 idle + 16 at 1 byte/s", loadedSummary, quietSummary);
    std::printf("\n");

    // 3. Password guessing.
    const std::string meClose = get("/api/tessary/me", session);
    const Latencies quietMe = probe(port, meClose, seconds);
    std::atomic<bool> guessing{true};
    std::atomic<int> refused{0};
    std::atomic<int> checked{0};
    std::vector<std::thread> guessers;
    const std::string guess = R"({"email":"guessed@front.example","password":"wrong"})";
    for (int i = 0; i < 16; ++i) {
        // port is copied and everything else is shared by reference. The stop flag and both
        // counters are atomics shared by the 16 threads.
        guessers.emplace_back([&, port] {
            while (guessing) {
                Connection connection(port);
                connection.send(
                    "POST /api/tessary/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                    "Content-Type: application/json\r\nContent-Length: " +
                    std::to_string(guess.size()) + "\r\n\r\n" + guess);
                // A 429 counts as refused. Any other status, including 0 when no reply came,
                // counts as checked.
                const int status = connection.reply().first;
                (status == 429 ? refused : checked)++;
            }
        });
    }
    const Latencies guessedMe = probe(port, meClose, seconds);
    guessing = false;
    for (std::thread &guesser : guessers)
        guesser.join();
    printLatencies("3. GET me, 16 clients guessing passwords", guessedMe, quietMe);
    std::printf("%-52s %d checked, %d refused at once (429)\n\n", "  guesses", checked.load(),
                refused.load());

    // 4. Compressed bodies.
    const std::string bomb = zlibBomb(15 + 16).toStdString();
    for (const char *path : {"/api/tessary/auth/login", "/api/tessary/ingest"}) {
        // RSS is read from the service's process status before connecting and again after the
        // reply, so the printed growth covers the whole exchange. Each path gets its own
        // connection.
        const qint64 before = processStatusKiB(service.pid(), "VmRSS");
        const Clock::time_point start = Clock::now();
        Connection connection(port);
        // The head declares the compressed size as Content-Length, so the body is only large once
        // inflated. Head and body go in two sends.
        connection.send(std::string("POST ") + path +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                        "Content-Encoding: gzip\r\nContent-Length: " +
                        std::to_string(bomb.size()) + "\r\n\r\n");
        connection.send(bomb);
        // Status 0 means no reply before the receive timeout, or a closed connection.
        const int status = connection.reply().first;
        std::printf("4. %.0f KB gzip (1000 MiB inflated) to %-22s %d in %.1f ms, RSS +%lld KiB\n",
                    bomb.size() / 1000.0, path, status, msSince(start),
                    processStatusKiB(service.pid(), "VmRSS") - before);
    }

    // 5. Many ranges.
    const QByteArray file(1024 * 1024, 'r');
    // The file is written straight into the service's data directory under releases, then
    // requested by the same name under /downloads.
    QFile out(QDir(service.dataDir()).filePath(QStringLiteral("releases/bench.bin")));
    if (out.open(QIODevice::WriteOnly))
        out.write(file);
    out.close();
    // One "0-" plus 999 more ",0-" make 1000 ranges, each the whole file. A reply serving every
    // one would be about 1000 times the 1048576 bytes.
    std::string ranges = "bytes=0-";
    for (int i = 1; i < 1000; ++i)
        ranges += ",0-";
    Connection ranged(port);
    ranged.send("GET /downloads/bench.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nRange: " +
                ranges + "\r\n\r\n");
    // The reported size is the Content-Length of the reply body.
    const auto [rangeStatus, rangeBytes] = ranged.reply();
    std::printf("\n5. 1,000 ranges on a %lld-byte download: %d, %zu bytes\n", qint64(file.size()),
                rangeStatus, rangeBytes);

    service.stop();
    return 0;
}
