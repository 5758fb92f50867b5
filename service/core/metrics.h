#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <map>
#include <mutex>
#include <vector>

// Figures for monitoring, rendered in the Prometheus text exposition format (version 0.0.4).
// Safe to update from any thread; a scrape sees each family in one consistent state.
namespace Metrics {

// Label name and value pairs, in the order they are rendered.
using Labels = QList<QPair<QString, QString>>;

enum class Type { Counter, Gauge, Histogram };

class Registry
{
  public:
    // Declares a family once, before it is used; `buckets` are the histogram's upper bounds,
    // ascending (+Inf is implied). A name or label that breaks the format is a programming error
    // and throws std::invalid_argument, as does using a family as another type.
    void describe(const QString &name, Type type, const QString &help,
                  const std::vector<double> &buckets = {});

    void increment(const QString &name, const Labels &labels = {}, double by = 1);
    void set(const QString &name, const Labels &labels, double value);
    void observe(const QString &name, const Labels &labels, double value);

    // Every family in the order described, each series in label order.
    QByteArray render() const;

  private:
    struct Series
    {
        Labels labels;
        double value = 0;            // counter or gauge
        std::vector<quint64> counts; // histogram: per bucket, not cumulative
        quint64 observations = 0;    // histogram
        double sum = 0;              // histogram
    };
    struct Family
    {
        QString name;
        Type type = Type::Counter;
        QString help;
        std::vector<double> buckets;
        std::map<QString, Series> series; // keyed by the rendered label set
    };

    Series &seriesOf(const QString &name, Type type, const Labels &labels);

    mutable std::mutex m_mutex;
    std::vector<Family> m_families;
};

// The service's own figures: what every request, ingest and scrape updates.
class ServiceMetrics
{
  public:
    explicit ServiceMetrics(const QString &version);

    // One answered request: `route` is the route's pattern (never the raw path, so that ids and
    // hostile paths do not become series of their own).
    void recordRequest(const QString &route, int status, double seconds);
    // One accepted ingest request and the readings it stored.
    void recordIngest(int readings);

    // One message from the MQTT broker: "stored" (with its new readings), "malformed",
    // "unknown_site", "failed"; and whether the service is signed in to the broker.
    void recordMqttMessage(const QString &outcome, int readings);
    void setMqttConnected(bool connected);
    // Sampled when scraped.
    void setOpenAlerts(const QString &severity, qint64 count);
    void setDatabaseBytes(qint64 bytes);
    void setSessions(qint64 count);
    void setOldestUndelivered(double seconds);

    // Alert notifications of one channel kind ("email", "webhook"): "queued", "sent", "retried",
    // "failed".
    void recordNotifications(const QString &channelKind, const QString &outcome, int count = 1);

    QByteArray render() const { return m_registry.render(); }

  private:
    Registry m_registry;
};

// The content type a scrape is answered with.
inline constexpr char contentType[] = "text/plain; version=0.0.4; charset=utf-8";

} // namespace Metrics
