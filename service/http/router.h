#pragma once

#include "domain/accounts.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <httplib.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct ServiceContext;

// Small helpers over cpp-httplib so that route files read as "path → reply".
namespace Http {

// Writes the body piece by piece; returns false once `write` has returned false (client gone).
using BodyWriter = std::function<bool(const std::function<bool(const QByteArray &chunk)> &write)>;

struct Reply
{
    int status = 200;
    QByteArray body;
    BodyWriter stream; // when set, the body is sent chunked from it and `body` is ignored
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
};

Reply json(int status, const QJsonObject &object);
Reply error(int status, const QString &message);
void send(const Reply &reply, httplib::Response &response);

inline constexpr char apiBase[] = "/api/tessary";
inline constexpr char sessionCookieName[] = "korvex_session";

QByteArray sessionCookieOf(const httplib::Request &request);
// The body as a JSON object; none when it is not one.
std::optional<QJsonObject> jsonObjectBody(const httplib::Request &request);
// A decimal id captured by the route's pattern that fits a 32-bit signed integer.
std::optional<qint64> idAt(const httplib::Request &request, int capture = 1);

class Router
{
  public:
    using SignedInHandler = std::function<Reply(const Caller &, const httplib::Request &)>;
    using PublicHandler = std::function<Reply(const httplib::Request &)>;

    Router(httplib::Server &server, const ServiceContext &context);

    const ServiceContext &context() const { return m_context; }

    // Endpoints under the API base that need a signed-in operator; `path` is a regular
    // expression relative to the base ("sites/(\\d+)"). Without a valid session: 401.
    void get(const std::string &path, SignedInHandler handler);
    void post(const std::string &path, SignedInHandler handler);

    // Endpoints that authenticate in their own way, or not at all; `pattern` is absolute.
    void publicGet(const std::string &pattern, PublicHandler handler);
    void publicPost(const std::string &pattern, PublicHandler handler);

    std::optional<Caller> callerOf(const httplib::Request &request) const;

  private:
    httplib::Server::Handler signedIn(SignedInHandler handler) const;

    httplib::Server &m_server;
    const ServiceContext &m_context;
};

Reply unauthorised();

} // namespace Http
