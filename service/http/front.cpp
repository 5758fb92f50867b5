/*
 * Accepts TCP connections on each listener, admits them through the connection table, and answers
 * their requests on workers. answer applies the cross-site check first, then the router, then the
 * 401 and 404 fallbacks, and turns exceptions into error replies before the request is logged. The
 * constructor starts the batch lanes, each an io_context on its own thread. batchLaneOf sends a
 * device batch to a lane chosen by token hash or by load. accept re-arms itself after each
 * connection, waits on a timer after an error, and ends once the acceptor is closed.
 */
#include "http/front.h"

#include "core/log.h"
#include "domain/monitoring.h"
#include "domain/readings.h"
#include "http/clientaddress.h"
#include "http/connection.h"
#include "http/requestparsing.h"
#include "storage/errors.h"

#include <algorithm>
#include <exception>

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace Http {

void logRequest(const Settings &settings, const std::string &method, const std::string &path,
                const std::string &route, int status, Clock::time_point start)
{
    // Measured from the request's start, so the figure includes queueing and the time taken to
    // build the reply.
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // Metrics take seconds (ms / 1000) under the route label, or "unmatched" when no route
    // matched.
    if (settings.metrics())
        Monitoring::metrics().recordRequest(
            route.empty() ? QStringLiteral("unmatched") : QString::fromStdString(route), status, ms / 1000);
    // Method, path, status and time only: never a query, header or body, where secrets travel.
    Log::line(QStringLiteral("%1 %2 %3 %4 ms")
                  .arg(Log::printable(method), Log::printable(path))
                  .arg(status)
                  .arg(QString::number(ms, 'f', 1)));
}

} // namespace Http

namespace {

// Connections beyond the cap that still get their 503 before they are closed.
constexpr int maxBusyAnswers = 64;

// Takes a place in the front's table, or, without one, answers 503 (while few such answers are
// under way; beyond them the connection is closed at once).
template <class Stream>
void admit(HttpService::Front &front, std::shared_ptr<Http::Connection<Stream>> connection)
{
    // The table's callback holds only a weak pointer, so the table does not keep a finished
    // connection alive.
    const std::weak_ptr<Http::Connection<Stream>> weak = connection;
    const ConnectionTable::Id place =
        front.table.admit(connection->client(), [weak, executor = connection->executor()] {
            // giveWay runs on the connection's own executor, not on the thread that calls the
            // table's callback.
            asio::post(executor, [weak] {
                if (const auto dropped = weak.lock())
                    dropped->giveWay();
            });
        });
    // A place of 0 means the table refused the connection. Once 64 busy answers are under way,
    // neither start is called.
    if (place != 0)
        connection->start(place);
    else if (front.busyAnswers.load() < maxBusyAnswers)
        connection->startBusy();
}

void startConnection(HttpService::Front &front, const Http::Listener &listener, tcp::socket socket)
{
    // A failed no_delay option is ignored, and the connection is served anyway.
    beast::error_code ec;
    // Headers and body leave at once, not after the peer's delayed acknowledgement.
    socket.set_option(tcp::no_delay(true), ec);
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    // remote_endpoint fails when the peer is already gone. The socket is then closed and nothing
    // is admitted.
    if (ec) {
        socket.close(ec);
        return;
    }
    std::string client = peer.address().to_string();
    // TLS is used only when the front has a TLS context and the listener is marked for TLS.
    if (front.tls && listener.tls) {
        using Http::TlsStream;
        admit(front, std::make_shared<Http::Connection<TlsStream>>(
                         front, listener, TlsStream(std::move(socket), *front.tls), std::move(client)));
    } else {
        using Http::PlainStream;
        admit(front, std::make_shared<Http::Connection<PlainStream>>(
                         front, listener, PlainStream(std::move(socket)), std::move(client)));
    }
}

} // namespace

HttpService::Front::Front(ServiceContext &serviceContext)
    : context(serviceContext)
    , settings(serviceContext.settings)
    , trustedProxies(addressList(serviceContext.settings.trustedProxies))
    , table(serviceContext.settings.maxConnections, serviceContext.settings.maxConnectionsPerAddress,
            trustedProxies)
    , workers(size_t(serviceContext.settings.workers))
    , idle(asio::make_work_guard(io))
{
    // Four lanes when the database takes one writer at a time, otherwise one lane per worker.
    const int lanes = Readings::writesOneAtATime() ? oneWriterLaneCount : settings.workers;
    for (int i = 0; i < lanes; ++i) {
        batchLanes.push_back(std::make_unique<BatchLane>());
        BatchLane &lane = *batchLanes.back();
        // The thread keeps a reference to the lane. The unique_ptr keeps the lane's address fixed
        // while the vector grows.
        lane.thread = std::thread([&lane] { runCatching(lane.io); });
    }
}

