#pragma once

#include "domain/figurescache.h"
#include "domain/madeonce.h"
#include "storage/analyticsqueries.h"
#include "storage/store.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QSet>
#include <QStringList>
#include <QVector>

#include <memory>
#include <optional>

struct ServiceContext;

// The fleet's performance figures, computed from the stored readings of one organisation. The
// arithmetic is in pure functions over plain records; collect() is the only part that reads
// the store. docs/analytics.md defines every figure for operators.
namespace Analytics {

inline constexpr double daySeconds = 24 * 3600.0;
inline constexpr double weekSeconds = 7 * daySeconds;
// Irradiance below which the sun counts as down.
inline constexpr double darkBelowWm2 = 5;

// One site's readings over a window, added up. Every interval between two consecutive readings
// at most `maxGapSeconds` apart counts; longer gaps (the device was silent) count for nothing.
struct Window
{
    double energyKwh = 0;        // AC energy, trapezoid rule
    double prEnergyKwh = 0;      // AC energy over the intervals with irradiance at both ends
    double irradiationKwhM2 = 0; // plane-of-array irradiation over those same intervals
    std::optional<double> maxTempC;
    double hoursHot = 0;   // intervals that begin at or above the warning temperature of the alerts
    double surplusKwh = 0; // AC output above the site's load, over intervals with the load at both ends
    std::optional<double> maxSoc;
    double socHours = 0;         // from the first to the last reading with a state of charge
    double hoursEmptyInDark = 0; // intervals that begin with the battery empty and the sun down
};

// `readings` oldest first.
Window summariseWindow(const QVector<Store::Reading> &readings, double maxGapSeconds);

// The same sums in five-minute pieces (Store::rollupSeconds), oldest first: each piece holds the
// readings stamped in its bucket and the intervals that begin there. The first `skipped`
// readings only open an interval: their own facts are in a piece already.
QVector<Store::WindowPiece> windowPieces(const QVector<Store::Reading> &readings, double maxGapSeconds,
                                         int skipped = 0);

// A window from its pieces, oldest first; the same figures as summariseWindow over the
// readings the pieces came from.
Window windowOf(const QVector<Store::WindowPiece> &pieces);

// AC energy against what the DC nameplate would give under the same irradiation at 1 kW/m²;
// none without irradiation or nameplate.
std::optional<double> performanceRatio(double acKwh, double dcKw, double irradiationKwhM2);

// Raises `*maximum` to `value` when that is higher (or `*maximum` is none); no value changes nothing.
inline void raiseTo(std::optional<double> *maximum, const std::optional<double> &value)
{
    if (value && (!*maximum || *value > **maximum))
        *maximum = value;
}

struct SiteFigures
{
    Store::Site site;
    std::optional<Store::Reading> latest;
    bool online = false;
    Window day;                      // the last 24 hours
    std::optional<double> pr;        // over the last 24 hours
    std::optional<double> soh;       // newest; battery sites only
    std::optional<double> sohLoss7d; // percentage points lost over 7 days; battery sites only
};

struct AlertCounts
{
    int critical = 0;
    int warning = 0;
    int info = 0;

    int total() const { return critical + warning + info; }
};

struct FleetFigures
{
    double now = 0;
    QVector<SiteFigures> sites; // in display order
    std::optional<double> avgPr;
    std::optional<double> avgSoh;
    double avgDegradation7d = 0;
    int online = 0;
    double powerKw = 0; // newest output of the online sites
    double energyTodayMwh = 0;
    double co2TodayT = 0;
    AlertCounts alerts;               // alerts nobody has acknowledged
    QVector<Store::Alert> openAlerts; // the newest of them, newest first
    QByteArray analyticsReply;        // analyticsJson() as compact JSON, once per shared analysis
    QByteArray analyticsGzip;         // its gzip, when the service has a gzip (ServiceContext)
    // What the insights and answers make of a shared analysis, made by their first reader and
    // kept with it (none elsewhere: a changed copy must not use them).
    struct Derived
    {
        MadeOnce<QByteArray> insightsReply;
        MadeOnce<QStringList> siteNames; // as the answers look for them in questions, in site order
    };
    std::shared_ptr<const Derived> derived;
};

// The fleet-wide figures over the given sites; energy, CO2 and alerts are left for the caller.
FleetFigures combine(const QVector<SiteFigures> &sites, double now);

// The stored parts of every site's last 24 hours as one analysis of an organisation read them,
// kept for the next: the readings of the window's first five minutes (from the five minutes
// before `bucketsFrom` up to the offline period after it), the five-minute pieces from
// `bucketsFrom` up to `hoursFrom` and the hourly sums from there (keptwindow.h). The next
// analysis reads them again for the sites whose readings changed, and reads what the window
// moved onto.
struct DayPieces
{
    double bucketsFrom = -1;
    double hoursFrom = -1;
    QHash<qint64, QVector<Store::Reading>> head;
    QHash<qint64, QVector<Store::WindowPiece>> buckets; // one by one, oldest first
    QHash<qint64, Store::WindowPiece> hours;
    // The first state of health of every battery site from `sohFrom` on, up to a day and
    // five minutes later: the start of the week's loss while the week starts no later than
    // five minutes after `sohFrom`.
    double sohFrom = -1;
    QHash<qint64, Store::SohReading> firstSoh;
};

// Everything above for one organisation, from the store.
FleetFigures collect(const ServiceContext &context, qint64 orgId, double now);
// The same, reading only what `kept` lacks or what changed for the given sites since it was read.
FleetFigures collect(const ServiceContext &context, qint64 orgId, double now, DayPieces *kept,
                     const QSet<qint64> &changedSites);

// The organisation's shared analysis (see FiguresCache): what analytics, insights and answers
// read.
FiguresCache::Figures shared(const ServiceContext &context, qint64 orgId, double now);

// The "analytics" reply.
QJsonObject analyticsJson(const FleetFigures &fleet);
// The same as compact JSON, written straight into bytes: the same bytes QJsonDocument makes of it.
QByteArray analyticsReply(const FleetFigures &fleet);

} // namespace Analytics
