/*
 * Holds the route table and the request helpers that handlers share. Routes are added either
 * public or wrapped so that the session cookie must resolve to a Caller first, and dispatch tries
 * them in the order they were added, filling the request's captures and route name from the first
 * match. Storage exceptions thrown by a handler become 503 replies with Retry-After, so handlers
 * may call the database without catching them. The free functions build JSON replies and read
 * cookies, JSON bodies and numeric path captures.
 */
#include "http/router.h"

#include "core/clock.h"
#include "domain/servicecontext.h"
#include "storage/database.h"

#include <QJsonDocument>

#include <algorithm>
#include <cctype>
#include <limits>

namespace Http {

namespace {

// How soon a client refused for storage that takes no writes is told to try again.
constexpr int unwritableRetrySeconds = 10;
// And one refused while the database is away: a server restart takes seconds.
constexpr int unavailableRetrySeconds = 2;

bool sameName(const std::string &a, const std::string &b)
{
    // Header names compare case-insensitively, so "content-type" finds "Content-Type".
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

std::string Request::header(const std::string &name) const
{
    for (const auto &header : headers) {
        // Only the first of a repeated header is returned; headerValues gives them all.
        if (sameName(header.first, name))
            return header.second;
    }
    return {};
}

std::vector<std::string> Request::headerValues(const std::string &name) const
{
    std::vector<std::string> values;
    for (const auto &header : headers) {
        if (sameName(header.first, name))
            values.push_back(header.second);
    }
    return values;
}

std::vector<std::string> Request::queryValues(const std::string &name) const
{
    std::vector<std::string> values;
    for (const auto &item : query) {
        // Query names, unlike header names, match case-sensitively.
        if (item.first == name)
            values.push_back(item.second);
    }
    return values;
}

Reply json(int status, const QJsonObject &object)
{
    Reply reply;
    reply.status = status;
    // The reply's headers are left empty for callers to add to, as databaseUnavailable does.
    reply.body = QJsonDocument(object).toJson(QJsonDocument::Compact);
    return reply;
}

Reply error(int status, const QString &message)
{
    return json(status, QJsonObject{{QStringLiteral("error"), message}});
}

Reply unauthorised()
{
    return error(401, QStringLiteral("sign in first"));
}

Reply databaseUnavailable()
{
    // Logged once by storage when the database goes away, and once when it is back.
    Reply reply = error(503, QStringLiteral("the database cannot be reached at the moment, try again shortly"));
    reply.headers.emplace_back("Retry-After", std::to_string(unavailableRetrySeconds));
    return reply;
}

QByteArray sessionCookieOf(const Request &request)
{
    const QByteArray name = QByteArray(sessionCookieName) + '=';
    for (const std::string &header : request.headerValues("Cookie")) {
        for (const QByteArray &part : QByteArray::fromStdString(header).split(';')) {
            const QByteArray cookie = part.trimmed();
            // The '=' is part of the prefix, so a cookie whose name merely starts with the session
            // name is not taken; the first matching cookie across all Cookie headers wins.
            if (cookie.startsWith(name))
                return cookie.mid(name.size());
        }
    }
    return {};
}

std::optional<QJsonObject> jsonObjectBody(const Request &request)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(request.body, &error);
    // A body that is valid JSON but an array or a number is refused as well.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

std::optional<qint64> idAt(const Request &request, int capture)
{
    if (capture >= int(request.captures.size()))
        return std::nullopt;
    const std::string &text = request.captures[size_t(capture)];
    // At most ten digits and no leading zero, so stoll cannot overflow and "007" is refused while
    // "0" passes; the ten-digit "2147483648" is then refused below, leaving ids up to 2147483647.
    if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    const qint64 id = std::stoll(text);
    if (id > std::numeric_limits<qint32>::max())
        return std::nullopt;
    return id;
}

Router::Router(const ServiceContext &context)
    : m_context(context)
{}

std::optional<Caller> Router::callerOf(const Request &request) const
{
    return callerForSession(m_context, sessionCookieOf(request), nowSeconds());
}

void Router::add(const std::string &method, const std::string &pattern, PublicHandler handler)
{
    // Most paths are plain text: compared as text, they cost the requests after them no regex run.
    const bool literal = pattern.find_first_of("\\^$.|?*+()[]{}") == std::string::npos;
    // The name is the method and pattern, such as "DELETE " plus the base and
    // "notifications/(\\d+)", and dispatch copies it into request.route. A literal route keeps its
    // text and an empty regex, a regex route an empty path, which is how matches tells the two
    // apart.
    m_routes.push_back(Route{method, method + ' ' + pattern, literal ? pattern : std::string(),
                             literal ? std::regex() : std::regex(pattern), std::move(handler)});
}

bool Router::Route::matches(const std::string &requested, std::vector<std::string> *captures) const
{
    if (!path.empty()) {
        if (requested != path)
            return false;
        // A literal match gives a single capture, the whole path, like capture 0 of a regex match,
        // so idAt(request, 1) on such a route finds nothing.
        if (captures)
            *captures = {requested};
        return true;
    }
    std::smatch match;
    // regex_match must cover the whole path, so "notifications/5/extra" does not match
    // "notifications/(\\d+)".
    if (!std::regex_match(requested, match, pattern))
        return false;
    if (captures)
        captures->assign(match.begin(), match.end());
    return true;
}

void Router::get(const std::string &path, SignedInHandler handler)
{
    // A request without a valid session gets 401 and the handler never runs; the wrapper captures
    // this, so the router must outlive every dispatch through it.
    publicGet(std::string(apiBase) + '/' + path, [this, handler](const Request &request) {
        const std::optional<Caller> caller = callerOf(request);
        return caller ? handler(*caller, request) : unauthorised();
    });
}

void Router::post(const std::string &path, SignedInHandler handler)
{
    publicPost(std::string(apiBase) + '/' + path, [this, handler](const Request &request) {
        const std::optional<Caller> caller = callerOf(request);
        return caller ? handler(*caller, request) : unauthorised();
    });
}

void Router::remove(const std::string &path, SignedInHandler handler)
{
    add("DELETE", std::string(apiBase) + '/' + path, [this, handler](const Request &request) {
        const std::optional<Caller> caller = callerOf(request);
        return caller ? handler(*caller, request) : unauthorised();
    });
}

void Router::publicGet(const std::string &pattern, PublicHandler handler)
{
    add("GET", pattern, std::move(handler));
}

void Router::publicPost(const std::string &pattern, PublicHandler handler)
{
    add("POST", pattern, std::move(handler));
}

std::optional<Reply> Router::dispatch(Request &request) const
{
    for (const Route &route : m_routes) {
        // Routes are tried in the order they were added, so of two with the same method and path
        // the first serves; captures are only written when a route matches.
        if (route.method != request.method || !route.matches(request.path, &request.captures))
            continue;
        request.route = route.name;
        try {
            // Exceptions other than the two storage ones leave dispatch to its caller.
            return route.handler(request);
        } catch (const Database::StorageUnwritable &) {
            // Logged once by storage when writes start failing; the client may try again.
            Reply reply =
                error(503, QStringLiteral("storage takes no writes at the moment, try again later"));
            reply.headers.emplace_back("Retry-After", std::to_string(unwritableRetrySeconds));
            return reply;
        } catch (const Database::StorageUnavailable &) {
            return databaseUnavailable();
        }
    }
    // No route matched both method and path; the caller decides what to answer.
    return std::nullopt;
}

} // namespace Http
