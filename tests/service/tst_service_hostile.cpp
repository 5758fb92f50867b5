#include "serviceprocess.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QUrl>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace {

const QString alice = QStringLiteral("alice@hostile.example");
const QString bob = QStringLiteral("bob@hostile.example");
const QString password = QStringLiteral("correct horse battery");

// The service's whole-request deadline in this suite.
constexpr int requestTimeoutSeconds = 2;
// How long a test waits for the service to end a connection. Far beyond the deadline, so that a
// busy machine does not fail the test, and far below "never", which is what a lost deadline gives.
constexpr int endWaitMs = 30000;

// A plain blocking socket, so the test controls exactly when it reads: a Qt socket would read
// the answer into its own buffer while it writes, hiding a reset that discards it.
class RawClient
{
  public:
    ~RawClient()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    // From `source` (any 127.x.y.z address) to the service's port.
    bool connect(const QString &origin, const char *source = "127.0.0.1")
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (m_fd < 0)
            return false;
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &from.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(quint16(QUrl(origin).port()));
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        timeval sendLimit{5, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
        return ::bind(m_fd, reinterpret_cast<sockaddr *>(&from), sizeof from) == 0 &&
               ::connect(m_fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0;
    }

    // False once the service has closed or reset the connection (or stopped reading for 5 s).
    bool send(const QByteArray &bytes)
    {
        qsizetype sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(m_fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += n;
            m_sent += n;
        }
        return true;
    }

    // Reads until the service closes the connection or `waitMs` passes; `ended` tells which.
    QByteArray readUntilEnd(int waitMs, bool *ended)
    {
        QByteArray raw;
        QDeadlineTimer deadline(waitMs);
        *ended = false;
        while (!deadline.hasExpired()) {
            pollfd ready{m_fd, POLLIN, 0};
            if (::poll(&ready, 1, int(qMin<qint64>(deadline.remainingTime(), 200))) <= 0)
                continue;
            char buffer[65536];
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                *ended = true;
                break;
            }
            raw.append(buffer, qsizetype(n));
        }
        return raw;
    }

    qint64 sent() const { return m_sent; }

  private:
    int m_fd = -1;
    qint64 m_sent = 0;
};

int statusOf(const QByteArray &raw)
{
    if (!raw.startsWith("HTTP/1."))
        return 0;
    return raw.split(' ').value(1).toInt();
}

QByteArray chunkedLogin(const QByteArray &host)
{
    return "POST /api/tessary/auth/login HTTP/1.1\r\nHost: " + host +
           "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
}

qint64 rssKiB(const ServiceProcess &service)
{
    return processStatusKiB(service.pid(), "VmRSS");
}

} // namespace

// Clients that try to crash the service, fill its memory, hold its workers or lock others out,
// against a real korvex-service with a 2 s request deadline.
class ServiceHostileTest : public QObject
{
    Q_OBJECT

  private:
    ServiceProcess service;
    QByteArray host; // what a well-behaved client sends as Host

