/*
 * Tests the service's metrics output by reading it with a strict parser of the text exposition
 * format and checking the numbers it carries. parse turns a rendered body into an Exposition of
 * declared families and samples, calling parseLabels and familyOf for each line, and stores the
 * first problem in `error` instead of throwing. The test slots then query samples with
 * Exposition::find and check each histogram's shape with histogramProblem. The slots cover figures
 * recorded by direct calls, a live service scraped on its own listener, a fresh registry, label
 * escaping, refused misuse, concurrent updates and the parsing of the listen setting.
 */
#include "core/metrics.h"
#include "core/settings.h"
#include "serviceprocess.h"

#include <QJsonArray>
#include <QTcpServer>

#include <QProcessEnvironment>
#include <QtTest>

#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// One sample line of the text format: name, labels (unescaped) and value.
struct Sample
{
    // Full sample name as written, so a histogram bucket keeps its `_bucket` suffix here; familyOf
    // maps it back to the family.
    QString name;
    // Label values after parseLabels has undone the escapes; a name given twice on one line fails
    // the parse, so each key is unique.
    QMap<QString, QString> labels;
    double value = 0;
};

// What the `# TYPE` and `# HELP` lines declared for one family name; either line alone creates the
// entry, with the other field left empty.
struct Family
{
    // Empty until a TYPE line is seen; parse refuses any sample whose family still has an empty
    // type, so TYPE must come before the samples.
    QString type;
    // Text after the name kept raw, so escapes such as `\\` and `\n` stay as two characters
    // (labelValuesAreEscaped relies on this).
    QString help;
};

// A strict reader of the text exposition format: a line that does not parse fails the test
// through `error`, and every sample must belong to a family declared before it.
struct Exposition
{
    // Keyed by family name; a later HELP or TYPE for the same name overwrites that field.
    QMap<QString, Family> families;
    // Samples in line order; the line that sets `error` is still appended, but parsing stops at
    // the next line.
    QList<Sample> samples;
    // Only the first problem is kept; empty means the whole body parsed.
    QString error;

    // A label map acts as a subset filter: every given pair must match and other labels are
    // ignored, so an empty map returns every sample with that name.
    QList<Sample> find(const QString &name, const QMap<QString, QString> &labels = {}) const
    {
        QList<Sample> found;
        for (const Sample &sample : samples) {
            bool match = sample.name == name;
            // A label the sample lacks reads as an empty string, so asking for an empty value also
            // matches samples without that label.
            for (auto it = labels.cbegin(); match && it != labels.cend(); ++it)
                match = sample.labels.value(it.key()) == it.value();
            if (match)
                found.append(sample);
        }
        return found;
    }
};

QChar charAt(const QString &text, qsizetype pos)
{
    // Out-of-range positions give a null QChar, which equals none of the delimiters checked, so
    // callers can compare without their own bounds checks.
    return pos >= 0 && pos < text.size() ? text.at(pos) : QChar();
}

// Returns the family a sample line belongs to, or an empty string when none is declared.
QString familyOf(const QString &sample, const QMap<QString, Family> &families)
{
    if (families.contains(sample))
        return sample;
    // Suffixes count only for a declared histogram: with a histogram `h`, `h_sum` maps to `h`, but
    // for a counter `c`, `c_count` maps to nothing unless `c_count` is itself declared.
    for (const char *suffix : {"_bucket", "_sum", "_count"}) {
        if (sample.endsWith(QLatin1String(suffix))) {
            const QString base = sample.chopped(int(qstrlen(suffix)));
            if (families.value(base).type == QLatin1String("histogram"))
                return base;
        }
    }
    return {};
}

