#include "http/httpservice.h"

#include "core/log.h"
#include "domain/monitoring.h"
#include "domain/readings.h"
#include "domain/servicecontext.h"
#include "http/compression.h"
#include "http/connectiontable.h"
#include "http/requesthead.h"
#include "http/router.h"
#include "http/routes.h"

#include <QFile>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <future>
#include <optional>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// A request body read straight into the QByteArray the routes take, so that a batch of
// readings is not copied once more after it arrived.
struct ByteArrayBody
{
    using value_type = QByteArray;

    static std::uint64_t size(const value_type &body) { return std::uint64_t(body.size()); }

    class reader
    {
      public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields> &, value_type &body)
            : m_body(body)
        {}

        // The parser has checked a declared length against its body limit already.
        void init(const boost::optional<std::uint64_t> &length, beast::error_code &ec)
        {
            if (length)
                m_body.reserve(qsizetype(*length));
            ec = {};
        }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence &buffers, beast::error_code &ec)
        {
            std::size_t taken = 0;
            for (const asio::const_buffer buffer : beast::buffers_range_ref(buffers)) {
                m_body.append(static_cast<const char *>(buffer.data()), qsizetype(buffer.size()));
                taken += buffer.size();
            }
            ec = {};
            return taken;
        }

        void finish(beast::error_code &ec) { ec = {}; }

      private:
        value_type &m_body;
    };
};

// Longer request paths are refused before any pattern sees them.
constexpr size_t maxTargetBytes = 2048;
// Requests waiting for a worker, per worker, before the front answers 503.
constexpr int queuedPerWorker = 32;
// Room a request head is read into at a time.
constexpr size_t headReadBytes = 4096;
// After refusing a request whose body was not read, unread bytes are drained this long and this
// far, so that a client that sends its whole body before reading sees the answer, not a reset.
constexpr auto lingerTime = std::chrono::seconds(3);
constexpr size_t lingerBytes = 8 * 1024 * 1024;
// Files are sent in pieces of this size from the I/O thread, never read whole.
constexpr qint64 filePieceBytes = 64 * 1024;
// Streamed replies (exports) are produced on threads of their own, so that a client that does
// not read holds one of these, never a worker.
constexpr int streamThreads = 8;
// Connections beyond the cap that still get their 503 before they are closed.
constexpr int maxBusyAnswers = 64;
// Replies smaller than this are not worth compressing.
constexpr int gzipMinimumBytes = 1024;

QString statusText(int status)
{
    switch (status) {
    case 400:
        return QStringLiteral("bad request");
    case 401:
        return QStringLiteral("sign in first");
    case 403:
        return QStringLiteral("cross-site request refused");
    case 404:
        return QStringLiteral("not found");
    case 408:
        return QStringLiteral("the request did not arrive in time");
    case 413:
        return QStringLiteral("request body too large");
    case 414:
        return QStringLiteral("request line too long");
    case 415:
        return QStringLiteral("send the body as uncompressed application/json");
    case 431:
        return QStringLiteral("request headers too large");
    case 503:
        return QStringLiteral("busy, try again");
    default:
        return status >= 500 ? QStringLiteral("internal error") : QStringLiteral("request failed");
    }
}

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

