/*
 * Keeps monitoring figures in a Registry of families and renders them as Prometheus text; each
 * family is declared once by describe with its type, help and, for histograms, bucket bounds.
 * Every update and render holds the registry mutex. Updates reach their series through seriesOf,
 * which creates a series the first time a label set is seen. ServiceMetrics names the service's
 * families and describes all of them in its constructor before any update. It also seeds
 * zero-valued series so they appear in the first scrape, and wraps each family in one typed
 * recorder.
 */
#include "core/metrics.h"

#include <QLocale>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Metrics {

namespace {

// Metric names may contain colons; label names below may not.
bool isMetricName(const QString &name)
{
    static const QRegularExpression pattern(QStringLiteral("^[a-zA-Z_:][a-zA-Z0-9_:]*$"));
    return pattern.match(name).hasMatch();
}

// Names starting with a double underscore are reserved by the format and refused.
bool isLabelName(const QString &name)
{
    static const QRegularExpression pattern(QStringLiteral("^[a-zA-Z_][a-zA-Z0-9_]*$"));
    return pattern.match(name).hasMatch() && !name.startsWith(QLatin1String("__"));
}

// Produces the shortest text that reads back as the same double, so a bound of 0.025 renders as
// 0.025; NaN and infinities use the format's own spellings.
QByteArray number(double value)
{
    if (std::isnan(value))
        return QByteArrayLiteral("NaN");
    if (std::isinf(value))
        return value > 0 ? QByteArrayLiteral("+Inf") : QByteArrayLiteral("-Inf");
    return QByteArray::number(value, 'g', QLocale::FloatingPointShortest);
}

// Label values may hold anything: backslash, double quote and line feed are escaped.
QByteArray escapedLabelValue(const QString &value)
{
    QByteArray out;
    // Escapes byte by byte over UTF-8; the bytes of multi-byte characters are all at least 0x80,
    // so they never match and pass unchanged.
    for (const char c : value.toUtf8()) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// Help text escapes only backslash and line feed; a double quote stays as it is.
QByteArray escapedHelp(const QString &help)
{
    QByteArray out = help.toUtf8();
    out.replace('\\', "\\\\");
    out.replace('\n', "\\n");
    return out;
}

// `{a="1",b="2"}`, with `extra` (le="…" of a bucket) last; empty without any label.
QByteArray labelText(const Labels &labels, const QByteArray &extra = {})
{
    QByteArrayList parts;
    // Labels render in the order given, so the same pairs in another order produce another key and
    // thus a separate series.
    for (const auto &[name, value] : labels)
        parts.append(name.toUtf8() + "=\"" + escapedLabelValue(value) + '"');
    if (!extra.isEmpty())
        parts.append(extra);
    if (parts.isEmpty())
        return {};
    return '{' + parts.join(',') + '}';
}

// The fallback is reached only for a value outside the three enumerators.
const char *typeName(Type type)
{
    switch (type) {
    case Type::Counter:
        return "counter";
    case Type::Gauge:
        return "gauge";
    case Type::Histogram:
        return "histogram";
    }
    return "untyped";
}

} // namespace

void Registry::describe(const QString &name, Type type, const QString &help,
                        const std::vector<double> &buckets)
{
    // The name and bucket checks need no lock; only the duplicate check and the append touch
    // shared state.
    if (!isMetricName(name))
        throw std::invalid_argument("bad metric name: " + name.toStdString());
    // Buckets must be non-empty, sorted and free of repeats: {0.1, 1} passes, while {1, 0.1} and
    // {0.1, 0.1} throw.
    if (type == Type::Histogram && (buckets.empty() || !std::is_sorted(buckets.begin(), buckets.end()) ||
                                    std::adjacent_find(buckets.begin(), buckets.end()) != buckets.end()))
        throw std::invalid_argument("histogram buckets must ascend: " + name.toStdString());
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Family &family : m_families) {
        if (family.name == name)
            throw std::invalid_argument("metric described twice: " + name.toStdString());
    }
    m_families.push_back(Family{name, type, help, buckets, {}});
}

// The caller must hold m_mutex. Looks the family up by name, then the series by its rendered label
// text; an unknown name or a family of another type throws.
Registry::Series &Registry::seriesOf(const QString &name, Type type, const Labels &labels)
{
    const auto family = std::find_if(m_families.begin(), m_families.end(),
                                     [&name](const Family &candidate) { return candidate.name == name; });
    if (family == m_families.end() || family->type != type)
        throw std::invalid_argument("metric not described as used: " + name.toStdString());
    const QByteArray key = labelText(labels);
    const auto found = family->series.find(QString::fromUtf8(key));
    if (found != family->series.end())
        return found->second;
    // Label names are checked only when a series is created. A histogram may not use le itself,
    // because render appends it to each bucket line.
    for (const auto &label : labels) {
        if (!isLabelName(label.first) || (type == Type::Histogram && label.first == QLatin1String("le")))
            throw std::invalid_argument("bad label name: " + label.first.toStdString());
    }
    // A new histogram series gets one zero count per bucket, which observe and render index by
    // bucket position.
    Series &series = family->series[QString::fromUtf8(key)];
    series.labels = labels;
    series.counts.assign(family->buckets.size(), 0);
    return series;
}

