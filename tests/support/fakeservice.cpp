/*
 * Serves scripted HTTP/1.1 answers on a loopback port for the tests. onNewConnection gives each
 * socket its own buffer, and takeRequest cuts complete requests out of it. handle records each
 * request, picks its answer through answerFor and writes it from a timer once the answer's delay
 * has passed. answerFor reads three shared stores in a fixed order: one-shot queues, standing
 * answers, then the handler. ApiBaseOverride swaps the global Api::baseUrl for a scope, and
 * whenRequested polls the recorded routes.
 */
#include "fakeservice.h"

#include "api/api.h"

#include <QDeadlineTimer>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

namespace {

// Stripped from the front of a target to form its route; a target that lacks this prefix keeps its
// full path, leading slash included.
const QByteArray apiPrefix = QByteArrayLiteral("/api/tessary/");

// Only the codes the tests script get their standard phrase; any other status still goes out with
// its own number and the word Status.
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

// Parses one complete request out of `buffer`; false while it is still incomplete.
bool takeRequest(QByteArray &buffer, FakeRequest &request)
{
    // Nothing is parsed until the blank line that ends the headers has arrived, so a request split
    // over several reads waits in the buffer.
    const int headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return false;
    // Splitting on '\n' leaves a '\r' at the end of each line, which the trims below remove.
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request.method = requestLine.value(0);
    request.target = requestLine.value(1);
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines[i].indexOf(':');
        // colon > 0 skips lines without a header name; for a repeated header only the last value
        // is kept, because insert replaces.
        if (colon > 0)
            request.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                   lines[i].mid(colon + 1).trimmed());
    }
    // Without Content-Length the body counts as empty; a value that is not a number also gives 0
    // through toInt.
    const int length = request.headers.value("content-length", "0").toInt();
    // Example: if the headers end at offset 100 and Content-Length is 20, 124 bytes are needed.
    // With fewer, this returns false and the buffer stays whole, so a later read can complete it.
    if (buffer.size() < headerEnd + 4 + length)
        return false;
    request.body = buffer.mid(headerEnd + 4, length);
    // Only this request's bytes are removed, so a second pipelined request stays in the buffer for
    // the next pass of the caller's loop.
    buffer.remove(0, headerEnd + 4 + length);
    const QByteArray path =
        request.target.startsWith(apiPrefix) ? request.target.mid(apiPrefix.size()) : request.target;
    request.route = QString::fromLatin1(request.method + ' ' + path);
    return true;
}

} // namespace

FakeService::FakeService(QObject *parent)
    : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, &FakeService::onNewConnection);
    // Port 0 lets the system pick a free port; origin() reads back the port that was chosen.
    m_server.listen(QHostAddress::LocalHost, 0);
}

FakeService::~FakeService() = default;

QString FakeService::origin() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort());
}

QString FakeService::apiBase() const
{
    return origin() + QStringLiteral("/api/tessary");
}

void FakeService::reply(const QString &route, const FakeResponse &response)
{
    // Replaces any earlier standing answer for the route; it then answers every request for that
    // route that has no queued one-shot answer.
    m_standing.insert(route, response);
}

void FakeService::reply(const QString &route, int status, const QByteArray &body, int delayMs)
{
    FakeResponse response;
    response.status = status;
    response.body = body;
    response.delayMs = delayMs;
    reply(route, response);
}

void FakeService::replyOnce(const QString &route, const FakeResponse &response)
{
    // Appended behind earlier one-shot answers for the same route; each is used once, in order,
    // before any standing answer.
    m_once[route].append(response);
}

void FakeService::setHandler(std::function<FakeResponse(const FakeRequest &)> handler)
{
    m_handler = std::move(handler);
}

QStringList FakeService::routes() const
{
    QStringList result;
    for (const FakeRequest &request : m_requests)
        result.append(request.route);
    return result;
}

QString FakeService::closedOrigin()
{
    // Binds a free port and closes it at once, so a connection to it finds no listener unless some
    // other process has taken the port in the meantime.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return QStringLiteral("http://127.0.0.1:%1").arg(port);
}

