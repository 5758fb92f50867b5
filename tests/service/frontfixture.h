#pragma once

// Raw HTTP over loopback sockets, a front run in the test's own process, and a real service with a
// signed-in operator and one site: shared by the HTTP front suites.
#include "serviceprocess.h"

#include "core/secrets.h"
#include "domain/servicecontext.h"
#include "http/httpservice.h"
#include "http/router.h"
#include "storage/database.h"

#include <QDeadlineTimer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace FrontFixture {

inline const QString alice = QStringLiteral("alice@front.example");
inline const QString bob = QStringLiteral("bob@front.example");
inline const QString password = QStringLiteral("correct horse battery");

// What came back on a raw connection: the status (0: none), the head and whatever followed it.
struct RawReply
{
    int status = 0;
    QByteArray head;
    QByteArray rest;
};

inline RawReply parseRaw(const QByteArray &raw)
{
    RawReply reply;
    const qsizetype split = raw.indexOf("\r\n\r\n");
    if (split < 0)
        return reply;
    reply.head = raw.left(split);
    reply.status = reply.head.split(' ').value(1).toInt();
    reply.rest = raw.mid(split + 4);
    return reply;
}

inline std::unique_ptr<QTcpSocket> connectTo(const QString &origin)
{
    const QUrl url(origin);
    auto socket = std::make_unique<QTcpSocket>();
    socket->connectToHost(url.host(), quint16(url.port()));
    if (!socket->waitForConnected(5000))
        return nullptr;
    return socket;
}

// Everything the service sends until it closes the connection or `waitMs` passes.
inline QByteArray readUntilClosed(QTcpSocket &socket, int waitMs = 10000)
{
    QByteArray raw;
    QDeadlineTimer deadline(waitMs);
    while (socket.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
        socket.waitForBytesWritten(50);
        if (socket.waitForReadyRead(50))
            raw += socket.readAll();
    }
    return raw + socket.readAll();
}

// Sends exactly `bytes` and reads until the service closes or `waitMs` passes.
inline RawReply exchange(const QString &origin, const QByteArray &bytes, int waitMs = 10000)
{
    std::unique_ptr<QTcpSocket> socket = connectTo(origin);
    if (!socket)
        return {};
    socket->write(bytes);
    return parseRaw(readUntilClosed(*socket, waitMs));
}

inline QByteArray head(const QByteArray &method, const QByteArray &target,
                       const QList<QByteArray> &headers = {})
{
    QByteArray text = method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const QByteArray &header : headers)
        text += header + "\r\n";
    return text + "\r\n";
}

inline QByteArray jsonHeaders(const QByteArray &cookieOrToken = {})
{
    QByteArray text = "Content-Type: application/json\r\n";
    if (cookieOrToken.startsWith("Bearer "))
        text += "Authorization: " + cookieOrToken + "\r\n";
    else if (!cookieOrToken.isEmpty())
        text += "Cookie: korvex_session=" + cookieOrToken + "\r\n";
    return text;
}

// A device batch, kept alive.
inline QByteArray deviceBatch(const QByteArray &body)
{
    return "POST " + QByteArray(Http::ingestPath) +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// A front in this process, with routes of the test's own on a loopback port; stopped when it
// goes out of scope.
struct OwnFront
{
    explicit OwnFront(int workers, const std::function<void(Settings &)> &adjust = {})
    {
        const Result<Secrets::Keys> loaded =
            Secrets::Keys::loadOrCreate(dir.filePath(QStringLiteral("service.key")));
        if (!Secrets::init() || !loaded || !Database::openFile(dir.filePath(QStringLiteral("korvex.db"))))
            return;
        keys = *loaded;
        Settings settings;
        settings.listenPort = 0;
        settings.workers = workers;
        settings.ioTimeoutSeconds = 2;
        settings.dataDir = dir.path();
        if (adjust)
            adjust(settings);
        context.reset(
            new ServiceContext{settings, *keys, {}, dir.filePath(QStringLiteral("releases")), {}, {}, {}});
        front = std::make_unique<HttpService>(*context);
        router = std::make_shared<Http::Router>(*context);
    }

    ~OwnFront()
    {
        if (serving.joinable()) {
            front->stop();
            serving.join();
        }
    }

    bool start()
    {
        const Result<void> bound = front->bind();
        if (!bound) {
            error = bound.error();
            return false;
        }
        const Result<int> listening = front->addListener(QStringLiteral("127.0.0.1"), 0, router);
        if (!listening) {
            error = listening.error();
            return false;
        }
        origin = QStringLiteral("http://127.0.0.1:%1").arg(*listening);
        serving = std::thread([this] { front->run(); });
        return true;
    }

    bool ready() const { return front != nullptr; }

    QTemporaryDir dir;
    std::optional<Secrets::Keys> keys;
    std::unique_ptr<ServiceContext> context;
    std::unique_ptr<HttpService> front;
    std::shared_ptr<Http::Router> router;
    std::thread serving;
    QString origin;
    QString error;
};

// A real korvex-service with tight limits, alice signed in, and one site of hers.
class SignedInService
{
  protected:
    // From a test's initTestCase.
    void startService();

    bool siteHasReadings() const
    {
        return client->get(QStringLiteral("sites/%1").arg(siteId)).json().contains(QStringLiteral("latest"));
    }

    ServiceProcess service;
    std::unique_ptr<ApiClient> client; // alice
    int siteId = 0;
    QByteArray token;
};

} // namespace FrontFixture
