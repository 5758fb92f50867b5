#include "core/secrets.h"
#include "domain/servicecontext.h"
#include "http/httpservice.h"
#include "http/router.h"
#include "storage/database.h"

#include <QDeadlineTimer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <optional>
#include <thread>

namespace {

// The pieces a streamed route writes, and the body a client must read from them.
const QList<QByteArray> pieces = {QByteArray(5000, 'a'), QByteArray("a short piece"), QByteArray(70000, 'z')};

QByteArray wholeBody()
{
    QByteArray body;
    for (const QByteArray &piece : pieces)
        body += piece;
    return body;
}

// A front in this process serving one streamed route, GET /stream, on a loopback port.
struct StreamingFront
{
    StreamingFront()
    {
        const Result<Secrets::Keys> keys =
            Secrets::Keys::loadOrCreate(dir.filePath(QStringLiteral("service.key")));
        if (!Secrets::init() || !keys || !Database::openFile(dir.filePath(QStringLiteral("korvex.db"))))
            return;
        Settings settings;
        settings.workers = 1;
        settings.dataDir = dir.path();
        context.reset(new ServiceContext{settings, *keys, {}, {}, {}, {}, {}});
        front = std::make_unique<HttpService>(*context);
        auto router = std::make_shared<Http::Router>(*context);
        router->publicGet("/stream", [](const Http::Request &) {
            Http::Reply reply;
            reply.contentType = "text/csv";
            reply.stream = [](const auto &write) {
                for (const QByteArray &piece : pieces) {
                    if (!write(piece))
                        return false;
                }
                return true;
            };
            return reply;
        });
        const Result<int> port = front->addListener(QStringLiteral("127.0.0.1"), 0, router);
        if (!port)
            return;
        this->port = quint16(*port);
        serving = std::thread([this] { front->run(); });
    }

    ~StreamingFront()
    {
        if (serving.joinable()) {
            front->stop();
            serving.join();
        }
    }

    // Sends `request` and reads until the front closes the connection (or 20 s pass).
    QByteArray exchange(const QByteArray &request) const
    {
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), port);
        if (!socket.waitForConnected(5000))
            return {};
        socket.write(request);
        QByteArray raw;
        const QDeadlineTimer deadline(20000);
        while (socket.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
            if (socket.waitForReadyRead(100))
                raw += socket.readAll();
        }
        return raw + socket.readAll();
    }

    QTemporaryDir dir;
    std::unique_ptr<ServiceContext> context;
    std::unique_ptr<HttpService> front;
    std::thread serving;
    quint16 port = 0;
};

// The body of a chunked message; none when the chunks are malformed or the last one is missing.
std::optional<QByteArray> unchunked(QByteArray rest)
{
    QByteArray body;
    for (;;) {
        const qsizetype lineEnd = rest.indexOf("\r\n");
        if (lineEnd < 0)
            return std::nullopt;
        bool ok = false;
        const int size = rest.left(lineEnd).toInt(&ok, 16);
        if (!ok || rest.size() < lineEnd + 2 + size + 2)
            return std::nullopt;
        if (size == 0)
            return body;
        body += rest.mid(lineEnd + 2, size);
        rest = rest.mid(lineEnd + 2 + size + 2);
    }
}

} // namespace

// Streamed replies (exports) as each HTTP version can read them: chunked to HTTP/1.1, and to
// HTTP/1.0, which has no chunked coding, a 1.0 reply whose body ends where the connection closes.
class HttpStreamedReplyTest : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    void streamedReplyFramingFollowsTheRequestVersion_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("statusLine");
        QTest::addColumn<bool>("chunked");
        QTest::newRow("HTTP/1.0") << QByteArray("GET /stream HTTP/1.0\r\n\r\n")
                                  << QByteArray("HTTP/1.0 200 OK") << false;
        QTest::newRow("HTTP/1.0 asking to keep the connection")
            << QByteArray("GET /stream HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
            << QByteArray("HTTP/1.0 200 OK") << false;
        QTest::newRow("HTTP/1.1")
            << QByteArray("GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            << QByteArray("HTTP/1.1 200 OK") << true;
    }

    void streamedReplyFramingFollowsTheRequestVersion()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, statusLine);
        QFETCH(bool, chunked);
        StreamingFront front;
        QVERIFY2(front.port != 0, "the front did not start");

        const QByteArray raw = front.exchange(request);
        const qsizetype split = raw.indexOf("\r\n\r\n");
        QVERIFY2(split > 0, raw.left(200).constData());
        const QList<QByteArray> head = raw.left(split).split('\n');
        const QByteArray rest = raw.mid(split + 4);
        QCOMPARE(head.value(0).trimmed(), statusLine);
        const auto hasHeader = [&head](const QByteArray &name) {
            return std::any_of(head.begin(), head.end(),
                               [&name](const QByteArray &line) { return line.toLower().startsWith(name); });
        };
        QCOMPARE(hasHeader("transfer-encoding: chunked"), chunked);
        QVERIFY(!hasHeader("content-length"));
        if (chunked) {
            QCOMPARE(unchunked(rest).value_or("(malformed chunks)"), wholeBody());
        } else {
            // The body is every byte up to the close, as the client reads it.
            QVERIFY(!hasHeader("connection: keep-alive"));
            QCOMPARE(rest.size(), wholeBody().size());
            QCOMPARE(rest, wholeBody());
        }
    }
};

QTEST_GUILESS_MAIN(HttpStreamedReplyTest)
#include "tst_http_streamed_reply.moc"
