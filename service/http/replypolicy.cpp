/*
 * Turns a route's Reply, or a refusal the front makes itself, into an Outgoing ready for the wire.
 * Both paths add the same standard headers; outgoingReply also moves the route's stream or file
 * across, sets the earliest send time and gzips compressible bodies when the client accepts it,
 * keeping the body as bytes only when nothing is streamed.
 */
#include "http/replypolicy.h"

#include "http/compression.h"
#include "http/requestparsing.h"

#include <algorithm>

namespace Http {

namespace {

// Replies smaller than this are not worth compressing.
constexpr int gzipMinimumBytes = 1024;

bool hasHeader(const HeaderList &headers, const std::string &name)
{
    // Names compare case-insensitively, so a route that set "cache-control" still counts as having
    // chosen its own caching.
    return std::any_of(headers.begin(), headers.end(),
                       [&name](const auto &header) { return lower(header.first) == lower(name); });
}

} // namespace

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
        // For example 502 gives "internal error" and 409 gives "request failed".
        return status >= 500 ? QStringLiteral("internal error") : QStringLiteral("request failed");
    }
}

void addStandardHeaders(HeaderList &headers, const std::string &contentType, bool secure)
{
    headers.emplace_back("Content-Type", contentType);
    headers.emplace_back("X-Content-Type-Options", "nosniff");
    // Replies carry account data: no cache may keep them.
    if (!hasHeader(headers, "Cache-Control"))
        headers.emplace_back("Cache-Control", "no-store");
    if (secure)
        headers.emplace_back("Strict-Transport-Security", "max-age=31536000");
}

Outgoing outgoingReply(Reply reply, const Request &request, Clock::time_point arrived)
{
    Outgoing out;
    out.status = reply.status;
    out.headers = std::move(reply.headers);
    out.stream = std::move(reply.stream);
    out.file = std::move(reply.file);
    // notBeforeSeconds is fractional, so 0.25 sets the send time a quarter second after arrival,
    // and 0 leaves it at the arrival time.
    out.notBefore = arrived + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(reply.notBeforeSeconds));
    addStandardHeaders(out.headers, reply.contentType, request.secure);
    // Replies with a Content-Range and file bodies are left uncompressed, and Vary is only added
    // where the encoding can depend on Accept-Encoding.
    if (isCompressible(reply.contentType) && !hasHeader(out.headers, "Content-Range") && !out.file) {
        out.headers.emplace_back("Vary", "Accept-Encoding");
        out.gzip = acceptsGzip(request.headerValues("Accept-Encoding")) &&
                   (out.stream || reply.body.size() >= gzipMinimumBytes);
    }
    if (out.gzip) {
        out.headers.emplace_back("Content-Encoding", "gzip");
        if (!out.stream)
            reply.body = reply.gzipped.isEmpty() ? gzip(reply.body) : reply.gzipped;
    }
    if (!out.stream)
        out.body = reply.body.toStdString();
    return out;
}

Outgoing refusal(int status, bool secure)
{
    const Reply reply = error(status, statusText(status));
    Outgoing out;
    out.status = status;
    addStandardHeaders(out.headers, reply.contentType, secure);
    // A busy refusal tells the client it may retry after one second.
    if (status == 503)
        out.headers.emplace_back("Retry-After", "1");
    out.body = reply.body.toStdString();
    return out;
}

bool streamsChunked(unsigned httpVersion)
{
    // Versions come as major times ten plus minor, so HTTP/1.0 is 10 and streams unchunked while
    // 1.1 is 11 and streams chunked.
    return httpVersion >= 11;
}

} // namespace Http