  private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(service.addUser(alice, QStringLiteral("Alice"), QStringLiteral("Hostile Org"), password));
        QVERIFY(service.addUser(bob, QStringLiteral("Bob"), QStringLiteral("Bystander Org"), password));
        service.environment().insert(QStringLiteral("KORVEX_WORKERS"), QStringLiteral("2"));
        service.environment().insert(QStringLiteral("KORVEX_REQUEST_TIMEOUT_S"),
                                     QString::number(requestTimeoutSeconds));
        service.environment().insert(QStringLiteral("KORVEX_IO_TIMEOUT_S"), QStringLiteral("60"));
        QVERIFY2(service.start(), service.output().constData());
        host = QUrl(service.origin()).authority().toLatin1();
    }

    void hostileRequestsEndOnlyTheirConnection_data()
    {
        QTest::addColumn<QByteArray>("opening");
        QTest::addColumn<QByteArray>("piece"); // sent again and again after the opening
        QTest::addColumn<qint64>("pieceBytes"); // that many bytes of pieces at most
        QTest::addColumn<int>("paceMs");        // between pieces
        QTest::addColumn<int>("status");        // -1: any 4xx, or a close without an answer

        const qint64 mib64 = 64 * 1024 * 1024;
        const QByteArray fill(65536, 'a');
        QTest::newRow("trailer value of 65,534 bytes")
            << chunkedLogin("HOST") + "2\r\n{}\r\n0\r\nX: " + QByteArray(65534, 'a') + "\r\n\r\n" << QByteArray()
            << qint64(0) << 0 << -1;
        QTest::newRow("trailer name of 65,534 bytes")
            << chunkedLogin("HOST") + "2\r\n{}\r\n0\r\n" + QByteArray(65534, 'n') + ": v\r\n\r\n" << QByteArray()
            << qint64(0) << 0 << -1;
        QTest::newRow("64 MiB chunk extension") << chunkedLogin("HOST") + "1;x=" << fill << mib64 << 0 << -1;
        QTest::newRow("64 MiB of trailer lines")
            << chunkedLogin("HOST") + "2\r\n{}\r\n0\r\n"
            << QByteArray("X-Trailer: " + QByteArray(65520, 't') + "\r\n") << mib64 << 0 << -1;
        const QByteArray slowLogin(
            "POST /api/tessary/auth/login HTTP/1.1\r\nHost: HOST\r\nContent-Type: application/json\r\n"
            "Content-Length: 900000\r\n\r\n{\"email\":\"");
        QTest::newRow("silent after 1 s of sending") << slowLogin << QByteArray(1024, 'e') << qint64(10 * 1024) << 100 << 408;
        QTest::newRow("sending on past the deadline") << slowLogin << QByteArray(1024, 'e') << qint64(100 * 1024) << 100 << -1;
        QTest::newRow("no Host") << QByteArray("GET /healthz HTTP/1.1\r\nConnection: close\r\n\r\n") << QByteArray()
                                 << qint64(0) << 0 << 400;
        QTest::newRow("two Hosts")
            << QByteArray("GET /healthz HTTP/1.1\r\nHost: HOST\r\nHost: HOST\r\nConnection: close\r\n\r\n")
            << QByteArray() << qint64(0) << 0 << 400;
        QTest::newRow("foreign Host")
            << QByteArray("POST /api/tessary/auth/login HTTP/1.1\r\nHost: evil.example:PORT\r\n"
                          "Origin: http://evil.example:PORT\r\nContent-Type: application/json\r\n"
                          "Content-Length: 2\r\nConnection: close\r\n\r\n{}")
            << QByteArray() << qint64(0) << 0 << 400;
        QTest::newRow("folded header")
            << QByteArray("GET /healthz HTTP/1.1\r\nHost: HOST\r\nX-Folded: one\r\n two\r\nConnection: close\r\n\r\n")
            << QByteArray() << qint64(0) << 0 << 400;
    }

    void hostileRequestsEndOnlyTheirConnection()
    {
        QFETCH(QByteArray, opening);
        QFETCH(QByteArray, piece);
        QFETCH(qint64, pieceBytes);
        QFETCH(int, paceMs);
        QFETCH(int, status);
        opening.replace("HOST", host).replace("PORT", QByteArray::number(QUrl(service.origin()).port()));

        const qint64 before = rssKiB(service);
        QVERIFY(before > 0);
        qint64 peak = before;
        RawClient client;
        QVERIFY(client.connect(service.origin()));
        bool open = client.send(opening);
        qint64 piecesSent = 0;
        while (open && !piece.isEmpty() && piecesSent < pieceBytes) {
            open = client.send(piece);
            piecesSent += piece.size();
            peak = qMax(peak, rssKiB(service));
            if (paceMs > 0)
                QThread::msleep(ulong(paceMs));
        }
        QElapsedTimer silent;
        silent.start();
        bool ended = false;
        const QByteArray answer = client.readUntilEnd(endWaitMs, &ended);
        const qint64 endedAfterMs = silent.elapsed();
        peak = qMax(peak, rssKiB(service));
        qInfo("%lld of %lld bytes sent; answer %d; ended %lld ms after the client stopped; RSS %lld -> %lld KiB",
              client.sent(), qint64(opening.size()) + pieceBytes, statusOf(answer), endedAfterMs, before, peak);

        QVERIFY2(ended, "the service kept the connection open");
        if (pieceBytes >= 1024 * 1024)
            QVERIFY2(piecesSent < pieceBytes, "the service read everything the client sent");
        if (status > 0)
            QCOMPARE(statusOf(answer), status);
        else
            QVERIFY(statusOf(answer) == 0 || (statusOf(answer) >= 400 && statusOf(answer) < 500));
        QVERIFY2(peak - before < 32 * 1024, QByteArray::number(peak - before).constData());
        QVERIFY(service.isRunning());
        QCOMPARE(httpRequest(service.origin(), "GET", "/healthz").status, 200);
    }

    void acceptableHostsAreServed_data()
    {
        QTest::addColumn<QByteArray>("hostHeader");
        const QByteArray port = QByteArray::number(QUrl(service.origin()).port());
        QTest::newRow("listen address and port") << "127.0.0.1:" + port;
        QTest::newRow("listen address") << QByteArray("127.0.0.1");
        QTest::newRow("another loopback address") << "127.0.0.2:" + port;
        QTest::newRow("localhost") << "localhost:" + port;
        QTest::newRow("LOCALHOST") << QByteArray("LOCALHOST");
    }

    void acceptableHostsAreServed()
    {
        QFETCH(QByteArray, hostHeader);
        RawClient client;
        QVERIFY(client.connect(service.origin()));
        QVERIFY(client.send("GET /healthz HTTP/1.1\r\nHost: " + hostHeader + "\r\nConnection: close\r\n\r\n"));
        bool ended = false;
        QCOMPARE(statusOf(client.readUntilEnd(endWaitMs, &ended)), 200);
    }

    void oversizedBodySentWholeStillReadsItsAnswer()
    {
        // 2 MB against the default 1 MiB limit, written to the end before the client reads.
        const QByteArray body(2 * 1000 * 1000, 'x');
        RawClient client;
        QVERIFY(client.connect(service.origin()));
        const bool sentAll = client.send("POST /api/tessary/auth/login HTTP/1.1\r\nHost: " + host +
                                         "\r\nContent-Type: application/json\r\nContent-Length: " +
                                         QByteArray::number(body.size()) + "\r\n\r\n" + body);
        QVERIFY(sentAll);
        bool ended = false;
        QCOMPARE(statusOf(client.readUntilEnd(endWaitMs, &ended)), 413);
    }

    void idleSocketsAtTheCapLockNobodyOut()
    {
        // A service of its own whose request deadline outlasts the test, so that only the cap
        // ends the idle connections: 32 places, 12 for one address.
        ServiceProcess capped;
        capped.environment().insert(QStringLiteral("KORVEX_REQUEST_TIMEOUT_S"), QStringLiteral("600"));
        capped.environment().insert(QStringLiteral("KORVEX_MAX_CONNECTIONS"), QStringLiteral("32"));
        capped.environment().insert(QStringLiteral("KORVEX_MAX_CONNECTIONS_PER_ADDRESS"), QStringLiteral("12"));
        QVERIFY2(capped.start(), capped.output().constData());
        const QByteArray cappedHost = QUrl(capped.origin()).authority().toLatin1();
        const auto healthFrom = [&](const char *source) {
            RawClient client;
            if (!client.connect(capped.origin(), source))
                return -1;
            client.send("GET /healthz HTTP/1.1\r\nHost: " + cappedHost + "\r\nConnection: close\r\n\r\n");
            bool ended = false;
            return statusOf(client.readUntilEnd(endWaitMs, &ended));
        };
        std::vector<std::unique_ptr<RawClient>> held;
        const auto hold = [&](const char *source, const QByteArray &bytes) {
            held.push_back(std::make_unique<RawClient>());
            return held.back()->connect(capped.origin(), source) && (bytes.isEmpty() || held.back()->send(bytes));
        };

        // One address at its share: its next connection is answered 503, not reset, while
        // another address gets in.
        for (int i = 0; i < 12; ++i)
            QVERIFY(hold("127.0.0.2", {}));
        QCOMPARE(healthFrom("127.0.0.2"), 503);
        QCOMPARE(healthFrom("127.0.0.3"), 200);

        // Every place taken by connections that never sent a byte: the oldest gives way.
        for (int i = 0; i < 10; ++i) {
            QVERIFY(hold("127.0.0.4", {}));
            QVERIFY(hold("127.0.0.5", {}));
        }
        QCOMPARE(healthFrom("127.0.0.6"), 200);
        bool ended = false;
        held.front()->readUntilEnd(endWaitMs, &ended);
        QVERIFY2(ended, "the oldest idle connection was not dropped");

        // Every place taken by connections that have begun a request: 503, never a reset.
        held.clear();
        QTRY_COMPARE_WITH_TIMEOUT(healthFrom("127.0.0.3"), 200, 10000);
        QTest::qWait(500);
        for (int i = 0; i < 32; ++i)
            QVERIFY(hold(i % 3 == 0 ? "127.0.0.7" : i % 3 == 1 ? "127.0.0.8" : "127.0.0.9", "GET /healthz HTTP/1.1\r\nHo"));
        QCOMPARE(healthFrom("127.0.0.10"), 503);
        QVERIFY(capped.isRunning());
    }

    void unreadStreamsHoldNoWorker()
    {
        // Alice's organisation with readings enough for an export far larger than the socket
        // buffers, and a 100 MiB download.
        ApiClient aliceClient(service.origin());
        QCOMPARE(aliceClient.login(alice, password), 200);
        const QJsonObject site =
            aliceClient.post(QStringLiteral("sites"), R"({"name":"Big site","kind":"Solar"})").json();
        const QByteArray token = site.value(QStringLiteral("token")).toString().toLatin1();
        QVERIFY(!token.isEmpty());
        const double start = double(QDateTime::currentSecsSinceEpoch()) - 6 * 86400;
        for (int batch = 0; batch < 10; ++batch) {
            QJsonArray readings;
            for (int i = 0; i < 5000; ++i) {
                readings.append(QJsonObject{{QStringLiteral("ts"), start + (batch * 5000 + i) * 10.0},
                                            {QStringLiteral("ac_kw"), 1.5},
                                            {QStringLiteral("load_kw"), 0.4}});
            }
            QCOMPARE(postReadings(service.origin(), token, compactJson(readings)).status, 200);
        }
        QFile big(QDir(service.dataDir()).filePath(QStringLiteral("releases/big.bin")));
        QVERIFY(QDir().mkpath(QFileInfo(big).path()));
        QVERIFY(big.open(QIODevice::WriteOnly) && big.resize(100 * 1024 * 1024));
        big.close();

        const qint64 before = rssKiB(service);
        const QByteArray cookie = "Cookie: korvex_session=" + aliceClient.sessionId();
        std::vector<std::unique_ptr<RawClient>> unread;
        const auto openUnread = [&](const QByteArray &target, const QByteArray &extra, const char *source) {
            unread.push_back(std::make_unique<RawClient>());
            return unread.back()->connect(service.origin(), source) &&
                   unread.back()->send("GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n");
        };
        // Two exports: this organisation's share.
        QVERIFY(openUnread("/api/tessary/export", cookie + "\r\n", "127.0.0.11"));
        QVERIFY(openUnread("/api/tessary/export", cookie + "\r\n", "127.0.0.11"));
        for (int i = 0; i < 8; ++i)
            QVERIFY(openUnread("/downloads/big.bin", {}, "127.0.0.12"));
        QTest::qWait(1000);
        // A third export of the same organisation waits for no thread: it is refused.
        QCOMPARE(aliceClient.get(QStringLiteral("export")).status, 429);

        // Another organisation is served all the while, on 2 workers.
        ApiClient bobClient(service.origin());
        QCOMPARE(bobClient.login(bob, password), 200);
        int answered = 0;
        for (int i = 0; i < 10; ++i)
            answered += bobClient.get(QStringLiteral("summary")).status == 200 ? 1 : 0;
        QCOMPARE(answered, 10);
        QVERIFY(bobClient.get(QStringLiteral("export")).status == 200);
        const qint64 growth = rssKiB(service) - before;
        qInfo("RSS growth with 2 unread exports and 8 unread 100 MiB downloads: %lld KiB", growth);
#ifndef __SANITIZE_ADDRESS__
        // Not under AddressSanitizer, whose quarantine keeps every freed export piece for a while.
        QVERIFY2(growth < 32 * 1024, QByteArray::number(growth).constData());
#endif
        unread.clear();
    }

    void cleanupTestCase()
    {
        QVERIFY(service.isRunning());
        QCOMPARE(service.stop(), 0);
    }
};

QTEST_GUILESS_MAIN(ServiceHostileTest)
#include "tst_service_hostile.moc"