void FakeService::onNewConnection()
{
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        // Each connection gets its own buffer, held by shared_ptr so that the readyRead lambda
        // keeps it alive for as long as that connection exists.
        auto buffer = std::make_shared<QByteArray>();
        // The socket deletes itself after it disconnects, either on the client's side or after the
        // disconnectFromHost in handle.
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
            buffer->append(socket->readAll());
            FakeRequest request;
            // Loops so that several requests arriving in one read are all answered. request is
            // reset between passes because takeRequest adds to the header map rather than clearing
            // it.
            while (takeRequest(*buffer, request)) {
                handle(socket, request);
                request = FakeRequest();
            }
        });
    }
}

FakeResponse FakeService::answerFor(const FakeRequest &request)
{
    // A one-shot answer beats a standing one, and a standing answer beats the handler; an emptied
    // queue falls through to the next store.
    auto once = m_once.find(request.route);
    if (once != m_once.end() && !once->isEmpty())
        return once->takeFirst();
    if (m_standing.contains(request.route))
        return m_standing.value(request.route);
    if (m_handler)
        return m_handler(request);
    // Nothing in the script matched, so the reply is 404 with an empty JSON object.
    FakeResponse notFound;
    notFound.status = 404;
    notFound.body = QByteArrayLiteral("{}");
    return notFound;
}

void FakeService::handle(QTcpSocket *socket, const FakeRequest &request)
{
    // Recorded before the answer is chosen or sent, so routes() shows the request even while its
    // reply is delayed; whenRequested depends on this.
    m_requests.append(request);
    const FakeResponse response = answerFor(request);

    QByteArray out =
        "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status) + "\r\n";
    // A 204 carries no Content-Type and no body, and its Content-Length is 0 whatever body was
    // scripted.
    if (!response.contentType.isEmpty() && response.status != 204)
        out += "Content-Type: " + response.contentType + "\r\n";
    for (const QByteArray &cookie : response.setCookies)
        out += "Set-Cookie: " + cookie + "\r\n";
    out +=
        "Content-Length: " + QByteArray::number(response.status == 204 ? 0 : response.body.size()) + "\r\n";
    // Each reply closes its connection, so a client has to open a new connection for each request.
    out += "Connection: close\r\n\r\n";
    if (response.status != 204)
        out += response.body;

    // The socket may be gone by the time the delayed write fires; the QPointer turns that case
    // into a no-op. Even a delay of 0 defers the write to the event loop.
    QPointer<QTcpSocket> guarded(socket);
    QTimer::singleShot(response.delayMs, this, [guarded, out] {
        if (!guarded)
            return;
        guarded->write(out);
        guarded->disconnectFromHost();
    });
}

// Saves the current base before replacing it, so the destructor can put it back; overrides nest
// when they are destroyed in reverse order.
ApiBaseOverride::ApiBaseOverride(const QString &base)
    : m_previous(Api::baseUrl)
{
    Api::baseUrl = base;
}

ApiBaseOverride::~ApiBaseOverride()
{
    Api::baseUrl = m_previous;
}

void whenRequested(FakeService &service, const QString &route, std::function<void()> action, int timeoutMs)
{
    // Counted at call time, so only later requests trigger the action. Example: with two earlier
    // requests for the route, the action runs once a third one is recorded.
    const int before = service.routes().count(route);
    auto *timer = new QTimer(&service); // dies with the service
    FakeService *watched = &service;
    timer->setInterval(5);
    const QDeadlineTimer deadline(timeoutMs);
    // Polls every 5 ms. Either outcome stops and deletes the timer, so the action runs at most
    // once.
    QObject::connect(timer, &QTimer::timeout, timer, [timer, watched, route, before, deadline, action] {
        if (watched->routes().count(route) > before) {
            timer->stop();
            timer->deleteLater();
            action();
        } else if (deadline.hasExpired()) {
            timer->stop();
            timer->deleteLater();
            // On timeout the action never runs, and this warning is the only trace left.
            qWarning("whenRequested: no request for %s arrived", qPrintable(route));
        }
    });
    timer->start();
}