std::string trimmed(const std::string &text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool startsWith(const std::string &text, const std::string &prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool isApiPath(const std::string &path)
{
    return startsWith(path, std::string(Http::apiBase) + '/');
}

// Paths below the API base that answer without a session.
bool isPublicApiPath(const std::string &path)
{
    const std::string base = std::string(Http::apiBase) + '/';
    return path == base + "auth/login" || path == base + "ingest";
}

bool isJsonContentType(const std::string &value)
{
    return lower(trimmed(value.substr(0, value.find(';')))) == "application/json";
}

// The weight an Accept-Encoding item gives its coding: its "q" parameter, 1 without one.
// "q=0", "q=0.0" and "q=0.000" all refuse the coding.
double codingWeight(const std::string &item)
{
    size_t from = item.find(';');
    while (from != std::string::npos) {
        const size_t next = item.find(';', from + 1);
        const size_t length = next == std::string::npos ? next : next - from - 1;
        const std::string parameter = trimmed(item.substr(from + 1, length));
        if (startsWith(parameter, "q="))
            return std::strtod(parameter.c_str() + 2, nullptr);
        from = next;
    }
    return 1;
}

bool acceptsGzip(const Http::Request &request)
{
    for (const std::string &header : request.headerValues("Accept-Encoding")) {
        const std::string value = lower(header);
        size_t from = 0;
        while (from <= value.size()) {
            const size_t comma = value.find(',', from);
            const std::string item =
                value.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
            const std::string coding = trimmed(item.substr(0, item.find(';')));
            if ((coding == "gzip" || coding == "x-gzip") && codingWeight(item) > 0)
                return true;
            if (comma == std::string::npos)
                break;
            from = comma + 1;
        }
    }
    return false;
}

bool isCompressible(const std::string &contentType)
{
    return startsWith(contentType, "application/json") || startsWith(contentType, "text/");
}

// One log line, and the request's figures when a metrics listener serves them. `route` is the
// matched route's label: the figures never take the raw path, so that ids and hostile paths
// make no series of their own.
void logRequest(const Settings &settings, const std::string &method, const std::string &path,
                const std::string &route, int status, Clock::time_point start)
{
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (settings.metrics())
        Monitoring::metrics().recordRequest(
            route.empty() ? QStringLiteral("unmatched") : QString::fromStdString(route), status, ms / 1000);
    // Method, path, status and time only: never a query, header or body, where secrets travel.
    Log::line(QStringLiteral("%1 %2 %3 %4 ms")
                  .arg(Log::printable(method), Log::printable(path))
                  .arg(status)
                  .arg(QString::number(ms, 'f', 1)));
}

// A reply as it goes on the wire.
struct Outgoing
{
    int status = 200;
    Http::HeaderList headers;
    std::string body;
    Http::BodyWriter stream;
    std::optional<Http::FileBody> file;
    bool gzip = false;
    Clock::time_point notBefore; // not sent before this
};

} // namespace

struct Listener
{
    Listener(asio::io_context &io, Http::HostCheck hostCheck)
        : acceptor(io)
        , retry(io)
        , hosts(std::move(hostCheck))
    {}
    tcp::acceptor acceptor;
    asio::steady_timer retry;
    std::shared_ptr<const Http::Router> router;
    bool tls = true;          // when the API has TLS
    tcp protocol = tcp::v4(); // of the sockets it accepts
    Http::HostCheck hosts;    // what a request's Host may name
};

namespace {

std::vector<std::string> addressList(const QString &text)
{
    std::vector<std::string> addresses;
    for (const QString &part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        if (!part.trimmed().isEmpty())
            addresses.push_back(part.trimmed().toStdString());
    }
    return addresses;
}

bool isAddress(const std::string &text)
{
    boost::system::error_code error;
    asio::ip::make_address(text, error);
    return !error;
}

} // namespace

// The client a request comes from: the peer, or, when the peer is a trusted proxy, the nearest
// address in X-Forwarded-For that is not one of the trusted proxies. A header from anyone else
// is ignored, so a client cannot choose its own address (and so its sign-in back-off).
std::string clientAddressOf(const std::string &peer, const std::string &forwardedFor,
                            const std::vector<std::string> &trustedProxies)
{
    const auto trusted = [&trustedProxies](const std::string &address) {
        return std::find(trustedProxies.begin(), trustedProxies.end(), address) != trustedProxies.end();
    };
    if (!trusted(peer))
        return peer;
    const std::vector<std::string> hops = addressList(QString::fromStdString(forwardedFor));
    for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
        if (!isAddress(*hop))
            return peer;
        if (!trusted(*hop))
            return *hop;
    }
    return peer;
}

bool cameOverHttps(bool tlsHere, const std::string &peer, const std::string &forwardedProto,
                   const std::vector<std::string> &trustedProxies, const QString &publicOrigin)
{
    if (tlsHere || publicOrigin.startsWith(QLatin1String("https://"), Qt::CaseInsensitive))
        return true;
    if (std::find(trustedProxies.begin(), trustedProxies.end(), peer) == trustedProxies.end())
        return false;
    // The proxy next to the service names the scheme last.
    const size_t comma = forwardedProto.rfind(',');
    return lower(trimmed(comma == std::string::npos ? forwardedProto : forwardedProto.substr(comma + 1))) ==
           "https";
}

struct HttpService::Front
{
    explicit Front(ServiceContext &serviceContext)
        : context(serviceContext)
        , settings(serviceContext.settings)
        , trustedProxies(addressList(serviceContext.settings.trustedProxies))
        , table(serviceContext.settings.maxConnections, serviceContext.settings.maxConnectionsPerAddress,
                trustedProxies)
        , workers(size_t(serviceContext.settings.workers))
        , idle(asio::make_work_guard(io))
        , batchIdle(asio::make_work_guard(batchIo))
        , batchThread([this] { runCatching(batchIo); })
    {}

    ServiceContext &context;
    const Settings &settings;
    const std::vector<std::string> trustedProxies;
    ConnectionTable table;
    std::atomic<int> busyAnswers{0};
    std::atomic<int> queued{0};
    std::atomic<bool> stopping{false};
    std::unique_ptr<ssl::context> tls;
    // Declared after what its handlers use, so it is destroyed first.
    asio::io_context io{1};
    asio::thread_pool workers;
    asio::thread_pool streams{streamThreads};
    // Device batches, when the database takes one writer at a time (SQLite): on one thread, so
    // that one connection writes them all and keeps its pages cached. A connection that did not
    // make the last write reads its pages again from the file: 15-20 % of the CPU time of a
    // batch of 100 readings. A plain connection moves to this thread as a whole with its first
    // batch: that batch and the ones after it are read, written and answered here, without
    // waking another thread twice per batch.
    asio::io_context batchIo{1};
    asio::executor_work_guard<asio::io_context::executor_type> idle;
    asio::executor_work_guard<asio::io_context::executor_type> batchIdle;
    std::thread batchThread;
    std::vector<std::unique_ptr<Listener>> listeners;

    // Runs an I/O thread until it is stopped. A handler that throws ends only its connection
    // (whose deadline closes it), never the thread or the process.
    static void runCatching(asio::io_context &context);