void HttpService::Front::runCatching(asio::io_context &context)
{
    // After a handler throws, run is entered again. The loop ends only when run returns normally,
    // that is, when the context is stopped or has no more work.
    for (;;) {
        try {
            context.run();
            return;
        } catch (const std::exception &e) {
            Log::line(QStringLiteral("error: a connection failed: %1").arg(QString::fromUtf8(e.what())));
        }
    }
}

bool HttpService::Front::isDeviceBatch(const Http::Request &request)
{
    return request.method == "POST" && request.path == Http::ingestPath;
}

HttpService::Front::BatchLane &HttpService::Front::batchLaneOf(const Http::Request &request)
{
    if (Readings::writesOneAtATime()) {
        // The same token always lands on the same lane: with 4 lanes, lane = hash % 4. Requests
        // without the header all share one lane.
        const size_t device = std::hash<std::string>{}(request.header("Authorization"));
        return *batchLanes[device % batchLanes.size()];
    }
    // A connection already running on a lane is answered on that lane.
    for (const std::unique_ptr<BatchLane> &lane : batchLanes) {
        if (lane->io.get_executor().running_in_this_thread())
            return *lane; // a connection that moved already stays
    }
    // The lane with the fewest connections wins. On a tie, min_element picks the earliest lane.
    return **std::min_element(batchLanes.cbegin(), batchLanes.cend(),
                              [](const std::unique_ptr<BatchLane> &a, const std::unique_ptr<BatchLane> &b) {
                                  return a->connections < b->connections;
                              });
}

void HttpService::Front::stopBatches()
{
    // Every lane is stopped before any is joined, so the lanes wind down together instead of one
    // after another.
    for (const std::unique_ptr<BatchLane> &lane : batchLanes)
        lane->io.stop();
    for (const std::unique_ptr<BatchLane> &lane : batchLanes) {
        // joinable makes a second call harmless; both run and the destructor call this.
        if (lane->thread.joinable())
            lane->thread.join();
    }
}

bool HttpService::Front::isCrossSite(const Http::Request &request) const
{
    // Paths outside the API and the ingest path are never treated as cross-site.
    if (!Http::isApiPath(request.path) || request.path == Http::ingestPath)
        return false;
    return Http::isCrossSiteOrigin(request.header("Origin"), request.header("Host"), settings.tls(),
                                   context.publicOrigin.toStdString());
}

Http::Outgoing HttpService::Front::answer(const Http::Listener &listener, Http::Request &request,
                                          Http::Clock::time_point start) const
{
    using Http::statusText;
    Http::Reply reply;
    try {
        // A cross-site request gets 403 before the router runs, so no handler sees it.
        if (isCrossSite(request)) {
            reply = Http::error(403, statusText(403));
        } else if (std::optional<Http::Reply> routed = listener.router->dispatch(request)) {
            reply = std::move(*routed);
        } else if (Http::isApiPath(request.path) && !Http::isPublicApiPath(request.path) &&
                   !listener.router->callerOf(request)) {
            // Every API path but the public ones answers 401 without a session, even unknown ones.
            reply = Http::unauthorised();
        } else {
            reply = Http::error(404, statusText(404));
        }
    } catch (const Database::StorageUnavailable &) {
        reply = Http::databaseUnavailable(); // the session check of an unknown API path
    } catch (const std::exception &e) {
        Log::line(QStringLiteral("error: %1").arg(QString::fromUtf8(e.what())));
        reply = Http::error(500, statusText(500));
    }
    // Logged after outgoingReply, so the log and metrics show the final status.
    Http::Outgoing out = Http::outgoingReply(std::move(reply), request, start);
    Http::logRequest(settings, request.method, request.path, request.route, out.status, start);
    return out;
}

void HttpService::Front::accept(Http::Listener &listener)
{
    listener.acceptor.async_accept(io, [this, &listener](beast::error_code ec, tcp::socket socket) {
        // stop closes the acceptor, and this check ends the loop without re-arming it.
        if (!listener.acceptor.is_open())
            return;
        if (!ec) {
            startConnection(*this, listener, std::move(socket));
            // Exactly one accept is outstanding per listener at any time.
            return accept(listener);
        }
        // Out of descriptors, most likely: try again shortly instead of spinning.
        listener.retry.expires_after(std::chrono::milliseconds(100));
        // The error code is ignored: on a cancel from stop the acceptor is closed, so the check
        // below does not re-arm.
        listener.retry.async_wait([this, &listener](beast::error_code) {
            if (listener.acceptor.is_open())
                accept(listener);
        });
    });
}
