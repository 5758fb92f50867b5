#pragma once

// What both service benchmarks use: plain HTTP requests timed to the first and last byte, a
// device connection kept alive, percentiles and plausible readings.
#include "serviceprocess.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>
#include <QStringList>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <thread>
#include <vector>

namespace ServiceBench {

struct Timed
{
    int status = 0;
    double firstByteMs = 0;
    double totalMs = 0;
    qint64 bytes = 0;
    QByteArray body; // without the head; chunked bodies left as sent
};

inline int portOf(const QString &origin)
{
    return origin.section(QLatin1Char(':'), -1).toInt();
}

// One request on a fresh connection, read to the end.
inline Timed request(int port, const QByteArray &method, const QByteArray &path, const QByteArray &headers = {},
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

// Seconds for `threads` threads to run send(0) … send(threads - 1), all at once.
template<typename Send>
double inThreads(int threads, Send send)
{
    QElapsedTimer clock;
    clock.start();
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
        running.emplace_back([t, &send] { send(t); });
    for (std::thread &t : running)
        t.join();
    return double(clock.nsecsElapsed()) / 1e9;
}

inline double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

// A plausible reading of a site at `ts`: sun, output, load, battery.
inline QByteArray readingJson(double ts, double dcKw, bool battery, int siteIndex)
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

// The two benchmarks: `bench_service fleet …` and `bench_service ingest …`.
// The arguments of `ingest`: READINGS [ROUNDS] [SIZES] after the mode; none when they make no run.
struct IngestRun
{
    int readings = 0;
    int rounds = 1;
    std::vector<int> sizes;
};
inline std::optional<IngestRun> ingestRun(const QStringList &args, const QString &defaultSizes)
{
    IngestRun run;
    run.readings = args.value(2).toInt();
    run.rounds = qMax(1, args.value(3).toInt());
    for (const QString &size : args.value(4, defaultSizes).split(QLatin1Char(',')))
        run.sizes.push_back(size.toInt());
    if (run.readings < 10 || std::any_of(run.sizes.cbegin(), run.sizes.cend(), [](int size) { return size < 1; }))
        return std::nullopt;
    return run;
}

// Starts `service` with the bench's one account and signs a client in; false when either fails.
inline bool startSignedIn(ServiceProcess *service, std::optional<ApiClient> *client)
{
    const QString email = QStringLiteral("bench@korvex.example");
    const QString password = QStringLiteral("bench password");
    if (!service->addUser(email, QStringLiteral("Bench"), QStringLiteral("Bench Org"), password) ||
        !service->start())
        return false;
    client->emplace(service->origin());
    return (*client)->login(email, password) == 200;
}

int fleetBench(const QStringList &args);
int ingestBench(const QStringList &args);

} // namespace ServiceBench