// Reads `{a="x",b="y\"z"}` from `text` at `pos`; false on a syntax error.
bool parseLabels(const QString &text, qsizetype &pos, QMap<QString, QString> *labels)
{
    // `\G` plus the anchored match option makes the name match only at `pos`, never further along
    // the line.
    static const QRegularExpression name(QStringLiteral("\\G([a-zA-Z_][a-zA-Z0-9_]*)=\""));
    // The caller only calls this with `pos` on the opening brace.
    ++pos; // '{'
    // On `{a="x",b="y\"z"}` this loop runs twice, storing a→x and then b→y"z; on success `pos`
    // ends just past the closing brace.
    while (pos < text.size() && text[pos] != QLatin1Char('}')) {
        const QRegularExpressionMatch match = name.match(text, pos, QRegularExpression::NormalMatch,
                                                         QRegularExpression::AnchorAtOffsetMatchOption);
        if (!match.hasMatch())
            return false;
        pos = match.capturedEnd();
        QString value;
        for (;; ++pos) {
            if (pos >= text.size())
                return false;
            const QChar c = text[pos];
            if (c == QLatin1Char('"'))
                break;
            if (c == QLatin1Char('\\')) {
                // charAt turns a backslash at the very end of the line into a null QChar, which
                // takes the failing branch below.
                const QChar next = charAt(text, ++pos);
                // Only the three escapes `\n`, `\\` and `\"` are accepted; any other character
                // after a backslash fails the line.
                if (next == QLatin1Char('n'))
                    value += QLatin1Char('\n');
                else if (next == QLatin1Char('\\') || next == QLatin1Char('"'))
                    value += next;
                else
                    return false;
            } else {
                value += c;
            }
        }
        // A label name repeated on one line makes the sample fail to parse.
        if (labels->contains(match.captured(1)))
            return false;
        labels->insert(match.captured(1), value);
        ++pos; // closing quote
        // A comma is optional here, so the loop goes straight on to the next `name="` or to the
        // closing brace.
        if (charAt(text, pos) == QLatin1Char(','))
            ++pos;
    }
    // The text ran out before a closing brace.
    if (pos >= text.size())
        return false;
    ++pos; // '}'
    return true;
}

Exposition parse(const QByteArray &body)
{
    Exposition out;
    // Group 1 is HELP or TYPE, group 2 the family name and group 3 the rest of the line after one
    // optional space.
    static const QRegularExpression meta(QStringLiteral("^# (HELP|TYPE) ([a-zA-Z_:][a-zA-Z0-9_:]*) ?(.*)$"));
    static const QRegularExpression sampleName(QStringLiteral("^[a-zA-Z_:][a-zA-Z0-9_:]*"));
    // Recording the error here makes the loop below stop before its first line, so no samples are
    // read from such a body.
    if (!body.endsWith('\n'))
        out.error = QStringLiteral("the last line is not ended");
    // Empty lines, including the one after the final line feed, are dropped silently.
    const QStringList lines = QString::fromUtf8(body).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &line : lines) {
        if (!out.error.isEmpty())
            break;
        // Every line starting with `#` must be a HELP or TYPE line; other comments fail the parse.
        if (line.startsWith(QLatin1Char('#'))) {
            const QRegularExpressionMatch match = meta.match(line);
            if (!match.hasMatch()) {
                out.error = QStringLiteral("bad comment: ") + line;
                continue;
            }
            Family &family = out.families[match.captured(2)];
            if (match.captured(1) == QLatin1String("HELP"))
                family.help = match.captured(3);
            else if (QStringList{"counter", "gauge", "histogram"}.contains(match.captured(3)))
                family.type = match.captured(3);
            else
                out.error = QStringLiteral("bad type: ") + line;
            continue;
        }
        Sample sample;
        // A line whose start is not a valid metric name has no match and fails in the check below
        // before `pos` is used.
        const QRegularExpressionMatch name = sampleName.match(line);
        qsizetype pos = name.capturedEnd();
        sample.name = name.captured();
        // After the name, an optional label block and then exactly one space must follow.
        if (!name.hasMatch() ||
            (charAt(line, pos) == QLatin1Char('{') && !parseLabels(line, pos, &sample.labels)) ||
            charAt(line, pos) != QLatin1Char(' ')) {
            out.error = QStringLiteral("bad sample: ") + line;
            continue;
        }
        const QString value = line.mid(pos + 1);
        bool ok = true;
        sample.value = value == QLatin1String("+Inf") ? qInf() : value.toDouble(&ok);
        // The sample must map to a family that already has a type, which enforces the
        // declared-before-use rule.
        const QString family = familyOf(sample.name, out.families);
        if (!ok || family.isEmpty() || out.families.value(family).type.isEmpty())
            out.error = QStringLiteral("sample without a declared family or value: ") + line;
        out.samples.append(sample);
    }
    return out;
}