void Registry::increment(const QString &name, const Labels &labels, double by)
{
    // Checked before locking, so a negative step throws without touching any series; a zero step
    // still creates the series, which the constructor uses for seeding.
    if (by < 0)
        throw std::invalid_argument("a counter only goes up: " + name.toStdString());
    std::lock_guard<std::mutex> lock(m_mutex);
    seriesOf(name, Type::Counter, labels).value += by;
}

void Registry::set(const QString &name, const Labels &labels, double value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    seriesOf(name, Type::Gauge, labels).value = value;
}

void Registry::observe(const QString &name, const Labels &labels, double value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The family lookup is repeated here for its buckets; if the name is unknown, seriesOf throws
    // before this iterator is used.
    const auto family = std::find_if(m_families.begin(), m_families.end(),
                                     [&name](const Family &candidate) { return candidate.name == name; });
    Series &series = seriesOf(name, Type::Histogram, labels);
    // lower_bound picks the first bound not below the value, so bounds are inclusive: with bounds
    // {0.1, 1}, 0.1 lands in the first bucket and 0.5 in the second. A value above the last bound
    // gets no bucket and is counted only through observations, which render emits as +Inf.
    const auto bucket = std::lower_bound(family->buckets.begin(), family->buckets.end(), value);
    if (bucket != family->buckets.end())
        ++series.counts[size_t(bucket - family->buckets.begin())];
    ++series.observations;
    series.sum += value;
}

QByteArray Registry::render() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    QByteArray out;
    for (const Family &family : m_families) {
        const QByteArray name = family.name.toUtf8();
        out += "# HELP " + name + ' ' + escapedHelp(family.help) + '\n';
        out += "# TYPE " + name + ' ' + typeName(family.type) + '\n';
        // Series come from a std::map keyed by label text, so they render in the order of that
        // text, not in creation order.
        for (const auto &entry : family.series) {
            const Series &series = entry.second;
            if (family.type != Type::Histogram) {
                out += name + labelText(series.labels) + ' ' + number(series.value) + '\n';
                continue;
            }
            // Stored counts are per bucket and summed here. With bounds {0.1, 1} and observations
            // 0.05, 0.5 and 3, the counts are [1, 1], so the buckets render 1 and 2, +Inf and
            // _count render 3, and _sum renders 3.55.
            quint64 cumulative = 0;
            for (size_t i = 0; i < family.buckets.size(); ++i) {
                cumulative += series.counts[i];
                out += name + "_bucket" +
                       labelText(series.labels, "le=\"" + number(family.buckets[i]) + '"') + ' ' +
                       QByteArray::number(cumulative) + '\n';
            }
            out += name + "_bucket" + labelText(series.labels, "le=\"+Inf\"") + ' ' +
                   QByteArray::number(series.observations) + '\n';
            out += name + "_sum" + labelText(series.labels) + ' ' + number(series.sum) + '\n';
            out += name + "_count" + labelText(series.labels) + ' ' +
                   QByteArray::number(series.observations) + '\n';
        }
    }
    return out;
}

namespace {

// Each name is passed to describe exactly once in the constructor; a second describe of the same
// name throws.
const QString requests = QStringLiteral("korvex_http_requests_total");
const QString requestSeconds = QStringLiteral("korvex_http_request_duration_seconds");
const QString ingestReadings = QStringLiteral("korvex_ingest_readings_total");
const QString ingestBatches = QStringLiteral("korvex_ingest_batches_total");
const QString openAlerts = QStringLiteral("korvex_alerts_open");
const QString databaseBytes = QStringLiteral("korvex_database_size_bytes");
const QString sessions = QStringLiteral("korvex_sessions_active");
const QString buildInfo = QStringLiteral("korvex_build_info");
const QString notifications = QStringLiteral("korvex_notifications_total");
const QString oldestUndelivered = QStringLiteral("korvex_notifications_oldest_undelivered_seconds");
const QString mqttMessages = QStringLiteral("korvex_mqtt_messages_total");
const QString mqttReadings = QStringLiteral("korvex_mqtt_readings_total");
const QString mqttConnected = QStringLiteral("korvex_mqtt_connected");

} // namespace

