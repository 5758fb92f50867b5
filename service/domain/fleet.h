#pragma once

#include "storage/store.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <optional>

struct ServiceContext;

// The fleet as the console reads it: site records, series and the summary figures.
namespace Fleet {

bool isOnline(const std::optional<Store::Reading> &latest, double now, int offlineSeconds);

QJsonObject readingJson(const Store::Reading &reading);

// A site record without its token; "latest" only when the site has readings.
QJsonObject siteJson(const Store::Site &site, const std::optional<Store::Reading> &latest, double now,
                     int offlineSeconds);

// Bucket width for a series window, so that a window is a few hundred points at most.
int bucketSeconds(int hours);
QJsonArray seriesJson(const QVector<Store::SeriesPoint> &points);

// Start of the UTC day that holds `now`.
double utcMidnight(double now);

struct EnergyToday
{
    double mwh = 0;       // AC energy of every site since the start of the UTC day
    double co2Tonnes = 0; // CO2 that energy avoided
};
// A site's AC energy since the start of the UTC day of `now`, from its running state.
double energyTodayKwh(const Store::SiteState &state, double now);
EnergyToday energyToday(const ServiceContext &context, const QVector<Store::SiteWithState> &sites,
                        double now);

// GET summary: the running totals the fleet replies keep (FleetTotals), no work per site.
QJsonObject summary(const ServiceContext &context, qint64 orgId, double now);
// GET sites: {"sites": [siteJson() of each site]}, written straight as compact JSON.
QByteArray sitesReply(const ServiceContext &context, qint64 orgId, double now);
// GET sites/<id>, with its ingest token; none when the organisation has no such site.
std::optional<QJsonObject> siteDetailJson(const ServiceContext &context, qint64 orgId, qint64 siteId,
                                          double now);

// Bucket averages over the last `hours` hours, oldest first.
QVector<Store::SeriesPoint> series(qint64 siteId, int hours, double now);
bool hasSite(qint64 orgId, qint64 siteId);
// GET sites/<id>/series of a site of the caller's organisation.
QJsonObject seriesJson(qint64 siteId, int hours, double now);

// Longest site texts, in characters.
inline constexpr int maxNameLength = 200;
inline constexpr int maxLocationLength = 200;
inline constexpr int maxKindLength = 40;

struct NewSite
{
    QString name;
    QString location;
    QString kind;
    double dcKw = 0;
    double bessKwh = 0;
};

// Reads a new site from its request; `error` names what is wrong, if anything.
std::optional<NewSite> parseNewSite(const QJsonObject &body, QString *error);

// Stores the site with a fresh ingest token; the reply hands the token out.
QJsonObject createSite(const ServiceContext &context, qint64 orgId, const NewSite &site, double now);

} // namespace Fleet
