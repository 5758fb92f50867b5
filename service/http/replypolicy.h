#pragma once

#include "http/router.h"

#include <QString>

#include <chrono>
#include <optional>
#include <string>

// What every reply carries and how it is framed, decided in one place for the routes' replies
// and for the front's own refusals alike.
namespace Http {

using Clock = std::chrono::steady_clock;

// A reply as it goes on the wire.
struct Outgoing
{
    int status = 200;
    HeaderList headers;
    std::string body;
    BodyWriter stream;
    std::optional<FileBody> file;
    bool gzip = false;
    Clock::time_point notBefore; // not sent before this
};

// The message of the front's own error replies.
QString statusText(int status);

// The headers every reply carries: its Content-Type, nosniff, no-store unless the route chose
// its own caching, and HSTS on a request that came over https.
void addStandardHeaders(HeaderList &headers, const std::string &contentType, bool secure);

// A route's reply made ready to send: standard headers, and gzip when the client takes it and
// the body is worth it. `arrived`: when the request arrived (a reply may wait for its time).
Outgoing outgoingReply(Reply reply, const Request &request, Clock::time_point arrived);

// The front's answer to a request it refuses before any route sees it.
Outgoing refusal(int status, bool secure);

// Whether a streamed reply to a request of this HTTP version (11 for 1.1) goes out in chunks.
// HTTP/1.0 has no chunked coding: such a client reads the body until the connection closes.
bool streamsChunked(unsigned httpVersion);

} // namespace Http