// Describes every family before setting any value, since seriesOf throws for a name not yet
// described; the histogram bounds span 5 ms to 10 s.
ServiceMetrics::ServiceMetrics(const QString &version)
{
    m_registry.describe(requests, Type::Counter,
                        QStringLiteral("HTTP requests answered, by route and status."));
    m_registry.describe(requestSeconds, Type::Histogram,
                        QStringLiteral("Time from request to reply, by route and status."),
                        {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10});
    m_registry.describe(ingestReadings, Type::Counter, QStringLiteral("Readings stored by ingest requests."));
    m_registry.describe(ingestBatches, Type::Counter,
                        QStringLiteral("Ingest requests whose readings were stored."));
    m_registry.describe(openAlerts, Type::Gauge,
                        QStringLiteral("Alerts nobody has acknowledged yet, by severity."));
    m_registry.describe(databaseBytes, Type::Gauge, QStringLiteral("Size of the database files on disk."));
    m_registry.describe(sessions, Type::Gauge, QStringLiteral("Sessions that have not expired."));
    m_registry.describe(buildInfo, Type::Gauge, QStringLiteral("The running build; the value is always 1."));
    m_registry.describe(notifications, Type::Counter,
                        QStringLiteral("Alert notifications by channel kind and outcome: queued, sent, retried "
                                       "(an attempt that failed and will be tried again) and failed (given up)."));
    m_registry.describe(oldestUndelivered, Type::Gauge,
                        QStringLiteral("Age of the oldest notification still waiting to be delivered; 0 when none."));
    m_registry.describe(mqttMessages, Type::Counter,
                        QStringLiteral("MQTT messages taken from the broker, by outcome: stored, malformed "
                                       "(refused and acknowledged), unknown_site, failed (delivered again)."));
    m_registry.describe(mqttReadings, Type::Counter, QStringLiteral("Readings stored from MQTT messages."));
    m_registry.describe(mqttConnected, Type::Gauge,
                        QStringLiteral("1 while the service is signed in to its MQTT broker."));
    // The build's version is carried as a label on a gauge fixed at 1.
    m_registry.set(buildInfo, {{QStringLiteral("version"), version}}, 1);
    // Incrementing by zero creates the eight kind and outcome series with value 0 without counting
    // anything.
    for (const char *kind : {"email", "webhook"}) {
        for (const char *outcome : {"queued", "sent", "retried", "failed"})
            recordNotifications(QLatin1String(kind), QLatin1String(outcome), 0);
    }
    setOldestUndelivered(0);
    // Known severities start at zero, so a dashboard sees the series before the first alert.
    m_registry.increment(ingestReadings, {}, 0);
    m_registry.increment(ingestBatches, {}, 0);
    for (const char *severity : {"critical", "warning", "info"})
        setOpenAlerts(QLatin1String(severity), 0);
    setDatabaseBytes(0);
    setSessions(0);
}

void ServiceMetrics::recordRequest(const QString &route, int status, double seconds)
{
    // The status becomes a label, so each route and status pair is its own counter series and its
    // own histogram series.
    const Labels labels{{QStringLiteral("route"), route},
                        {QStringLiteral("status"), QString::number(status)}};
    m_registry.increment(requests, labels);
    m_registry.observe(requestSeconds, labels, seconds);
}

void ServiceMetrics::recordIngest(int readings)
{
    m_registry.increment(ingestBatches);
    // A batch with zero readings still counts as one batch.
    m_registry.increment(ingestReadings, {}, readings);
}

void ServiceMetrics::recordMqttMessage(const QString &outcome, int readings)
{
    // A negative readings count throws std::invalid_argument from the second increment, after the
    // message itself has been counted.
    m_registry.increment(mqttMessages, {{QStringLiteral("outcome"), outcome}});
    m_registry.increment(mqttReadings, {}, readings);
}

void ServiceMetrics::setMqttConnected(bool connected)
{
    m_registry.set(mqttConnected, {}, connected ? 1 : 0);
}

void ServiceMetrics::setOpenAlerts(const QString &severity, qint64 count)
{
    // Each severity string makes its own series; the three known ones already exist from the
    // constructor.
    m_registry.set(openAlerts, {{QStringLiteral("severity"), severity}}, double(count));
}

void ServiceMetrics::setDatabaseBytes(qint64 bytes)
{
    m_registry.set(databaseBytes, {}, double(bytes));
}

void ServiceMetrics::recordNotifications(const QString &channelKind, const QString &outcome, int count)
{
    // count defaults to 1; the constructor passes 0 to create series, and a negative count throws.
    m_registry.increment(notifications,
                         {{QStringLiteral("kind"), channelKind}, {QStringLiteral("outcome"), outcome}}, count);
}

void ServiceMetrics::setOldestUndelivered(double seconds)
{
    m_registry.set(oldestUndelivered, {}, seconds);
}

void ServiceMetrics::setSessions(qint64 count)
{
    m_registry.set(sessions, {}, double(count));
}

} // namespace Metrics
