#pragma once

#include "core/settings.h"
#include "domain/servicecontext.h"
#include "http/connectiontable.h"
#include "http/httpservice.h"
#include "http/replypolicy.h"
#include "http/requesthead.h"
#include "http/router.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// The parts of the front that outlive a connection: the listeners with their accept loops, the
// threads, and the shared counters. HttpService owns one and drives its life cycle.
namespace Http {

// Streamed replies (exports) are produced on threads of their own, so that a client that does
// not read holds one of these, never a worker.
inline constexpr int streamThreads = 8;

// One listening socket and what its connections are served with.
struct Listener
{
    Listener(boost::asio::io_context &io, HostCheck hostCheck)
        : acceptor(io)
        , retry(io)
        , hosts(std::move(hostCheck))
    {}
    boost::asio::ip::tcp::acceptor acceptor;
    boost::asio::steady_timer retry;
    std::shared_ptr<const Router> router;
    bool tls = true;                                            // when the API has TLS
    boost::asio::ip::tcp protocol = boost::asio::ip::tcp::v4(); // of the sockets it accepts
    HostCheck hosts;                                            // what a request's Host may name
};

// One log line, and the request's figures when a metrics listener serves them. `route` is the
// matched route's label: the figures never take the raw path, so that ids and hostile paths
// make no series of their own.
void logRequest(const Settings &settings, const std::string &method, const std::string &path,
                const std::string &route, int status, Clock::time_point start);

} // namespace Http

struct HttpService::Front
{
    explicit Front(ServiceContext &serviceContext);

    ServiceContext &context;
    const Settings &settings;
    const std::vector<std::string> trustedProxies;
    ConnectionTable table;
    std::atomic<int> busyAnswers{0};
    std::atomic<int> queued{0};
    std::atomic<bool> stopping{false};
    std::unique_ptr<boost::asio::ssl::context> tls;
    // Declared after what its handlers use, so it is destroyed first.
    boost::asio::io_context io{1};
    boost::asio::thread_pool workers;
    boost::asio::thread_pool streams{Http::streamThreads};
    // Device batches are answered on threads of their own, not the pool. A plain connection moves
    // to its batch thread as a whole with its first batch: that batch and the ones after it are
    // read, written and answered there, without waking another thread twice per batch.
    // - Where the database takes one writer at a time (SQLite): a few threads, a device always on
    //   the same one (chosen by its token), so that its batches are answered in order. The writes
    //   of batches that reach the one writer together are committed together
    //   (Database::writeTogether), so devices on different threads share a commit; one device
    //   keeps one connection, which keeps its pages cached (a connection that did not make the
    //   last write reads its pages again from the file).
    // - Where writes of different sites go on side by side (PostgreSQL): as many threads as
    //   workers, a new connection on the one that holds the fewest, so that a device whose batch
    //   waits for its site's lock holds up as few others as can be.
    struct BatchLane
    {
        // Plain connections moved here and still open; declared first, as the connections that
        // `io` still holds when it goes count themselves out.
        std::atomic<int> connections{0};
        boost::asio::io_context io{1};
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> idle{
            boost::asio::make_work_guard(io)};
        std::thread thread;
    };
    static constexpr int oneWriterLaneCount = 4;
    std::vector<std::unique_ptr<BatchLane>> batchLanes;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> idle;
    std::vector<std::unique_ptr<Http::Listener>> listeners;

    // Runs an I/O thread until it is stopped. A handler that throws ends only its connection
    // (whose deadline closes it), never the thread or the process.
    static void runCatching(boost::asio::io_context &context);

    // On a worker thread: the route's reply, with the headers every reply carries.
    Http::Outgoing answer(const Http::Listener &listener, Http::Request &request,
                          Http::Clock::time_point start) const;
    bool isCrossSite(const Http::Request &request) const;
    static bool isDeviceBatch(const Http::Request &request);
    // The batch thread that answers `request`, a device batch.
    BatchLane &batchLaneOf(const Http::Request &request);
    // Accepts the listener's connections until it is closed.
    void accept(Http::Listener &listener);
    void stopBatches();
};
