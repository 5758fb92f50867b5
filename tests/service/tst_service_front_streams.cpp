// Streamed replies and device connections at an HTTP front run in this process: back-pressure,
// the device thread, and connections moved to it.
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

class ServiceFrontStreamsTest : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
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

QTEST_GUILESS_MAIN(ServiceFrontStreamsTest)
#include "tst_service_front_streams.moc"
