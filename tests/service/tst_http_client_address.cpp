// The client address the service records, behind trusted and untrusted proxies.
#include "http/httpservice.h"

#include <QtTest>

class ClientAddressTest : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    // Each row gives the connecting peer, the forwarded-for list it sent, the comma-separated
    // trusted proxies and the address the service must record; the header counts only when the
    // peer itself is trusted.
    void clientAddressBehindProxies_data()
    {
        QTest::addColumn<QString>("peer");
        QTest::addColumn<QString>("forwardedFor");
        QTest::addColumn<QString>("trusted");
        QTest::addColumn<QString>("client");
        // With no trusted proxies the forwarded-for list is ignored even though it is present, so
        // the peer is recorded.
        QTest::newRow("no proxy trusted") << "203.0.113.5"
                                          << "198.51.100.7"
                                          << ""
                                          << "203.0.113.5";
        QTest::newRow("header from an untrusted peer") << "203.0.113.5"
                                                       << "198.51.100.7"
                                                       << "127.0.0.1"
                                                       << "203.0.113.5";
        QTest::newRow("trusted proxy") << "127.0.0.1"
                                       << "198.51.100.7"
                                       << "127.0.0.1"
                                       << "198.51.100.7";
        // The list is read from its right end: the entry added by the trusted proxy wins, and the
        // leftmost entry, which the client wrote itself, is never reached.
        QTest::newRow("client's own claim before the proxy's") << "127.0.0.1"
                                                               << "10.9.9.9, 198.51.100.7"
                                                               << "127.0.0.1"
                                                               << "198.51.100.7";
        // Walking right to left, an entry that is itself a trusted proxy is skipped, so the next
        // entry to its left is the client.
        QTest::newRow("two trusted hops") << "127.0.0.1"
                                          << "198.51.100.7, 10.0.0.2"
                                          << "127.0.0.1,10.0.0.2"
                                          << "198.51.100.7";
        QTest::newRow("IPv6 client") << "::1"
                                     << "2001:db8::7"
                                     << "::1"
                                     << "2001:db8::7";
        QTest::newRow("no header") << "127.0.0.1"
                                   << ""
                                   << "127.0.0.1"
                                   << "127.0.0.1";
        // An unparsable rightmost entry makes the peer the answer; the leftmost entry is never
        // used in its place.
        QTest::newRow("garbage in the header") << "127.0.0.1"
                                               << "evil, 198.51.100.7x"
                                               << "127.0.0.1"
                                               << "127.0.0.1";
    }

    void clientAddressBehindProxies()
    {
        QFETCH(QString, peer);
        QFETCH(QString, forwardedFor);
        QFETCH(QString, trusted);
        QFETCH(QString, client);
        // Empty parts are dropped and each entry is trimmed, so an empty column gives no proxies
        // and spacing after the commas is tolerated.
        std::vector<std::string> proxies;
        for (const QString &address : trusted.split(QLatin1Char(','), Qt::SkipEmptyParts))
            proxies.push_back(address.trimmed().toStdString());
        // clientAddressOf works on std::string, so every value is converted on the way in and out.
        QCOMPARE(
            QString::fromStdString(clientAddressOf(peer.toStdString(), forwardedFor.toStdString(), proxies)),
            client);
    }
};

// QTEST_GUILESS_MAIN builds a main without a GUI application, and the moc include supplies the
// Q_OBJECT code for a class declared in a .cpp file.
QTEST_GUILESS_MAIN(ClientAddressTest)
#include "tst_http_client_address.moc"
