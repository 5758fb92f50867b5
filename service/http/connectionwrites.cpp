#include "http/connection.h"

#include "core/log.h"
#include "http/compression.h"

#include <QFile>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <future>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace Http {

namespace {

// After refusing a request whose body was not read, unread bytes are drained this long and this
// far, so that a client that sends its whole body before reading sees the answer, not a reset.
constexpr auto lingerTime = std::chrono::seconds(3);
constexpr size_t lingerBytes = 8 * 1024 * 1024;
// Files are sent in pieces of this size from the I/O thread, never read whole.
constexpr qint64 filePieceBytes = 64 * 1024;

} // namespace

// On a worker thread, or on the batch thread.
template <class Stream> void Connection<Stream>::serve(Request &request)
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
template <class Stream> void Connection<Stream>::sendFile(const std::shared_ptr<Outgoing> &out)
{
    auto file = std::make_shared<QFile>(out->file->path);
    if (!file->open(QIODevice::ReadOnly) || !file->seek(out->file->offset))
        return close();
    auto head = std::make_shared<http::response<http::empty_body>>(http::int_to_status(unsigned(out->status)),
                                                                   m_version ? m_version : 11);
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

template <class Stream>
void Connection<Stream>::sendFilePiece(const std::shared_ptr<QFile> &file,
                                       const std::shared_ptr<QByteArray> &piece, qint64 left)
{
    if (left == 0)
        return afterReply(true);
    const qint64 read = file->read(piece->data(), std::min(left, filePieceBytes));
    // A file that shrank meanwhile: the connection closes short, so the client sees it.
    if (read <= 0)
        return afterReply(false);
    tcp().expires_after(std::chrono::seconds(m_front.settings.ioTimeoutSeconds));
    asio::async_write(
        m_stream, asio::buffer(piece->constData(), size_t(read)),
        [self = this->shared_from_this(), file, piece, left, read](beast::error_code ec, size_t) {
            if (ec)
                return self->afterReply(false);
            self->sendFilePiece(file, piece, left - read);
        });
}

// A reply that must not leave before its time waits on a timer of this thread.
template <class Stream> void Connection<Stream>::sendWhenDue(const std::shared_ptr<Outgoing> &out)
{
    if (Clock::now() >= out->notBefore)
        return send(out);
    auto timer = std::make_shared<asio::steady_timer>(m_stream.get_executor(), out->notBefore);
    timer->async_wait([self = this->shared_from_this(), out, timer](beast::error_code) { self->send(out); });
}

template <class Stream> void Connection<Stream>::send(const std::shared_ptr<Outgoing> &out)
{
    auto response = std::make_shared<http::response<http::string_body>>(
        http::int_to_status(unsigned(out->status)), m_version ? m_version : 11);
    for (const auto &header : out->headers)
        response->insert(header.first, header.second);
    response->keep_alive(m_keepAlive);
    response->body() = std::move(out->body);
    response->prepare_payload();
    tcp().expires_after(std::chrono::seconds(m_front.settings.ioTimeoutSeconds));
    http::async_write(
        m_stream, *response,
        [self = this->shared_from_this(), response](beast::error_code ec, size_t) { self->afterReply(!ec); });
}

template <class Stream> void Connection<Stream>::afterReply(bool ok)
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
template <class Stream> template <class Write> bool Connection<Stream>::onIoThread(Write write)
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

template <class Stream> void Connection<Stream>::streamReply(Outgoing &out)
{
    // HTTP/1.0 has no chunked coding: such a client reads the body until the connection closes.
    const bool chunked = streamsChunked(m_version);
    if (!chunked)
        m_keepAlive = false;
    auto head = std::make_shared<http::response<http::empty_body>>(http::int_to_status(unsigned(out.status)),
                                                                   chunked ? 11 : 10);
    for (const auto &header : out.headers)
        head->insert(header.first, header.second);
    head->keep_alive(m_keepAlive);
    head->chunked(chunked);
    bool ok = onIoThread([this, head](auto done) {
        auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*head);
        http::async_write_header(m_stream, *serializer,
                                 [head, serializer, done](beast::error_code ec, size_t) { done(!ec); });
    });
    const auto sendPiece = [this, chunked](const QByteArray &piece) {
        if (piece.isEmpty())
            return true;
        auto data = std::make_shared<QByteArray>(piece);
        return onIoThread([this, data, chunked](auto done) {
            const asio::const_buffer bytes(data->constData(), size_t(data->size()));
            const auto written = [data, done](beast::error_code ec, size_t) { done(!ec); };
            if (chunked)
                asio::async_write(m_stream, http::make_chunk(bytes), written);
            else
                asio::async_write(m_stream, bytes, written);
        });
    };
    std::optional<GzipEncoder> encoder;
    if (out.gzip)
        encoder.emplace();
    try {
        ok = ok && out.stream([&](const QByteArray &chunk) {
            return sendPiece(encoder ? encoder->add(chunk) : chunk);
        });
        if (ok && encoder)
            ok = sendPiece(encoder->finish());
    } catch (const std::exception &e) {
        Log::line(QStringLiteral("error: %1").arg(QString::fromUtf8(e.what())));
        ok = false;
    }
    // A broken stream ends without its last chunk, so the client sees it is incomplete.
    if (ok && chunked) {
        ok = onIoThread([this](auto done) {
            asio::async_write(m_stream, http::make_chunk_last(),
                              [done](beast::error_code ec, size_t) { done(!ec); });
        });
    }
    asio::post(m_stream.get_executor(), [self = this->shared_from_this(), ok] { self->afterReply(ok); });
}

// Stops sending and drains what the client still sends for a short while, then closes.
template <class Stream> void Connection<Stream>::linger()
{
    beast::error_code ignored;
    tcp().socket().shutdown(tcp::socket::shutdown_send, ignored);
    armDeadline(int(lingerTime.count()));
    drain();
}

template <class Stream> void Connection<Stream>::drain()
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

// The reading side (connection.cpp) instantiates the rest of the class.
template void Connection<PlainStream>::serve(Request &);
template void Connection<TlsStream>::serve(Request &);
template void Connection<PlainStream>::send(const std::shared_ptr<Outgoing> &);
template void Connection<TlsStream>::send(const std::shared_ptr<Outgoing> &);

} // namespace Http
