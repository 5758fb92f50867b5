#include "http/connection.h"

#include "http/clientaddress.h"
#include "http/requesthead.h"
#include "http/requestparsing.h"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <utility>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace Http {

namespace {

// Longer request paths are refused before any pattern sees them.
constexpr size_t maxTargetBytes = 2048;
// Requests waiting for a worker, per worker, before the front answers 503.
constexpr int queuedPerWorker = 32;
// Room a request head is read into at a time.
constexpr size_t headReadBytes = 4096;

} // namespace

template <class Stream>
Connection<Stream>::Connection(HttpService::Front &front, const Listener &listener, Stream stream,
                               std::string client)
    : m_front(front)
    , m_listener(listener)
    , m_stream(std::move(stream))
    , m_deadline(m_stream.get_executor())
    , m_client(std::move(client))
{
    m_buffer.max_size(maxBufferedBytes);
}

template <class Stream> Connection<Stream>::~Connection()
{
    m_front.table.release(m_place);
    if (m_lane)
        --m_lane->connections;
    if (m_busy)
        --m_front.busyAnswers;
}

template <class Stream> void Connection<Stream>::start(ConnectionTable::Id place)
{
    m_place = place;
    afterHandshake([self = this->shared_from_this()] { self->readHeader(); });
}

template <class Stream> void Connection<Stream>::startBusy()
{
    m_busy = true;
    ++m_front.busyAnswers;
    afterHandshake([self = this->shared_from_this()] { self->refuse(503); });
}

template <class Stream> void Connection<Stream>::giveWay()
{
    if (!m_active)
        close();
}

