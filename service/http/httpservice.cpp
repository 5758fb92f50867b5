#include "http/httpservice.h"

#include "core/log.h"
#include "domain/servicecontext.h"
#include "http/router.h"
#include "http/routes.h"
#include "storage/database.h"

#include <httplib.h>

#include <sys/socket.h>

#include <chrono>
#include <exception>

namespace {

using Clock = std::chrono::steady_clock;

// When the request on this worker thread started; set before routing, read by the logger.
thread_local Clock::time_point requestStart;
thread_local bool requestTimed = false;

QString statusText(int status)
{
    switch (status) {
    case 400:
        return QStringLiteral("bad request");
    case 401:
        return QStringLiteral("sign in first");
    case 404:
        return QStringLiteral("not found");
    case 413:
        return QStringLiteral("request body too large");
    case 414:
        return QStringLiteral("request line too long");
    default:
        return status >= 500 ? QStringLiteral("internal error") : QStringLiteral("request failed");
    }
}

bool startsWith(const std::string &text, const std::string &prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Paths below the API base that answer without a session.
bool isPublicApiPath(const std::string &path)
{
    const std::string base = std::string(Http::apiBase) + '/';
    return path == base + "auth/login" || path == base + "ingest";
}

// Address reuse only: the library's default also sets SO_REUSEPORT, which lets a second service
// bind the same port and silently take half of the requests.
void exclusiveSocketOptions(socket_t socket)
{
    int yes = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

// Brotli at the library's quality takes seconds per megabyte, so a large export would keep the
// operator waiting far longer than the transfer itself: offer gzip or nothing instead.
void refuseBrotli(const httplib::Request &request)
{
    auto &headers = const_cast<httplib::Request &>(request).headers;
    const auto found = headers.find("Accept-Encoding");
    if (found == headers.end() || found->second.find("br") == std::string::npos)
        return;
    const bool gzip = found->second.find("gzip") != std::string::npos;
    headers.erase(found);
    if (gzip)
        headers.emplace("Accept-Encoding", "gzip");
}

} // namespace

bool HttpService::hasSession(const httplib::Request &request) const
{
    try {
        return m_router->callerOf(request).has_value();
    } catch (const std::exception &) {
        return false;
    }
}

HttpService::HttpService(ServiceContext &context)
    : m_context(context)
{}

HttpService::~HttpService() = default;

QString HttpService::bind()
{
    const Settings &settings = m_context.settings;
    if (settings.tls()) {
        const QByteArray cert = settings.tlsCert.toLocal8Bit();
        const QByteArray key = settings.tlsKey.toLocal8Bit();
        auto server = std::make_unique<httplib::SSLServer>(cert.constData(), key.constData());
        if (!server->is_valid())
            return QStringLiteral("cannot use the TLS certificate %1 with the key %2")
                .arg(settings.tlsCert, settings.tlsKey);
        m_server = std::move(server);
    } else {
        m_server = std::make_unique<httplib::Server>();
    }
    httplib::Server &server = *m_server;

    const int workers = settings.workers;
    server.new_task_queue = [workers] { return new httplib::ThreadPool(size_t(workers)); };
    server.set_payload_max_length(size_t(settings.maxBodyBytes));
    server.set_read_timeout(settings.ioTimeoutSeconds, 0);
    server.set_write_timeout(settings.ioTimeoutSeconds, 0);
    server.set_keep_alive_timeout(5);
    server.set_socket_options(exclusiveSocketOptions);

    server.set_pre_routing_handler([](const httplib::Request &request, httplib::Response &) {
        requestStart = Clock::now();
        requestTimed = true;
        refuseBrotli(request);
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // Method, path, status and time only: never a query, header or body, where secrets travel.
    server.set_logger([](const httplib::Request &request, const httplib::Response &response) {
        QString elapsed = QStringLiteral("-");
        if (requestTimed) {
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - requestStart).count();
            elapsed = QString::number(ms, 'f', 1) + QStringLiteral(" ms");
        }
        requestTimed = false;
        Log::line(QStringLiteral("%1 %2 %3 %4")
                      .arg(Log::printable(request.method), Log::printable(request.path))
                      .arg(response.status)
                      .arg(elapsed));
    });
    server.set_error_handler(httplib::Server::HandlerWithResponse(
        [this](const httplib::Request &request, httplib::Response &response) {
            // Every API path but the public ones answers 401 without a session, even unknown ones.
            if (response.status == 404 && startsWith(request.path, std::string(Http::apiBase) + '/') &&
                !isPublicApiPath(request.path) && !hasSession(request)) {
                Http::send(Http::unauthorised(), response);
                return httplib::Server::HandlerResponse::Handled;
            }
            if (response.body.empty())
                Http::send(Http::error(response.status, statusText(response.status)), response);
            return httplib::Server::HandlerResponse::Handled;
        }));
    server.set_exception_handler(
        [](const httplib::Request &, httplib::Response &response, std::exception_ptr ep) {
            QString what = QStringLiteral("unknown exception");
            try {
                std::rethrow_exception(ep);
            } catch (const std::exception &e) {
                what = QString::fromUtf8(e.what());
            } catch (...) {
            }
            Log::line(QStringLiteral("error: %1").arg(what));
            Http::send(Http::error(500, statusText(500)), response);
        });

    m_router = std::make_unique<Http::Router>(server, m_context);
    Http::addAuthRoutes(*m_router);
    Http::addSiteRoutes(*m_router);
    Http::addIngestRoutes(*m_router);
    Http::addAlertRoutes(*m_router);
    Http::addExportRoutes(*m_router);
    Http::addDownloadRoutes(*m_router);
    Http::addAnalyticsRoutes(*m_router);

    QString host = settings.listenHost;
    if (host.startsWith(QLatin1Char('[')))
        host = host.mid(1, host.size() - 2);
    if (host.contains(QLatin1Char(':')))
        server.set_address_family(AF_INET6);
    const std::string bindHost = host.toStdString();
    if (settings.listenPort == 0) {
        m_port = server.bind_to_any_port(bindHost);
        if (m_port < 0)
            m_port = 0;
    } else if (server.bind_to_port(bindHost, settings.listenPort)) {
        m_port = settings.listenPort;
    }
    if (m_port == 0)
        return QStringLiteral("cannot listen on %1:%2").arg(settings.listenHost).arg(settings.listenPort);

    if (settings.publicOrigin.isEmpty()) {
        const QString scheme = settings.tls() ? QStringLiteral("https") : QStringLiteral("http");
        m_context.publicOrigin = QStringLiteral("%1://%2:%3").arg(scheme, settings.listenHost).arg(m_port);
    } else {
        m_context.publicOrigin = settings.publicOrigin;
    }
    return {};
}

void HttpService::run()
{
    m_server->listen_after_bind();
}

void HttpService::stop()
{
    if (m_server)
        m_server->stop();
}