    std::chrono::seconds seconds(int value) const { return std::chrono::seconds(value); }

    // On a worker thread: the route's reply, with the headers every reply carries.
    Outgoing answer(const Listener &listener, Http::Request &request, Clock::time_point start) const;
    bool isCrossSite(const Http::Request &request) const;
    bool isBatchOfOneWriter(const Http::Request &request) const;
    void accept(Listener &listener);
    void stopBatches();
};

void HttpService::Front::runCatching(asio::io_context &context)
{
    for (;;) {
        try {
            context.run();
            return;
        } catch (const std::exception &e) {
            Log::line(QStringLiteral("error: a connection failed: %1").arg(QString::fromUtf8(e.what())));
        }
    }
}

bool HttpService::Front::isBatchOfOneWriter(const Http::Request &request) const
{
    return request.method == "POST" && request.path == Http::ingestPath && Readings::writesOneAtATime();
}

void HttpService::Front::stopBatches()
{
    batchIo.stop();
    if (batchThread.joinable())
        batchThread.join();
}

bool HttpService::Front::isCrossSite(const Http::Request &request) const
{
    if (!isApiPath(request.path) || request.path == Http::ingestPath)
        return false;
    const std::string origin = lower(trimmed(request.header("Origin")));
    if (origin.empty())
        return false;
    const std::string scheme = settings.tls() ? "https://" : "http://";
    return origin != lower(scheme + trimmed(request.header("Host"))) &&
           origin != lower(context.publicOrigin.toStdString());
}

Outgoing HttpService::Front::answer(const Listener &listener, Http::Request &request,
                                    Clock::time_point start) const
{
    Http::Reply reply;
    try {
        if (isCrossSite(request)) {
            reply = Http::error(403, statusText(403));
        } else if (std::optional<Http::Reply> routed = listener.router->dispatch(request)) {
            reply = std::move(*routed);
        } else if (isApiPath(request.path) && !isPublicApiPath(request.path) &&
                   !listener.router->callerOf(request)) {
            // Every API path but the public ones answers 401 without a session, even unknown ones.
            reply = Http::unauthorised();
        } else {
            reply = Http::error(404, statusText(404));
        }
    } catch (const std::exception &e) {
        Log::line(QStringLiteral("error: %1").arg(QString::fromUtf8(e.what())));
        reply = Http::error(500, statusText(500));
    }

    Outgoing out;
    out.status = reply.status;
    out.headers = std::move(reply.headers);
    out.stream = std::move(reply.stream);
    out.file = std::move(reply.file);
    out.notBefore = start + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(reply.notBeforeSeconds));
    out.headers.emplace_back("Content-Type", reply.contentType);
    out.headers.emplace_back("X-Content-Type-Options", "nosniff");
    const auto named = [&out](const char *name) {
        return std::any_of(out.headers.begin(), out.headers.end(),
                           [name](const auto &header) { return lower(header.first) == lower(name); });
    };
    // Replies carry account data: no cache may keep them.
    if (!named("Cache-Control"))
        out.headers.emplace_back("Cache-Control", "no-store");
    if (request.secure)
        out.headers.emplace_back("Strict-Transport-Security", "max-age=31536000");
    if (isCompressible(reply.contentType) && !named("Content-Range") && !out.file) {
        out.headers.emplace_back("Vary", "Accept-Encoding");
        out.gzip = acceptsGzip(request) && (out.stream || reply.body.size() >= gzipMinimumBytes);
    }
    if (out.gzip) {
        out.headers.emplace_back("Content-Encoding", "gzip");
        if (!out.stream)
            reply.body = Http::gzip(reply.body);
    }
    if (!out.stream)
        out.body = reply.body.toStdString();
    logRequest(settings, request.method, request.path, request.route, out.status, start);
    return out;
}

