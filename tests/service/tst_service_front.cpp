// The HTTP front under hostile and heavy clients: every limit, deadline and refusal, against a
// real korvex-service on a loopback port.
#include "frontfixture.h"

#include "domain/accounts.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QtTest>

#include <atomic>
#include <mutex>
#include <set>

using namespace FrontFixture;

// Every slot talks to the one service process started in initTestCase, so what one test leaves
// behind (sites, sessions, stored readings) is still there for later slots, which Qt runs in
// declaration order; service, token, client, bob and password come from the SignedInService base.
class ServiceFrontTest : public QObject, protected FrontFixture::SignedInService
{
    Q_OBJECT

  private Q_SLOTS:
    // Starts the shared service once; all slots below assume it is already listening.
    void initTestCase() { startService(); }

    // The rows cover both encodings on a route that needs no session (sign-in) and on one
    // authorised by the bearer token (ingest).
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
        // The bombs are static, so each is built once and reused by both rows of its encoding; the
        // arguments follow zlib's window-bits convention, where adding 16 asks for gzip framing
        // instead of a plain zlib stream.
        static const QByteArray gzipBomb = zlibBomb(15 + 16);
        static const QByteArray deflateBomb = zlibBomb(15);
        const QByteArray &bomb = encoding == "gzip" ? gzipBomb : deflateBomb;
        // Keeps the upload itself under 2 MiB, so a large rise in the service's memory could only
        // come from it inflating the body.
        QVERIFY(bomb.size() < 2 * 1024 * 1024);
        // Reads the service process's resident size in KiB before the request; it must be
        // positive, or the growth check below would mean nothing.
        const qint64 before = processStatusKiB(service.pid(), "VmRSS");
        QVERIFY(before > 0);
        const RawReply reply = exchange(
            service.origin(),
            head("POST", path,
                 {"Content-Type: application/json", "Content-Encoding: " + encoding,
                  "Authorization: Bearer " + token, "Content-Length: " + QByteArray::number(bomb.size())}) +
                bomb);
        // 415 shows the encoding was refused rather than decoded, and the missing Set-Cookie shows
        // the sign-in route made no session either.
        QCOMPARE(reply.status, 415);
        QVERIFY(!reply.head.contains("Set-Cookie"));
        const qint64 growth = processStatusKiB(service.pid(), "VmRSS") - before;
        // Growth is in KiB, so 32 * 1024 allows at most 32 MiB; the measured growth is printed if
        // the check fails.
        QVERIFY2(growth < 32 * 1024, QByteArray::number(growth).constData());
        // Neither route may have stored anything from the bomb.
        QVERIFY(!siteHasReadings());
    }

    void chunkedBodiesCountAgainstTheLimit()
    {
        // 5 MiB of readings, chunked, against the default 1 MiB limit.
        QByteArray body = "[";
        // Each reading adds 12 bytes, so the loop stops just past 5 MiB, at about 437,000
        // readings; chop then drops the trailing comma so the array stays valid JSON.
        while (body.size() < 5 * 1024 * 1024)
            body += R"({"ac_kw":1},)";
        body.chop(1);
        body += "]";
        QByteArray chunked;
        // Frames the body as 64 KiB chunks, each as its size in hex ("10000" for a full one),
        // CRLF, the data and CRLF, closed by a zero-size chunk. No Content-Length is sent, so only
        // the decoded chunk bytes can trip the limit.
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
        // 413 must come even though no header announced the size, and nothing may be stored.
        QCOMPARE(reply.status, 413);
        QVERIFY(!siteHasReadings());
    }

    // Three stalls: a body shorter than its declared length, a declared length far past the limit
    // with no body after it, and a head that never reaches its blank line. The oversized length
    // expects 413 rather than 408.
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
        // The client waits up to 15 s, so finishing in under 10 s shows the service, not the
        // client, ended the exchange.
        const RawReply reply = exchange(service.origin(), request, 15000);
        QCOMPARE(reply.status, status);
        QVERIFY(timer.elapsed() < 10000);
    }

    // One row breaks a limit on how many headers there are, the other on one header's size; both
    // expect 431.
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
        // /healthz needs no credentials, so the headers are the only reason it could be refused.
        QCOMPARE(exchange(service.origin(), head("GET", "/healthz", headers)).status, 431);
    }

    void slowAndIdleClientsStarveNobody()
    {
        // Far more silent and trickling connections than the service has workers.
        std::vector<std::unique_ptr<QTcpSocket>> held;
        // Opens 80 connections: the first 64 stay silent, and the last 16 send a partial request
        // head that the loop below extends one byte at a time.
        for (int i = 0; i < 64 + 16; ++i) {
            held.push_back(connectTo(service.origin()));
            QVERIFY(held.back());
            if (i >= 64) {
                held.back()->write("GET /api/tessary/summary HTTP/1.1\r\nHo");
                held.back()->flush();
            }
        }
        // Ten rounds about 100 ms apart: each round the 16 tricklers send one more byte, and the
        // signed-in client must still get 200 from summary while all 80 connections are held.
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
        // Six pipelined requests go out in one write; readUntilClosed gathers every reply until
        // the service hangs up.
        const QByteArray raw = readUntilClosed(*socket);
        // Only five are answered, one reply announces the close, and the socket must really be
        // closed, so the sixth request is dropped.
        QCOMPARE(raw.count("HTTP/1.1 200 OK"), 5);
        QCOMPARE(raw.count("Connection: close"), 1);
        QVERIFY(socket->state() != QAbstractSocket::ConnectedState);
    }

    // Each row gives the status and the slice (first, length) that the body must equal, and a
    // length of -1 skips the body check. Requests for several ranges, even a thousand, and units
    // other than bytes get the whole file with 200.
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
        // A suffix of -10 means the last ten bytes, 99990 to 99999.
        QTest::newRow("suffix") << QByteArray("bytes=-10") << 206 << size - 10 << qint64(10);
        // An end past the file is clipped to 99999, leaving 100000 - 5 = 99995 bytes.
        QTest::newRow("past the end clipped") << QByteArray("bytes=5-999999") << 206 << qint64(5) << size - 5;
        QTest::newRow("a thousand") << thousand << 200 << qint64(0) << size;
        QTest::newRow("two") << QByteArray("bytes=0-9,20-29") << 200 << qint64(0) << size;
        // A start equal to the size is unsatisfiable, so only the status and the "*" Content-Range
        // are checked.
        QTest::newRow("beyond") << QByteArray("bytes=100000-") << 416 << qint64(0) << qint64(-1);
        QTest::newRow("not bytes") << QByteArray("lines=1-2") << 200 << qint64(0) << size;
    }

    void downloadRanges()
    {
        QFETCH(QByteArray, range);
        QFETCH(int, status);
        QFETCH(qint64, first);
        QFETCH(qint64, length);
        // Byte i is i * 7 truncated to a char, so the pattern repeats every 256 bytes and a slice
        // at the wrong offset fails the comparison unless it is off by a multiple of 256.
        QByteArray file(100000, Qt::Uninitialized);
        for (int i = 0; i < file.size(); ++i)
            file[i] = char(i * 7);
        // The file is rewritten for every row, in releases/ under the service's data directory,
        // which the service serves as /downloads/.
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
            // For the "first hundred" row this expects "bytes 0-99/100000".
            QCOMPARE(reply.header("Content-Range"), QStringLiteral("bytes %1-%2/%3")
                                                        .arg(first)
                                                        .arg(first + length - 1)
                                                        .arg(file.size())
                                                        .toLatin1());
        }
        if (status == 416)
            QCOMPARE(reply.header("Content-Range"), QByteArray("bytes */100000"));
    }

    // The content type is judged before the origin: the text/plain row with a foreign origin
    // expects 415, not 403. JSON from a foreign origin or the literal origin "null" expects 403,
    // and JSON with no origin or the service's own origin expects 201.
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
        // The site counts before and after show whether a refused post still created a site; only
        // a 201 may add exactly one.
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
        // Checks a signed-in reply, a reply for an unknown API path and an unauthenticated reply;
        // all three need nosniff and no-store, and none may send HSTS over plain HTTP.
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
        // A fixed seed of 12 makes the mutated bodies and heads the same on every run, so a
        // failure can be reproduced.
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
        // A separate session is used because the logout route comes last in the list and ends this
        // session, while client's session must still work at the end.
        QCOMPARE(fuzzer.login(bob, password), 200);
        const QList<QByteArray> routes = {"auth/login",   "sites",  "ingest",
                                          "alerts/1/ack", "ai/ask", "auth/logout"};
        // Hand-made bodies: 100,000-deep arrays, 5,000-deep objects, invalid UTF-8 byte sequences,
        // escaped surrogates and NULs, an overflowing number, odd values in readings, and raw NUL
        // bytes.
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
        // Adds 30 mutants, cycling through the four valid bodies, each with 1 to 6 edits:
        // overwrite a byte with any value, delete 1 to 4 bytes, or insert 1 to 3 copies of one
        // JSON punctuation character. Edits stop early if the body becomes empty.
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
                // Ingest gets the bearer token, sign-in gets no credential, and every other route
                // gets the fuzzer's session id.
                const QByteArray credential = route == "ingest"       ? "Bearer " + token
                                              : route == "auth/login" ? QByteArray()
                                                                      : fuzzer.sessionId();
                const RawReply reply =
                    exchange(service.origin(),
                             "POST /api/tessary/" + route + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                                 jsonHeaders(credential) +
                                 "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
                // Any status from 200 to 499 passes; the failure message names the route and the
                // status.
                QVERIFY2(
                    reply.status >= 200 && reply.status < 500,
                    qPrintable(QStringLiteral("%1 → %2").arg(QString::fromLatin1(route)).arg(reply.status)));
            }
        }
        // Malformed heads: an unknown version, a doubled space, a bad percent escape, an encoded
        // NUL, a long path, negative and duplicate lengths, a bad chunk size, chunked not given as
        // the last coding, non-HTTP bytes, a NUL line, and a header without a colon.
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
        // The first pass sends the twelve heads as they are, and the remaining 28 sends each
        // overwrite one random byte; each exchange waits at most 5 s.
        for (int i = 0; i < 40; ++i) {
            QByteArray line = heads[i % heads.size()];
            if (i >= heads.size())
                line[int(random.bounded(line.size()))] = char(random.bounded(256));
            const RawReply reply = exchange(service.origin(), line, 5000);
            // The head is printed percent-encoded, so control bytes stay readable in the failure
            // message.
            QVERIFY2(reply.status < 500, line.toPercentEncoding().constData());
        }
        // After all of this, the process must be running, the original client's session must still
        // work, and memory growth (in KiB) must stay under 64 MiB.
        QVERIFY(service.isRunning());
        QCOMPARE(client->get(QStringLiteral("me")).status, 200);
        const qint64 growth = processStatusKiB(service.pid(), "VmRSS") - before;
        QVERIFY2(growth < 64 * 1024, QByteArray::number(growth).constData());
    }
};

// Runs the tests with a core application and no GUI, which provides the event loop that the
// sockets and qWait rely on.
QTEST_GUILESS_MAIN(ServiceFrontTest)
#include "tst_service_front.moc"
