#include "common/releaseformat.h"
#include "core/clock.h"
#include "core/secrets.h"
#include "core/settings.h"
#include "domain/accounts.h"
#include "domain/alerts.h"
#include "domain/fleet.h"
#include "domain/loginthrottle.h"
#include "domain/readings.h"
#include "http/httpservice.h"
#include "sim/sitemodel.h"
#include "storage/database.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <cstring>

Q_DECLARE_METATYPE(std::optional<double>)

namespace {

QString verdictText(Alerts::Verdict verdict)
{
    switch (verdict) {
    case Alerts::Verdict::Holds:
        return QStringLiteral("holds");
    case Alerts::Verdict::Clear:
        return QStringLiteral("clear");
    case Alerts::Verdict::Unknown:
        break;
    }
    return QStringLiteral("unknown");
}

// A week of a profile at five-minute steps.
QVector<std::optional<Store::Reading>> simulate(const SiteProfile &profile, quint32 seed, double days)
{
    SiteModel model(profile, seed);
    QVector<std::optional<Store::Reading>> out;
    const double start = 1780000000; // late May 2026
    for (double ts = start; ts < start + days * 86400; ts += 300)
        out.append(model.step(ts, 300));
    return out;
}

const SiteProfile &profileNamed(const QString &name)
{
    for (const SiteProfile &p : demoProfiles()) {
        if (p.name == name)
            return p;
    }
    static SiteProfile none;
    return none;
}

} // namespace

