#pragma once

#include "http/bytearraybody.h"
#include "http/connectiontable.h"
#include "http/front.h"
#include "http/replypolicy.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <QFile>

#include <memory>
#include <optional>
#include <string>

namespace Http {

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// One client connection, plain or TLS. Everything but the route handler runs on the I/O
// thread (or, once it has posted a device batch, on its device's batch thread); reads run under the
// front's own deadline timer so that a late request still gets its 408, writes under the
// stream's.
//
// connection.cpp reads requests (head checks, body, dispatch to a worker); connectionwrites.cpp
// sends the replies (whole, a file in pieces, or streamed) and ends the connection.
template <class Stream> class Connection : public std::enable_shared_from_this<Connection<Stream>>
{
  public:
    static constexpr bool isTls = !std::is_same_v<Stream, PlainStream>;

    Connection(HttpService::Front &front, const Listener &listener, Stream stream, std::string client);
    ~Connection();

    const std::string &client() const { return m_client; }
    boost::asio::any_io_executor executor() { return m_stream.get_executor(); }

    // `place`: its entry in the front's table of connections.
    void start(ConnectionTable::Id place);
    // No room for this connection: it gets a 503 and is closed.
    void startBusy();
    // The table needs its place for a newcomer: closed unless a request has begun meanwhile.
    void giveWay();

  private:
    boost::beast::tcp_stream &tcp() { return boost::beast::get_lowest_layer(m_stream); }

    // Reading a request (connection.cpp).
    template <class Next> void afterHandshake(Next next);
    void armDeadline(int seconds);
    void disarmDeadline();
    void awaitNextRequest();
    void readHeader();
    void parseHead();
    int readFailure(boost::beast::error_code ec, bool anythingRead) const;
    void onHeader(boost::beast::error_code ec);
    void readBody();
    bool hasAcceptableHost(const boost::beast::http::request_header<> &head) const;
    void refuse(int status);
    void dispatch();
    std::shared_ptr<Connection> movedToBatchThread(HttpService::Front::BatchLane &lane);
    void close();

    // Sending its reply (connectionwrites.cpp).
    void serve(Request &request);
    void sendFile(const std::shared_ptr<Outgoing> &out);
    void sendFilePiece(const std::shared_ptr<QFile> &file, const std::shared_ptr<QByteArray> &piece,
                       qint64 left);
    void sendWhenDue(const std::shared_ptr<Outgoing> &out);
    void send(const std::shared_ptr<Outgoing> &out);
    void afterReply(bool ok);
    template <class Write> bool onIoThread(Write write);
    void streamReply(Outgoing &out);
    void linger();
    void drain();

    HttpService::Front &m_front;
    const Listener &m_listener;
    ConnectionTable::Id m_place = 0;
    HttpService::Front::BatchLane *m_lane = nullptr; // the batch thread it moved to
    bool m_active = false; // it has sent bytes: it no longer gives way to newcomers
    bool m_busy = false;   // over the cap: answered 503
    size_t m_headSearched = 0;
    Stream m_stream;
    boost::asio::steady_timer m_deadline;
    std::string m_client;
    boost::beast::flat_buffer m_buffer;
    std::optional<boost::beast::http::request_parser<ByteArrayBody>> m_parser;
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

} // namespace Http
