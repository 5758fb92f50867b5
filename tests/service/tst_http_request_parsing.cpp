/*
 * Tests what the front reads from requests and how it shapes replies, through pure calls on
 * hand-built Request and Reply values. Rows cover Accept-Encoding weights, JSON content types, API
 * and public paths, and cross-site Origin judgement. Reply tests inspect the Outgoing made by
 * refusal and outgoingReply: standard headers, Cache-Control, Strict-Transport-Security, Vary, the
 * gzip decision and chunking by HTTP version. The helpers headerOf and countOf look headers up
 * case-insensitively, so checks do not depend on how a name is spelled.
 */
#include "http/replypolicy.h"
#include "http/requestparsing.h"
#include "http/router.h"

#include <QtTest>

#include <string>
#include <vector>

using Strings = std::vector<std::string>;
// Declaring the vector as a metatype lets QTest columns and QFETCH carry it.
Q_DECLARE_METATYPE(Strings)

namespace {

// Only the first match is returned, and an empty QByteArray when none matches, which the tests
// read as absent.
QByteArray headerOf(const Http::HeaderList &headers, const std::string &name)
{
    for (const auto &header : headers) {
        if (Http::lower(header.first) == Http::lower(name))
            return QByteArray::fromStdString(header.second);
    }
    return {};
}

// Counting is needed to prove a header appears exactly once; headerOf alone stops at the first
// match.
int countOf(const Http::HeaderList &headers, const std::string &name)
{
    return int(std::count_if(headers.begin(), headers.end(), [&name](const auto &header) {
        return Http::lower(header.first) == Http::lower(name);
    }));
}

} // namespace

