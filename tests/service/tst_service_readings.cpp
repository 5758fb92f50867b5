// Readings as the service takes them in: validation, stored values, series windows and the
// performance ratio.
#include "domain/fleet.h"
#include "domain/readings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <cmath>

// Registers std::optional<double> as a meta-type so it can be a column type for addColumn and
// QFETCH in the performance ratio table.
Q_DECLARE_METATYPE(std::optional<double>)

class ReadingsLogicTest : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    // Expected bucket widths in seconds per window length in hours: 1 h at 60 s gives 60 points, 6
    // h at 120 s gives 180, and 168 h at 1800 s gives 336.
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

    // Checks every whole-hour window from 1 to 168 h: the point count, window seconds divided by
    // bucket width in integer division, must stay between 60 and 350. For example, 5 h at 60 s
    // gives 300 points and 1 h at 60 s gives exactly 60.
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
        // Null members count as absent, so this item is still valid.
        QTest::newRow("nulls are absent")
            << QByteArray(R"({"ac_kw":5,"soc":null,"ts":null})") << 1 << QString() << -1;
        QTest::newRow("unknown members ignored")
            << QByteArray(R"({"ac_kw":5,"firmware":"2.1"})") << 1 << QString() << -1;
        // One bad item refuses the whole batch: the good first item is not accepted either, and
        // index gives the bad item's position, 1.
        QTest::newRow("ac missing") << QByteArray(R"([{"ac_kw":5},{"soc":5}])") << 0
                                    << QStringLiteral("ac_kw") << 1;
        // A null ac_kw counts as missing, and ac_kw is required.
        QTest::newRow("ac null") << QByteArray(R"({"ac_kw":null})") << 0 << QStringLiteral("ac_kw") << 0;
        QTest::newRow("ac negative") << QByteArray(R"({"ac_kw":-0.1})") << 0 << QStringLiteral("ac_kw") << 0;
        QTest::newRow("soc over") << QByteArray(R"({"ac_kw":1,"soc":100.1})") << 0 << QStringLiteral("soc")
                                  << 0;
        // Types are checked as well as ranges: a boolean soc is refused.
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
        // With now at 2000000000 this ts is 400 s ahead and is refused.
        QTest::newRow("ts in the future")
            << QByteArray(R"({"ac_kw":1,"ts":2000000400})") << 0 << QStringLiteral("ts") << 0;
        QTest::newRow("ts object") << QByteArray(R"({"ac_kw":1,"ts":{}})") << 0 << QStringLiteral("ts") << 0;
        // Item 1 breaks two rules but the error names only ac_kw, and the valid item 0 does not
        // save the batch.
        QTest::newRow("first bad field wins")
            << QByteArray(R"([{"ac_kw":1},{"ac_kw":-1,"soc":900}])") << 0 << QStringLiteral("ac_kw") << 1;
        // A non-object item is refused with its index, 0, but no field name.
        QTest::newRow("string item") << QByteArray(R"(["ac_kw"])") << 0 << QString() << 0;
        // Whole-body failures, such as an empty array or text that is not JSON, carry index -1 and
        // no field.
        QTest::newRow("empty") << QByteArray("[]") << 0 << QString() << -1;
        QTest::newRow("garbage") << QByteArray("{ac_kw:1}") << 0 << QString() << -1;
    }

    void readingsAreValidatedAsABatch()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, count);
        QFETCH(QString, field);
        QFETCH(int, index);
        // A fixed now keeps the future-ts row and the default time stamp independent of the real
        // clock.
        const double now = 2000000000;
        const Readings::Parsed parsed = Readings::parse(body, now);
        QCOMPARE(parsed.readings.size(), count);
        // The error is non-empty exactly when nothing was accepted.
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
        // More digits than a double holds must round to the same double that Qt's parser gives.
        QTest::newRow("digits past a double") << QByteArray(
            R"({"ac_kw":0.30000000000000004441,"soc":33.333333333333333333333,"pr":1.0000000000000002})");
        QTest::newRow("time stamps with fractions")
            << QByteArray(R"([{"ts":1999999000.123456789,"ac_kw":1},{"ts":1.9999990005e9,"ac_kw":1}])");
        // The sign bit of -0 and -0.0 must survive, which the byte comparison below checks.
        QTest::newRow("negative zero") << QByteArray(R"({"ac_kw":1,"batt_temp":-0})");
        QTest::newRow("negative zero fraction") << QByteArray(R"({"ac_kw":1,"batt_temp":-0.0})");
        QTest::newRow("zeros") << QByteArray(R"({"ac_kw":0,"soc":0.0,"load_kw":0e5})");
        // With a repeated member, the value kept must be the one the JSON parser keeps.
        QTest::newRow("repeated member") << QByteArray(R"({"ac_kw":1,"ac_kw":2})");
        QTest::newRow("unknown number member") << QByteArray(R"({"ac_kw":1,"voltage":400})");
        // The empty object has no ac_kw, so the oracle expects the whole batch to be refused.
        QTest::newRow("empty object among others") << QByteArray(R"([{"ac_kw":1},{}])");
    }

    void plainBatchesReadAsJsonDoes()
    {
        QFETCH(QByteArray, body);
        const double now = 2000000000;
        const Readings::Parsed parsed = Readings::parse(body, now);

        // The oracle: Qt's JSON parser reads the same body, and a lone object is wrapped as a
        // one-item array.
        const QJsonDocument document = QJsonDocument::fromJson(body);
        QJsonArray items = document.isArray() ? document.array() : QJsonArray{document.object()};
        // Null and missing members both become an empty optional, matching how parse treats them.
        const auto valueOf = [](const QJsonObject &o, const char *name) -> std::optional<double> {
            const QJsonValue v = o.value(QLatin1String(name));
            return v.isNull() || v.isUndefined() ? std::nullopt : std::optional<double>(v.toDouble());
        };
        bool valid = true;
        // The batch counts as valid only if every item has ac_kw; for these rows that is the one
        // rule that decides.
        for (const QJsonValue &item : items)
            valid = valid && valueOf(item.toObject(), "ac_kw").has_value();
        QCOMPARE(parsed.error.isEmpty(), valid);
        if (!valid)
            return;
        QCOMPARE(parsed.readings.size(), items.size());
        // Raw bytes are compared, so the sign of zero and the last bit of each value must match,
        // which plain equality would not require.
        const auto same = [](const std::optional<double> &a, const std::optional<double> &b) {
            return a.has_value() == b.has_value() &&
                   (!a || std::memcmp(&*a, &*b, sizeof(double)) == 0); // the sign of zero too
        };
        for (int i = 0; i < items.size(); ++i) {
            const QJsonObject o = items.at(i).toObject();
            const Store::Reading &r = parsed.readings.at(i);
            // A missing ts must come out as the now passed to parse.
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
        // Without ts the reading is stamped with the now passed in, and soc stays empty.
        const Readings::Parsed bare = Readings::parse(R"({"ac_kw":1})", 2000000000);
        QCOMPARE(bare.readings.first().ts, 2000000000.0);
        QVERIFY(!bare.readings.first().soc);
    }

    void performanceRatio_data()
    {
        QTest::addColumn<double>("acKw");
        QTest::addColumn<double>("dcKw");
        QTest::addColumn<std::optional<double>>("poa");
        QTest::addColumn<std::optional<double>>("pr");
        // The expected ratios equal AC output over DC capacity scaled by irradiance per 1000 W/m²:
        // 640 / (1000 × 800 / 1000) = 0.8, and 100 / (300 × 1000 / 1000) = 0.3333…, kept to three
        // decimals.
        QTest::newRow("typical") << 640.0 << 1000.0 << std::optional<double>(800)
                                 << std::optional<double>(0.8);
        QTest::newRow("rounded") << 100.0 << 300.0 << std::optional<double>(1000)
                                 << std::optional<double>(0.333);
        // An irradiance of 49 W/m², a missing irradiance or zero capacity each give no ratio
        // rather than a number.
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
        // Compared as optionals, so both presence and value must match.
        QCOMPARE(Readings::performanceRatio(acKw, dcKw, poa), pr);
    }
};

QTEST_GUILESS_MAIN(ReadingsLogicTest)
#include "tst_service_readings.moc"
