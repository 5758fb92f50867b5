#pragma once

#include <QString>

#include <memory>

namespace httplib {
class Server;
struct Request;
} // namespace httplib
namespace Http {
class Router;
}
struct ServiceContext;

// The HTTP(S) front: a cpp-httplib server with a worker pool, size limits, time-outs, one log
// line per request and JSON error bodies, serving the routes of routes.h.
class HttpService
{
  public:
    explicit HttpService(ServiceContext &context);
    ~HttpService();

    // Creates the server and binds the listen address; sets the context's public origin.
    // Returns an error text, empty on success.
    QString bind();
    int port() const { return m_port; }

    // Serves until stop() is called (from another thread).
    void run();
    void stop();

  private:
    bool hasSession(const httplib::Request &request) const;

    ServiceContext &m_context;
    std::unique_ptr<httplib::Server> m_server;
    std::unique_ptr<Http::Router> m_router;
    int m_port = 0;
};