// The histogram rules: buckets ascend in `le` and count cumulatively, +Inf equals _count.
QString histogramProblem(const Exposition &e, const QString &name, const QMap<QString, QString> &labels)
{
    // Both lists come back in exposition order, which the ordering check below relies on.
    const QList<Sample> buckets = e.find(name + QStringLiteral("_bucket"), labels);
    const QList<Sample> count = e.find(name + QStringLiteral("_count"), labels);
    // Exactly one `_count` and one `_sum` series are required for the given labels.
    if (buckets.isEmpty() || count.size() != 1 || e.find(name + QStringLiteral("_sum"), labels).size() != 1)
        return QStringLiteral("missing series");
    double previousBound = -qInf();
    double previousCount = 0;
    // Trace for counts 1, 2 and 3 at le 0.005, 0.5 and +Inf: bounds rise strictly, counts never
    // fall, and the last bound is +Inf with 3 equal to `_count`.
    for (const Sample &bucket : buckets) {
        const QString le = bucket.labels.value(QStringLiteral("le"));
        const double bound = le == QLatin1String("+Inf") ? qInf() : le.toDouble();
        // Equal bounds fail too, so a repeated `le` is caught, while equal counts are allowed
        // since the counts are cumulative.
        if (bound <= previousBound || bucket.value < previousCount)
            return QStringLiteral("buckets out of order at le=") + le;
        previousBound = bound;
        previousCount = bucket.value;
    }
    // Also fails when the last bucket is not +Inf, because previousBound then stays finite.
    if (!qIsInf(previousBound) || previousCount != count.first().value)
        return QStringLiteral("+Inf bucket missing or not equal to the count");
    return {};
}

using Labels = QMap<QString, QString>;

} // namespace