namespace {

// One client connection, plain or TLS. Everything but the route handler runs on the I/O
// thread (or, once it has posted a device batch, on the batch thread); reads run under the
// front's own deadline timer so that a late request still gets its 408, writes under the
// stream's.
template <class Stream> class Connection : public std::enable_shared_from_this<Connection<Stream>>
{
  public:
    static constexpr bool isTls = !std::is_same_v<Stream, beast::tcp_stream>;

    Connection(HttpService::Front &front, const Listener &listener, Stream stream, std::string client)
        : m_front(front)
        , m_listener(listener)
        , m_stream(std::move(stream))
        , m_deadline(m_stream.get_executor())
        , m_client(std::move(client))
    {
        m_buffer.max_size(Http::maxBufferedBytes);
    }
    ~Connection()
    {
        m_front.table.release(m_place);
        if (m_busy)
            --m_front.busyAnswers;
    }

    const std::string &client() const { return m_client; }
    asio::any_io_executor executor() { return m_stream.get_executor(); }

    // `place`: its entry in the front's table of connections.
    void start(ConnectionTable::Id place)
    {
        m_place = place;
        afterHandshake([self = this->shared_from_this()] { self->readHeader(); });
    }

    // No room for this connection: it gets a 503 and is closed.
    void startBusy()
    {
        m_busy = true;
        ++m_front.busyAnswers;
        afterHandshake([self = this->shared_from_this()] { self->refuse(503); });
    }

    // The table needs its place for a newcomer: closed unless a request has begun meanwhile.
    void giveWay()
    {
        if (!m_active)
            close();
    }

  private:
    enum class Phase { Idle, Request, Linger };

    beast::tcp_stream &tcp() { return beast::get_lowest_layer(m_stream); }

    template <class Next> void afterHandshake(Next next)
    {
        armDeadline(m_front.settings.requestTimeoutSeconds, Phase::Request);
        if constexpr (isTls) {
            m_stream.async_handshake(ssl::stream_base::server,
                                     [self = this->shared_from_this(), next](beast::error_code ec) {
                                         if (ec)
                                             return self->close();
                                         next();
                                     });
        } else {
            next();
        }
    }

    // The front's own timer cancels the read in progress, so that a late request still gets its
    // 408. A read that completed just before and whose handler is queued starts the next one
    // on the stream, which closes the socket a second later: the connection ends either way.
    void armDeadline(int seconds, Phase phase)
    {
        m_phase = phase;
        m_timedOut = false;
        tcp().expires_after(std::chrono::seconds(seconds + 1));
        const int generation = ++m_generation;
        m_deadline.expires_after(std::chrono::seconds(seconds));
        m_deadline.async_wait([self = this->shared_from_this(), generation](beast::error_code ec) {
            if (ec || generation != self->m_generation)
                return;
            self->m_timedOut = true;
            beast::error_code ignored;
            self->tcp().socket().cancel(ignored);
        });
    }

    void disarmDeadline()
    {
        ++m_generation;
        m_deadline.cancel();
        tcp().expires_never();
    }

    // Between requests of a kept-alive connection: wait for the first byte of the next one.
    void awaitNextRequest()
    {
        if (m_buffer.size() > 0) {
            armDeadline(m_front.settings.requestTimeoutSeconds, Phase::Request);
            return readHeader();
        }
        armDeadline(m_front.settings.keepAliveSeconds, Phase::Idle);
        m_stream.async_read_some(
            m_buffer.prepare(4096), [self = this->shared_from_this()](beast::error_code ec, size_t read) {
                if (ec)
                    return self->close();
                self->m_buffer.commit(read);
                self->armDeadline(self->m_front.settings.requestTimeoutSeconds, Phase::Request);
                self->readHeader();
            });
    }

    void readHeader()
    {
        m_parser.emplace();
        m_parser->header_limit(std::uint32_t(m_front.settings.maxHeaderBytes));
        m_parser->body_limit(std::uint64_t(m_front.settings.maxBodyBytes));
        m_headSearched = 0;
        parseHead();
    }

    // Reads until the whole head is buffered, checks its raw lines, then lets the parser read
    // it. The head stays within the header limit, so the parser never meets a field larger
    // than it can hold.
    void parseHead()
    {
        const std::string_view buffered(static_cast<const char *>(m_buffer.data().data()), m_buffer.size());
        if (!buffered.empty() && !m_active) {
            m_active = true;
            m_front.table.markActive(m_place);
        }
        const std::optional<size_t> end = Http::endOfHead(buffered, m_headSearched);
        if (!end) {
            const size_t limit = size_t(m_front.settings.maxHeaderBytes);
            if (buffered.size() >= limit)
                return refuse(431);
            m_headSearched = buffered.size() >= 3 ? buffered.size() - 3 : 0;
            m_stream.async_read_some(
                m_buffer.prepare(std::min(headReadBytes, limit - buffered.size())),
                [self = this->shared_from_this()](beast::error_code ec, size_t read) {
                    self->m_buffer.commit(read);
                    if (self->m_timedOut)
                        return self->refuse(self->m_buffer.size() > 0 ? 408 : 0);
                    if (ec)
                        return self->refuse(self->readFailure(ec, self->m_buffer.size() > 0));
                    self->parseHead();
                });
            return;
        }
        m_start = Clock::now();
        if (*end > size_t(m_front.settings.maxHeaderBytes))
            return refuse(431);
        if (Http::hasFoldedLine(buffered.substr(0, *end)))
            return refuse(400);
        beast::error_code ec;
        try {
            m_buffer.consume(m_parser->put(asio::buffer(buffered.data(), *end), ec));
        } catch (const std::exception &) {
            ec = http::error::header_limit;
        }
        if (!ec && !m_parser->is_header_done())
            ec = http::error::partial_message;
        onHeader(ec);
    }

    // The status a failed read earns; 0: close without an answer.
    int readFailure(beast::error_code ec, bool anythingRead) const
    {
        // Only a chunk-size line or the trailers fill the buffer once the head is read.
        if (ec == http::error::body_limit || ec == http::error::buffer_overflow)
            return 413;
        if (ec == http::error::header_limit)
            return 431;
        if (m_timedOut)
            return anythingRead ? 408 : 0;
        if (ec == http::error::end_of_stream || ec == asio::error::eof ||
            ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
            ec == ssl::error::stream_truncated)
            return 0;
        return 400;
    }

    void onHeader(beast::error_code ec)
    {
        if (ec)
            return refuse(readFailure(ec, true));
        const auto &head = m_parser->get();
        m_method = std::string(head.method_string());
        m_path = std::string(head.target().substr(0, head.target().find('?')));
        if (!hasAcceptableHost(head))
            return refuse(400);
        if (size_t(std::distance(head.begin(), head.end())) > size_t(m_front.settings.maxHeaderCount))
            return refuse(431);
        if (head.target().size() > maxTargetBytes)
            return refuse(414);
        // Request bodies are read as they are: a compressed one would bypass the size limit.
        const std::string encoding = lower(trimmed(std::string(head[http::field::content_encoding])));
        if (!encoding.empty() && encoding != "identity")
            return refuse(415);
        const std::string transfer = lower(trimmed(std::string(head[http::field::transfer_encoding])));
        if (!transfer.empty() && transfer != "chunked")
            return refuse(415);
        if (head.method() == http::verb::post &&
            !isJsonContentType(std::string(head[http::field::content_type])))
            return refuse(415);

        if (m_parser->is_done())
            return dispatch();
        if (lower(std::string(head[http::field::expect])) == "100-continue") {
            auto proceed = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
            tcp().expires_after(std::chrono::seconds(m_front.settings.ioTimeoutSeconds));
            return http::async_write(
                m_stream, *proceed, [self = this->shared_from_this(), proceed](beast::error_code ec, size_t) {
                    if (ec)
                        return self->close();
                    // The body is read under the request's deadline again.
                    self->tcp().expires_at(self->m_deadline.expiry() + std::chrono::seconds(1));
                    self->readBody();
                });
        }
        readBody();
    }

    void readBody()
    {
        // Beast reads into the buffer's free room, at least 512 bytes: give a large body room for
        // fewer, larger reads while it arrives (given back once the request is read).
        const boost::optional<std::uint64_t> length = m_parser->content_length();
        if (!length || *length > Http::maxBufferedBytes / 16)
            m_buffer.reserve(Http::maxBufferedBytes);
        http::async_read(m_stream, m_buffer, *m_parser,
                         [self = this->shared_from_this()](beast::error_code ec, size_t) {
                             if (self->m_timedOut)
                                 return self->refuse(408);
                             if (ec)
                                 return self->refuse(self->readFailure(ec, true));
                             self->dispatch();
                         });
    }

    // One Host on HTTP/1.1 (none or one before), naming this service: a page on another name
    // that resolves here (DNS rebinding) is refused.
    bool hasAcceptableHost(const http::request_header<> &head) const
    {
        const auto hosts = head.equal_range(http::field::host);
        const auto count = std::distance(hosts.first, hosts.second);
        if (count == 0)
            return head.version() < 11;
        return count == 1 && m_listener.hosts.accepts(hosts.first->value());
    }

    // Answers without reading further, then closes: the rest of the request is never read.
    void refuse(int status)
    {
        disarmDeadline();
        if (status == 0)
            return close();
        if (m_method.empty())
            m_method = "-";
        if (m_path.empty())
            m_path = "-";
        logRequest(m_front.settings, m_method, m_path, "refused", status, m_start);
        const Http::Reply reply = Http::error(status, statusText(status));
        Outgoing out;
        out.status = status;
        out.headers = {{"Content-Type", reply.contentType},
                       {"X-Content-Type-Options", "nosniff"},
                       {"Cache-Control", "no-store"}};
        if (status == 503)
            out.headers.emplace_back("Retry-After", "1");
        if (m_front.settings.tls())
            out.headers.emplace_back("Strict-Transport-Security", "max-age=31536000");
        out.body = reply.body.toStdString();
        m_keepAlive = false;
        send(std::make_shared<Outgoing>(std::move(out)));
    }

    void dispatch()
    {
        disarmDeadline();
        auto &message = m_parser->get();
        m_keepAlive = message.keep_alive() && m_served + 1 < m_front.settings.keepAliveRequests;
        m_version = message.version();

        Http::Request request;
        request.method = m_method;
        if (!readTarget(message.target(), request))
            return refuse(400);
        for (const auto &field : message)
            request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        request.body = std::move(message.body());
        request.clientAddress =
            clientAddressOf(m_client, request.header("X-Forwarded-For"), m_front.trustedProxies);
        request.secure = cameOverHttps(isTls, m_client, request.header("X-Forwarded-Proto"),
                                       m_front.trustedProxies, m_front.context.publicOrigin);
        m_parser.reset();
        m_buffer.shrink_to_fit();

        if (m_front.queued.load() >= m_front.settings.workers * queuedPerWorker)
            return refuse(503);
        const bool batch = m_front.isBatchOfOneWriter(request);
        std::shared_ptr<Connection> server = this->shared_from_this();
        if constexpr (!isTls) {
            if (batch && !m_front.batchIo.get_executor().running_in_this_thread())
                server = movedToBatchThread();
        }
        if (!server)
            return;
        ++m_front.queued;
        const asio::any_io_executor servedOn = batch ? asio::any_io_executor(m_front.batchIo.get_executor())
                                                     : asio::any_io_executor(m_front.workers.get_executor());
        asio::post(servedOn, [server, request = std::move(request)]() mutable {
            --server->m_front.queued;
            server->serve(request);
        });
    }

    // A device batch on a plain connection: the socket, with what this connection knows of it,
    // moves to a connection of the batch thread, which answers this batch and reads the next
    // ones there, without waking another thread twice per batch. None when the move failed
    // (the connection is then closed).
    std::shared_ptr<Connection> movedToBatchThread()
    {
        beast::error_code ec;
        const tcp::socket::native_handle_type handle = tcp().socket().release(ec);
        if (ec) {
            close();
            return nullptr;
        }
        tcp::socket socket(m_front.batchIo);
        socket.assign(m_listener.protocol, handle, ec);
        if (ec) {
            ::close(handle);
            return nullptr;
        }
        auto moved = std::make_shared<Connection>(m_front, m_listener, Stream(std::move(socket)), m_client);
        moved->m_place = std::exchange(m_place, 0);
        moved->m_active = true;
        moved->m_buffer = std::move(m_buffer);
        moved->m_served = m_served;
        moved->m_version = m_version;
        moved->m_keepAlive = m_keepAlive;
        moved->m_method = m_method;
        moved->m_path = m_path;
        moved->m_start = m_start;
        return moved;
    }

    // On a worker thread, or on the batch thread.
    void serve(Http::Request &request)
    {
        auto out = std::make_shared<Outgoing>(m_front.answer(m_listener, request, m_start));
        if (out->stream) {
            return asio::post(m_front.streams,
                              [self = this->shared_from_this(), out] { self->streamReply(*out); });
        }
        asio::post(m_stream.get_executor(), [self = this->shared_from_this(), out] {
            if (out->file)
                return self->sendFile(out);
            self->sendWhenDue(out);
        });
    }

    // On this connection's thread: the head, then the file in pieces, each read when the one
    // before has left, so neither memory nor a worker waits on a slow client.
    void sendFile(const std::shared_ptr<Outgoing> &out)
    {
        auto file = std::make_shared<QFile>(out->file->path);
        if (!file->open(QIODevice::ReadOnly) || !file->seek(out->file->offset))
            return close();
        auto head = std::make_shared<http::response<http::empty_body>>(
            http::int_to_status(unsigned(out->status)), m_version ? m_version : 11);
        for (const auto &header : out->headers)
            head->insert(header.first, header.second);
        head->keep_alive(m_keepAlive);
        head->content_length(std::uint64_t(out->file->length));
        auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*head);
        tcp().expires_after(std::chrono::seconds(m_front.settings.ioTimeoutSeconds));
        // One piece of room per download, filled again for each piece.
        auto piece = std::make_shared<QByteArray>(filePieceBytes, Qt::Uninitialized);
        http::async_write_header(m_stream, *serializer,
                                 [self = this->shared_from_this(), head, serializer, file, piece,
                                  left = out->file->length](beast::error_code ec, size_t) {
                                     if (ec)
                                         return self->afterReply(false);
                                     self->sendFilePiece(file, piece, left);
                                 });
    }

