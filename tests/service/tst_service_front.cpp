#include "serviceprocess.h"

#include "core/secrets.h"
#include "domain/accounts.h"
#include "domain/servicecontext.h"
#include "http/httpservice.h"
#include "http/router.h"
#include "storage/database.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QUrl>
#include <QtTest>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace {

const QString alice = QStringLiteral("alice@front.example");
const QString bob = QStringLiteral("bob@front.example");
const QString password = QStringLiteral("correct horse battery");

// What came back on a raw connection: the status (0: none), the head and whatever followed it.
struct RawReply
{
    int status = 0;
    QByteArray head;
    QByteArray rest;
};

RawReply parseRaw(const QByteArray &raw)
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

std::unique_ptr<QTcpSocket> connectTo(const QString &origin)
{
    const QUrl url(origin);
    auto socket = std::make_unique<QTcpSocket>();
    socket->connectToHost(url.host(), quint16(url.port()));
    if (!socket->waitForConnected(5000))
        return nullptr;
    return socket;
}

// Everything the service sends until it closes the connection or `waitMs` passes.
QByteArray readUntilClosed(QTcpSocket &socket, int waitMs = 10000)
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
RawReply exchange(const QString &origin, const QByteArray &bytes, int waitMs = 10000)
{
    std::unique_ptr<QTcpSocket> socket = connectTo(origin);
    if (!socket)
        return {};
    socket->write(bytes);
    return parseRaw(readUntilClosed(*socket, waitMs));
}

QByteArray head(const QByteArray &method, const QByteArray &target, const QList<QByteArray> &headers = {})
{
    QByteArray text = method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const QByteArray &header : headers)
        text += header + "\r\n";
    return text + "\r\n";
}

QByteArray jsonHeaders(const QByteArray &cookieOrToken = {})
{
    QByteArray text = "Content-Type: application/json\r\n";
    if (cookieOrToken.startsWith("Bearer "))
        text += "Authorization: " + cookieOrToken + "\r\n";
    else if (!cookieOrToken.isEmpty())
        text += "Cookie: korvex_session=" + cookieOrToken + "\r\n";
    return text;
}

// A device batch, kept alive.
QByteArray deviceBatch(const QByteArray &body)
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

} // namespace

// The HTTP front under hostile and heavy clients: every limit, deadline and refusal, against a
// real korvex-service on a loopback port.
class ServiceFrontTest : public QObject
{
    Q_OBJECT

  private:
    ServiceProcess service;
    std::unique_ptr<ApiClient> client; // alice
    int siteId = 0;
    QByteArray token;

    bool siteHasReadings() const
    {
        return client->get(QStringLiteral("sites/%1").arg(siteId)).json().contains(QStringLiteral("latest"));
    }

