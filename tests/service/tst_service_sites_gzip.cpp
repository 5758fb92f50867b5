// The gzip of the kept sites reply: compressed once while the reply stays the same, and never
// the bytes of an older reply once a site changed.
#include "http/keptgzip.h"
#include "serviceprocess.h"

#include <QtTest>

#include <zlib.h>

namespace {

QByteArray gunzip(const QByteArray &data)
{
    z_stream stream{};
    if (inflateInit2(&stream, 15 + 16) != Z_OK)
        return {};
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    stream.avail_in = uInt(data.size());
    QByteArray out;
    char buffer[16384];
    int status = Z_OK;
    while (status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef *>(buffer);
        stream.avail_out = sizeof buffer;
        status = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, int(sizeof buffer - stream.avail_out));
    }
    inflateEnd(&stream);
    return status == Z_STREAM_END ? out : QByteArray();
}

HttpReply getSites(const ApiClient &client, bool takesGzip)
{
    HeaderList headers{{"Cookie", "korvex_session=" + client.sessionId()}};
    if (takesGzip)
        headers.append(qMakePair(QByteArray("Accept-Encoding"), QByteArray("gzip, deflate")));
    return httpRequest(client.origin(), "GET", "/api/tessary/sites", {}, headers);
}

QByteArray readingAt(double ts, double acKw)
{
    return "{\"ts\":" + QByteArray::number(ts, 'f', 0) + ",\"ac_kw\":" + QByteArray::number(acKw) + '}';
}

} // namespace

class SitesGzipTest : public QObject
{
    Q_OBJECT

  private slots:
    // The same kept buffer is compressed once; a changed reply is compressed again.
    void compressesEachReplyOnce()
    {
        int compressions = 0;
        Http::KeptGzip kept([&compressions](const QByteArray &body) {
            ++compressions;
            return "gz:" + body;
        });
        const QByteArray first(2048, 'a');
        QCOMPARE(kept.of(1, first), "gz:" + first);
        QCOMPARE(kept.of(1, first), "gz:" + first);
        QCOMPARE(compressions, 1);
        QByteArray changed = first;
        changed[0] = 'b'; // detaches: a buffer of its own
        QCOMPARE(kept.of(1, changed), "gz:" + changed);
        QCOMPARE(compressions, 2);
        QCOMPARE(kept.of(2, changed), "gz:" + changed); // another organisation keeps its own
        QCOMPARE(compressions, 3);
        QCOMPARE(kept.of(1, changed), "gz:" + changed);
        QCOMPARE(compressions, 3);
    }

    // A client that takes gzip gets the current reply, before and after a site changed.
    void gzipFollowsTheReply()
    {
        ServiceProcess service;
        const QString email = QStringLiteral("gzip@example.com");
        const QString password = QStringLiteral("gzip password 1");
        QVERIFY(service.addUser(email, QStringLiteral("Gzip"), QStringLiteral("Gzip Org"), password));
        QVERIFY2(service.start(), service.output().constData());
        ApiClient client(service.origin());
        QCOMPARE(client.login(email, password), 200);
        QList<CreatedSite> sites;
        for (int i = 0; i < 12; ++i) { // enough sites for a reply worth compressing
            sites.append(client.createSite(
                {{QStringLiteral("name"), QStringLiteral("Site %1").arg(i)}, {QStringLiteral("dc_kw"), 400}}));
            QVERIFY(sites.last().id > 0);
        }
        const double now = wallClockSeconds();
        for (const CreatedSite &site : sites)
            QCOMPARE(postReadings(service.origin(), site.token, readingAt(now - 60, 100)).status, 200);

        QByteArray previous;
        for (int round = 0; round < 2; ++round) {
            const HttpReply plain = getSites(client, false);
            QCOMPARE(plain.status, 200);
            QVERIFY(plain.header("Content-Encoding").isEmpty());
            for (int again = 0; again < 2; ++again) {
                const HttpReply packed = getSites(client, true);
                QCOMPARE(packed.status, 200);
                QCOMPARE(packed.header("Content-Encoding"), QByteArray("gzip"));
                QCOMPARE(gunzip(packed.body), plain.body);
            }
            QVERIFY(plain.body != previous);
            previous = plain.body;
            // A newer reading of one site changes its piece of the reply.
            QCOMPARE(postReadings(service.origin(), sites.first().token, readingAt(now - 30, 321.5)).status, 200);
        }
        QVERIFY(previous.contains("321.5"));
    }
};

QTEST_GUILESS_MAIN(SitesGzipTest)
#include "tst_service_sites_gzip.moc"