    void sendFilePiece(const std::shared_ptr<QFile> &file, const std::shared_ptr<QByteArray> &piece, qint64 left)
    {
        if (left == 0)
            return afterReply(true);
        const qint64 read = file->read(piece->data(), std::min(left, filePieceBytes));
        // A file that shrank meanwhile: the connection closes short, so the client sees it.
        if (read <= 0)
            return afterReply(false);
        tcp().expires_after(std::chrono::seconds(m_front.settings.ioTimeoutSeconds));
        asio::async_write(m_stream, asio::buffer(piece->constData(), size_t(read)),
                          [self = this->shared_from_this(), file, piece, left, read](beast::error_code ec, size_t) {
                              if (ec)
                                  return self->afterReply(false);
                              self->sendFilePiece(file, piece, left - read);
                          });
    }

    // A reply that must not leave before its time waits on a timer of this thread.
    void sendWhenDue(const std::shared_ptr<Outgoing> &out)
    {
        if (Clock::now() >= out->notBefore)
            return send(out);
        auto timer = std::make_shared<asio::steady_timer>(m_stream.get_executor(), out->notBefore);
        timer->async_wait(
            [self = this->shared_from_this(), out, timer](beast::error_code) { self->send(out); });
    }

    void send(const std::shared_ptr<Outgoing> &out)
    {
        auto response = std::make_shared<http::response<http::string_body>>(
            http::int_to_status(unsigned(out->status)), m_version ? m_version : 11);
        for (const auto &header : out->headers)
            response->insert(header.first, header.second);
        response->keep_alive(m_keepAlive);
        response->body() = std::move(out->body);
        response->prepare_payload();
        tcp().expires_after(std::chrono::seconds(m_front.settings.ioTimeoutSeconds));
        http::async_write(m_stream, *response,
                          [self = this->shared_from_this(), response](beast::error_code ec, size_t) {
                              self->afterReply(!ec);
                          });
    }