  private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(service.addUser(alice, QStringLiteral("Alice"), QStringLiteral("Front Org"), password));
        QVERIFY(service.addUser(bob, QStringLiteral("Bob"), QStringLiteral("Other Org"), password));
        service.environment().insert(QStringLiteral("KORVEX_WORKERS"), QStringLiteral("4"));
        service.environment().insert(QStringLiteral("KORVEX_REQUEST_TIMEOUT_S"), QStringLiteral("2"));
        service.environment().insert(QStringLiteral("KORVEX_KEEPALIVE_REQUESTS"), QStringLiteral("5"));
        service.environment().insert(QStringLiteral("KORVEX_LOGIN_BACKOFF_MAX_S"), QStringLiteral("2"));
        QVERIFY2(service.start(), service.output().constData());
        client = std::make_unique<ApiClient>(service.origin());
        QCOMPARE(client->login(alice, password), 200);
        const QJsonObject site =
            client->post(QStringLiteral("sites"), R"({"name":"Front site","kind":"Solar"})").json();
        siteId = site.value(QStringLiteral("id")).toInt();
        token = site.value(QStringLiteral("token")).toString().toLatin1();
        QVERIFY(siteId > 0);
    }

    void compressedBodiesAreRefusedUnread_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("encoding");
        QTest::newRow("gzip sign-in") << QByteArray("/api/tessary/auth/login") << QByteArray("gzip");
        QTest::newRow("deflate sign-in") << QByteArray("/api/tessary/auth/login") << QByteArray("deflate");
        QTest::newRow("gzip ingest") << QByteArray("/api/tessary/ingest") << QByteArray("gzip");
        QTest::newRow("deflate ingest") << QByteArray("/api/tessary/ingest") << QByteArray("deflate");
    }

    void compressedBodiesAreRefusedUnread()
    {
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, encoding);
        static const QByteArray gzipBomb = zlibBomb(15 + 16);
        static const QByteArray deflateBomb = zlibBomb(15);
        const QByteArray &bomb = encoding == "gzip" ? gzipBomb : deflateBomb;
        QVERIFY(bomb.size() < 2 * 1024 * 1024);
        const qint64 before = processStatusKiB(service.pid(), "VmRSS");
        QVERIFY(before > 0);
        const RawReply reply = exchange(
            service.origin(),
            head("POST", path,
                 {"Content-Type: application/json", "Content-Encoding: " + encoding,
                  "Authorization: Bearer " + token, "Content-Length: " + QByteArray::number(bomb.size())}) +
                bomb);
        QCOMPARE(reply.status, 415);
        QVERIFY(!reply.head.contains("Set-Cookie"));
        const qint64 growth = processStatusKiB(service.pid(), "VmRSS") - before;
        QVERIFY2(growth < 32 * 1024, QByteArray::number(growth).constData());
        QVERIFY(!siteHasReadings());
    }

    void chunkedBodiesCountAgainstTheLimit()
    {
        // 5 MiB of readings, chunked, against the default 1 MiB limit.
        QByteArray body = "[";
        while (body.size() < 5 * 1024 * 1024)
            body += R"({"ac_kw":1},)";
        body.chop(1);
        body += "]";
        QByteArray chunked;
        for (qsizetype at = 0; at < body.size(); at += 65536) {
            const QByteArray piece = body.mid(at, 65536);
            chunked += QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
        }
        chunked += "0\r\n\r\n";
        const RawReply reply = exchange(
            service.origin(), head("POST", "/api/tessary/ingest",
                                   {"Content-Type: application/json", "Authorization: Bearer " + token,
                                    "Transfer-Encoding: chunked"}) +
                                  chunked);
        QCOMPARE(reply.status, 413);
        QVERIFY(!siteHasReadings());
    }

    void requestsThatNeverFinishAreCut_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("status");
        QTest::newRow("body never sent") << head("POST", "/api/tessary/auth/login",
                                                 {"Content-Type: application/json", "Content-Length: 1000"}) +
                                                "{\"email\""
                                         << 408;
        QTest::newRow("huge length, no body")
            << head("POST", "/api/tessary/ingest",
                    {"Content-Type: application/json", "Content-Length: 99999999999"})
            << 413;
        QTest::newRow("head never finished")
            << QByteArray("GET /api/tessary/me HTTP/1.1\r\nHost: 127.0.0.1\r\n") << 408;
    }

    void requestsThatNeverFinishAreCut()
    {
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        // The service's whole-request deadline is 2 s here; the client would wait far longer.
        QElapsedTimer timer;
        timer.start();
        const RawReply reply = exchange(service.origin(), request, 15000);
        QCOMPARE(reply.status, status);
        QVERIFY(timer.elapsed() < 10000);
    }

    void headersAreLimited_data()
    {
        QTest::addColumn<QList<QByteArray>>("headers");
        QList<QByteArray> many;
        for (int i = 0; i < 100; ++i)
            many.append("X-Filler-" + QByteArray::number(i) + ": x");
        QTest::newRow("100 headers") << many;
        QTest::newRow("one of 20 KiB") << QList<QByteArray>{"X-Big: " + QByteArray(20 * 1024, 'b')};
    }

    void headersAreLimited()
    {
        QFETCH(QList<QByteArray>, headers);
        QCOMPARE(exchange(service.origin(), head("GET", "/healthz", headers)).status, 431);
    }

    void slowAndIdleClientsStarveNobody()
    {
        // Far more silent and trickling connections than the service has workers.
        std::vector<std::unique_ptr<QTcpSocket>> held;
        for (int i = 0; i < 64 + 16; ++i) {
            held.push_back(connectTo(service.origin()));
            QVERIFY(held.back());
            if (i >= 64) {
                held.back()->write("GET /api/tessary/summary HTTP/1.1\r\nHo");
                held.back()->flush();
            }
        }
        for (int probe = 0; probe < 10; ++probe) {
            for (int i = 64; i < int(held.size()); ++i) {
                held[size_t(i)]->write("s");
                held[size_t(i)]->flush();
            }
            const HttpReply reply = client->get(QStringLiteral("summary"));
            QCOMPARE(reply.status, 200);
            QTest::qWait(100);
        }
    }

    void keptAliveConnectionsServeUpToTheCap()
    {
        std::unique_ptr<QTcpSocket> socket = connectTo(service.origin());
        QVERIFY(socket);
        const QByteArray request =
            "GET /api/tessary/me HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: korvex_session=" + client->sessionId() +
            "\r\n\r\n";
        // Six requests on one connection; the cap here is five.
        socket->write(request.repeated(6));
        const QByteArray raw = readUntilClosed(*socket);
        QCOMPARE(raw.count("HTTP/1.1 200 OK"), 5);
        QCOMPARE(raw.count("Connection: close"), 1);
        QVERIFY(socket->state() != QAbstractSocket::ConnectedState);
    }

    void downloadRanges_data()
    {
        QTest::addColumn<QByteArray>("range");
        QTest::addColumn<int>("status");
        QTest::addColumn<qint64>("first");
        QTest::addColumn<qint64>("length");
        const qint64 size = 100000;
        QByteArray thousand = "bytes=0-";
        for (int i = 1; i < 1000; ++i)
            thousand += ",0-";
        QTest::newRow("none") << QByteArray() << 200 << qint64(0) << size;
        QTest::newRow("first hundred") << QByteArray("bytes=0-99") << 206 << qint64(0) << qint64(100);
        QTest::newRow("open end") << QByteArray("bytes=99990-") << 206 << qint64(99990) << qint64(10);
        QTest::newRow("suffix") << QByteArray("bytes=-10") << 206 << size - 10 << qint64(10);
        QTest::newRow("past the end clipped") << QByteArray("bytes=5-999999") << 206 << qint64(5) << size - 5;
        QTest::newRow("a thousand") << thousand << 200 << qint64(0) << size;
        QTest::newRow("two") << QByteArray("bytes=0-9,20-29") << 200 << qint64(0) << size;
        QTest::newRow("beyond") << QByteArray("bytes=100000-") << 416 << qint64(0) << qint64(-1);
        QTest::newRow("not bytes") << QByteArray("lines=1-2") << 200 << qint64(0) << size;
    }

    void downloadRanges()
    {
        QFETCH(QByteArray, range);
        QFETCH(int, status);
        QFETCH(qint64, first);
        QFETCH(qint64, length);
        QByteArray file(100000, Qt::Uninitialized);
        for (int i = 0; i < file.size(); ++i)
            file[i] = char(i * 7);
        QFile out(QDir(service.dataDir()).filePath(QStringLiteral("releases/ranged.bin")));
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(file);
        out.close();
        HeaderList headers;
        if (!range.isEmpty())
            headers.append({"Range", range});
        const HttpReply reply = httpRequest(service.origin(), "GET", "/downloads/ranged.bin", {}, headers);
        QCOMPARE(reply.status, status);
        QVERIFY(reply.body.size() <= file.size());
        if (length >= 0)
            QCOMPARE(reply.body, file.mid(first, length));
        if (status == 206) {
            QCOMPARE(reply.header("Content-Range"), QStringLiteral("bytes %1-%2/%3")
                                                        .arg(first)
                                                        .arg(first + length - 1)
                                                        .arg(file.size())
                                                        .toLatin1());
        }
        if (status == 416)
            QCOMPARE(reply.header("Content-Range"), QByteArray("bytes */100000"));
    }

    void postsMustBeSameSiteJson_data()
    {
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("origin");
        QTest::addColumn<int>("status");
        QTest::newRow("json, no origin") << QByteArray("application/json") << QByteArray() << 201;
        QTest::newRow("json with charset")
            << QByteArray("application/json; charset=utf-8") << QByteArray() << 201;
        QTest::newRow("form post") << QByteArray("text/plain") << QByteArray("https://evil.example") << 415;
        QTest::newRow("urlencoded") << QByteArray("application/x-www-form-urlencoded") << QByteArray() << 415;
        QTest::newRow("no type") << QByteArray() << QByteArray() << 415;
        QTest::newRow("json, cross-site")
            << QByteArray("application/json") << QByteArray("https://evil.example") << 403;
        QTest::newRow("json, null origin") << QByteArray("application/json") << QByteArray("null") << 403;
        QTest::newRow("json, own origin") << QByteArray("application/json") << QByteArray("SELF") << 201;
    }

    void postsMustBeSameSiteJson()
    {
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, origin);
        QFETCH(int, status);
        HeaderList headers{{"Cookie", "korvex_session=" + client->sessionId()}};
        if (!contentType.isEmpty())
            headers.append({"Content-Type", contentType});
        if (!origin.isEmpty())
            headers.append({"Origin", origin == "SELF" ? service.origin().toLatin1() : origin});
        const int before =
            client->get(QStringLiteral("sites")).json().value(QStringLiteral("sites")).toArray().size();
        const HttpReply reply =
            httpRequest(service.origin(), "POST", "/api/tessary/sites", R"({"name":"Posted site"})", headers);
        QCOMPARE(reply.status, status);
        const int after =
            client->get(QStringLiteral("sites")).json().value(QStringLiteral("sites")).toArray().size();
        QCOMPARE(after, before + (status == 201 ? 1 : 0));
    }

    void apiRepliesCarrySecurityHeaders()
    {
        for (const HttpReply &reply :
             {client->get(QStringLiteral("me")), client->get(QStringLiteral("nothing")),
              httpRequest(service.origin(), "GET", "/api/tessary/me")}) {
            QCOMPARE(reply.header("X-Content-Type-Options"), QByteArray("nosniff"));
            QCOMPARE(reply.header("Cache-Control"), QByteArray("no-store"));
            QVERIFY(reply.header("Strict-Transport-Security").isEmpty()); // plain loopback http
        }
    }

    void healthAndReadiness()
    {
        const HttpReply health = httpRequest(service.origin(), "GET", "/healthz");
        QCOMPARE(health.status, 200);
        QCOMPARE(health.body.trimmed(), QByteArray("ok"));
        QCOMPARE(httpRequest(service.origin(), "GET", "/readyz").status, 200);
    }

    // Mutated JSON, raw request heads, deep nesting and invalid UTF-8 against every POST route:
    // never a 5xx, never a crash, memory bounded.
    void fuzzedRequestsNeverBreakTheService()
    {
        QRandomGenerator random(12);
        const qint64 before = processStatusKiB(service.pid(), "VmRSS");
        const QList<QByteArray> valid = {
            R"({"email":"alice@front.example","password":"x"})",
            R"({"name":"Fuzz","location":"L","kind":"Solar","dc_kw":1,"bess_kwh":2})",
            R"([{"ts":1700000000,"ac_kw":1,"soc":50,"batt_temp":20}])",
            R"({"question":"Which site produced the most energy?"})",
        };
        // A session of its own, ended by the last route.
        ApiClient fuzzer(service.origin());
        QCOMPARE(fuzzer.login(bob, password), 200);
        const QList<QByteArray> routes = {"auth/login",   "sites",  "ingest",
                                          "alerts/1/ack", "ai/ask", "auth/logout"};
        QList<QByteArray> bodies = {
            QByteArray(100000, '[') + QByteArray(100000, ']'),
            "{\"a\":" + QByteArray(5000, '{') + QByteArray(5000, '}') + "}",
            "{\"name\":\"\xff\xfe\xc0\xaf\"}",
            "{\"name\":\"\xed\xa0\x80\"}",
            R"({"name":"\ud800"})",
            R"({"question":"\u0000\u0000"})",
            R"({"ac_kw":1e999999})",
            R"([{"ac_kw":-0},{"ac_kw":null},{"ts":"x"}])",
            QByteArray("\0\0\0", 3),
        };
        for (int i = 0; i < 30; ++i) {
            QByteArray body = valid[i % valid.size()];
            const int edits = 1 + int(random.bounded(6));
            for (int e = 0; e < edits && !body.isEmpty(); ++e) {
                const int at = int(random.bounded(body.size()));
                switch (random.bounded(3)) {
                case 0:
                    body[at] = char(random.bounded(256));
                    break;
                case 1:
                    body.remove(at, 1 + int(random.bounded(4)));
                    break;
                default:
                    body.insert(at, QByteArray(1 + int(random.bounded(3)), "{[\",:}]"[random.bounded(7)]));
                }
            }
            bodies.append(body);
        }
        QList<int> statuses;
        for (const QByteArray &route : routes) {
            for (const QByteArray &body : bodies) {
                const QByteArray credential = route == "ingest"       ? "Bearer " + token
                                              : route == "auth/login" ? QByteArray()
                                                                      : fuzzer.sessionId();
                const RawReply reply =
                    exchange(service.origin(),
                             "POST /api/tessary/" + route + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                                 jsonHeaders(credential) +
                                 "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
                QVERIFY2(
                    reply.status >= 200 && reply.status < 500,
                    qPrintable(QStringLiteral("%1 → %2").arg(QString::fromLatin1(route)).arg(reply.status)));
            }
        }
        const QList<QByteArray> heads = {
            "POST /api/tessary/sites HTTP/9.9\r\n\r\n",
            "POST  /api/tessary/sites HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
            "POST /api/tessary/%zz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
            "POST /api/tessary/sites%00 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n\r\n",
            "POST /" + QByteArray(5000, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
            "POST /api/tessary/ingest HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
            "POST /api/tessary/ingest HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
            "POST /api/tessary/ingest HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Type: "
            "application/json\r\n"
            "\r\nzz\r\n",
            "POST /api/tessary/ingest HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
            "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03",
            QByteArray("\0\r\n\r\n", 5),
            "POST /api/tessary/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nBad Header\r\n\r\n",
        };
        for (int i = 0; i < 40; ++i) {
            QByteArray line = heads[i % heads.size()];
            if (i >= heads.size())
                line[int(random.bounded(line.size()))] = char(random.bounded(256));
            const RawReply reply = exchange(service.origin(), line, 5000);
            QVERIFY2(reply.status < 500, line.toPercentEncoding().constData());
        }
        QVERIFY(service.isRunning());
        QCOMPARE(client->get(QStringLiteral("me")).status, 200);
        const qint64 growth = processStatusKiB(service.pid(), "VmRSS") - before;
        QVERIFY2(growth < 64 * 1024, QByteArray::number(growth).constData());
    }

    void wrongPasswordsBackOffWithoutHoldingWorkers()
    {
        ApiClient other(service.origin());
        QCOMPARE(other.login(bob, password), 200);
        // Sixteen guessers at once, on one account.
        std::vector<std::unique_ptr<QTcpSocket>> guessers;
        const QByteArray body = toJson(QJsonObject{{QStringLiteral("email"), alice},
                                                   {QStringLiteral("password"), QStringLiteral("wrong")}});
        for (int i = 0; i < 16; ++i) {
            guessers.push_back(connectTo(service.origin()));
            QVERIFY(guessers.back());
            guessers.back()->write(head("POST", "/api/tessary/auth/login",
                                        {"Content-Type: application/json",
                                         "Content-Length: " + QByteArray::number(body.size())}) +
                                   body);
            guessers.back()->flush();
        }
        // Another operator keeps being served meanwhile.
        for (int i = 0; i < 5; ++i)
            QCOMPARE(other.get(QStringLiteral("me")).status, 200);

        QList<int> statuses;
        for (const auto &socket : guessers) {
            QByteArray raw;
            QDeadlineTimer deadline(20000);
            while (socket->state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
                if (socket->waitForReadyRead(50))
                    raw += socket->readAll();
            }
            statuses.append(parseRaw(raw + socket->readAll()).status);
        }
        // Extra guessers are refused at once, unchecked.
        QVERIFY2(statuses.count(429) > 0, qPrintable(QTest::toString(statuses)));
        QCOMPARE(statuses.count(401) + statuses.count(429), 16);

        // A few more wrong guesses put this client's pair with the account into back-off:
        // refused at once, with the time to wait; then the right password works. (That the
        // right password is refused during the back-off is checked on a given clock below.)
        HttpReply refused;
        for (int i = 0; i < LoginThrottle::pairFreeFailures + 8 && refused.status != 429; ++i) {
            refused = httpRequest(service.origin(), "POST", "/api/tessary/auth/login", body,
                                  {{"Content-Type", "application/json"}});
            QVERIFY(refused.status == 401 || refused.status == 429);
        }
        QCOMPARE(refused.status, 429);
        const int retryAfter = refused.header("Retry-After").toInt();
        QVERIFY2(retryAfter >= 1 && retryAfter <= 2, refused.header("Retry-After").constData());
        QTest::qWait(retryAfter * 1000 + 200);
        ApiClient again(service.origin());
        QCOMPARE(again.login(alice, password), 200);
    }

    // An account hashed at a cheaper cost than the service's (created before the cost was raised)
    // answers a wrong password no sooner than an unknown address does: both replies wait for the
    // floor the service measured at start (a check at its cost, with a margin), on a timer
    // rather than on a worker. A busy machine only makes answers later, so each answer is held
    // against that floor, never against another answer's time.
    void signInTakesAsLongForKnownAndUnknownAddresses()
    {
        ServiceProcess dearer;
        QVERIFY(dearer.addUser(alice, QStringLiteral("Alice"), QStringLiteral("Front Org"), password));
        dearer.environment().insert(QStringLiteral("KORVEX_ARGON2_MEMORY_MIB"), QStringLiteral("96"));
        dearer.environment().insert(QStringLiteral("KORVEX_ARGON2_PASSES"), QStringLiteral("4"));
        QVERIFY2(dearer.start(), dearer.output().constData());
        static const QRegularExpression floorLine(
            QStringLiteral("failed sign-ins are answered after (\\d+) ms at the least"));
        const QRegularExpressionMatch floor = floorLine.match(QString::fromUtf8(dearer.output()));
        QVERIFY2(floor.hasMatch(), dearer.output().constData());
        const qint64 floorMs = floor.captured(1).toLongLong();
        QVERIFY(floorMs > 0);
        for (const QString &email : {alice, QStringLiteral("nobody1@front.example"), alice,
                                     QStringLiteral("nobody2@front.example")}) {
            QElapsedTimer timer;
            timer.start();
            QCOMPARE(ApiClient(dearer.origin()).login(email, QStringLiteral("wrong")), 401);
            QVERIFY2(
                timer.elapsed() >= floorMs,
                qPrintable(
                    QStringLiteral("%1: %2 ms, floor %3 ms").arg(email).arg(timer.elapsed()).arg(floorMs)));
        }
        // The right password still signs in.
        QCOMPARE(ApiClient(dearer.origin()).login(alice, password), 200);
    }

    // Idle expiry on a clock given to the service's own functions: no sleeps racing a busy
    // machine. A session used within its idle time lives on (exactly the idle time still
    // counts), one idle a moment longer is gone, and a use within the second after the last
    // touch is not a touch.
    void idleSessionsExpireToTheSecond()
    {
        OwnFront own(1, [](Settings &settings) {
            settings.sessionIdleSeconds = 2;
            settings.passwordCost = {Secrets::minimumMemoryMiB, Secrets::minimumPasses};
        });
        QVERIFY2(own.ready(), "no key or database for the front");
        const double t = 1.9e9;
        QVERIFY(addUser(QStringLiteral("Front Org"), alice, QStringLiteral("Alice"), password.toUtf8(),
                        own.context->settings.passwordCost, t));
        const auto signIn = [&own, t] {
            return login(*own.context, alice, password.toUtf8(), {}, QStringLiteral("127.0.0.1"), t)
                .sessionId;
        };
        const auto usable = [&own](const QByteArray &session, double at) {
            return callerForSession(*own.context, session, at).has_value();
        };
        const QByteArray used = signIn();
        QVERIFY(!used.isEmpty());
        QVERIFY(usable(used, t + 1.5));
        QVERIFY(usable(used, t + 3.5));
        QVERIFY(usable(used, t + 5.5));
        QVERIFY(!usable(used, t + 7.501));
        QVERIFY(!usable(used, t + 7.6)); // and it stays gone

        const QByteArray glanced = signIn();
        QVERIFY(usable(glanced, t + 0.9));
        QVERIFY(!usable(glanced, t + 2.1));
    }

    // A back-off refuses even the right password from the guessing pair, unchecked, until its
    // time has come, on the clock given here; the owner elsewhere is checked all along.
    void theGuessingPairWaitsOutItsBackOff()
    {
        OwnFront own(1, [](Settings &settings) {
            settings.passwordCost = {Secrets::minimumMemoryMiB, Secrets::minimumPasses};
        });
        QVERIFY2(own.ready(), "no key or database for the front");
        const double t = 1.9e9;
        QVERIFY(addUser(QStringLiteral("Front Org"), alice, QStringLiteral("Alice"), password.toUtf8(),
                        own.context->settings.passwordCost, t));
        const auto attempt = [&own](const QString &secret, const char *address, double at) {
            return login(*own.context, alice, secret.toUtf8(), {}, QString::fromLatin1(address), at);
        };
        for (int i = 0; i <= LoginThrottle::pairFreeFailures; ++i) {
            const LoginResult wrong = attempt(QStringLiteral("wrong"), "10.0.0.1", t);
            QVERIFY(!wrong.ok && wrong.retryAfterSeconds == 0);
        }
        const LoginResult held = attempt(password, "10.0.0.2", t + 0.5); // the same /24
        QVERIFY(!held.ok);
        QCOMPARE(held.retryAfterSeconds, 1);
        QVERIFY(attempt(password, "10.0.1.1", t + 0.5).ok);
        QVERIFY(attempt(password, "10.0.0.1", t + 1).ok);
    }

    // The owner signs in from a network of their own while others guess, each guess sent by a
    // trusted proxy in front for a client address of its choosing. `concurrent`: 16 guesses
    // at once, the owner's sign-in among them.
    void ownerSignsInWhileOthersGuess_data()
    {
        QTest::addColumn<QString>("guessedAccount"); // "%1": another account each time
        QTest::addColumn<QString>("guesser");        // "%1": another address each time
        QTest::addColumn<bool>("concurrent");
        QTest::addColumn<QString>("owner");
        QTest::newRow("same account from another /24")
            << alice << QStringLiteral("198.51.100.7") << false << QStringLiteral("203.0.113.5");
        QTest::newRow("same account from another /64")
            << alice << QStringLiteral("2001:db8:1:2::7") << false << QStringLiteral("2001:db8:1:3::5");
        QTest::newRow("unknown accounts from rotating IPv4 addresses")
            << QStringLiteral("nobody%1@front.example") << QStringLiteral("198.51.100.%1") << true
            << QStringLiteral("203.0.113.5");
        QTest::newRow("unknown accounts from rotating IPv6 addresses")
            << QStringLiteral("nobody%1@front.example") << QStringLiteral("2001:db8:1:2::%1") << true
            << QStringLiteral("2001:db8:9::5");
    }

    void ownerSignsInWhileOthersGuess()
    {
        QFETCH(QString, guessedAccount);
        QFETCH(QString, guesser);
        QFETCH(bool, concurrent);
        QFETCH(QString, owner);
        ServiceProcess guessed;
        QVERIFY(guessed.addUser(alice, QStringLiteral("Alice"), QStringLiteral("Front Org"), password));
        guessed.environment().insert(QStringLiteral("KORVEX_TRUSTED_PROXIES"), QStringLiteral("127.0.0.1"));
        guessed.environment().insert(QStringLiteral("KORVEX_LOGIN_BACKOFF_MAX_S"), QStringLiteral("60"));
        guessed.environment().insert(QStringLiteral("KORVEX_WORKERS"), QStringLiteral("4"));
        // Checks that take a while, so that concurrent guesses hold the check slots.
        guessed.environment().insert(QStringLiteral("KORVEX_ARGON2_MEMORY_MIB"), QStringLiteral("48"));
        QVERIFY2(guessed.start(), guessed.output().constData());

        const auto loginBody = [](const QString &email, const QString &secret) {
            return toJson(
                QJsonObject{{QStringLiteral("email"), email}, {QStringLiteral("password"), secret}});
        };
        const auto nth = [](const QString &pattern, int i) {
            return (pattern.contains(QLatin1String("%1")) ? pattern.arg(i + 1) : pattern).toUtf8();
        };
        QList<int> guesses;
        std::vector<std::unique_ptr<QTcpSocket>> inFlight;
        for (int i = 0; i < 16; ++i) {
            const QByteArray body =
                loginBody(QString::fromUtf8(nth(guessedAccount, i)), QStringLiteral("wrong"));
            const QByteArray from = nth(guesser, i);
            if (!concurrent) {
                guesses.append(httpRequest(guessed.origin(), "POST", "/api/tessary/auth/login", body,
                                           {{"Content-Type", "application/json"}, {"X-Forwarded-For", from}})
                                   .status);
                continue;
            }
            inFlight.push_back(connectTo(guessed.origin()));
            QVERIFY(inFlight.back());
            inFlight.back()->write(head("POST", "/api/tessary/auth/login",
                                        {"Content-Type: application/json", "X-Forwarded-For: " + from,
                                         "Content-Length: " + QByteArray::number(body.size())}) +
                                   body);
            inFlight.back()->flush();
        }
        const HttpReply signedIn =
            httpRequest(guessed.origin(), "POST", "/api/tessary/auth/login", loginBody(alice, password),
                        {{"Content-Type", "application/json"}, {"X-Forwarded-For", owner.toUtf8()}});
        for (const auto &socket : inFlight)
            guesses.append(parseRaw(readUntilClosed(*socket, 20000)).status);

        QCOMPARE(signedIn.status, 200);
        // The guessers were held back, and only they.
        QVERIFY2(guesses.count(429) > 0, qPrintable(QTest::toString(guesses)));
        QCOMPARE(guesses.count(401) + guesses.count(429), 16);
    }

    // A streamed reply leaves in chunks from a worker, which waits while the client reads slowly
    // and stops once the client has gone.
    void streamedRepliesAreChunkedWithBackpressure()
    {
        OwnFront own(2);
        QVERIFY2(own.ready(), "no key or database for the front");
        std::atomic<qint64> produced{0};
        std::atomic<bool> writerStopped{false};
        own.router->publicGet("/stream/(\\d+)", [&](const Http::Request &request) {
            Http::Reply reply;
            reply.contentType = "application/octet-stream";
            const int pieces = std::stoi(request.captures.at(1));
            reply.stream = [&produced, &writerStopped, pieces](const auto &write) {
                const QByteArray piece(65536, 'k');
                for (int i = 0; i < pieces; ++i) {
                    if (!write(piece)) {
                        writerStopped = true;
                        return false;
                    }
                    produced += piece.size();
                }
                return true;
            };
            return reply;
        });
        QVERIFY2(own.start(), qPrintable(own.error));

        const HttpReply small = httpRequest(own.origin, "GET", "/stream/16");
        QCOMPARE(small.status, 200);
        QCOMPARE(small.header("Transfer-Encoding"), QByteArray("chunked"));
        QCOMPARE(small.body, QByteArray(16 * 65536, 'k'));

        // 1 GiB for a client that reads nothing: the writer is held back near the socket buffers.
        produced = 0;
        std::unique_ptr<QTcpSocket> slow = connectTo(own.origin);
        QVERIFY(slow);
        slow->setReadBufferSize(4096);
        slow->write("GET /stream/16384 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        slow->waitForBytesWritten(1000);
        // However busy the machine, the writer starts; given 1.5 s more, it is still held back.
        QTRY_VERIFY_WITH_TIMEOUT(produced > 0, 20000);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        QVERIFY2(produced < 64 * 1024 * 1024, QByteArray::number(produced.load()).constData());
        slow->abort();
        QTRY_VERIFY_WITH_TIMEOUT(writerStopped.load(), 10000);
    }

    // On SQLite, device batches go through one thread of their own: one connection writes them
    // all, and they still flow while every worker is busy.
    void deviceBatchesHaveOneThreadOfTheirOwn()
    {
        OwnFront own(1);
        QVERIFY2(own.ready(), "no key or database for the front");
        std::mutex held;
        std::unique_lock<std::mutex> hold(held); // let go at the end, or when a check fails
        std::atomic<bool> holding{false};
        own.router->publicGet("/hold", [&](const Http::Request &) {
            holding = true;
            std::lock_guard<std::mutex> waited(held);
            return Http::json(200, {});
        });
        std::mutex seenLock;
        std::set<std::thread::id> batchThreads;
        own.router->publicPost(Http::ingestPath, [&](const Http::Request &) {
            std::lock_guard<std::mutex> locked(seenLock);
            batchThreads.insert(std::this_thread::get_id());
            return Http::json(200, {{QStringLiteral("ok"), true}});
        });
        QVERIFY2(own.start(), qPrintable(own.error));

        std::unique_ptr<QTcpSocket> holder = connectTo(own.origin);
        QVERIFY(holder);
        holder->write(head("GET", "/hold"));
        holder->waitForBytesWritten(1000);
        QTRY_VERIFY_WITH_TIMEOUT(holding.load(), 5000); // the only worker now waits

        for (int i = 0; i < 6; ++i) {
            const RawReply batch = exchange(
                own.origin,
                head("POST", Http::ingestPath, {"Content-Type: application/json", "Content-Length: 2"}) +
                    "{}",
                5000);
            QCOMPARE(batch.status, 200);
        }
        QCOMPARE(int(batchThreads.size()), 1);
        hold.unlock();
        QVERIFY(holder->waitForReadyRead(5000));
        QCOMPARE(parseRaw(holder->readAll()).status, 200);
    }

    // A device's connection moves to the batch thread with the requests it sent ahead: they
    // are answered in order, a request of another kind still goes to a worker, and the
    // connection's request cap counts them all.
    void deviceConnectionsMoveWithWhatTheySentAhead()
    {
        OwnFront own(1, [](Settings &settings) { settings.keepAliveRequests = 4; });
        QVERIFY2(own.ready(), "no key or database for the front");
        std::mutex seenLock;
        std::vector<std::thread::id> batchThreads;
        std::vector<std::thread::id> otherThreads;
        own.router->publicPost(Http::ingestPath, [&](const Http::Request &request) {
            std::lock_guard<std::mutex> locked(seenLock);
            batchThreads.push_back(std::this_thread::get_id());
            return Http::json(200, {{QStringLiteral("body"), QString::fromUtf8(request.body)}});
        });
        own.router->publicGet("/elsewhere", [&](const Http::Request &) {
            std::lock_guard<std::mutex> locked(seenLock);
            otherThreads.push_back(std::this_thread::get_id());
            return Http::json(200, {});
        });
        QVERIFY2(own.start(), qPrintable(own.error));

        std::unique_ptr<QTcpSocket> socket = connectTo(own.origin);
        QVERIFY(socket);
        const QByteArray elsewhere = "GET /elsewhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        socket->write(elsewhere + deviceBatch("[1]") + elsewhere + deviceBatch("[2]") + deviceBatch("[3]"));
        const QByteArray raw = readUntilClosed(*socket);

        QCOMPARE(raw.count("HTTP/1.1 200 OK"), 4); // the fifth is past the cap, never read
        QCOMPARE(raw.count("Connection: close"), 1);
        QVERIFY(socket->state() != QAbstractSocket::ConnectedState);
        QVERIFY(raw.indexOf("[1]") >= 0);
        QVERIFY(raw.indexOf("[1]") < raw.indexOf("[2]"));
        QVERIFY(!raw.contains("[3]"));
        std::lock_guard<std::mutex> locked(seenLock);
        QCOMPARE(int(batchThreads.size()), 2);
        QCOMPARE(batchThreads.front(), batchThreads.back());
        QCOMPARE(int(otherThreads.size()), 2);
        for (const std::thread::id &other : otherThreads)
            QVERIFY(other != batchThreads.front());
    }

    // A connection that moved to the batch thread counts once against the connection cap, and
    // not at all once its client has closed it.
    void movedConnectionsCountOnce()
    {
        OwnFront own(1, [](Settings &settings) {
            settings.maxConnections = 1;
            settings.requestTimeoutSeconds = 30; // how long a half left behind would hold its place
        });
        QVERIFY2(own.ready(), "no key or database for the front");
        own.router->publicPost(Http::ingestPath, [](const Http::Request &) { return Http::json(200, {}); });
        QVERIFY2(own.start(), qPrintable(own.error));

        for (int device = 1; device <= 3; ++device) {
            // The next device gets in as soon as the service has seen the last one close.
            bool answered = false;
            QDeadlineTimer deadline(5000);
            while (!answered && !deadline.hasExpired()) {
                std::unique_ptr<QTcpSocket> socket = connectTo(own.origin);
                QVERIFY(socket);
                socket->write(deviceBatch("[1]") + deviceBatch("[2]"));
                QByteArray raw;
                QDeadlineTimer replies(2000);
                while (raw.count("HTTP/1.1 200 OK") < 2 &&
                       socket->state() == QAbstractSocket::ConnectedState && !replies.hasExpired()) {
                    if (socket->waitForReadyRead(50))
                        raw += socket->readAll();
                }
                answered = raw.count("HTTP/1.1 200 OK") == 2;
            }
            QVERIFY2(answered, qPrintable(QStringLiteral("device %1 was kept out").arg(device)));
        }
    }
};

QTEST_GUILESS_MAIN(ServiceFrontTest)
#include "tst_service_front.moc"
