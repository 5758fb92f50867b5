/*
 * HttpService owns the Front and drives it through its life cycle. The constructor hooks gzip and
 * the figures runner onto the workers. bind loads TLS, adds the API listener and the optional
 * metrics listener, then fixes publicOrigin and the API's Host check. run blocks on the I/O
 * context until stop posts the closing of every acceptor, then stops and joins the pools and
 * lanes. The destructor clears the runner, stops, and joins again.
 */
#include "http/httpservice.h"

#include "domain/servicecontext.h"
#include "http/compression.h"
#include "http/front.h"
#include "http/router.h"
#include "http/routes.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <algorithm>
#include <exception>

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// The front's life cycle: its listeners are bound, it serves until stopped, and its threads
// are joined. The connections themselves are in connection.cpp, the accept loop in front.cpp.

HttpService::HttpService(ServiceContext &context)
    : m_context(context)
    , m_front(std::make_unique<Front>(context))
{
    context.gzipReply = &Http::gzip;
    // Remakes of the shared analysis caused by age alone run on the workers, off the request path.
    context.figures.setRunner([front = m_front.get()](std::function<void()> task) {
        // Figures tasks are queued on the worker pool, not run on the caller's thread.
        asio::post(front->workers, std::move(task));
    });
}

HttpService::~HttpService()
{
    // Cleared first, so no figures task is posted to the workers while they are being joined.
    m_context.figures.setRunner({});
    stop();
    m_front->workers.join();
    m_front->streams.join();
    m_front->stopBatches();
}

Result<int> HttpService::addListener(const QString &hostText, int port,
                                     std::shared_ptr<const Http::Router> router, Transport transport)
{
    QString host = hostText;
    // "[::1]" becomes "::1". The bracket-stripping assumes a closing bracket.
    if (host.startsWith(QLatin1Char('[')))
        host = host.mid(1, host.size() - 2);
    const auto failed =
        Result<int>::failure(QStringLiteral("cannot listen on %1:%2").arg(hostText).arg(port));
    // publicOrigin may still be empty here; bind rebuilds the API listener's HostCheck once it is
    // known.
    auto listener = std::make_unique<Http::Listener>(
        m_front->io, Http::HostCheck(host, m_context.publicOrigin, m_context.settings.allowedHosts));
    listener->router = std::move(router);
    listener->tls = transport == Transport::AsTheApi;
    int boundPort = 0;
    try {
        tcp::resolver resolver(m_front->io);
        // passive gives an address to bind to, and numeric_service takes the port as a number
        // only.
        const auto endpoints = resolver.resolve(host.toStdString(), std::to_string(port),
                                                tcp::resolver::passive | tcp::resolver::numeric_service);
        if (endpoints.empty())
            return failed;
        // Only the first resolved endpoint is bound.
        const tcp::endpoint endpoint = *endpoints.begin();
        listener->protocol = endpoint.protocol();
        tcp::acceptor &acceptor = listener->acceptor;
        acceptor.open(endpoint.protocol());
        // Address reuse only: SO_REUSEPORT would let a second service bind the same port and
        // silently take half of the requests.
        acceptor.set_option(asio::socket_base::reuse_address(true));
        acceptor.bind(endpoint);
        // The backlog is at least 1024, even where the system default is smaller.
        acceptor.listen(std::max(1024, int(asio::socket_base::max_listen_connections)));
        // Read back from the socket, so port 0 returns the port the system chose.
        boundPort = acceptor.local_endpoint().port();
    } catch (const std::exception &) {
        return failed;
    }
    // Accepting starts before the listener is stored. The unique_ptr keeps the reference used by
    // accept valid after the move.
    m_front->accept(*listener);
    m_front->listeners.push_back(std::move(listener));
    return boundPort;
}

Result<void> HttpService::bind()
{
    const Settings &settings = m_context.settings;
    if (settings.tls()) {
        try {
            auto tls = std::make_unique<ssl::context>(ssl::context::tls_server);
            // Allows TLS 1.2 and newer only; SSLv2, SSLv3, TLS 1.0 and TLS 1.1 are turned off.
            tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                             ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
            tls->use_certificate_chain_file(settings.tlsCert.toStdString());
            tls->use_private_key_file(settings.tlsKey.toStdString(), ssl::context::pem);
            m_front->tls = std::move(tls);
        } catch (const std::exception &) {
            // Any failure gives one message naming both the certificate and the key.
            return Result<void>::failure(QStringLiteral("cannot use the TLS certificate %1 with the key %2")
                                             .arg(settings.tlsCert, settings.tlsKey));
        }
    }

    auto router = std::make_shared<Http::Router>(m_context);
    Http::addApiRoutes(*router);

    const Result<int> api = addListener(settings.listenHost, settings.listenPort, router);
    if (!api)
        return Result<void>::failure(api.error());
    m_port = *api;
    // The metrics listener always speaks plain HTTP, even when the API uses TLS.
    if (settings.metrics()) {
        auto metrics = std::make_shared<Http::Router>(m_context);
        Http::addMetricsRoutes(*metrics);
        const Result<int> scrape =
            addListener(settings.metricsHost, settings.metricsPort, metrics, Transport::PlainHttp);
        if (!scrape)
            return Result<void>::failure(scrape.error());
        m_metricsPort = *scrape;
    }

    if (settings.publicOrigin.isEmpty()) {
        const QString scheme = settings.tls() ? QStringLiteral("https") : QStringLiteral("http");
        m_context.publicOrigin = QStringLiteral("%1://%2:%3").arg(scheme, settings.listenHost).arg(m_port);
    } else {
        m_context.publicOrigin = settings.publicOrigin;
    }
    // The API listener is the first one added, so front() is the API listener here.
    m_front->listeners.front()->hosts =
        Http::HostCheck(settings.listenHost, m_context.publicOrigin, settings.allowedHosts);
    return {};
}

void HttpService::run()
{
    // Blocks until stop has run on the I/O thread.
    Front::runCatching(m_front->io);
    m_context.figures.setRunner({});
    // Requests still queued are dropped; a running handler finishes, a streaming one stops.
    m_front->workers.stop();
    m_front->streams.stop();
    m_front->stopBatches();
    m_front->workers.join();
    m_front->streams.join();
}

void HttpService::stop()
{
    // Only the first call acts; later calls return at once.
    if (m_front->stopping.exchange(true))
        return;
    // The closing work is posted so that acceptors and timers are touched only on the I/O thread.
    asio::post(m_front->io, [front = m_front.get()] {
        for (const auto &listener : front->listeners) {
            boost::system::error_code ignored;
            listener->acceptor.close(ignored);
            listener->retry.cancel();
        }
        // Dropping the work guard lets run return once io.stop has taken effect.
        front->idle.reset();
        front->io.stop();
    });
}