    void afterReply(bool ok)
    {
        tcp().expires_never();
        if (!ok)
            return close();
        if (!m_keepAlive)
            return linger();
        ++m_served;
        m_method.clear();
        m_path.clear();
        awaitNextRequest();
    }

    // On a stream thread: runs one write on the I/O thread and waits for it, so a slow client
    // holds back the writer instead of filling memory. Bounded by the write deadline.
    template <class Write> bool onIoThread(Write write)
    {
        auto done = std::make_shared<std::promise<bool>>();
        std::future<bool> result = done->get_future();
        asio::post(m_stream.get_executor(), [self = this->shared_from_this(), write, done] {
            self->tcp().expires_after(std::chrono::seconds(self->m_front.settings.ioTimeoutSeconds));
            write([done](bool ok) { done->set_value(ok); });
        });
        while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
            if (m_front.stopping)
                return false;
        }
        return result.get();
    }

    void streamReply(Outgoing &out)
    {
        auto head =
            std::make_shared<http::response<http::empty_body>>(http::int_to_status(unsigned(out.status)), 11);
        for (const auto &header : out.headers)
            head->insert(header.first, header.second);
        head->keep_alive(m_keepAlive);
        head->chunked(true);
        bool ok = onIoThread([this, head](auto done) {
            auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*head);
            http::async_write_header(m_stream, *serializer,
                                     [head, serializer, done](beast::error_code ec, size_t) { done(!ec); });
        });
        const auto sendChunk = [this](const QByteArray &piece) {
            if (piece.isEmpty())
                return true;
            auto data = std::make_shared<QByteArray>(piece);
            return onIoThread([this, data](auto done) {
                asio::async_write(m_stream,
                                  http::make_chunk(asio::buffer(data->constData(), size_t(data->size()))),
                                  [data, done](beast::error_code ec, size_t) { done(!ec); });
            });
        };
        std::optional<Http::GzipEncoder> encoder;
        if (out.gzip)
            encoder.emplace();
        try {
            ok = ok && out.stream([&](const QByteArray &chunk) {
                return sendChunk(encoder ? encoder->add(chunk) : chunk);
            });
            if (ok && encoder)
                ok = sendChunk(encoder->finish());
        } catch (const std::exception &e) {
            Log::line(QStringLiteral("error: %1").arg(QString::fromUtf8(e.what())));
            ok = false;
        }
        // A broken stream ends without its last chunk, so the client sees it is incomplete.
        if (ok) {
            ok = onIoThread([this](auto done) {
                asio::async_write(m_stream, http::make_chunk_last(),
                                  [done](beast::error_code ec, size_t) { done(!ec); });
            });
        }
        asio::post(m_stream.get_executor(), [self = this->shared_from_this(), ok] { self->afterReply(ok); });
    }

    // Stops sending and drains what the client still sends for a short while, then closes.
    void linger()
    {
        beast::error_code ignored;
        tcp().socket().shutdown(tcp::socket::shutdown_send, ignored);
        armDeadline(int(lingerTime.count()), Phase::Linger);
        drain();
    }

    void drain()
    {
        auto scratch = std::make_shared<std::array<char, 16384>>();
        tcp().socket().async_read_some(asio::buffer(*scratch), [self = this->shared_from_this(),
                                                                scratch](beast::error_code ec, size_t read) {
            self->m_drained += read;
            if (ec || self->m_timedOut || self->m_drained > lingerBytes)
                return self->close();
            self->drain();
        });
    }

    void close()
    {
        disarmDeadline();
        beast::error_code ignored;
        tcp().socket().close(ignored);
    }

    HttpService::Front &m_front;
    const Listener &m_listener;
    ConnectionTable::Id m_place = 0;
    bool m_active = false; // it has sent bytes: it no longer gives way to newcomers
    bool m_busy = false;   // over the cap: answered 503
    size_t m_headSearched = 0;
    Stream m_stream;
    asio::steady_timer m_deadline;
    std::string m_client;
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<ByteArrayBody>> m_parser;
    Phase m_phase = Phase::Request;
    bool m_timedOut = false;
    int m_generation = 0;
    int m_served = 0;
    unsigned m_version = 11;
    bool m_keepAlive = false;
    size_t m_drained = 0;
    std::string m_method;
    std::string m_path;
    Clock::time_point m_start = Clock::now();
};

