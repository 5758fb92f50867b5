#include "http/httpservice.h"

#include "core/log.h"
#include "domain/monitoring.h"
#include "domain/readings.h"
#include "domain/servicecontext.h"
#include "http/compression.h"
#include "http/router.h"
#include "http/routes.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
// Room a large request body is read into at a time.
constexpr size_t bodyReadBytes = 64 * 1024;
// After refusing a request whose body was not read, unread bytes are drained this long and this
// far, so that the client sees the answer instead of a reset.
constexpr auto lingerTime = std::chrono::seconds(2);
constexpr size_t lingerBytes = 1024 * 1024;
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

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Percent-decoding; none for a broken escape or a decoded control character.
std::optional<std::string> decoded(std::string_view text, bool plusIsSpace)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size())
                return std::nullopt;
            const int high = hexDigit(text[i + 1]);
            const int low = hexDigit(text[i + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            c = char(high * 16 + low);
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            c = ' ';
        }
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return std::nullopt;
        out += c;
    }
    return out;
}

// Splits "/path?a=1&b=2" into the request's path and query; false when it is malformed.
bool readTarget(std::string_view target, Http::Request &request)
{
    const size_t question = target.find('?');
    const std::optional<std::string> path = decoded(target.substr(0, question), false);
    if (!path || path->empty() || path->front() != '/')
        return false;
    request.path = *path;
    if (question == std::string_view::npos)
        return true;
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (item.empty())
            continue;
        const size_t equals = item.find('=');
        const std::optional<std::string> key = decoded(item.substr(0, equals), true);
        const std::optional<std::string> value =
            decoded(equals == std::string_view::npos ? std::string_view() : item.substr(equals + 1), true);
        if (!key || !value)
            return false;
        request.query.emplace_back(*key, *value);
    }
    return true;
}

bool isJsonContentType(const std::string &value)
{
    return lower(trimmed(value.substr(0, value.find(';')))) == "application/json";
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
            const bool refused =
                item.find("q=0") != std::string::npos && item.find("q=0.") == std::string::npos;
            if ((coding == "gzip" || coding == "x-gzip") && !refused)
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
    bool gzip = false;
    Clock::time_point notBefore; // not sent before this
};

} // namespace

struct Listener
{
    explicit Listener(asio::io_context &io)
        : acceptor(io)
        , retry(io)
    {}
    tcp::acceptor acceptor;
    asio::steady_timer retry;
    std::shared_ptr<const Http::Router> router;
    bool tls = true;          // when the API has TLS
    tcp protocol = tcp::v4(); // of the sockets it accepts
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
        , workers(size_t(serviceContext.settings.workers))
        , idle(asio::make_work_guard(io))
        , batchIdle(asio::make_work_guard(batchIo))
        , batchThread([this] { batchIo.run(); })
    {}

    ServiceContext &context;
    const Settings &settings;
    const std::vector<std::string> trustedProxies;
    std::atomic<int> connections{0};
    std::atomic<int> queued{0};
    std::atomic<bool> stopping{false};
    std::unique_ptr<ssl::context> tls;
    // Declared after what its handlers use, so it is destroyed first.
    asio::io_context io{1};
    asio::thread_pool workers;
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

    std::chrono::seconds seconds(int value) const { return std::chrono::seconds(value); }

    // On a worker thread: the route's reply, with the headers every reply carries.
    Outgoing answer(const Listener &listener, Http::Request &request, Clock::time_point start) const;
    bool isCrossSite(const Http::Request &request) const;
    bool isBatchOfOneWriter(const Http::Request &request) const;
    void accept(Listener &listener);
    void stopBatches();
};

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
    if (isCompressible(reply.contentType) && !named("Content-Range")) {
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
        ++m_front.connections;
    }
    ~Connection() { --m_front.connections; }

    void start()
    {
        armDeadline(m_front.settings.requestTimeoutSeconds, Phase::Request);
        if constexpr (isTls) {
            m_stream.async_handshake(ssl::stream_base::server,
                                     [self = this->shared_from_this()](beast::error_code ec) {
                                         if (ec)
                                             return self->close();
                                         self->readHeader();
                                     });
        } else {
            readHeader();
        }
    }

  private:
    enum class Phase { Idle, Request, Linger };

    beast::tcp_stream &tcp() { return beast::get_lowest_layer(m_stream); }

    void armDeadline(int seconds, Phase phase)
    {
        m_phase = phase;
        m_timedOut = false;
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
        http::async_read_header(
            m_stream, m_buffer, *m_parser,
            [self = this->shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
    }

    // The status a failed read earns; 0: close without an answer.
    int readFailure(beast::error_code ec, bool anythingRead) const
    {
        if (ec == http::error::body_limit)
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
        m_start = Clock::now();
        if (ec)
            return refuse(readFailure(ec, m_buffer.size() > 0 || m_parser->got_some()));
        const auto &head = m_parser->get();
        m_method = std::string(head.method_string());
        m_path = std::string(head.target().substr(0, head.target().find('?')));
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
                    self->tcp().expires_never();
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
        if (!length || *length > bodyReadBytes / 16)
            m_buffer.reserve(bodyReadBytes);
        http::async_read(m_stream, m_buffer, *m_parser,
                         [self = this->shared_from_this()](beast::error_code ec, size_t) {
                             if (ec)
                                 return self->refuse(self->readFailure(ec, true));
                             self->dispatch();
                         });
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
        if (out->stream)
            return streamReply(*out);
        asio::post(m_stream.get_executor(),
                   [self = this->shared_from_this(), out] { self->sendWhenDue(out); });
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

    // On the worker thread: runs one write on the I/O thread and waits for it, so a slow client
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
            if (ec || self->m_drained > lingerBytes)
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

void startConnection(HttpService::Front &front, const Listener &listener, tcp::socket socket)
{
    beast::error_code ec;
    // Headers and body leave at once, not after the peer's delayed acknowledgement.
    socket.set_option(tcp::no_delay(true), ec);
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec || front.connections.load() >= front.settings.maxConnections) {
        socket.close(ec);
        return;
    }
    std::string client = peer.address().to_string();
    if (front.tls && listener.tls) {
        using TlsStream = beast::ssl_stream<beast::tcp_stream>;
        std::make_shared<Connection<TlsStream>>(front, listener, TlsStream(std::move(socket), *front.tls),
                                                std::move(client))
            ->start();
    } else {
        std::make_shared<Connection<beast::tcp_stream>>(front, listener, beast::tcp_stream(std::move(socket)),
                                                        std::move(client))
            ->start();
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
    auto listener = std::make_unique<Listener>(m_front->io);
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
    return {};
}

void HttpService::run()
{
    m_front->io.run();
    // Requests still queued are dropped; a running handler finishes, a streaming one stops.
    m_front->workers.stop();
    m_front->stopBatches();
    m_front->workers.join();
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
