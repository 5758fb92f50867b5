#include "http/router.h"

#include "core/clock.h"
#include "domain/servicecontext.h"

#include <QJsonDocument>

#include <limits>

namespace Http {

Reply json(int status, const QJsonObject &object)
{
    Reply reply;
    reply.status = status;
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

void send(const Reply &reply, httplib::Response &response)
{
    response.status = reply.status;
    bool cacheControl = false;
    for (const auto &header : reply.headers) {
        response.set_header(header.first.c_str(), header.second);
        cacheControl = cacheControl || header.first == "Cache-Control";
    }
    // Replies carry account data: no cache may keep them.
    if (!cacheControl)
        response.set_header("Cache-Control", "no-store");
    if (reply.stream) {
        const BodyWriter stream = reply.stream;
        response.set_chunked_content_provider(reply.contentType, [stream](size_t, httplib::DataSink &sink) {
            const bool complete = stream([&sink](const QByteArray &chunk) {
                return sink.write(chunk.constData(), size_t(chunk.size()));
            });
            if (complete)
                sink.done();
            return complete;
        });
        return;
    }
    response.set_content(reply.body.constData(), size_t(reply.body.size()), reply.contentType.c_str());
}

QByteArray sessionCookieOf(const httplib::Request &request)
{
    const QByteArray name = QByteArray(sessionCookieName) + '=';
    const size_t count = request.get_header_value_count("Cookie");
    for (size_t i = 0; i < count; ++i) {
        const std::string header = request.get_header_value("Cookie", i);
        for (const QByteArray &part : QByteArray::fromStdString(header).split(';')) {
            const QByteArray cookie = part.trimmed();
            if (cookie.startsWith(name))
                return cookie.mid(name.size());
        }
    }
    return {};
}

std::optional<QJsonObject> jsonObjectBody(const httplib::Request &request)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(request.body), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

std::optional<qint64> idAt(const httplib::Request &request, int capture)
{
    if (capture >= int(request.matches.size()))
        return std::nullopt;
    const std::string text = request.matches[capture].str();
    if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    const qint64 id = std::stoll(text);
    if (id > std::numeric_limits<qint32>::max())
        return std::nullopt;
    return id;
}

Router::Router(httplib::Server &server, const ServiceContext &context)
    : m_server(server)
    , m_context(context)
{}

std::optional<Caller> Router::callerOf(const httplib::Request &request) const
{
    return callerForSession(m_context, sessionCookieOf(request), nowSeconds());
}

httplib::Server::Handler Router::signedIn(SignedInHandler handler) const
{
    return [this, handler](const httplib::Request &request, httplib::Response &response) {
        const std::optional<Caller> caller = callerOf(request);
        send(caller ? handler(*caller, request) : unauthorised(), response);
    };
}

void Router::get(const std::string &path, SignedInHandler handler)
{
    m_server.Get(std::string(apiBase) + '/' + path, signedIn(std::move(handler)));
}

void Router::post(const std::string &path, SignedInHandler handler)
{
    m_server.Post(std::string(apiBase) + '/' + path, signedIn(std::move(handler)));
}

void Router::publicGet(const std::string &pattern, PublicHandler handler)
{
    m_server.Get(pattern, [handler](const httplib::Request &request, httplib::Response &response) {
        send(handler(request), response);
    });
}

void Router::publicPost(const std::string &pattern, PublicHandler handler)
{
    m_server.Post(pattern, [handler](const httplib::Request &request, httplib::Response &response) {
        send(handler(request), response);
    });
}

} // namespace Http