// Takes a place in the front's table, or, without one, answers 503 (while few such answers are
// under way; beyond them the connection is closed at once).
template <class Stream> void admit(HttpService::Front &front, std::shared_ptr<Connection<Stream>> connection)
{
    const std::weak_ptr<Connection<Stream>> weak = connection;
    const ConnectionTable::Id place =
        front.table.admit(connection->client(), [weak, executor = connection->executor()] {
            asio::post(executor, [weak] {
                if (const auto dropped = weak.lock())
                    dropped->giveWay();
            });
        });
    if (place != 0)
        connection->start(place);
    else if (front.busyAnswers.load() < maxBusyAnswers)
        connection->startBusy();
}

void startConnection(HttpService::Front &front, const Listener &listener, tcp::socket socket)
{
    beast::error_code ec;
    // Headers and body leave at once, not after the peer's delayed acknowledgement.
    socket.set_option(tcp::no_delay(true), ec);
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) {
        socket.close(ec);
        return;
    }
    std::string client = peer.address().to_string();
    if (front.tls && listener.tls) {
        using TlsStream = beast::ssl_stream<beast::tcp_stream>;
        admit(front, std::make_shared<Connection<TlsStream>>(
                         front, listener, TlsStream(std::move(socket), *front.tls), std::move(client)));
    } else {
        admit(front, std::make_shared<Connection<beast::tcp_stream>>(
                         front, listener, beast::tcp_stream(std::move(socket)), std::move(client)));
    }
}

} // namespace