template <class Stream> template <class Next> void Connection<Stream>::afterHandshake(Next next)
{
    armDeadline(m_front.settings.requestTimeoutSeconds);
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
template <class Stream> void Connection<Stream>::armDeadline(int seconds)
{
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

template <class Stream> void Connection<Stream>::disarmDeadline()
{
    ++m_generation;
    m_deadline.cancel();
    tcp().expires_never();
}

// Between requests of a kept-alive connection: wait for the first byte of the next one.
template <class Stream> void Connection<Stream>::awaitNextRequest()
{
    if (m_buffer.size() > 0) {
        armDeadline(m_front.settings.requestTimeoutSeconds);
        return readHeader();
    }
    armDeadline(m_front.settings.keepAliveSeconds);
    m_stream.async_read_some(m_buffer.prepare(4096),
                             [self = this->shared_from_this()](beast::error_code ec, size_t read) {
                                 if (ec)
                                     return self->close();
                                 self->m_buffer.commit(read);
                                 self->armDeadline(self->m_front.settings.requestTimeoutSeconds);
                                 self->readHeader();
                             });
}

template <class Stream> void Connection<Stream>::readHeader()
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
template <class Stream> void Connection<Stream>::parseHead()
{
    const std::string_view buffered(static_cast<const char *>(m_buffer.data().data()), m_buffer.size());
    if (!buffered.empty() && !m_active) {
        m_active = true;
        m_front.table.markActive(m_place);
    }
    const std::optional<size_t> end = endOfHead(buffered, m_headSearched);
    if (!end) {
        const size_t limit = size_t(m_front.settings.maxHeaderBytes);
        if (buffered.size() >= limit)
            return refuse(431);
        m_headSearched = buffered.size() >= 3 ? buffered.size() - 3 : 0;
        m_stream.async_read_some(m_buffer.prepare(std::min(headReadBytes, limit - buffered.size())),
                                 [self = this->shared_from_this()](beast::error_code ec, size_t read) {
                                     self->m_buffer.commit(read);
                                     if (self->m_timedOut)
                                         return self->refuse(self->m_buffer.size() > 0 ? 408 : 0);
                                     if (ec)
                                         return self->refuse(
                                             self->readFailure(ec, self->m_buffer.size() > 0));
                                     self->parseHead();
                                 });
        return;
    }
    m_start = Clock::now();
    if (*end > size_t(m_front.settings.maxHeaderBytes))
        return refuse(431);
    if (hasFoldedLine(buffered.substr(0, *end)))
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
template <class Stream> int Connection<Stream>::readFailure(beast::error_code ec, bool anythingRead) const
{
    // Only a chunk-size line or the trailers fill the buffer once the head is read.
    if (ec == http::error::body_limit || ec == http::error::buffer_overflow)
        return 413;
    if (ec == http::error::header_limit)
        return 431;
    if (m_timedOut)
        return anythingRead ? 408 : 0;
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
        ec == asio::error::operation_aborted || ec == ssl::error::stream_truncated)
        return 0;
    return 400;
}

template <class Stream> void Connection<Stream>::onHeader(beast::error_code ec)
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
    if (head.method() == http::verb::post && !isJsonContentType(std::string(head[http::field::content_type])))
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

template <class Stream> void Connection<Stream>::readBody()
{
    // Beast reads into the buffer's free room, at least 512 bytes: give a large body room for
    // fewer, larger reads while it arrives (given back once the request is read).
    const boost::optional<std::uint64_t> length = m_parser->content_length();
    if (!length || *length > maxBufferedBytes / 16)
        m_buffer.reserve(maxBufferedBytes);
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
template <class Stream> bool Connection<Stream>::hasAcceptableHost(const http::request_header<> &head) const
{
    const auto hosts = head.equal_range(http::field::host);
    const auto count = std::distance(hosts.first, hosts.second);
    if (count == 0)
        return head.version() < 11;
    return count == 1 && m_listener.hosts.accepts(hosts.first->value());
}

// Answers without reading further, then closes: the rest of the request is never read.
template <class Stream> void Connection<Stream>::refuse(int status)
{
    disarmDeadline();
    if (status == 0)
        return close();
    if (m_method.empty())
        m_method = "-";
    if (m_path.empty())
        m_path = "-";
    logRequest(m_front.settings, m_method, m_path, "refused", status, m_start);
    m_keepAlive = false;
    send(std::make_shared<Outgoing>(refusal(status, m_front.settings.tls())));
}

template <class Stream> void Connection<Stream>::dispatch()
{
    disarmDeadline();
    auto &message = m_parser->get();
    m_keepAlive = message.keep_alive() && m_served + 1 < m_front.settings.keepAliveRequests;
    m_version = message.version();

    Request request;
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
    HttpService::Front::BatchLane *lane =
        HttpService::Front::isDeviceBatch(request) ? &m_front.batchLaneOf(request) : nullptr;
    std::shared_ptr<Connection> server = this->shared_from_this();
    if constexpr (!isTls) {
        if (lane && !lane->io.get_executor().running_in_this_thread())
            server = movedToBatchThread(*lane);
    }
    if (!server)
        return;
    ++m_front.queued;
    const asio::any_io_executor servedOn = lane ? asio::any_io_executor(lane->io.get_executor())
                                                : asio::any_io_executor(m_front.workers.get_executor());
    asio::post(servedOn, [server, request = std::move(request)]() mutable {
        --server->m_front.queued;
        server->serve(request);
    });
}

// A device batch on a plain connection: the socket, with what this connection knows of it,
// moves to a connection of its device's batch thread (`lane`), which answers this batch and reads the next
// ones there, without waking another thread twice per batch. None when the move failed
// (the connection is then closed).
template <class Stream>
std::shared_ptr<Connection<Stream>> Connection<Stream>::movedToBatchThread(HttpService::Front::BatchLane &lane)
{
    // A TLS session stays on the I/O thread (dispatch moves plain connections only).
    if constexpr (isTls) {
        return nullptr;
    } else {
        beast::error_code ec;
        const tcp::socket::native_handle_type handle = tcp().socket().release(ec);
        if (ec) {
            close();
            return nullptr;
        }
        tcp::socket socket(lane.io);
        socket.assign(m_listener.protocol, handle, ec);
        if (ec) {
            ::close(handle);
            return nullptr;
        }
        auto moved = std::make_shared<Connection>(m_front, m_listener, Stream(std::move(socket)), m_client);
        moved->m_place = std::exchange(m_place, 0);
        moved->m_lane = &lane;
        ++lane.connections;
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
}

template <class Stream> void Connection<Stream>::close()
{
    disarmDeadline();
    beast::error_code ignored;
    tcp().socket().close(ignored);
}

template class Connection<PlainStream>;
template class Connection<TlsStream>;

} // namespace Http