// What the front reads from a request (pure functions) and the headers and framing it gives
// every reply, without a socket.
class HttpRequestParsingTest : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    // Each element is one Accept-Encoding header value. Tokens match case-insensitively inside
    // comma lists, x-gzip counts, and a weight of zero in any spelling, with spaces or after
    // another parameter, refuses. Any later header that accepts wins over one that refused. A name
    // that merely starts with gzip, and the "*" wildcard, do not count.
    void gzipIsAcceptedOnlyWithAWeight_data()
    {
        QTest::addColumn<Strings>("values");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("none") << Strings{} << false;
        QTest::newRow("gzip") << Strings{"gzip"} << true;
        QTest::newRow("upper case, in a list") << Strings{"br, GZIP, deflate"} << true;
        QTest::newRow("x-gzip") << Strings{"x-gzip"} << true;
        QTest::newRow("q=0") << Strings{"gzip;q=0"} << false;
        QTest::newRow("q=0.0 with spaces") << Strings{"gzip ; q=0.0"} << false;
        QTest::newRow("q=0.000 after another parameter") << Strings{"gzip;level=1;q=0.000"} << false;
        QTest::newRow("q=0.5") << Strings{"gzip;q=0.5"} << true;
        QTest::newRow("refused here, accepted in a second header") << Strings{"gzip;q=0", "x-gzip"} << true;
        QTest::newRow("gzip only as a prefix") << Strings{"gzipped"} << false;
        QTest::newRow("identity and star") << Strings{"identity, *"} << false;
    }

    void gzipIsAcceptedOnlyWithAWeight()
    {
        QFETCH(Strings, values);
        QFETCH(bool, accepted);
        QCOMPARE(Http::acceptsGzip(values), accepted);
    }

    // The media type before any semicolon is compared trimmed and case-insensitively; a type that
    // only begins with application/json is not JSON, and an empty value is not either.
    void jsonContentTypeIsRecognised_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("json");
        QTest::newRow("plain") << QStringLiteral("application/json") << true;
        QTest::newRow("with a charset") << QStringLiteral("application/json; charset=utf-8") << true;
        QTest::newRow("upper case, spaced") << QStringLiteral("  Application/JSON ;x=1") << true;
        QTest::newRow("form") << QStringLiteral("application/x-www-form-urlencoded") << false;
        QTest::newRow("json suffix type") << QStringLiteral("application/json-seq") << false;
        QTest::newRow("empty") << QString() << false;
    }

    void jsonContentTypeIsRecognised()
    {
        QFETCH(QString, value);
        QFETCH(bool, json);
        QCOMPARE(Http::isJsonContentType(value.toStdString()), json);
    }

    // API paths lie strictly below the base segment, so neither the base alone nor a longer
    // segment sharing its prefix qualifies. Only the exact login and ingest paths are public; a
    // path below ingest is not.
    void apiPathsAndPublicOnes_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("api");
        QTest::addColumn<bool>("publicApi");
        QTest::newRow("sites") << QStringLiteral("/api/tessary/sites") << true << false;
        QTest::newRow("login") << QStringLiteral("/api/tessary/auth/login") << true << true;
        QTest::newRow("ingest") << QStringLiteral("/api/tessary/ingest") << true << true;
        QTest::newRow("below ingest") << QStringLiteral("/api/tessary/ingest/x") << true << false;
        QTest::newRow("the base itself") << QStringLiteral("/api/tessary") << false << false;
        QTest::newRow("a longer base") << QStringLiteral("/api/tessaryx/sites") << false << false;
        QTest::newRow("health") << QStringLiteral("/healthz") << false << false;
    }

    void apiPathsAndPublicOnes()
    {
        QFETCH(QString, path);
        QFETCH(bool, api);
        QFETCH(bool, publicApi);
        QCOMPARE(Http::isApiPath(path.toStdString()), api);
        QCOMPARE(Http::isPublicApiPath(path.toStdString()), publicApi);
    }

    // No Origin is never cross-site. A match needs the scheme implied by tls and an equal host and
    // port, compared case-insensitively, so an https origin on a plain connection is cross-site.
    // The public origin given to the call passes whatever Host says.
    void crossSiteOrigins_data()
    {
        QTest::addColumn<QString>("origin");
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("tls");
        QTest::addColumn<bool>("crossSite");
        QTest::newRow("no origin") << QString() << QStringLiteral("127.0.0.1:8787") << false << false;
        QTest::newRow("same host") << QStringLiteral("http://127.0.0.1:8787")
                                   << QStringLiteral("127.0.0.1:8787") << false << false;
        QTest::newRow("same host, other case")
            << QStringLiteral("HTTP://LOCALHOST:8787") << QStringLiteral("localhost:8787") << false << false;
        QTest::newRow("same host, other scheme")
            << QStringLiteral("https://127.0.0.1:8787") << QStringLiteral("127.0.0.1:8787") << false << true;
        QTest::newRow("the public origin")
            << QStringLiteral("https://fleet.example") << QStringLiteral("10.0.0.5:8787") << false << false;
        QTest::newRow("another site")
            << QStringLiteral("https://evil.example") << QStringLiteral("fleet.example") << true << true;
    }

    void crossSiteOrigins()
    {
        QFETCH(QString, origin);
        QFETCH(QString, host);
        QFETCH(bool, tls);
        QFETCH(bool, crossSite);
        QCOMPARE(
            Http::isCrossSiteOrigin(origin.toStdString(), host.toStdString(), tls, "https://fleet.example"),
            crossSite);
    }

    // The standard headers are added once, whichever way a reply was made.
    void standardHeadersOnRoutedAndRefusedReplies_data()
    {
        // Refused rows build the reply with refusal, the others through outgoingReply, so both
        // paths are checked against the same expectations.
        QTest::addColumn<bool>("refused");
        QTest::addColumn<bool>("secure");
        QTest::addColumn<QByteArray>("routeCaching");
        QTest::addColumn<QByteArray>("cacheControl");
        QTest::newRow("routed") << false << false << QByteArray() << QByteArray("no-store");
        QTest::newRow("routed, secure") << false << true << QByteArray() << QByteArray("no-store");
        // A route's own Cache-Control replaces the default no-store rather than being added beside
        // it, which countOf checks as exactly 1.
        QTest::newRow("routed, own caching")
            << false << false << QByteArray("public, max-age=60") << QByteArray("public, max-age=60");
        QTest::newRow("refused") << true << false << QByteArray() << QByteArray("no-store");
        QTest::newRow("refused, secure") << true << true << QByteArray() << QByteArray("no-store");
    }

    void standardHeadersOnRoutedAndRefusedReplies()
    {
        QFETCH(bool, refused);
        QFETCH(bool, secure);
        QFETCH(QByteArray, routeCaching);
        QFETCH(QByteArray, cacheControl);
        Http::Outgoing out;
        if (refused) {
            out = Http::refusal(400, secure);
        } else {
            Http::Request request;
            request.secure = secure;
            // json(200, {}) is what sets the application/json type checked below.
            Http::Reply reply = Http::json(200, {});
            if (!routeCaching.isEmpty())
                reply.headers.emplace_back("Cache-Control", routeCaching.toStdString());
            // request.secure decides the Strict-Transport-Security header.
            out = Http::outgoingReply(std::move(reply), request, Http::Clock::now());
        }
        QCOMPARE(headerOf(out.headers, "Content-Type"), QByteArray("application/json"));
        QCOMPARE(headerOf(out.headers, "X-Content-Type-Options"), QByteArray("nosniff"));
        QCOMPARE(countOf(out.headers, "Cache-Control"), 1);
        QCOMPARE(headerOf(out.headers, "Cache-Control"), cacheControl);
        QCOMPARE(countOf(out.headers, "Strict-Transport-Security"), secure ? 1 : 0);
        // Only what may be compressed says so; the front's refusals never are.
        QCOMPARE(countOf(out.headers, "Vary"), refused ? 0 : 1);
    }

    // Each status maps to a fixed message in the JSON body's "error" field, and only 503 carries
    // Retry-After, with the value 1.
    void refusalsSayWhatWentWrong_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("retryAfter");
        QTest::newRow("400") << 400 << QStringLiteral("bad request") << false;
        QTest::newRow("408") << 408 << QStringLiteral("the request did not arrive in time") << false;
        QTest::newRow("431") << 431 << QStringLiteral("request headers too large") << false;
        QTest::newRow("503") << 503 << QStringLiteral("busy, try again") << true;
        QTest::newRow("502") << 502 << QStringLiteral("internal error") << false;
    }

    void refusalsSayWhatWentWrong()
    {
        QFETCH(int, status);
        QFETCH(QString, message);
        QFETCH(bool, retryAfter);
        const Http::Outgoing out = Http::refusal(status, false);
        QCOMPARE(out.status, status);
        // A body that is not a JSON object parses to an empty object, so the message comparison
        // fails instead of crashing.
        const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(out.body)).object();
        QCOMPARE(body.value(QStringLiteral("error")).toString(), message);
        // A missing Retry-After gives an empty QByteArray, which is what rows without it expect.
        QCOMPARE(headerOf(out.headers, "Retry-After"), retryAfter ? QByteArray("1") : QByteArray());
    }

    // Small bodies go as they are; a stream is compressed whenever the client takes gzip.
    void gzipOnlyWhenWorthIt_data()
    {
        // A 100-byte body stays plain even when gzip is accepted, while a 4000-byte one is
        // compressed unless q=0 refuses it. A stream is compressed whenever gzip is accepted,
        // whatever its size.
        QTest::addColumn<QByteArray>("acceptEncoding");
        QTest::addColumn<int>("bodyBytes");
        QTest::addColumn<bool>("streamed");
        QTest::addColumn<bool>("gzip");
        QTest::newRow("small") << QByteArray("gzip") << 100 << false << false;
        QTest::newRow("large") << QByteArray("gzip") << 4000 << false << true;
        QTest::newRow("large, gzip refused") << QByteArray("gzip;q=0") << 4000 << false << false;
        QTest::newRow("streamed") << QByteArray("gzip") << 0 << true << true;
        QTest::newRow("streamed, no gzip asked") << QByteArray() << 0 << true << false;
    }

    void gzipOnlyWhenWorthIt()
    {
        QFETCH(QByteArray, acceptEncoding);
        QFETCH(int, bodyBytes);
        QFETCH(bool, streamed);
        QFETCH(bool, gzip);
        Http::Request request;
        if (!acceptEncoding.isEmpty())
            request.headers.emplace_back("Accept-Encoding", acceptEncoding.toStdString());
        Http::Reply reply;
        // A run of one repeated byte compresses well, so a gzipped body always ends up shorter
        // than the original; the size check below relies on this.
        reply.body = QByteArray(bodyBytes, 'x');
        if (streamed)
            reply.stream = [](const auto &) { return true; };
        const Http::Outgoing out = Http::outgoingReply(std::move(reply), request, Http::Clock::now());
        QCOMPARE(out.gzip, gzip);
        QCOMPARE(headerOf(out.headers, "Content-Encoding"), gzip ? QByteArray("gzip") : QByteArray());
        // A streamed body is written later, so out.body is only measured for whole replies.
        if (!streamed)
            QCOMPARE(out.body.size() < size_t(bodyBytes), gzip);
    }

    void streamsAreChunkedFromHttp11On_data()
    {
        // The version is major times ten plus minor: 10 for HTTP/1.0 and 11 for HTTP/1.1.
        QTest::addColumn<unsigned>("version");
        QTest::addColumn<bool>("chunked");
        QTest::newRow("HTTP/1.0") << 10u << false;
        QTest::newRow("HTTP/1.1") << 11u << true;
    }

    void streamsAreChunkedFromHttp11On()
    {
        QFETCH(unsigned, version);
        QFETCH(bool, chunked);
        QCOMPARE(Http::streamsChunked(version), chunked);
    }
};

QTEST_GUILESS_MAIN(HttpRequestParsingTest)
#include "tst_http_request_parsing.moc"