void HttpService::Front::accept(Listener &listener)
{
    listener.acceptor.async_accept(io, [this, &listener](beast::error_code ec, tcp::socket socket) {
        if (!listener.acceptor.is_open())
            return;
        if (!ec) {
            startConnection(*this, listener, std::move(socket));
            return accept(listener);
        }
        // Out of descriptors, most likely: try again shortly instead of spinning.
        listener.retry.expires_after(std::chrono::milliseconds(100));
        listener.retry.async_wait([this, &listener](beast::error_code) {
            if (listener.acceptor.is_open())
                accept(listener);
        });
    });
}

HttpService::HttpService(ServiceContext &context)
    : m_context(context)
    , m_front(std::make_unique<Front>(context))
{}

HttpService::~HttpService()
{
    stop();
    m_front->workers.join();
    m_front->streams.join();
    m_front->stopBatches();
}

Result<int> HttpService::addListener(const QString &hostText, int port,
                                     std::shared_ptr<const Http::Router> router, Transport transport)
{
    QString host = hostText;
    if (host.startsWith(QLatin1Char('[')))
        host = host.mid(1, host.size() - 2);
    const auto failed =
        Result<int>::failure(QStringLiteral("cannot listen on %1:%2").arg(hostText).arg(port));
    auto listener = std::make_unique<Listener>(
        m_front->io, Http::HostCheck(host, m_context.publicOrigin, m_context.settings.allowedHosts));
    listener->router = std::move(router);
    listener->tls = transport == Transport::AsTheApi;
    int boundPort = 0;
    try {
        tcp::resolver resolver(m_front->io);
        const auto endpoints = resolver.resolve(host.toStdString(), std::to_string(port),
                                                tcp::resolver::passive | tcp::resolver::numeric_service);
        if (endpoints.empty())
            return failed;
        const tcp::endpoint endpoint = *endpoints.begin();
        listener->protocol = endpoint.protocol();
        tcp::acceptor &acceptor = listener->acceptor;
        acceptor.open(endpoint.protocol());
        // Address reuse only: SO_REUSEPORT would let a second service bind the same port and
        // silently take half of the requests.
        acceptor.set_option(asio::socket_base::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen(std::max(1024, int(asio::socket_base::max_listen_connections)));
        boundPort = acceptor.local_endpoint().port();
    } catch (const std::exception &) {
        return failed;
    }
    m_front->accept(*listener);
    m_front->listeners.push_back(std::move(listener));
    return boundPort;
}

Result<void> HttpService::bind()
{
    const Settings &settings = m_context.settings;
    if (settings.tls()) {
        try {
            auto tls = std::make_unique<ssl::context>(ssl::context::tls_server);
            tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                             ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
            tls->use_certificate_chain_file(settings.tlsCert.toStdString());
            tls->use_private_key_file(settings.tlsKey.toStdString(), ssl::context::pem);
            m_front->tls = std::move(tls);
        } catch (const std::exception &) {
            return Result<void>::failure(QStringLiteral("cannot use the TLS certificate %1 with the key %2")
                                             .arg(settings.tlsCert, settings.tlsKey));
        }
    }

    auto router = std::make_shared<Http::Router>(m_context);
    Http::addAuthRoutes(*router);
    Http::addSiteRoutes(*router);
    Http::addIngestRoutes(*router);
    Http::addAlertRoutes(*router);
    Http::addNotificationRoutes(*router);
    Http::addExportRoutes(*router);
    Http::addDownloadRoutes(*router);
    Http::addAnalyticsRoutes(*router);
    Http::addHealthRoutes(*router);

    const Result<int> api = addListener(settings.listenHost, settings.listenPort, router);
    if (!api)
        return Result<void>::failure(api.error());
    m_port = *api;
    if (settings.metrics()) {
        auto metrics = std::make_shared<Http::Router>(m_context);
        Http::addMetricsRoutes(*metrics);
        const Result<int> scrape =
            addListener(settings.metricsHost, settings.metricsPort, metrics, Transport::PlainHttp);
        if (!scrape)
            return Result<void>::failure(scrape.error());
        m_metricsPort = *scrape;
    }

    if (settings.publicOrigin.isEmpty()) {
        const QString scheme = settings.tls() ? QStringLiteral("https") : QStringLiteral("http");
        m_context.publicOrigin = QStringLiteral("%1://%2:%3").arg(scheme, settings.listenHost).arg(m_port);
    } else {
        m_context.publicOrigin = settings.publicOrigin;
    }
    m_front->listeners.front()->hosts =
        Http::HostCheck(settings.listenHost, m_context.publicOrigin, settings.allowedHosts);
    return {};
}

void HttpService::run()
{
    Front::runCatching(m_front->io);
    // Requests still queued are dropped; a running handler finishes, a streaming one stops.
    m_front->workers.stop();
    m_front->streams.stop();
    m_front->stopBatches();
    m_front->workers.join();
    m_front->streams.join();
}

void HttpService::stop()
{
    if (m_front->stopping.exchange(true))
        return;
    asio::post(m_front->io, [front = m_front.get()] {
        for (const auto &listener : front->listeners) {
            beast::error_code ignored;
            listener->acceptor.close(ignored);
            listener->retry.cancel();
        }
        front->idle.reset();
        front->io.stop();
    });
}
