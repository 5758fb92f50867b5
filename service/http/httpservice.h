#pragma once

#include "core/result.h"
// clientAddressOf and cameOverHttps, which the front applies to every request.
#include "http/clientaddress.h"

#include <QString>

#include <memory>

namespace Http {
class Router;
}
struct ServiceContext;

// The HTTP(S) front. One thread watches every socket (Boost.Asio/Beast, asynchronous, each
// connection under deadlines and size limits); route handlers, which may block on the
// database, run on a fixed pool of KORVEX_WORKERS threads. It logs one line per request, answers
// errors as JSON and adds the security headers every reply needs.
class HttpService
{
  public:
    explicit HttpService(ServiceContext &context);
    ~HttpService();

    // Builds the API routes and binds the listen address; sets the context's public origin.
    Result<void> bind();
    int port() const { return m_port; }

    enum class Transport { AsTheApi, PlainHttp };
    // Another listener with its own routes, served by the same threads: with TLS when the API
    // has it, or always plain. Port 0 picks a free one. Gives the port it listens on.
    Result<int> addListener(const QString &host, int port, std::shared_ptr<const Http::Router> router,
                            Transport transport = Transport::AsTheApi);
    int metricsPort() const { return m_metricsPort; }

    // Serves until stop() is called (from another thread).
    void run();
    void stop();

    struct Front;

  private:
    ServiceContext &m_context;
    std::unique_ptr<Front> m_front;
    int m_port = 0;
    int m_metricsPort = 0;
};
