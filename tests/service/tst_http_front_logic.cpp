/*
 * Tests the HTTP front's pure helpers on literal input, with no socket: folded-header detection
 * and the end-of-head search over raw bytes, the Host check built from listen address, public
 * origin and allowed names, and the connection table that admits, caps and evicts connections.
 * Data-driven slots pair a _data table with a body that fetches one row and compares a single
 * call's result. The table tests instead run scripted sequences of admit, markActive and release
 * whose order matters, because eviction picks among entries that were never marked active.
 */
#include "http/connectiontable.h"
#include "http/requesthead.h"

#include <QtTest>

#include <string>

// The front's pure pieces: the raw checks on a request head, which Host names are served, and
// which connection gives way when every place is taken.
class HttpFrontLogicTest : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    // A line is folded when it begins with a space or tab right after a CRLF; extra spaces inside
    // a value after the colon do not count.
    void foldedLinesAreFound_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<bool>("folded");
        QTest::newRow("plain") << QByteArray("GET / HTTP/1.1\r\nHost: a\r\nX: b c\r\n\r\n") << false;
        QTest::newRow("space-folded") << QByteArray("GET / HTTP/1.1\r\nHost: a\r\nX: b\r\n c\r\n\r\n") << true;
        QTest::newRow("tab-folded") << QByteArray("GET / HTTP/1.1\r\nX: b\r\n\tc\r\nHost: a\r\n\r\n") << true;
        // An empty Host value continued on the next line is folded too.
        QTest::newRow("folded Host") << QByteArray("GET / HTTP/1.1\r\nHost:\r\n a\r\n\r\n") << true;
        QTest::newRow("space inside a value") << QByteArray("GET / HTTP/1.1\r\nX:  b\r\n\r\n") << false;
    }

    void foldedLinesAreFound()
    {
        QFETCH(QByteArray, head);
        QFETCH(bool, folded);
        QCOMPARE(Http::hasFoldedLine(head.toStdString()), folded);
    }

    void headEndsAtItsBlankLine()
    {
        const std::string bytes = "GET / HTTP/1.1\r\nHost: a\r\n\r\nbody";
        // endOfHead gives the offset just past the blank line; here the trailing body is 4 bytes,
        // so that is size - 4, and value_or(0) turns a missing result into a failed comparison.
        QCOMPARE(Http::endOfHead(bytes).value_or(0), bytes.size() - 4);
        // Without the closing CRLF CRLF there is no end yet.
        QVERIFY(!Http::endOfHead("GET / HTTP/1.1\r\nHost: a\r\n"));
        // An earlier read ended inside the blank line ("...\r\n\r"): searching on from 3 bytes
        // before its end, as the front does, still finds it.
        const size_t earlier = bytes.find("\r\n\r\n") + 3;
        // The prefix stops after CR LF CR, one byte short of the terminator, so nothing is found.
        QVERIFY(!Http::endOfHead(bytes.substr(0, earlier)));
        QCOMPARE(Http::endOfHead(bytes, earlier - 3).value_or(0), bytes.size() - 4);
    }

    // Rows cover loopback forms accepted on a loopback listener, a foreign name, malformed values
    // (empty, non-numeric port, user info), a case-insensitive match with the public origin's
    // host, and named listed hosts. A specific non-loopback listen address accepts neither other
    // addresses nor loopback, while a wildcard listener accepts any IP literal but no name.
    void hostsNameTheService_data()
    {
        QTest::addColumn<QString>("listen");
        QTest::addColumn<QString>("publicOrigin");
        QTest::addColumn<QString>("allowed");
        QTest::addColumn<QByteArray>("host");
        QTest::addColumn<bool>("accepted");
        const QString loopback = QStringLiteral("127.0.0.1");
        const QString local = QStringLiteral("http://127.0.0.1:8787");
        QTest::newRow("listen address with port") << loopback << local << QString() << QByteArray("127.0.0.1:8787") << true;
        QTest::newRow("another loopback") << loopback << local << QString() << QByteArray("127.0.0.2:8787") << true;
        QTest::newRow("localhost") << loopback << local << QString() << QByteArray("localhost") << true;
        QTest::newRow("IPv6 loopback") << loopback << local << QString() << QByteArray("[::1]:8787") << true;
        QTest::newRow("rebinding name") << loopback << local << QString() << QByteArray("evil.example:8787") << false;
        QTest::newRow("empty") << loopback << local << QString() << QByteArray("") << false;
        QTest::newRow("bad port") << loopback << local << QString() << QByteArray("127.0.0.1:80x") << false;
        QTest::newRow("user info") << loopback << local << QString() << QByteArray("a@127.0.0.1") << false;
        QTest::newRow("public origin")
            << loopback << QStringLiteral("https://ops.example.com") << QString() << QByteArray("OPS.example.com") << true;
        // Allowed names are comma-separated with spaces, and a port after a listed name is still
        // accepted.
        QTest::newRow("allowed name") << loopback << local << QStringLiteral("a.example, b.example")
                                      << QByteArray("b.example:443") << true;
        QTest::newRow("other address on a named listener")
            << QStringLiteral("10.0.0.5") << QStringLiteral("http://10.0.0.5:8787") << QString()
            << QByteArray("10.0.0.6") << false;
        QTest::newRow("loopback on a named listener")
            << QStringLiteral("10.0.0.5") << QStringLiteral("http://10.0.0.5:8787") << QString()
            << QByteArray("127.0.0.1") << false;
        QTest::newRow("any address on a wildcard listener")
            << QStringLiteral("0.0.0.0") << QStringLiteral("http://0.0.0.0:8787") << QString()
            << QByteArray("192.168.1.20:8787") << true;
        QTest::newRow("a name on a wildcard listener")
            << QStringLiteral("0.0.0.0") << QStringLiteral("http://0.0.0.0:8787") << QString()
            << QByteArray("evil.example") << false;
    }

    void hostsNameTheService()
    {
        QFETCH(QString, listen);
        QFETCH(QString, publicOrigin);
        QFETCH(QString, allowed);
        QFETCH(QByteArray, host);
        QFETCH(bool, accepted);
        // An empty QString for allowed means no extra names beyond those derived from the listen
        // address and public origin.
        QCOMPARE(Http::HostCheck(listen, publicOrigin, allowed).accepts(host.toStdString()), accepted);
    }

    // From the rows below: 3 places in all, at most 2 per address, and one trusted proxy address;
    // each admit takes a callback that is run when that connection is dropped.
    void theOldestSilentConnectionGivesWay()
    {
        ConnectionTable table(3, 2, {"10.0.0.9"});
        // dropped[i] counts calls to the i-th connection's callback, so an eviction shows as a 1
        // in its slot.
        int dropped[4] = {};
        const ConnectionTable::Id first = table.admit("10.0.0.1", [&] { ++dropped[0]; });
        const ConnectionTable::Id second = table.admit("10.0.0.2", [&] { ++dropped[1]; });
        const ConnectionTable::Id third = table.admit("10.0.0.3", [&] { ++dropped[2]; });
        // An Id of 0 means refused, so nonzero ids mean all three were admitted.
        QVERIFY(first && second && third);
        // Only the first is marked, leaving the second and third silent, the second being the
        // older.
        table.markActive(first);
        // Full: the oldest that has sent nothing (the second) gives way, not the active first.
        const ConnectionTable::Id fourth = table.admit("10.0.0.4", [&] { ++dropped[3]; });
        QVERIFY(fourth);
        QCOMPARE(dropped[0], 0);
        QCOMPARE(dropped[1], 1);
        // One out and one in, so the table stays at its capacity of 3.
        QCOMPARE(table.size(), 3);
        // Releasing a connection that already gave way changes nothing.
        table.release(second);
        QCOMPARE(table.size(), 3);
        // All active: no room.
        table.markActive(third);
        table.markActive(fourth);
        // With every entry active nothing may be evicted, so admit refuses with Id 0 and no
        // callback runs.
        QCOMPARE(table.admit("10.0.0.5", [] {}), ConnectionTable::Id(0));
        table.release(first);
        // Releasing an active entry frees a place directly.
        QVERIFY(table.admit("10.0.0.5", [] {}));
    }

    void oneAddressHoldsItsShareOnly()
    {
        ConnectionTable table(100, 2, {"10.0.0.9"});
        QVERIFY(table.admit("10.0.0.1", [] {}));
        const ConnectionTable::Id second = table.admit("10.0.0.1", [] {});
        QVERIFY(second);
        // A third connection from one address is refused at the share of 2 even though 98 places
        // remain.
        QCOMPARE(table.admit("10.0.0.1", [] {}), ConnectionTable::Id(0));
        QVERIFY(table.admit("10.0.0.2", [] {}));
        table.release(second);
        // Releasing one of the address's connections gives its share back.
        QVERIFY(table.admit("10.0.0.1", [] {}));
        // A trusted proxy carries many clients: no share of its own.
        for (int i = 0; i < 5; ++i)
            QVERIFY(table.admit("10.0.0.9", [] {}));
    }
};

QTEST_GUILESS_MAIN(HttpFrontLogicTest)
#include "tst_http_front_logic.moc"
