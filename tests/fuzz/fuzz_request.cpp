// The request head and body as the front reads them: the raw-line checks, Beast's parser under
// the front's limits, the target and Host checks, then the body through a buffer of the front's
// size. Any exception or crash here would end the service.
#include "http/requesthead.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr std::size_t headLimit = 16 * 1024;
constexpr std::uint64_t bodyLimit = 1024 * 1024;

void readBody(http::request_parser<http::string_body> &parser, std::string_view rest)
{
    beast::flat_buffer buffer;
    buffer.max_size(Http::maxBufferedBytes);
    parser.eager(true);
    while (!parser.is_done()) {
        const std::size_t room = std::min(rest.size(), Http::maxBufferedBytes - buffer.size());
        // The parser is only ever handed more than it saw last time, as a socket read does (it
        // asserts as much): with nothing new the buffer is full (413 in the front) or the input
        // has ended.
        if (room == 0)
            return;
        std::memcpy(buffer.prepare(room).data(), rest.data(), room);
        buffer.commit(room);
        rest.remove_prefix(room);
        beast::error_code ec;
        buffer.consume(parser.put(buffer.data(), ec));
        if (ec && ec != http::error::need_more)
            return;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const Http::HostCheck hosts(QStringLiteral("127.0.0.1"), QStringLiteral("https://korvex.example"),
                                       QStringLiteral("a.example,b.example"));
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    const std::optional<std::size_t> end = Http::endOfHead(input);
    if (!end || *end > headLimit)
        return 0;
    const std::string_view head = input.substr(0, *end);
    if (Http::hasFoldedLine(head))
        return 0;
    http::request_parser<http::string_body> parser;
    parser.header_limit(std::uint32_t(headLimit));
    parser.body_limit(bodyLimit);
    beast::error_code ec;
    parser.put(boost::asio::buffer(head.data(), head.size()), ec);
    if (ec || !parser.is_header_done())
        return 0;
    const auto &message = parser.get();
    Http::Request request;
    Http::readTarget(message.target(), request);
    const auto hostFields = message.equal_range(http::field::host);
    for (auto field = hostFields.first; field != hostFields.second; ++field)
        hosts.accepts(field->value());
    readBody(parser, input.substr(*end));
    return 0;
}
