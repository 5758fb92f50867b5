#pragma once

#include "domain/accounts.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

struct ServiceContext;

// The request and reply shapes the routes see, and the table that maps "method + path" to a
// handler, so that route files read as "path → reply" whatever server carries the bytes.
namespace Http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One parsed request: the front has already enforced every size limit and deadline.
struct Request
{
    std::string method;
    std::string path; // percent-decoded, without the query
    std::vector<std::pair<std::string, std::string>> query;
    HeaderList headers;
    QByteArray body;
    std::string clientAddress;
    bool secure = false;               // came over https (see cameOverHttps)
    std::vector<std::string> captures; // [0] the whole path, then the pattern's groups
    std::string route;                 // "GET <pattern>" of the matched route, for the figures

    // The first header of that name (case-insensitive), empty when there is none.
    std::string header(const std::string &name) const;
    std::vector<std::string> headerValues(const std::string &name) const;
    std::vector<std::string> queryValues(const std::string &name) const;
};

// Writes the body piece by piece; returns false once `write` has returned false (client gone).
using BodyWriter = std::function<bool(const std::function<bool(const QByteArray &chunk)> &write)>;

// A file sent as the body: the front reads and writes it piece by piece from its I/O thread.
struct FileBody
{
    QString path;
    qint64 offset = 0;
    qint64 length = 0;
};

struct Reply
{
    int status = 200;
    QByteArray body;
    BodyWriter stream; // when set, the body is sent chunked from it and `body` is ignored
    std::optional<FileBody> file; // when set, the body is this file's bytes and `body` is ignored
    // The front holds the reply back until this long after the request arrived, on a timer of
    // the socket thread: no worker waits for it.
    double notBeforeSeconds = 0;
    // The body compressed already (gzip), sent as it is to a client that takes gzip; empty: the
    // front compresses the body itself when it is worth it.
    QByteArray gzipped;
    std::string contentType = "application/json";
    HeaderList headers;
};

Reply json(int status, const QJsonObject &object);
Reply error(int status, const QString &message);

inline constexpr char apiBase[] = "/api/tessary";
inline constexpr char ingestPath[] = "/api/tessary/ingest";
inline constexpr char sessionCookieName[] = "korvex_session";

QByteArray sessionCookieOf(const Request &request);
// The body as a JSON object; none when it is not one.
std::optional<QJsonObject> jsonObjectBody(const Request &request);
// A decimal id captured by the route's pattern that fits a 32-bit signed integer.
std::optional<qint64> idAt(const Request &request, int capture = 1);

class Router
{
  public:
    using SignedInHandler = std::function<Reply(const Caller &, const Request &)>;
    using PublicHandler = std::function<Reply(const Request &)>;

    explicit Router(const ServiceContext &context);

    const ServiceContext &context() const { return m_context; }

    // Endpoints under the API base that need a signed-in operator; `path` is a regular
    // expression relative to the base ("sites/(\\d+)"). Without a valid session: 401.
    void get(const std::string &path, SignedInHandler handler);
    void post(const std::string &path, SignedInHandler handler);
    void remove(const std::string &path, SignedInHandler handler); // DELETE

    // Endpoints that authenticate in their own way, or not at all; `pattern` is absolute.
    void publicGet(const std::string &pattern, PublicHandler handler);
    void publicPost(const std::string &pattern, PublicHandler handler);

    std::optional<Caller> callerOf(const Request &request) const;

    // Runs the handler whose method and pattern match; fills the request's captures. None when
    // no route matches (the method and path are then answered by the front).
    std::optional<Reply> dispatch(Request &request) const;

  private:
    struct Route
    {
        std::string method;
        std::string name; // "GET <pattern>": the figures' label
        std::string path; // the pattern itself, when it holds no regular-expression character
        std::regex pattern;
        PublicHandler handler;

        // Whether the route serves this path; fills `captures` (the whole path first) when it
        // does and `captures` is given.
        bool matches(const std::string &requested, std::vector<std::string> *captures) const;
    };
    void add(const std::string &method, const std::string &pattern, PublicHandler handler);

    const ServiceContext &m_context;
    std::vector<Route> m_routes;
};

Reply unauthorised();
// The answer to a request the database cannot serve now because it cannot be reached: 503
// with Retry-After, as for storage that takes no writes.
Reply databaseUnavailable();

} // namespace Http