// Each slot is one test case; the `_data` slots feed their rows to the slot of the same name
// through QFETCH.
class ServiceMetricsTest : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    void serviceFiguresParse()
    {
        // Three sites requests with status 200 fall into one series; the 401 and the ingest route
        // make two more, which gives the three series counted below.
        Metrics::ServiceMetrics metrics(QStringLiteral("1.1.0"));
        metrics.recordRequest(QStringLiteral("GET /api/tessary/sites"), 200, 0.004);
        metrics.recordRequest(QStringLiteral("GET /api/tessary/sites"), 200, 0.3);
        metrics.recordRequest(QStringLiteral("GET /api/tessary/sites"), 200, 42);
        metrics.recordRequest(QStringLiteral("GET /api/tessary/sites"), 401, 0.001);
        metrics.recordRequest(QStringLiteral("POST /api/tessary/ingest"), 200, 0.02);
        // Two calls give 2 batches and 3 + 1 = 4 readings.
        metrics.recordIngest(3);
        metrics.recordIngest(1);
        metrics.setOpenAlerts(QStringLiteral("critical"), 2);
        metrics.setDatabaseBytes(123456789);
        metrics.setSessions(4);

        const Exposition e = parse(metrics.render());
        QVERIFY2(e.error.isEmpty(), qPrintable(e.error));

        const Labels sites200{{"route", "GET /api/tessary/sites"}, {"status", "200"}};
        QCOMPARE(e.find("korvex_http_requests_total", sites200).value(0).value, 3.0);
        QCOMPARE(e.find("korvex_http_requests_total", {{"status", "401"}}).value(0).value, 1.0);
        // Exactly three request series, one per route and status pair recorded above.
        QCOMPARE(e.find("korvex_http_requests_total").size(), 3);
        for (const Labels &labels : {sites200, Labels{{"route", "GET /api/tessary/sites"}, {"status", "401"}},
                                     Labels{{"route", "POST /api/tessary/ingest"}, {"status", "200"}}}) {
            const QString problem = histogramProblem(e, "korvex_http_request_duration_seconds", labels);
            QVERIFY2(problem.isEmpty(), qPrintable(problem));
        }
        // 0.004 s falls in the first bucket, 0.3 s from 0.5 on, 42 s only in +Inf.
        Labels firstBucket = sites200;
        firstBucket.insert("le", "0.005");
        QCOMPARE(e.find("korvex_http_request_duration_seconds_bucket", firstBucket).value(0).value, 1.0);
        Labels halfSecond = sites200;
        halfSecond.insert("le", "0.5");
        QCOMPARE(e.find("korvex_http_request_duration_seconds_bucket", halfSecond).value(0).value, 2.0);
        Labels infinite = sites200;
        infinite.insert("le", "+Inf");
        QCOMPARE(e.find("korvex_http_request_duration_seconds_bucket", infinite).value(0).value, 3.0);
        // 0.004 + 0.3 + 42 = 42.304; QCOMPARE compares doubles fuzzily, so rounding in the sum
        // does not fail this check.
        QCOMPARE(e.find("korvex_http_request_duration_seconds_sum", sites200).value(0).value, 42.304);

        QCOMPARE(e.find("korvex_ingest_readings_total").value(0).value, 4.0);
        QCOMPARE(e.find("korvex_ingest_batches_total").value(0).value, 2.0);
        QCOMPARE(e.find("korvex_alerts_open", {{"severity", "critical"}}).value(0).value, 2.0);
        // The warning series exists with 0 although only critical was ever set.
        QCOMPARE(e.find("korvex_alerts_open", {{"severity", "warning"}}).value(0).value, 0.0);
        QCOMPARE(e.find("korvex_database_size_bytes").value(0).value, 123456789.0);
        QCOMPARE(e.find("korvex_sessions_active").value(0).value, 4.0);
        // The version given to the constructor appears as a label on a series whose value is 1.
        QCOMPARE(e.find("korvex_build_info", {{"version", "1.1.0"}}).value(0).value, 1.0);

        const QMap<QString, QString> types{{"korvex_http_requests_total", "counter"},
                                           {"korvex_http_request_duration_seconds", "histogram"},
                                           {"korvex_ingest_readings_total", "counter"},
                                           {"korvex_ingest_batches_total", "counter"},
                                           {"korvex_alerts_open", "gauge"},
                                           {"korvex_database_size_bytes", "gauge"},
                                           {"korvex_sessions_active", "gauge"},
                                           {"korvex_build_info", "gauge"}};
        // Every family must carry its expected type and a non-empty HELP text.
        for (auto it = types.cbegin(); it != types.cend(); ++it) {
            QCOMPARE(e.families.value(it.key()).type, it.value());
            QVERIFY(!e.families.value(it.key()).help.isEmpty());
        }
    }

    // A real service with the listener on: the figures follow what clients did, and only the
    // metrics address serves them.
    void servedOnTheirOwnListener()
    {
        // Binding to port 0 lets the system pick a free port; it is closed again so the service
        // can bind it for metrics.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        const int metricsPort = probe.serverPort();
        probe.close();
        const QString metricsOrigin = QStringLiteral("http://127.0.0.1:%1").arg(metricsPort);

        ServiceProcess service;
        const QString password = QStringLiteral("metrics password");
        QVERIFY(service.addUser(QStringLiteral("ops@metrics.example"), QStringLiteral("Ops"),
                                QStringLiteral("Metrics"), password));
        QVERIFY2(service.start(
                     {QStringLiteral("--metrics-listen"), QStringLiteral("127.0.0.1:%1").arg(metricsPort)}),
                 service.output().constData());
        // The login below is the session that the active sessions gauge is expected to count as 1.
        ApiClient client(service.origin());
        QCOMPARE(client.login(QStringLiteral("ops@metrics.example"), password), 200);
        const QJsonObject site =
            client.post(QStringLiteral("sites"), R"({"name":"Metered","dc_kw":100,"bess_kwh":50})").json();
        const QByteArray token = site.value(QStringLiteral("token")).toString().toLatin1();
        const QByteArray earlier = QByteArray::number(QDateTime::currentSecsSinceEpoch() - 60);
        // The first reading has an explicit timestamp so that the single repeat posted next can
        // match it exactly.
        const QByteArray batch = R"([{"ac_kw":1,"ts":)" + earlier + R"(},{"ac_kw":2,"batt_temp":60}])";
        QCOMPARE(postReadings(service.origin(), token, batch).status, 200);
        // A repeat is acknowledged but stores nothing new.
        QCOMPARE(postReadings(service.origin(), token, R"({"ac_kw":1,"ts":)" + earlier + "}").status, 200);
        for (int i = 0; i < 3; ++i)
            QCOMPARE(client.get(QStringLiteral("sites")).status, 200);
        // A request by id must land on the route pattern, not on the plain sites route counted as
        // 3 below.
        QCOMPARE(client.get(QStringLiteral("sites/%1").arg(site.value(QStringLiteral("id")).toInt())).status,
                 200);
        QCOMPARE(client.get(QStringLiteral("no/such/route/4711")).status, 404);

        const HttpReply scraped = httpRequest(metricsOrigin, "GET", "/metrics");
        QCOMPARE(scraped.status, 200);
        QVERIFY(scraped.header("Content-Type").startsWith("text/plain; version=0.0.4"));
        const Exposition e = parse(scraped.body);
        QVERIFY2(e.error.isEmpty(), qPrintable(e.error));
        const Labels sites{{"route", "GET /api/tessary/sites"}, {"status", "200"}};
        QCOMPARE(e.find("korvex_http_requests_total", sites).value(0).value, 3.0);
        // Ids and unknown paths never become series of their own.
        QCOMPARE(e.find("korvex_http_requests_total", {{"route", "GET /api/tessary/sites/(\\d+)"}}).size(),
                 1);
        // The unknown path is counted under the `unmatched` route with its 404 status.
        QCOMPARE(e.find("korvex_http_requests_total", {{"route", "unmatched"}, {"status", "404"}}).size(), 1);
        for (const Sample &sample : e.find("korvex_http_requests_total"))
            QVERIFY2(!sample.labels.value("route").contains("4711"),
                     qPrintable(sample.labels.value("route")));
        // Both posts count as batches, but only the two new readings count, since the repeat
        // stored nothing.
        QCOMPARE(e.find("korvex_ingest_batches_total").value(0).value, 2.0);
        QCOMPARE(e.find("korvex_ingest_readings_total").value(0).value, 2.0);
        // One open critical alert is expected after the readings posted above.
        QCOMPARE(e.find("korvex_alerts_open", {{"severity", "critical"}}).value(0).value, 1.0);
        QCOMPARE(e.find("korvex_sessions_active").value(0).value, 1.0);
        QVERIFY(e.find("korvex_database_size_bytes").value(0).value > 0);
        QCOMPARE(e.find("korvex_build_info").size(), 1);
        // The metrics listener also answers this health path.
        QCOMPARE(httpRequest(metricsOrigin, "GET", "/healthz").status, 200);

        // The API's own address does not hand the figures out.
        QCOMPARE(httpRequest(service.origin(), "GET", "/metrics").status, 404);
        // The service is stopped only after every check has run.
        service.stop();
    }

    // Before anything happened every family already has its series, so rate() has a start.
    void freshRegistryShowsZeroes()
    {
        // Parsed straight from a newly built ServiceMetrics, with nothing recorded.
        const Exposition e = parse(Metrics::ServiceMetrics(QStringLiteral("1.1.0")).render());
        QVERIFY2(e.error.isEmpty(), qPrintable(e.error));
        QCOMPARE(e.find("korvex_ingest_readings_total").value(0).value, 0.0);
        // The open alerts gauge starts with three series, one per severity, all before any set
        // call.
        QCOMPARE(e.find("korvex_alerts_open").size(), 3);
        // Request series appear only once a route and status are recorded, so a fresh registry has
        // none.
        QVERIFY(e.find("korvex_http_requests_total").isEmpty());
    }

    void labelValuesAreEscaped_data()
    {
        QTest::addColumn<QString>("value");
        QTest::newRow("quote") << "say \"hi\"";
        QTest::newRow("backslash") << "C:\\path\\";
        QTest::newRow("line feed") << "two\nlines";
        // Braces, a comma and a quote inside the value test that the parser keeps them inside the
        // quotes and that render escapes the quote.
        QTest::newRow("braces and comma") << "a},b=\"c";
        QTest::newRow("unicode") << "Ålesund · 25 °C";
        // An empty value must still produce a label that parses back to an empty string.
        QTest::newRow("empty") << "";
    }

    void labelValuesAreEscaped()
    {
        QFETCH(QString, value);
        Metrics::Registry registry;
        registry.describe("demo_total", Metrics::Type::Counter, "Help with a \\ and a\nline feed.");
        registry.increment("demo_total", {{"site", value}, {"kind", "x"}}, 2);
        const QByteArray body = registry.render();
        // Three line feeds mean that both the line feed in HELP and the one in the label value
        // were escaped.
        QCOMPARE(body.count('\n'), 3); // HELP, TYPE and one sample: nothing breaks a line
        const Exposition e = parse(body);
        QVERIFY2(e.error.isEmpty(), qPrintable(e.error));
        // parse keeps HELP raw, so the rendered text shows `\\` for the backslash and `\n` for the
        // line feed.
        QCOMPARE(e.families.value("demo_total").help, QStringLiteral("Help with a \\\\ and a\\nline feed."));
        QCOMPARE(e.samples.size(), 1);
        // After unescaping, the labels must equal the input exactly, whatever the row's value.
        QCOMPARE(e.samples.first().labels, (Labels{{"site", value}, {"kind", "x"}}));
        QCOMPARE(e.samples.first().value, 2.0);
    }

    void misuseIsRefused_data()
    {
        // The row's number picks the lambda at that index in `misuse`, so the rows and the lambda
        // list must stay in the same order.
        QTest::addColumn<int>("step");
        QTest::newRow("bad metric name") << 0;
        QTest::newRow("described twice") << 1;
        QTest::newRow("undescribed") << 2;
        QTest::newRow("counter used as gauge") << 3;
        QTest::newRow("counter going down") << 4;
        QTest::newRow("bad label name") << 5;
        QTest::newRow("histogram with le label") << 6;
        QTest::newRow("histogram buckets not ascending") << 7;
    }

    void misuseIsRefused()
    {
        QFETCH(int, step);
        Metrics::Registry registry;
        registry.describe("c_total", Metrics::Type::Counter, "c");
        // Buckets 0.1 and 1 ascend, so this describe is accepted; step 7 swaps them to be refused.
        registry.describe("h_seconds", Metrics::Type::Histogram, "h", {0.1, 1});
        const std::vector<std::function<void()>> misuse{
            [&] { registry.describe("bad-name", Metrics::Type::Gauge, "x"); },
            [&] { registry.describe("c_total", Metrics::Type::Counter, "again"); },
            [&] { registry.increment("nobody_total"); },
            [&] { registry.set("c_total", {}, 1); },
            [&] { registry.increment("c_total", {}, -1); },
            [&] {
                registry.increment("c_total", {{"bad label", "x"}});
            },
            [&] {
                registry.observe("h_seconds", {{"le", "1"}}, 0.5);
            },
            [&] {
                registry.describe("h2_seconds", Metrics::Type::Histogram, "h", {1, 0.1});
            },
        };
        // Each step must throw std::invalid_argument; any other exception fails the row.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, misuse.at(size_t(step))());
        // The registry stays usable and renders what it had.
        registry.increment("c_total");
        const Exposition e = parse(registry.render());
        QVERIFY2(e.error.isEmpty(), qPrintable(e.error));
        QCOMPARE(e.find("c_total").value(0).value, 1.0);
    }

    // Worker threads record at once while scrapes run: no update is lost, every scrape parses.
    void concurrentUpdatesAddUp()
    {
        Metrics::ServiceMetrics metrics(QStringLiteral("1.1.0"));
        // Four threads times 2000 iterations give 8000 requests, 8000 batches and 16000 readings.
        const int threads = 4;
        const int perThread = 2000;
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            // `t` is captured by value so each worker keeps its own status code; `perThread` is a
            // constant and needs no capture.
            workers.emplace_back([&metrics, t] {
                for (int i = 0; i < perThread; ++i) {
                    // Routes repeat with `i % 3` and statuses are 200 + t, so 3 routes times 4
                    // statuses give the 12 series checked below.
                    metrics.recordRequest(QStringLiteral("route-%1").arg(i % 3), 200 + t, 0.001 * (i % 50));
                    metrics.recordIngest(2);
                }
            });
        }
        QString scrapeProblem;
        // Up to 20 scrapes run while the workers record; the first parse error stops the loop.
        for (int i = 0; i < 20 && scrapeProblem.isEmpty(); ++i)
            scrapeProblem = parse(metrics.render()).error;
        // The workers are joined before any QVERIFY, so a failed check cannot return while threads
        // are still running.
        for (std::thread &worker : workers)
            worker.join();
        QVERIFY2(scrapeProblem.isEmpty(), qPrintable(scrapeProblem));

        const Exposition e = parse(metrics.render());
        QVERIFY2(e.error.isEmpty(), qPrintable(e.error));
        double requests = 0;
        // The total is summed over all series, since no single series holds every request.
        for (const Sample &sample : e.find("korvex_http_requests_total"))
            requests += sample.value;
        QCOMPARE(requests, double(threads * perThread));
        QCOMPARE(e.find("korvex_http_requests_total").size(), threads * 3);
        QCOMPARE(e.find("korvex_ingest_readings_total").value(0).value, double(2 * threads * perThread));
        QCOMPARE(e.find("korvex_ingest_batches_total").value(0).value, double(threads * perThread));
    }

    void metricsListenSetting_data()
    {
        QTest::addColumn<QStringList>("arguments");
        // `-` leaves the variable out, while an empty string sets it empty, which the settings
        // treat as off.
        QTest::addColumn<QString>("environment"); // KORVEX_METRICS_LISTEN, "-" for unset
        QTest::addColumn<QString>("host");        // empty: off
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("error");
        QTest::newRow("off by default") << QStringList{} << "-"
                                        << "" << 0 << "";
        QTest::newRow("option") << QStringList{"--metrics-listen", "127.0.0.1:9787"} << "-"
                                << "127.0.0.1" << 9787 << "";
        QTest::newRow("environment") << QStringList{} << "[::1]:9100"
                                     << "[::1]" << 9100 << "";
        // The option is used when both option and variable are given.
        QTest::newRow("option wins") << QStringList{"--metrics-listen", "localhost:9101"} << "127.0.0.1:9100"
                                     << "localhost" << 9101 << "";
        QTest::newRow("empty environment is off") << QStringList{} << ""
                                                  << "" << 0 << "";
        QTest::newRow("beyond loopback is allowed") << QStringList{"--metrics-listen", "10.0.0.5:9787"} << "-"
                                                    << "10.0.0.5" << 9787 << "";
        QTest::newRow("no port") << QStringList{"--metrics-listen", "127.0.0.1"} << "-"
                                 << "" << 0 << "--metrics-listen wants HOST:PORT";
        QTest::newRow("port zero") << QStringList{"--metrics-listen", "127.0.0.1:0"} << "-"
                                   << "" << 0 << "--metrics-listen wants HOST:PORT";
        // A port above 65535 from the variable is refused, and the message still names the option.
        QTest::newRow("port too large") << QStringList{} << "127.0.0.1:70000"
                                        << "" << 0 << "--metrics-listen wants HOST:PORT";
        // The same HOST:PORT for metrics and API is refused.
        QTest::newRow("the API's own address")
            << QStringList{"--listen", "127.0.0.1:8787", "--metrics-listen", "127.0.0.1:8787"} << "-"
            << "" << 0 << "--metrics-listen must differ from --listen";
    }

    void metricsListenSetting()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, environment);
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(QString, error);
        // A default QProcessEnvironment is empty, so nothing from the runner's own environment
        // reaches the parser.
        QProcessEnvironment env;
        // Every row sets the same data variable, so the rows differ only in their metrics inputs.
        env.insert("KORVEX_DATA", "/tmp/korvex-metrics-test");
        if (environment != "-")
            env.insert("KORVEX_METRICS_LISTEN", environment);
        const Result<ParsedSettings> parsed =
            parseServeArguments(QStringList{"korvex-service"} + arguments, env);
        // Error rows need only the expected prefix, so extra detail after it in the message is
        // allowed.
        QVERIFY2(error.isEmpty() ? parsed.ok() : !parsed && parsed.error().startsWith(error),
                 qPrintable(parsed.error()));
        if (!error.isEmpty())
            return;
        // Metrics count as on exactly when a host was parsed; the host is kept as written,
        // brackets included for IPv6.
        QCOMPARE(parsed->settings.metrics(), !host.isEmpty());
        QCOMPARE(parsed->settings.metricsHost, host);
        QCOMPARE(parsed->settings.metricsPort, port);
    }
};

// Runs the test object under a QCoreApplication, since none of these tests needs a GUI.
QTEST_GUILESS_MAIN(ServiceMetricsTest)
#include "tst_service_metrics.moc"