class ServiceLogicTest : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    void clientAddressBehindProxies_data()
    {
        QTest::addColumn<QString>("peer");
        QTest::addColumn<QString>("forwardedFor");
        QTest::addColumn<QString>("trusted");
        QTest::addColumn<QString>("client");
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
        QTest::newRow("client's own claim before the proxy's") << "127.0.0.1"
                                                               << "10.9.9.9, 198.51.100.7"
                                                               << "127.0.0.1"
                                                               << "198.51.100.7";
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
        std::vector<std::string> proxies;
        for (const QString &address : trusted.split(QLatin1Char(','), Qt::SkipEmptyParts))
            proxies.push_back(address.trimmed().toStdString());
        QCOMPARE(
            QString::fromStdString(clientAddressOf(peer.toStdString(), forwardedFor.toStdString(), proxies)),
            client);
    }

    void databaseLocations_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("shown"); // empty: refused
        QTest::addColumn<QString>("options");
        QTest::newRow("default") << ""
                                 << "sqlite:/data/korvex.db"
                                 << "";
        QTest::newRow("relative file") << "sqlite:fleet/main.db"
                                       << "sqlite:/data/fleet/main.db"
                                       << "";
        QTest::newRow("absolute file") << "sqlite:/srv/k.db"
                                       << "sqlite:/srv/k.db"
                                       << "";
        QTest::newRow("postgresql") << "postgresql://korvex@db.example:6432/fleet"
                                    << "postgresql://korvex@db.example:6432/fleet"
                                    << "";
        QTest::newRow("default port") << "postgres://korvex@db.example/fleet"
                                      << "postgresql://korvex@db.example:5432/fleet"
                                      << "";
        QTest::newRow("ssl options")
            << "postgresql://korvex@db.example/fleet?sslmode=verify-full&connect_timeout=5"
            << "postgresql://korvex@db.example:5432/fleet"
            << "sslmode=verify-full;connect_timeout=5";
        QTest::newRow("password in the URL") << "postgresql://korvex:secret@db.example/fleet"
                                             << ""
                                             << "";
        QTest::newRow("no user") << "postgresql://db.example/fleet"
                                 << ""
                                 << "";
        QTest::newRow("no database") << "postgresql://korvex@db.example/"
                                     << ""
                                     << "";
        QTest::newRow("unknown option") << "postgresql://korvex@db.example/fleet?host=elsewhere"
                                        << ""
                                        << "";
        QTest::newRow("option value that adds keywords")
            << "postgresql://korvex@db.example/fleet?sslmode=require%20host%3Devil"
            << ""
            << "";
        QTest::newRow("other kind") << "mysql://korvex@db.example/fleet"
                                    << ""
                                    << "";
    }

    void databaseLocations()
    {
        QFETCH(QString, url);
        QFETCH(QString, shown);
        QFETCH(QString, options);
        const Result<Database::Location> location = Database::parseLocation(url, QStringLiteral("/data"));
        QCOMPARE(bool(location), !shown.isEmpty());
        if (!location)
            return;
        QCOMPARE(location->display(), shown);
        QCOMPARE(location->options, options);
        QVERIFY(location->password.isEmpty());
    }

    void migrationStatementsPerBackEnd()
    {
        const QString script = QStringLiteral("-- shared comment; with a semicolon\n"
                                              "CREATE TABLE a (x INTEGER);\n"
                                              "-- sqlite only\n"
                                              "CREATE TABLE b (x REAL);\n"
                                              "\n"
                                              "-- postgresql only\n"
                                              "CREATE TABLE b (x DOUBLE PRECISION);\n"
                                              "CREATE INDEX a_x ON a(x); CREATE INDEX b_x ON b(x);\n");
        QCOMPARE(Database::migrationStatements(script, Database::Backend::Sqlite),
                 QStringList({"CREATE TABLE a (x INTEGER)", "CREATE TABLE b (x REAL)",
                              "CREATE INDEX a_x ON a(x)", "CREATE INDEX b_x ON b(x)"}));
        QCOMPARE(Database::migrationStatements(script, Database::Backend::Postgres),
                 QStringList({"CREATE TABLE a (x INTEGER)", "CREATE TABLE b (x DOUBLE PRECISION)",
                              "CREATE INDEX a_x ON a(x)", "CREATE INDEX b_x ON b(x)"}));
    }

    void initTestCase() { QVERIFY(Secrets::init()); }

    void seriesBucketsKeepAWindowSmall_data()
    {
        QTest::addColumn<int>("hours");
        QTest::addColumn<int>("bucket");
        QTest::newRow("1 h") << 1 << 60;
        QTest::newRow("5 h") << 5 << 60;
        QTest::newRow("6 h") << 6 << 120;
        QTest::newRow("24 h") << 24 << 300;
        QTest::newRow("48 h") << 48 << 600;
        QTest::newRow("72 h") << 72 << 900;
        QTest::newRow("168 h") << 168 << 1800;
    }

    void seriesBucketsKeepAWindowSmall()
    {
        QFETCH(int, hours);
        QFETCH(int, bucket);
        QCOMPARE(Fleet::bucketSeconds(hours), bucket);
    }

    void everyWindowIsAFewHundredPointsAtMost()
    {
        for (int hours = 1; hours <= 168; ++hours) {
            const int bucket = Fleet::bucketSeconds(hours);
            QVERIFY2(hours * 3600 / bucket <= 350, qPrintable(QString::number(hours)));
            QVERIFY2(hours * 3600 / bucket >= 60, qPrintable(QString::number(hours)));
        }
    }

    void readingsAreValidatedAsABatch_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("count"); // readings accepted, 0 when refused
        QTest::addColumn<QString>("field");
        QTest::addColumn<int>("index");
        QTest::newRow("one object") << QByteArray(R"({"ac_kw":5})") << 1 << QString() << -1;
        QTest::newRow("array") << QByteArray(R"([{"ac_kw":5},{"ac_kw":6,"soc":0},{"ac_kw":0,"soc":100}])")
                               << 3 << QString() << -1;
        QTest::newRow("nulls are absent")
            << QByteArray(R"({"ac_kw":5,"soc":null,"ts":null})") << 1 << QString() << -1;
        QTest::newRow("unknown members ignored")
            << QByteArray(R"({"ac_kw":5,"firmware":"2.1"})") << 1 << QString() << -1;
        QTest::newRow("ac missing") << QByteArray(R"([{"ac_kw":5},{"soc":5}])") << 0
                                    << QStringLiteral("ac_kw") << 1;
        QTest::newRow("ac null") << QByteArray(R"({"ac_kw":null})") << 0 << QStringLiteral("ac_kw") << 0;
        QTest::newRow("ac negative") << QByteArray(R"({"ac_kw":-0.1})") << 0 << QStringLiteral("ac_kw") << 0;
        QTest::newRow("soc over") << QByteArray(R"({"ac_kw":1,"soc":100.1})") << 0 << QStringLiteral("soc")
                                  << 0;
        QTest::newRow("soc boolean") << QByteArray(R"({"ac_kw":1,"soc":true})") << 0 << QStringLiteral("soc")
                                     << 0;
        QTest::newRow("temperature too cold")
            << QByteArray(R"({"ac_kw":1,"batt_temp":-51})") << 0 << QStringLiteral("batt_temp") << 0;
        QTest::newRow("soh negative")
            << QByteArray(R"({"ac_kw":1,"soh":-1})") << 0 << QStringLiteral("soh") << 0;
        QTest::newRow("irradiance too high")
            << QByteArray(R"({"ac_kw":1,"poa_w_m2":2001})") << 0 << QStringLiteral("poa_w_m2") << 0;
        QTest::newRow("pr negative") << QByteArray(R"({"ac_kw":1,"pr":-0.1})") << 0 << QStringLiteral("pr")
                                     << 0;
        QTest::newRow("ts in the future")
            << QByteArray(R"({"ac_kw":1,"ts":2000000400})") << 0 << QStringLiteral("ts") << 0;
        QTest::newRow("ts object") << QByteArray(R"({"ac_kw":1,"ts":{}})") << 0 << QStringLiteral("ts") << 0;
        QTest::newRow("first bad field wins")
            << QByteArray(R"([{"ac_kw":1},{"ac_kw":-1,"soc":900}])") << 0 << QStringLiteral("ac_kw") << 1;
        QTest::newRow("string item") << QByteArray(R"(["ac_kw"])") << 0 << QString() << 0;
        QTest::newRow("empty") << QByteArray("[]") << 0 << QString() << -1;
        QTest::newRow("garbage") << QByteArray("{ac_kw:1}") << 0 << QString() << -1;
    }

    void readingsAreValidatedAsABatch()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, count);
        QFETCH(QString, field);
        QFETCH(int, index);
        const double now = 2000000000;
        const Readings::Parsed parsed = Readings::parse(body, now);
        QCOMPARE(parsed.readings.size(), count);
        QCOMPARE(parsed.error.isEmpty(), count > 0);
        QCOMPARE(parsed.field, field);
        QCOMPARE(parsed.index, index);
    }

    // Bodies in the plain form devices send are read without the general JSON parser; every
    // value must come out bit for bit as that parser reads it (the oracle below).
    void plainBatchesReadAsJsonDoes_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("compact array") << QByteArray(
            R"([{"ts":1999999000,"ac_kw":12.5,"load_kw":3,"soc":40.25,"batt_temp":-5,"soh":97.125,"poa_w_m2":640,"pr":0.81},{"ts":1999999001,"ac_kw":0}])");
        QTest::newRow("spaces and lines")
            << QByteArray(" [\n\t{ \"ac_kw\" : 1 , \"soc\" : null } ,\r\n{\"ac_kw\":2}\n] ");
        QTest::newRow("single object") << QByteArray(R"({"soc":99.99999999999999,"ac_kw":3})");
        QTest::newRow("exponents") << QByteArray(
            R"([{"ac_kw":1e3,"load_kw":2.5E-3,"poa_w_m2":1.2e+2,"soh":9.9E1}])");
        QTest::newRow("digits past a double") << QByteArray(
            R"({"ac_kw":0.30000000000000004441,"soc":33.333333333333333333333,"pr":1.0000000000000002})");
        QTest::newRow("time stamps with fractions")
            << QByteArray(R"([{"ts":1999999000.123456789,"ac_kw":1},{"ts":1.9999990005e9,"ac_kw":1}])");
        QTest::newRow("negative zero") << QByteArray(R"({"ac_kw":1,"batt_temp":-0})");
        QTest::newRow("negative zero fraction") << QByteArray(R"({"ac_kw":1,"batt_temp":-0.0})");
        QTest::newRow("zeros") << QByteArray(R"({"ac_kw":0,"soc":0.0,"load_kw":0e5})");
        QTest::newRow("repeated member") << QByteArray(R"({"ac_kw":1,"ac_kw":2})");
        QTest::newRow("unknown number member") << QByteArray(R"({"ac_kw":1,"voltage":400})");
        QTest::newRow("empty object among others") << QByteArray(R"([{"ac_kw":1},{}])");
    }

    void plainBatchesReadAsJsonDoes()
    {
        QFETCH(QByteArray, body);
        const double now = 2000000000;
        const Readings::Parsed parsed = Readings::parse(body, now);

        const QJsonDocument document = QJsonDocument::fromJson(body);
        QJsonArray items = document.isArray() ? document.array() : QJsonArray{document.object()};
        const auto valueOf = [](const QJsonObject &o, const char *name) -> std::optional<double> {
            const QJsonValue v = o.value(QLatin1String(name));
            return v.isNull() || v.isUndefined() ? std::nullopt : std::optional<double>(v.toDouble());
        };
        bool valid = true;
        for (const QJsonValue &item : items)
            valid = valid && valueOf(item.toObject(), "ac_kw").has_value();
        QCOMPARE(parsed.error.isEmpty(), valid);
        if (!valid)
            return;
        QCOMPARE(parsed.readings.size(), items.size());
        const auto same = [](const std::optional<double> &a, const std::optional<double> &b) {
            return a.has_value() == b.has_value() &&
                   (!a || std::memcmp(&*a, &*b, sizeof(double)) == 0); // the sign of zero too
        };
        for (int i = 0; i < items.size(); ++i) {
            const QJsonObject o = items.at(i).toObject();
            const Store::Reading &r = parsed.readings.at(i);
            QVERIFY(same(r.ts, valueOf(o, "ts").value_or(now)));
            QVERIFY(same(r.acKw, valueOf(o, "ac_kw")));
            QVERIFY(same(r.loadKw, valueOf(o, "load_kw")));
            QVERIFY(same(r.soc, valueOf(o, "soc")));
            QVERIFY(same(r.battTemp, valueOf(o, "batt_temp")));
            QVERIFY(same(r.soh, valueOf(o, "soh")));
            QVERIFY(same(r.poaWm2, valueOf(o, "poa_w_m2")));
            QVERIFY(same(r.pr, valueOf(o, "pr")));
        }
    }

    void readingValuesAreKept()
    {
        const Readings::Parsed parsed = Readings::parse(
            R"({"ts":1999999000.5,"ac_kw":12.5,"load_kw":3,"soc":40,"batt_temp":-5,"soh":97.25,"poa_w_m2":640,"pr":0.81})",
            2000000000);
        QVERIFY(parsed.error.isEmpty());
        const Store::Reading &r = parsed.readings.first();
        QCOMPARE(r.ts, 1999999000.5);
        QCOMPARE(r.acKw, 12.5);
        QCOMPARE(r.loadKw, std::optional<double>(3));
        QCOMPARE(r.soc, std::optional<double>(40));
        QCOMPARE(r.battTemp, std::optional<double>(-5));
        QCOMPARE(r.soh, std::optional<double>(97.25));
        QCOMPARE(r.poaWm2, std::optional<double>(640));
        QCOMPARE(r.pr, std::optional<double>(0.81));
        const Readings::Parsed bare = Readings::parse(R"({"ac_kw":1})", 2000000000);
        QCOMPARE(bare.readings.first().ts, 2000000000.0);
        QVERIFY(!bare.readings.first().soc);
    }

    // Readings sent without a time take the service clock, and a repeated stamp is dropped as a
    // repeat: two readings sent within one millisecond must get different stamps.
    void serviceClockTicksFinerThanMilliseconds()
    {
        double smallestStep = 1;
        for (int sample = 0; sample < 20; ++sample) {
            const double before = nowSeconds();
            double after = nowSeconds();
            while (after == before)
                after = nowSeconds();
            smallestStep = std::min(smallestStep, after - before);
        }
        QVERIFY2(smallestStep < 0.0005, qPrintable(QString::number(smallestStep)));
    }

    void performanceRatio_data()
    {
        QTest::addColumn<double>("acKw");
        QTest::addColumn<double>("dcKw");
        QTest::addColumn<std::optional<double>>("poa");
        QTest::addColumn<std::optional<double>>("pr");
        QTest::newRow("typical") << 640.0 << 1000.0 << std::optional<double>(800)
                                 << std::optional<double>(0.8);
        QTest::newRow("rounded") << 100.0 << 300.0 << std::optional<double>(1000)
                                 << std::optional<double>(0.333);
        QTest::newRow("dim sun") << 1.0 << 1000.0 << std::optional<double>(49) << std::optional<double>();
        QTest::newRow("no irradiance") << 1.0 << 1000.0 << std::optional<double>() << std::optional<double>();
        QTest::newRow("no capacity") << 1.0 << 0.0 << std::optional<double>(900) << std::optional<double>();
    }

    void performanceRatio()
    {
        QFETCH(double, acKw);
        QFETCH(double, dcKw);
        QFETCH(std::optional<double>, poa);
        QFETCH(std::optional<double>, pr);
        QCOMPARE(Readings::performanceRatio(acKw, dcKw, poa), pr);
    }

    void readingRules_data()
    {
        QTest::addColumn<std::optional<double>>("temp");
        QTest::addColumn<std::optional<double>>("soc");
        QTest::addColumn<bool>("battery");
        QTest::addColumn<QStringList>("verdicts"); // warm, hot, low
        QTest::newRow("nothing known") << std::optional<double>() << std::optional<double>() << true
                                       << QStringList{"unknown", "unknown", "unknown"};
        QTest::newRow("cool, full") << std::optional<double>(25) << std::optional<double>(80) << true
                                    << QStringList{"clear", "clear", "clear"};
        QTest::newRow("45 is warm") << std::optional<double>(45) << std::optional<double>() << true
                                    << QStringList{"holds", "clear", "unknown"};
        QTest::newRow("54.9 is warm") << std::optional<double>(54.9) << std::optional<double>() << true
                                      << QStringList{"holds", "clear", "unknown"};
        QTest::newRow("55 is critical only") << std::optional<double>(55) << std::optional<double>() << true
                                             << QStringList{"clear", "holds", "unknown"};
        QTest::newRow("9.9 is low") << std::optional<double>() << std::optional<double>(9.9) << true
                                    << QStringList{"unknown", "unknown", "holds"};
        QTest::newRow("10 is not") << std::optional<double>() << std::optional<double>(10) << true
                                   << QStringList{"unknown", "unknown", "clear"};
        QTest::newRow("no battery, no charge rule") << std::optional<double>() << std::optional<double>(1)
                                                    << false << QStringList{"unknown", "unknown", "unknown"};
    }

    void readingRules()
    {
        QFETCH(std::optional<double>, temp);
        QFETCH(std::optional<double>, soc);
        QFETCH(bool, battery);
        QFETCH(QStringList, verdicts);
        Store::Reading reading;
        reading.battTemp = temp;
        reading.soc = soc;
        const QVector<Alerts::RuleCheck> checks = Alerts::readingRules(reading, battery);
        QCOMPARE(checks.size(), 3);
        QCOMPARE(checks.at(0).rule, QStringLiteral("batt_temp_high"));
        QCOMPARE(checks.at(0).severity, QStringLiteral("warning"));
        QCOMPARE(checks.at(1).rule, QStringLiteral("batt_temp_critical"));
        QCOMPARE(checks.at(1).severity, QStringLiteral("critical"));
        QCOMPARE(checks.at(2).rule, QStringLiteral("soc_low"));
        QCOMPARE(checks.at(2).severity, QStringLiteral("info"));
        QStringList actual;
        for (const Alerts::RuleCheck &check : checks) {
            actual.append(verdictText(check.verdict));
            if (check.verdict == Alerts::Verdict::Holds)
                QVERIFY(!check.message.isEmpty());
        }
        QCOMPARE(actual, verdicts);
    }

    void offlineRule_data()
    {
        QTest::addColumn<std::optional<double>>("last");
        QTest::addColumn<double>("created");
        QTest::addColumn<QString>("verdict");
        const double now = 1000000;
        QTest::newRow("fresh reading") << std::optional<double>(now - 60) << now - 86400 << "clear";
        QTest::newRow("exactly the period") << std::optional<double>(now - 900) << now - 86400 << "clear";
        QTest::newRow("just past") << std::optional<double>(now - 901) << now - 86400 << "holds";
        QTest::newRow("new site, no readings yet") << std::optional<double>() << now - 60 << "clear";
        QTest::newRow("old site, never a reading") << std::optional<double>() << now - 3600 << "holds";
    }

    void offlineRule()
    {
        QFETCH(std::optional<double>, last);
        QFETCH(double, created);
        QFETCH(QString, verdict);
        const Alerts::RuleCheck check = Alerts::offlineRule(last, created, 1000000, 900);
        QCOMPARE(check.rule, QStringLiteral("offline"));
        QCOMPARE(check.severity, QStringLiteral("critical"));
        QCOMPARE(verdictText(check.verdict), verdict);
    }

    void loginBackOffIsBounded_data()
    {
        QTest::addColumn<int>("failures");
        QTest::addColumn<int>("freeFailures");
        QTest::addColumn<double>("seconds");
        QTest::newRow("none") << 0 << 2 << 0.0;
        QTest::newRow("the free ones") << 2 << 2 << 0.0;
        QTest::newRow("first back-off") << 3 << 2 << 1.0;
        QTest::newRow("doubling") << 5 << 2 << 4.0;
        QTest::newRow("at the cap") << 9 << 2 << 60.0;
        QTest::newRow("a hundred") << 100 << 2 << 60.0;
        QTest::newRow("a million") << 1000000 << 2 << 60.0;
        QTest::newRow("address: still free") << 10 << 10 << 0.0;
        QTest::newRow("address: first") << 11 << 10 << 1.0;
    }

    void loginBackOffIsBounded()
    {
        QFETCH(int, failures);
        QFETCH(int, freeFailures);
        QFETCH(double, seconds);
        QCOMPARE(LoginThrottle::backoffSeconds(failures, freeFailures, 60), seconds);
    }

    void networksAreCountedByPrefix_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("network");
        QTest::newRow("IPv4") << "198.51.100.7"
                              << "198.51.100.0/24";
        QTest::newRow("IPv4 mapped in IPv6") << "::ffff:198.51.100.250"
                                             << "198.51.100.0/24";
        QTest::newRow("IPv6") << "2001:db8:1:2:aaaa:bbbb:cccc:dddd"
                              << "2001:db8:1:2::/64";
        QTest::newRow("IPv6 loopback") << "::1"
                                       << "::/64";
        QTest::newRow("not an address") << "unix"
                                        << "unix";
    }

    void networksAreCountedByPrefix()
    {
        QFETCH(QString, address);
        QFETCH(QString, network);
        QCOMPARE(LoginThrottle::networkOf(address), network);
    }

    // Failures from `guesser` (one a second) on `guessedAccount` ("%1": a new account each time),
    // then the wait of `account` signing in from `address` right after the last one.
    void throttleKeysByAccountAndNetwork_data()
    {
        QTest::addColumn<QString>("guessedAccount");
        QTest::addColumn<QString>("guesser"); // "%1": the guess's number
        QTest::addColumn<int>("guesses");
        QTest::addColumn<QString>("account");
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("refused");
        const int many = LoginThrottle::accountFreeFailures + 10;
        QTest::newRow("the guessing pair backs off")
            << "a@x"
            << "10.0.0.1" << LoginThrottle::pairFreeFailures + 1 << "a@x"
            << "10.0.0.1" << true;
        QTest::newRow("same /24, another host") << "a@x"
                                                << "10.0.0.1" << LoginThrottle::pairFreeFailures + 1 << "a@x"
                                                << "10.0.0.99" << true;
        QTest::newRow("same /64, another host")
            << "a@x"
            << "2001:db8::1" << LoginThrottle::pairFreeFailures + 1 << "a@x"
            << "2001:db8::ffff:1" << true;
        QTest::newRow("the owner from another /24") << "a@x"
                                                    << "10.0.0.1" << many << "a@x"
                                                    << "10.0.1.1" << false;
        QTest::newRow("the owner from another /64") << "a@x"
                                                    << "2001:db8::1" << many << "a@x"
                                                    << "2001:db8:0:1::1" << false;
        QTest::newRow("another account from the guessing pair's network")
            << "a@x"
            << "10.0.0.1" << LoginThrottle::pairFreeFailures + 1 << "b@x"
            << "10.0.0.1" << false;
        QTest::newRow("many networks guessing one account hold back the guessers")
            << "a@x"
            << "10.%1.0.1" << many << "a@x"
            << "10.1.0.1" << true;
        QTest::newRow("but not a network that has not guessed") << "a@x"
                                                                << "10.%1.0.1" << many << "a@x"
                                                                << "192.0.2.1" << false;
        QTest::newRow("unknown accounts from rotating addresses hold back their network")
            << "u%1@x"
            << "10.0.0.%1" << LoginThrottle::networkFreeFailures + 1 << "a@x"
            << "10.0.0.200" << true;
        QTest::newRow("and nobody else") << "u%1@x"
                                         << "10.0.0.%1" << LoginThrottle::networkFreeFailures + 1 << "a@x"
                                         << "10.0.1.1" << false;
        QTest::newRow("a few slips cost nothing") << "a@x"
                                                  << "10.0.0.1" << LoginThrottle::pairFreeFailures << "a@x"
                                                  << "10.0.0.1" << false;
    }

    void throttleKeysByAccountAndNetwork()
    {
        QFETCH(QString, guessedAccount);
        QFETCH(QString, guesser);
        QFETCH(int, guesses);
        QFETCH(QString, account);
        QFETCH(QString, address);
        QFETCH(bool, refused);
        LoginThrottle throttle;
        const double t = 5000;
        const auto nth = [](const QString &pattern, int i) {
            return pattern.contains(QLatin1String("%1")) ? pattern.arg(i) : pattern;
        };
        for (int i = 0; i < guesses; ++i)
            throttle.recordFailure(nth(guessedAccount, i), nth(guesser, i), t + i);
        const double last = t + guesses - 1;
        QCOMPARE(throttle.waitFor(account, address, last, 60) > 0, refused);
        // Every back-off ends, and failures are forgotten.
        QCOMPARE(throttle.waitFor(account, address, last + 60, 60), 0.0);
        QCOMPARE(throttle.waitFor(account, address, last + LoginThrottle::forgetAfterSeconds + 1, 60), 0.0);
    }

    void signingInStartsThePairAfresh()
    {
        LoginThrottle throttle;
        const double t = 5000;
        for (int i = 0; i <= LoginThrottle::pairFreeFailures; ++i)
            throttle.recordFailure(QStringLiteral("a@x"), QStringLiteral("10.0.0.1"), t);
        QCOMPARE(throttle.waitFor(QStringLiteral("a@x"), QStringLiteral("10.0.0.1"), t + 0.5, 60), 0.5);
        throttle.recordSuccess(QStringLiteral("a@x"), QStringLiteral("10.0.0.1"));
        QCOMPARE(throttle.waitFor(QStringLiteral("a@x"), QStringLiteral("10.0.0.1"), t + 0.5, 60), 0.0);
    }

    void throttleMemoryIsBounded()
    {
        LoginThrottle throttle;
        const double t = 5000;
        for (int i = 0; i <= LoginThrottle::pairFreeFailures; ++i)
            throttle.recordFailure(QStringLiteral("first@x"), QStringLiteral("10.0.0.1"), t);
        QVERIFY(throttle.waitFor(QStringLiteral("first@x"), QStringLiteral("10.0.0.1"), t, 60) > 0);
        // Newer keys push the stalest out instead of growing the tables.
        for (int i = 0; i < LoginThrottle::capacity; ++i) {
            throttle.recordFailure(QStringLiteral("%1@x").arg(i),
                                   QStringLiteral("10.1.%1.%2").arg(i / 256).arg(i % 256), t + 1 + i * 0.001);
        }
        QCOMPARE(throttle.waitFor(QStringLiteral("first@x"), QStringLiteral("10.0.0.1"), t, 60), 0.0);
    }

    // Slots taken in order: (address, granted). Two slots at once, as the service's default.
    void passwordChecksAreAdmittedFairly_data()
    {
        QTest::addColumn<QStringList>("addresses");
        QTest::addColumn<QList<bool>>("granted");
        QTest::newRow("two networks")
            << QStringList{"10.0.0.1", "10.0.1.1", "10.0.2.1"} << QList<bool>{true, true, false};
        QTest::newRow("one network takes one slot of two")
            << QStringList{"10.0.0.1", "10.0.0.2", "10.0.1.1"} << QList<bool>{true, false, true};
        QTest::newRow("guessing networks leave one for the others")
            << QStringList{"10.9.0.1", "10.9.1.1", "192.0.2.1"} << QList<bool>{true, false, true};
    }

    void passwordChecksAreAdmittedFairly()
    {
        QFETCH(QStringList, addresses);
        QFETCH(QList<bool>, granted);
        LoginThrottle throttle;
        const double t = 5000;
        // Networks 10.9.x.0/24 have failed recently.
        throttle.recordFailure(QStringLiteral("a@x"), QStringLiteral("10.9.0.1"), t);
        throttle.recordFailure(QStringLiteral("a@x"), QStringLiteral("10.9.1.1"), t);
        std::vector<LoginThrottle::Check> held;
        for (int i = 0; i < addresses.size(); ++i) {
            const std::optional<LoginThrottle::Check> check = throttle.beginCheck(addresses.at(i), t, 2);
            QVERIFY2(check.has_value() == granted.at(i), qPrintable(addresses.at(i)));
            if (check)
                held.push_back(*check);
        }
        // Ended checks give their slots back.
        for (const LoginThrottle::Check &check : held)
            throttle.endCheck(check);
        std::vector<LoginThrottle::Check> again;
        for (const QString &address : {QStringLiteral("10.0.0.1"), QStringLiteral("10.0.1.1")}) {
            const std::optional<LoginThrottle::Check> check = throttle.beginCheck(address, t, 2);
            QVERIFY(check);
            again.push_back(*check);
        }
        for (const LoginThrottle::Check &check : again)
            throttle.endCheck(check);
    }

    void settings_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("environment"); // NAME=value
        QTest::addColumn<QString>("error");           // a part of it; empty: accepted
        QTest::addColumn<QString>("listen");          // host:port when accepted
        const QStringList none;
        QTest::newRow("defaults") << none << none << QString() << QStringLiteral("127.0.0.1:8787");
        QTest::newRow("loopback") << QStringList{"--listen", "127.0.0.2:9000"} << none << QString()
                                  << QStringLiteral("127.0.0.2:9000");
        QTest::newRow("localhost") << QStringList{"--listen", "localhost:1"} << none << QString()
                                   << QStringLiteral("localhost:1");
        QTest::newRow("ipv6 loopback")
            << QStringList{"--listen", "[::1]:8787"} << none << QString() << QStringLiteral("[::1]:8787");
        QTest::newRow("any port") << QStringList{"--listen", "127.0.0.1:0"} << none << QString()
                                  << QStringLiteral("127.0.0.1:0");
        QTest::newRow("all interfaces, plain") << QStringList{"--listen", "0.0.0.0:8787"} << none
                                               << QStringLiteral("not a loopback") << QString();
        QTest::newRow("public host, plain") << QStringList{"--listen", "fleet.example.com:80"} << none
                                            << QStringLiteral("not a loopback") << QString();
        QTest::newRow("127 look-alike host") << QStringList{"--listen", "127.0.0.1.example.com:80"} << none
                                             << QStringLiteral("not a loopback") << QString();
        QTest::newRow("all interfaces, allowed")
            << QStringList{"--listen", "0.0.0.0:8787", "--allow-insecure-http"} << none << QString()
            << QStringLiteral("0.0.0.0:8787");
        QTest::newRow("all interfaces, TLS")
            << QStringList{"--listen", "0.0.0.0:443", "--tls-cert", "c.pem", "--tls-key", "k.pem"} << none
            << QString() << QStringLiteral("0.0.0.0:443");
        QTest::newRow("listen from environment") << none << QStringList{"KORVEX_LISTEN=127.0.0.1:7000"}
                                                 << QString() << QStringLiteral("127.0.0.1:7000");
        QTest::newRow("command line beats environment")
            << QStringList{"--listen", "127.0.0.1:7001"} << QStringList{"KORVEX_LISTEN=0.0.0.0:7000"}
            << QString() << QStringLiteral("127.0.0.1:7001");
        QTest::newRow("port missing")
            << QStringList{"--listen", "127.0.0.1"} << none << QStringLiteral("HOST:PORT") << QString();
        QTest::newRow("port too big")
            << QStringList{"--listen", "127.0.0.1:65536"} << none << QStringLiteral("HOST:PORT") << QString();
        QTest::newRow("Argon2 memory below 19 MiB")
            << none << QStringList{"KORVEX_ARGON2_MEMORY_MIB=18"}
            << QStringLiteral("KORVEX_ARGON2_MEMORY_MIB") << QString();
        QTest::newRow("one Argon2 pass") << none << QStringList{"KORVEX_ARGON2_PASSES=1"}
                                         << QStringLiteral("KORVEX_ARGON2_PASSES") << QString();
        QTest::newRow("garbage number") << none << QStringList{"KORVEX_OFFLINE_S=soon"}
                                        << QStringLiteral("KORVEX_OFFLINE_S") << QString();
        QTest::newRow("key without certificate")
            << QStringList{"--tls-key", "k.pem"} << none << QStringLiteral("--tls-cert") << QString();
        QTest::newRow("origin with a path") << QStringList{"--public-origin", "https://x.example/api"} << none
                                            << QStringLiteral("public origin") << QString();
        QTest::newRow("demo without an account")
            << QStringList{"--demo"} << QStringList{"KORVEX_DEMO_EMAIL=", "KORVEX_DEMO_PASSWORD="}
            << QStringLiteral("KORVEX_DEMO_EMAIL") << QString();
        QTest::newRow("bad environment value, even with the option given")
            << QStringList{"--workers", "4"} << QStringList{"KORVEX_WORKERS=300"}
            << QStringLiteral("KORVEX_WORKERS") << QString();
        QTest::newRow("number option out of range")
            << QStringList{"--workers", "0"} << none
            << QStringLiteral("--workers must be a whole number from 1") << QString();
        QTest::newRow("decimal option") << QStringList{"--grid-t-per-mwh", "0.5"} << none << QString()
                                        << QStringLiteral("127.0.0.1:8787");
        QTest::newRow("decimal option not a number") << QStringList{"--grid-t-per-mwh", "nan"} << none
                                                     << QStringLiteral("--grid-t-per-mwh") << QString();
        QTest::newRow("passwords stay off the command line")
            << QStringList{"--demo-password", "x"} << none << QStringLiteral("demo-password") << QString();
        QTest::newRow("stray argument")
            << QStringList{"serve"} << none << QStringLiteral("unexpected") << QString();
    }

    void settings()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, environment);
        QFETCH(QString, error);
        QFETCH(QString, listen);
        QProcessEnvironment env;
        for (const QString &entry : environment)
            env.insert(entry.section(QLatin1Char('='), 0, 0), entry.section(QLatin1Char('='), 1));
        env.insert(QStringLiteral("KORVEX_DATA"), QStringLiteral("/tmp/korvex-settings-test"));
        const Result<ParsedSettings> parsed =
            parseServeArguments(QStringList{QStringLiteral("korvex-service")} + arguments, env);
        if (error.isEmpty()) {
            QVERIFY2(parsed, qPrintable(parsed.error()));
            QCOMPARE(
                QStringLiteral("%1:%2").arg(parsed->settings.listenHost).arg(parsed->settings.listenPort),
                listen);
        } else {
            QVERIFY(!parsed);
            QVERIFY2(parsed.error().contains(error), qPrintable(parsed.error()));
        }
    }

    // The operating guide's settings table is the one the service prints: a setting added,
    // renamed or given a new default shows up here until docs/operating.md says the same.
    void settingsTableMatchesTheOperatingGuide()
    {
        QFile guide(QStringLiteral(KORVEX_SOURCE_DIR "/docs/operating.md"));
        QVERIFY(guide.open(QIODevice::ReadOnly | QIODevice::Text));
        const QStringList lines = QString::fromUtf8(guide.readAll()).split(QLatin1Char('\n'));
        const QString header = QStringLiteral("| Variable | Option | Default | Range | Meaning |");
        const qsizetype start = lines.indexOf(header);
        QVERIFY2(start >= 0, "docs/operating.md has no service settings table");
        QStringList documented;
        for (qsizetype i = start + 2; i < lines.size() && lines.at(i).startsWith(QLatin1Char('|')); ++i)
            documented << lines.at(i);
        const QStringList expected = settingsMarkdownRows();
        if (documented != expected)
            qWarning().noquote() << "expected rows:\n" + expected.join(QLatin1Char('\n'));
        QCOMPARE(documented, expected);
    }

    void helpNamesEverySetting()
    {
        const QString usage = serveUsage();
        for (const SettingInfo &info : settingTable()) {
            QVERIFY2(usage.contains(QLatin1String(info.environment)), info.environment);
            if (info.option)
                QVERIFY2(usage.contains(QStringLiteral("--") + QLatin1String(info.option)), info.option);
        }
        const Result<ParsedSettings> help = parseServeArguments(
            {QStringLiteral("korvex-service"), QStringLiteral("--help")}, QProcessEnvironment());
        QVERIFY(help && help->help);
    }

    void settingsFromTheEnvironment()
    {
        QProcessEnvironment env;
        env.insert(QStringLiteral("KORVEX_DATA"), QStringLiteral("/srv/korvex"));
        env.insert(QStringLiteral("KORVEX_DEMO"), QStringLiteral("1"));
        env.insert(QStringLiteral("KORVEX_OFFLINE_S"), QStringLiteral("600"));
        env.insert(QStringLiteral("KORVEX_GRID_T_PER_MWH"), QStringLiteral("0.25"));
        env.insert(QStringLiteral("KORVEX_ARGON2_MEMORY_MIB"), QStringLiteral("128"));
        env.insert(QStringLiteral("KORVEX_PUBLIC_ORIGIN"), QStringLiteral("https://fleet.example.com/"));
        const Result<ParsedSettings> parsed = parseServeArguments({QStringLiteral("korvex-service")}, env);
        QVERIFY2(parsed, qPrintable(parsed.error()));
        QCOMPARE(parsed->settings.dataDir, QStringLiteral("/srv/korvex"));
        QVERIFY(parsed->settings.demo);
        QCOMPARE(parsed->settings.offlineSeconds, 600);
        QCOMPARE(parsed->settings.gridTonnesPerMwh, 0.25);
        QCOMPARE(parsed->settings.passwordCost.memoryMiB, 128);
        QCOMPARE(parsed->settings.publicOrigin, QStringLiteral("https://fleet.example.com"));
        // Defaults never go below the Argon2id floor.
        const Result<ParsedSettings> defaults =
            parseServeArguments({QStringLiteral("korvex-service")}, QProcessEnvironment());
        QVERIFY(defaults);
        QVERIFY(defaults->settings.passwordCost.memoryMiB >= Secrets::minimumMemoryMiB);
        QVERIFY(defaults->settings.passwordCost.passes >= Secrets::minimumPasses);
    }

    void newSites_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("kind");
        QTest::newRow("full")
            << QByteArray(R"({"name":" N ","location":"L","kind":"Solar + BESS","dc_kw":1,"bess_kwh":0})")
            << true << QStringLiteral("Solar + BESS");
        QTest::newRow("kind from battery")
            << QByteArray(R"({"name":"N","bess_kwh":10})") << true << QStringLiteral("Solar + BESS");
        QTest::newRow("kind from no battery")
            << QByteArray(R"({"name":"N"})") << true << QStringLiteral("Solar");
        QTest::newRow("zero capacities")
            << QByteArray(R"({"name":"N","dc_kw":0,"bess_kwh":0})") << true << QStringLiteral("Solar");
        QTest::newRow("blank") << QByteArray(R"({"name":" \t "})") << false << QString();
        QTest::newRow("negative") << QByteArray(R"({"name":"N","dc_kw":-1})") << false << QString();
        QTest::newRow("text capacity") << QByteArray(R"({"name":"N","bess_kwh":"1"})") << false << QString();
        QTest::newRow("kind not text") << QByteArray(R"({"name":"N","kind":1})") << false << QString();
    }

    void newSites()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, accepted);
        QFETCH(QString, kind);
        QString error;
        const std::optional<Fleet::NewSite> site =
            Fleet::parseNewSite(QJsonDocument::fromJson(body).object(), &error);
        QCOMPARE(site.has_value(), accepted);
        QCOMPARE(error.isEmpty(), accepted);
        if (site) {
            QCOMPARE(site->name, QStringLiteral("N"));
            QCOMPARE(site->kind, kind);
        }
    }

    void newSiteTexts_data()
    {
        QTest::addColumn<QJsonObject>("body");
        QTest::addColumn<QString>("refusedField"); // empty: accepted
        const QString emoji = QString::fromUcs4(U"\U0001F50B");
        const auto site = [](const QString &name, const QString &location = QString(),
                             const QString &kind = QString()) {
            return QJsonObject{{QStringLiteral("name"), name},
                               {QStringLiteral("location"), location},
                               {QStringLiteral("kind"), kind}};
        };
        QTest::newRow("name of 200") << site(QString(200, QLatin1Char('n'))) << QString();
        QTest::newRow("name of 201") << site(QString(201, QLatin1Char('n'))) << QStringLiteral("name");
        QTest::newRow("a million") << site(QString(1000000, QLatin1Char('n'))) << QStringLiteral("name");
        QTest::newRow("200 emoji are 200 characters") << site(emoji.repeated(200)) << QString();
        QTest::newRow("only NUL") << site(QString(1, QChar(0))) << QStringLiteral("name");
        QTest::newRow("tab inside") << site(QStringLiteral("a\tb")) << QStringLiteral("name");
        QTest::newRow("C1 control") << site(QStringLiteral("a") + QChar(0x85) + QStringLiteral("b"))
                                    << QStringLiteral("name");
        QTest::newRow("lone surrogate")
            << site(QStringLiteral("a") + QChar(0xD800)) << QStringLiteral("name");
        QTest::newRow("location of 200")
            << site(QStringLiteral("N"), QString(200, QLatin1Char('l'))) << QString();
        QTest::newRow("location of 201")
            << site(QStringLiteral("N"), QString(201, QLatin1Char('l'))) << QStringLiteral("location");
        QTest::newRow("newline in location")
            << site(QStringLiteral("N"), QStringLiteral("a\nb")) << QStringLiteral("location");
        QTest::newRow("kind of 40") << site(QStringLiteral("N"), {}, QString(40, QLatin1Char('k')))
                                    << QString();
        QTest::newRow("kind of 41") << site(QStringLiteral("N"), {}, QString(41, QLatin1Char('k')))
                                    << QStringLiteral("kind");
        QTest::newRow("accents and CJK") << site(QStringLiteral("Süd-Park 北")) << QString();
        QTest::newRow("only U+200B") << site(QString(QChar(0x200B))) << QStringLiteral("name");
        QTest::newRow("U+200B and spaces")
            << site(QStringLiteral(" ") + QChar(0x200B) + QChar(0x3000) + QChar(0x200D))
            << QStringLiteral("name");
        QTest::newRow("only a combining mark") << site(QString(QChar(0x0301))) << QStringLiteral("name");
        QTest::newRow("only a blank letter") << site(QString(QChar(0x3164))) << QStringLiteral("name");
        QTest::newRow("only spaces") << site(QStringLiteral("   ")) << QStringLiteral("name");
        QTest::newRow("U+202E inside")
            << site(QStringLiteral("Park") + QChar(0x202E) + QStringLiteral("gpj.exe"))
            << QStringLiteral("name");
        QTest::newRow("U+202A inside")
            << site(QStringLiteral("a") + QChar(0x202A) + QStringLiteral("b")) << QStringLiteral("name");
        QTest::newRow("U+2066 isolate in location")
            << site(QStringLiteral("N"), QStringLiteral("a") + QChar(0x2066) + QStringLiteral("b"))
            << QStringLiteral("location");
        QTest::newRow("U+2069 in kind")
            << site(QStringLiteral("N"), {}, QStringLiteral("k") + QChar(0x2069)) << QStringLiteral("kind");
        QTest::newRow("U+2028 inside")
            << site(QStringLiteral("a") + QChar(0x2028) + QStringLiteral("b")) << QStringLiteral("name");
        QTest::newRow("U+2029 in location")
            << site(QStringLiteral("N"), QStringLiteral("a") + QChar(0x2029) + QStringLiteral("b"))
            << QStringLiteral("location");
        QTest::newRow("invisible location")
            << site(QStringLiteral("N"), QString(QChar(0x200B))) << QStringLiteral("location");
        QTest::newRow("emoji joined by U+200D")
            << site(QString::fromUcs4(U"👩‍👩‍👧 Ærø")) << QString();
        QTest::newRow("Arabic with its marks") << site(QStringLiteral("محطة شمسية")) << QString();
    }

    void newSiteTexts()
    {
        QFETCH(QJsonObject, body);
        QFETCH(QString, refusedField);
        QString error;
        const std::optional<Fleet::NewSite> site = Fleet::parseNewSite(body, &error);
        QCOMPARE(site.has_value(), refusedField.isEmpty());
        if (!refusedField.isEmpty())
            QVERIFY2(error.startsWith(refusedField + QLatin1Char(' ')), qPrintable(error));
    }

    void utcMidnight()
    {
        QCOMPARE(Fleet::utcMidnight(86400.0 * 20000 + 1), 86400.0 * 20000);
        QCOMPARE(Fleet::utcMidnight(86400.0 * 20000 + 86399.9), 86400.0 * 20000);
        QCOMPARE(Fleet::utcMidnight(86400.0 * 20000), 86400.0 * 20000);
    }

    void tokensAreSealedAndLookedUpByKeyedHash()
    {
        QTemporaryDir dir;
        const Result<Secrets::Keys> keys = Secrets::Keys::loadOrCreate(dir.filePath(QStringLiteral("k")));
        QVERIFY2(keys, qPrintable(keys.error()));
        const Result<Secrets::Keys> sameKeys = Secrets::Keys::loadOrCreate(dir.filePath(QStringLiteral("k")));
        QTemporaryDir otherDir;
        const Result<Secrets::Keys> otherKeys =
            Secrets::Keys::loadOrCreate(otherDir.filePath(QStringLiteral("k")));
        QVERIFY(sameKeys && otherKeys);
        QCOMPARE(QFile(dir.filePath(QStringLiteral("k"))).permissions() & 0x0077, QFileDevice::Permissions());

        const QByteArray token = Secrets::randomToken();
        QCOMPARE(token.size(), 43);
        QVERIFY(token != Secrets::randomToken());

        const QByteArray sealed = keys->seal(token);
        QVERIFY(!sealed.contains(token));
        QVERIFY(sealed != keys->seal(token)); // fresh nonce every time
        QCOMPARE(sameKeys->open(sealed), std::optional<QByteArray>(token));
        QVERIFY(!otherKeys->open(sealed));
        QByteArray tampered = QByteArray::fromBase64(sealed);
        tampered[tampered.size() - 1] = char(tampered.at(tampered.size() - 1) ^ 1);
        QVERIFY(!keys->open(tampered.toBase64()));

        QCOMPARE(keys->tokenLookup(token), sameKeys->tokenLookup(token));
        QVERIFY(keys->tokenLookup(token) != otherKeys->tokenLookup(token));
        QVERIFY(keys->tokenLookup(token) != keys->sessionLookup(token));
        QCOMPARE(keys->tokenLookup(token).size(), 64);
    }

    void passwordsAreArgon2idHashes()
    {
        const Secrets::PasswordCost cost{Secrets::minimumMemoryMiB, Secrets::minimumPasses};
        const QByteArray hash = Secrets::hashPassword("s3cret pass", cost);
        QVERIFY(hash.startsWith("$argon2id$"));
        QVERIFY(hash.contains("m=19456,t=2"));
        QVERIFY(Secrets::verifyPassword(hash, "s3cret pass"));
        QVERIFY(!Secrets::verifyPassword(hash, "s3cret pasS"));
        QVERIFY(!Secrets::verifyPassword(QByteArray(), "s3cret pass"));
        QVERIFY(!Secrets::needsRehash(hash, cost));
        QVERIFY(Secrets::needsRehash(hash, Secrets::PasswordCost{64, 3}));
        QVERIFY(Secrets::equal("abc", "abc"));
        QVERIFY(!Secrets::equal("abc", "abd"));
        QVERIFY(!Secrets::equal("abc", "abcd"));
    }

    void releaseNames_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("valid");
        QTest::newRow("plain") << QStringLiteral("1.2.0") << true;
        QTest::newRow("suffix") << QStringLiteral("1.2.0-rc.1") << true;
        QTest::newRow("underscore first") << QStringLiteral("_nightly") << true;
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("leading dot") << QStringLiteral(".1") << false;
        QTest::newRow("leading dash") << QStringLiteral("-1") << false;
        QTest::newRow("slash") << QStringLiteral("1/2") << false;
        QTest::newRow("backslash") << QStringLiteral("1\\2") << false;
        QTest::newRow("space") << QStringLiteral("1 2") << false;
        QTest::newRow("newline") << QStringLiteral("1\n2") << false;
    }

    void releaseNames()
    {
        QFETCH(QString, version);
        QFETCH(bool, valid);
        QCOMPARE(ReleaseFormat::isValidVersion(version), valid);
    }

    void releaseFilesAndSignedText()
    {
        QCOMPARE(ReleaseFormat::fileName(QStringLiteral("linux"), QStringLiteral("1.2.0")),
                 QStringLiteral("KorvexTessaryQt-1.2.0"));
        QCOMPARE(ReleaseFormat::fileName(QStringLiteral("windows"), QStringLiteral("1.2.0")),
                 QStringLiteral("KorvexTessaryQt-1.2.0.exe"));
        QCOMPARE(ReleaseFormat::manifestName(QStringLiteral("windows")), QStringLiteral("windows-qt.json"));
        QCOMPARE(ReleaseFormat::signedText(QStringLiteral("linux"), QStringLiteral("1.2.0"), "ab12"),
                 QByteArray("korvex-tessary-update\nlinux\n1.2.0\nab12"));
        QVERIFY(ReleaseFormat::isValidPlatform(QStringLiteral("windows")));
        QVERIFY(!ReleaseFormat::isValidPlatform(QStringLiteral("Windows")));
    }

    void sunIsUpByDayAndDownByNight()
    {
        // 2026-06-21 12:00 UTC on the Greenwich meridian, 50° north: the sun stands about
        // 63° high (sine 0.89); at midnight it is below the horizon.
        const double noon = 1782043200;
        QVERIFY(qAbs(SiteModel::sunElevationSine(50, 0, noon) - std::sin(qDegreesToRadians(63.4))) < 0.01);
        QVERIFY(SiteModel::sunElevationSine(50, 0, noon + 43200) < 0);
        // At the equator on an equinox the noon sun is overhead.
        QVERIFY(SiteModel::sunElevationSine(0, 0, 1774094400) > 0.99); // 2026-03-21 12:00 UTC
        // Local solar noon moves with longitude: 90° east is six hours earlier.
        QVERIFY(qAbs(SiteModel::sunElevationSine(50, 90, noon - 6 * 3600) -
                     SiteModel::sunElevationSine(50, 0, noon)) < 0.01);
        QCOMPARE(SiteModel::clearSkyIrradiance(-0.2), 0.0);
        QVERIFY(SiteModel::clearSkyIrradiance(0.1) < SiteModel::clearSkyIrradiance(0.5));
        QVERIFY(SiteModel::clearSkyIrradiance(1.0) <= 1100);
        QVERIFY(SiteModel::loadShape(19.5) > SiteModel::loadShape(3));
    }

    void simulatedSitesBehavePlausibly_data()
    {
        QTest::addColumn<int>("profile");
        for (int i = 0; i < demoProfiles().size(); ++i)
            QTest::addRow("%s", qPrintable(demoProfiles().at(i).name)) << i;
    }

    void simulatedSitesBehavePlausibly()
    {
        QFETCH(int, profile);
        const SiteProfile &p = demoProfiles().at(profile);
        const auto readings = simulate(p, 7, 7);
        double previousSoh = 101;
        double peak = 0;
        int charging = 0;
        int discharging = 0;
        std::optional<double> previousSoc;
        for (const auto &reading : readings) {
            if (!reading)
                continue;
            QVERIFY(reading->acKw >= 0);
            QVERIFY(reading->acKw <= p.dcKw / 1.25 + 1e-6);
            QVERIFY(*reading->loadKw > 0);
            QVERIFY(*reading->poaWm2 >= 0 && *reading->poaWm2 <= 1100);
            if (*reading->poaWm2 == 0)
                QCOMPARE(reading->acKw, 0.0);
            peak = qMax(peak, reading->acKw);
            QVERIFY(Readings::parse(QJsonDocument(Fleet::readingJson(*reading)).toJson(), reading->ts + 1)
                        .error.isEmpty());
            if (p.bessKwh <= 0) {
                QVERIFY(!reading->soc && !reading->battTemp && !reading->soh);
                continue;
            }
            QVERIFY(*reading->soc >= 0 && *reading->soc <= 100);
            QVERIFY(*reading->soh <= previousSoh);
            previousSoh = *reading->soh;
            if (previousSoc) {
                charging += *reading->soc > *previousSoc ? 1 : 0;
                discharging += *reading->soc < *previousSoc ? 1 : 0;
            }
            previousSoc = reading->soc;
        }
        QVERIFY2(peak > 0.3 * p.dcKw, "a week of late spring has some sunny hours");
        if (p.bessKwh > 0) {
            QVERIFY(charging > 0 && discharging > 0);
            QVERIFY(previousSoh < p.initialSoh);
            QVERIFY2(p.initialSoh - previousSoh < 0.5, "health falls slowly");
        }
    }

    void batteriesSometimesRunHot()
    {
        const SiteProfile &hot = profileNamed(QStringLiteral("Almería Sun Park"));
        QVERIFY(hot.bessKwh > 0);
        int aboveWarning = 0;
        int aboveCritical = 0;
        int total = 0;
        for (quint32 seed = 1; seed <= 3; ++seed) {
            for (const auto &reading : simulate(hot, seed, 30)) {
                if (!reading)
                    continue;
                ++total;
                aboveWarning += *reading->battTemp >= Alerts::tempWarningC ? 1 : 0;
                aboveCritical += *reading->battTemp >= Alerts::tempCriticalC ? 1 : 0;
            }
        }
        QVERIFY(aboveCritical > 0);
        QVERIFY(aboveWarning > aboveCritical);
        QVERIFY2(aboveWarning < total / 20, "but only now and then");
    }

    void oneDemoSiteIsSolarOnly()
    {
        int solarOnly = 0;
        for (const SiteProfile &p : demoProfiles())
            solarOnly += p.bessKwh <= 0 ? 1 : 0;
        QVERIFY(demoProfiles().size() >= 10 && demoProfiles().size() <= 12);
        QCOMPARE(solarOnly, 1);
    }
};

QTEST_GUILESS_MAIN(ServiceLogicTest)
#include "tst_service_logic.moc"
